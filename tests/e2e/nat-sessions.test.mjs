// Sessions between a host and a viewer behind two NATs that allow no direct path between them
// (tests/support/topology.mjs): the only way from one to the other is a TURN server on the public side
// (coturn with use-auth-secret), with the short-lived credentials the relay hands out. The public side also
// runs korvelin-signal behind a TLS front, as in a deployment. The real korvelin-desktop on Xvfb shares
// through its real window; the viewer page runs in a Chromium inside the viewer's namespace. One program
// serves every scene; the picture, input and a file are checked in the first one, the others check how the
// connection ran (or why it failed). Run under tests/support/netns.sh.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHmac, randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromiumPath, keepPeers, launch } from '../support/browser.mjs';
import { makeCertificates } from '../support/certificates.mjs';
import { waitFor } from '../support/desktop.mjs';
import { http, startSignal } from '../support/signal.mjs';
import { startTlsFront } from '../support/tls-front.mjs';
import { addresses, createTopology } from '../support/topology.mjs';
import { secretCredential, startTurn } from '../support/turn.mjs';
import { pointer, videoPicture, waitForProbePicture } from '../support/x11.mjs';
import {
  approvedViewer, connected, sendFile, startSharingDesktop, statusOf, waitText,
} from './desktop-support.mjs';
import { sleep } from '../support/process.mjs';

const screen = { width: 1600, height: 1000 };
const secret = randomBytes(24).toString('hex');
const texts = {
  noTurn: '双方已交换画面连接信息，但本次未能直连，也未配置媒体中继。请在共享端的「网络设置」中填写并测试 TURN，再生成新邀请。',
  noRelay: '媒体通道未能建立。两端都未提供可用的中继线路。请测试 TURN 的地址、用户名和密码。',
  checkPassed: '此电脑已取得 TURN 中继线路。两端实际互通以会话中的「TURN 中继」为准。',
  checkFailed: '这台电脑没有取得中继线路。请核对 TURN 凭据、有效期和本网络是否允许访问该地址。',
  checkEmpty: '请填写媒体中继的 TURN 地址、用户名和密码。',
};

let certs;   // the test CA and the public side's certificate (for 203.0.113.2)
let homes;   // home folders whose NSS database trusts the test CA: the host's and the viewer's browser
let desktop;
let host;
let probe;

// A home folder whose NSS database (where Chromium on Linux looks for local roots) trusts the test CA.
function homeTrustingTestCa() {
  const home = mkdtempSync(join(tmpdir(), 'kv-home-'));
  const db = `sql:${join(home, '.pki', 'nssdb')}`;
  mkdirSync(join(home, '.pki', 'nssdb'), { recursive: true });
  execFileSync('certutil', ['-N', '-d', db, '--empty-password']);
  execFileSync('certutil', ['-A', '-d', db, '-n', 'Korvelin test CA', '-t', 'C,,', '-i', join(certs, 'ca.pem')]);
  return home;
}

// The candidate pair the session's peer connection (the last one with a remote description) runs on.
function selectedPair(page) {
  return page.evaluate(async () => {
    const peer = window.kvPeers.filter((p) => p.remoteDescription).at(-1);
    const stats = await peer.getStats();
    let pair = null;
    for (const s of stats.values()) {
      if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId);
    }
    if (!pair) return null;
    const local = stats.get(pair.localCandidateId);
    const remote = stats.get(pair.remoteCandidateId);
    return { local: local.candidateType, remote: remote.candidateType, relayProtocol: local.relayProtocol ?? null,
             bytes: pair.bytesSent + pair.bytesReceived };
  });
}

// The ICE servers the viewer's session was built with: what the offer carried.
const viewerServers = (viewer) => viewer.evaluate(() => window.kvPeers.at(-1).kvConfiguration.iceServers);

// A relay-issued credential: "expiry:id", and the password the shared secret proves.
function assertIssued(server, ttl) {
  const [expiry, id] = server.username.split(':');
  const now = Date.now() / 1000;
  assert.ok(Number(expiry) > now && Number(expiry) <= now + ttl + 5, server.username);
  assert.match(id, /^[A-Za-z0-9_-]{22}$/);
  assert.equal(server.credential, createHmac('sha1', secret).update(server.username).digest('base64'));
}

// The public side of one network: coturn (UDP, TCP, TLS), one korvelin-signal per relay setting, a TLS front
// for each on its own port, and the viewer's browser in the viewer's namespace trusting the test CA.
async function startNetwork({ blockUdp = false, relays }) {
  const net = { topology: createTopology({ nat: true, blockUdp }), signals: {}, relays: {} };
  const publicSide = net.topology.prefix('public');
  try {
    net.turn = await startTurn({ host: addresses.public, prefix: publicSide, secret, tcp: true,
                                 tls: { cert: join(certs, 'server.pem'), key: join(certs, 'server.key') } });
    const routes = [];
    for (const [name, args] of Object.entries(relays(net.turn))) {
      const signal = await startSignal({ host: addresses.public, wrap: publicSide, args,
                                         env: { KORVELIN_TURN_SECRET: secret, KORVELIN_CREATE_KEY: '' } });
      net.signals[name] = signal;
      const port = 10000 + routes.length * 1000 + Math.floor(Math.random() * 1000);  // below the others' ranges
      routes.push({ listen: `${addresses.public}:${port}`, upstream: `${addresses.public}:${signal.port}` });
      net.relays[name] = `https://${addresses.public}:${port}`;
    }
    net.front = await startTlsFront({ cert: join(certs, 'server.pem'), key: join(certs, 'server.key'), routes,
                                      prefix: publicSide });
    net.viewers = await launch({ executablePath: net.topology.wrapper('viewer', chromiumPath),
                                 env: { ...process.env, HOME: homes.viewer } });
    await net.viewers.addInitScript(keepPeers);
  } catch (error) {
    await stopNetwork(net);
    throw error;
  }
  return net;
}

async function stopNetwork(net) {
  if (!net) return;
  await net.viewers?.close();
  await net.front?.stop();
  for (const signal of Object.values(net.signals)) await signal.stop();
  await net.turn?.stop();
  net.topology.close();
}

// A one-time share on the relay; the viewer opens the invitation on that relay's own page and the host
// approves. Returns the viewer page.
async function request(net, relay, { control = false, files = false } = {}) {
  const opens = (link) => `${relay}/${new URL(link).hash}`;
  return (await approvedViewer(host, net.viewers, relay, { control, files, opens })).viewer;
}

async function viewerLeaves(viewer) {
  await viewer.click('#disconnect');
  await waitText(host, 'share-status', '控制方已断开。');
  await viewer.close();
}

// Sets the host's TURN fields (all three at once).
async function typeTurn(url = '', username = '', credential = '') {
  await host.evaluate(([u, n, c]) => {
    document.getElementById('network').open = true;
    document.getElementById('turn').value = u;
    document.getElementById('turn-user').value = n;
    document.getElementById('turn-secret').value = c;
  }, [url, username, credential]);
}

// The host's TURN check on the given relay, with the TURN fields as they are; returns its result line.
async function turnCheck(relay) {
  await host.click('#mode-share');
  await host.evaluate(() => { document.getElementById('network').open = true; });
  await host.fill('#share-endpoint', relay);
  await host.evaluate(() => { document.getElementById('turn-result').textContent = ''; });
  await host.click('#test-turn');
  await host.waitForFunction(() => !document.getElementById('test-turn').disabled &&
    !['', '正在向中继申请临时线路…'].includes(document.getElementById('turn-result').textContent), null, { timeout: 30000 });
  return statusOf(host, 'turn-result');
}

before(async () => {
  certs = makeCertificates(`IP:${addresses.public}`);
  homes = { host: homeTrustingTestCa(), viewer: homeTrustingTestCa() };
  ({ desktop, host, probe } = await startSharingDesktop(screen, { home: homes.host }));
  await host.evaluate(keepPeers);
  // No STUN server: nothing outside the test network answers.
  await host.click('#mode-share');
  await host.evaluate(() => { document.getElementById('stun').value = ''; });
});

after(async () => {
  await probe?.stop();
  await desktop?.stop();
  for (const home of Object.values(homes ?? {})) rmSync(home, { recursive: true, force: true });
  if (certs) rmSync(certs, { recursive: true, force: true });
});

describe('behind two NATs, with TURN over UDP', () => {
  let net;
  before(async () => {
    net = await startNetwork({
      relays: (turn) => ({
        main: ['-turn-urls', turn.url, '-turn-ttl', '600'],
        brief: ['-turn-urls', turn.url, '-turn-ttl', '1'],
        none: [],
      }),
    });
  });
  after(async () => { await stopNetwork(net); });

  test('with the relay\'s credentials the session runs over relayed candidates: picture, input, a file', async () => {
    const viewer = await request(net, net.relays.main, { control: true, files: true });
    await connected(host, viewer);

    // The viewer was handed the relay's short-lived credential, never a long-term password.
    const servers = await viewerServers(viewer);
    assert.equal(servers.length, 1, JSON.stringify(servers));
    assert.deepEqual([].concat(servers[0].urls), [net.turn.url]);
    assertIssued(servers[0], 600);
    // Both ends run on a relayed candidate (no direct path exists), over UDP to the TURN server.
    for (const page of [host, viewer]) {
      const pair = await selectedPair(page);
      assert.ok(pair && (pair.local === 'relay' || pair.remote === 'relay'), JSON.stringify(pair));
      if (pair.local === 'relay') assert.equal(pair.relayProtocol, 'udp');
    }
    const hostPair = await selectedPair(host);
    const viewerPair = await selectedPair(viewer);
    assert.ok(hostPair.local === 'relay' || viewerPair.local === 'relay', 'one side allocated on the TURN server');

    // The picture, a click and text reach the X server, and a file arrives intact.
    await waitForProbePicture(viewer, probe, screen);
    const picture = await videoPicture(viewer);
    const at = (sx, sy) => [picture.left + (sx / screen.width) * picture.width, picture.top + (sy / screen.height) * picture.height];
    await viewer.mouse.click(...at(1380, 250));
    await waitFor(() => probe.buttons().some(([b, bx, by]) => b === 1 && Math.abs(bx - 1380) < 10 && Math.abs(by - 250) < 10),
                  { what: () => `a click on the probe (pointer ${JSON.stringify(pointer(desktop.xDisplay))})` });
    await viewer.keyboard.type('nat 42');
    await probe.waitText('nat 42');
    const file = Buffer.alloc(300000);
    for (let i = 0; i < file.length; i++) file[i] = (i * 131) % 253;
    await sendFile(viewer, host, 'turn.bin', file);
    await viewerLeaves(viewer);
  });

  test('the TURN check and relay only take the relay\'s credentials; the program\'s own relay offers none', async () => {
    assert.deepEqual(await turnCheck(net.relays.main), { text: texts.checkPassed, error: 'false' });
    assert.deepEqual(await turnCheck(net.relays.none), { text: texts.checkEmpty, error: 'true' });
    const own = await host.evaluate(async () => (await fetch(location.origin + '/v1/ice-servers')).status);
    assert.equal(own, 404);
    assert.deepEqual(await turnCheck(desktop.origin), { text: texts.checkEmpty, error: 'true' });
    // Typed fields win: a wrong typed password fails the check although the relay offers good ones.
    await typeTurn(net.turn.url, secretCredential(secret, 9999999999).username, 'wrong');
    assert.deepEqual(await turnCheck(net.relays.main), { text: texts.checkFailed, error: 'true' });
    await typeTurn();
    // Relay only with empty TURN fields asks the relay at once: one that offers nothing ends the share.
    await host.check('#relay-only');
    try {
      await host.fill('#share-endpoint', net.relays.none);
      await host.click('#share-form button[type=submit]');
      await waitText(host, 'share-status', '选择「只用中继」前，请填写 TURN 地址、用户名和密码。');
      assert.equal((await statusOf(host, 'share-status')).error, 'true');
      await host.waitForFunction(() => !document.getElementById('share-form').hidden);
    } finally {
      await host.uncheck('#relay-only');
    }
  });

  test('expired credentials: coturn refuses them, and the TURN check and the session say so', async () => {
    // The relay's answer arrives after its one-second credential has expired (as from a relay whose clock
    // is behind the TURN server's).
    await host.route('**/v1/ice-servers', async (route) => {
      const answer = await http(net.signals.brief.origin, 'GET', '/v1/ice-servers', { headers: { Origin: desktop.origin } });
      const expiry = Number(JSON.parse(answer.body).iceServers[0].username.split(':')[0]);
      await sleep(Math.max(0, (expiry + 1.2) * 1000 - Date.now()));
      await route.fulfill({ status: answer.status, headers: answer.headers, body: answer.body });
    });
    try {
      assert.deepEqual(await turnCheck(net.relays.brief), { text: texts.checkFailed, error: 'true' });
      const viewer = await request(net, net.relays.brief);
      await waitText(host, 'share-status', texts.noRelay, 90000);
      assert.equal((await statusOf(host, 'share-status')).error, 'true');
      await waitText(viewer, 'status', texts.noRelay, 60000);
      const [given] = await viewerServers(viewer);
      assert.ok(Number(given.username.split(':')[0]) < Date.now() / 1000, `the offer carried the expired ${given.username}`);
      // coturn refused exactly that credential (an expired time-limited user has no key).
      assert.ok(net.turn.log.includes(`Cannot find credentials of user <${given.username}>`), net.turn.log.slice(-2000));
      await viewer.close();
    } finally {
      await host.unroute('**/v1/ice-servers');
    }
  });

  test('without any TURN server the connection fails with the text that says so', async () => {
    const viewer = await request(net, net.relays.none);
    await waitText(host, 'share-status', texts.noTurn, 90000);
    assert.equal((await statusOf(host, 'share-status')).error, 'true');
    await waitText(viewer, 'status', texts.noTurn, 60000);  // the viewer comes to the same conclusion
    assert.deepEqual(await viewerServers(viewer), []);
    await viewer.close();
  });
});

describe('behind two NATs that drop all UDP', () => {
  let net;
  before(async () => {
    net = await startNetwork({
      blockUdp: true,
      relays: (turn) => ({ tls: ['-turn-urls', turn.tlsUrl], udp: ['-turn-urls', turn.url] }),
    });
  });
  after(async () => { await stopNetwork(net); });

  test('turns: over TLS with the test CA, relay only, with the relay\'s credentials', async () => {
    await host.evaluate(() => { document.getElementById('network').open = true; });
    await host.check('#relay-only');
    try {
      const viewer = await request(net, net.relays.tls);
      await connected(host, viewer);
      const servers = await viewerServers(viewer);
      assert.deepEqual([].concat(servers[0].urls), [net.turn.tlsUrl]);
      assertIssued(servers[0], 3600);
      for (const page of [host, viewer]) {
        const pair = await selectedPair(page);
        assert.deepEqual([pair.local, pair.relayProtocol], ['relay', 'tls'], JSON.stringify(pair));
      }
      await viewerLeaves(viewer);
    } finally {
      await host.uncheck('#relay-only');
    }
  });

  test('TURN over TCP typed into the form wins over the relay\'s credentials', async () => {
    const typed = secretCredential(secret, Math.floor(Date.now() / 1000) + 600);
    await typeTurn(net.turn.tcpUrl, typed.username, typed.credential);
    try {
      const viewer = await request(net, net.relays.udp);
      await connected(host, viewer);
      const servers = await viewerServers(viewer);
      assert.equal(servers.length, 1);
      assert.deepEqual({ ...servers[0], urls: [].concat(servers[0].urls) },
                       { urls: [net.turn.tcpUrl], username: typed.username, credential: typed.credential });
      for (const page of [host, viewer]) {
        const pair = await selectedPair(page);
        assert.deepEqual([pair.local, pair.relayProtocol], ['relay', 'tcp'], JSON.stringify(pair));
      }
      assert.equal(await host.inputValue('#turn-secret'), '', 'the typed password left the form');
      await viewerLeaves(viewer);
    } finally {
      await typeTurn();
    }
  });
});
