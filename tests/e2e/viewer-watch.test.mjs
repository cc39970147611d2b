// Peer supervision (watchPeer) with the page's clock under test control: the negotiation time-outs and
// the failure text chosen by what the two descriptions hold.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './viewer-harness.mjs';

let harness;
let page;

before(async () => {
  harness = await startHarness({ routePublic: false });
  page = await harness.context.newPage();
  await page.clock.install();
  await page.goto(`${harness.origin}/`);
  await page.waitForFunction(() => document.getElementById('endpoint').value !== '');
  await page.evaluate(async () => {
    const app = await import('/app.mjs?v=media4');
    window.outcomes = {};
    // Starts supervising a fresh peer under `name`; `descriptions` sets both sides without exchanging
    // any candidate, so the connection can never come up.
    window.supervise = async (name, { timeout, servers = [], remoteExtra = '', descriptions = true } = {}) => {
      const log = [];
      window.outcomes[name] = log;
      const peer = new RTCPeerConnection({ iceServers: servers });
      const abort = new AbortController();
      window.outcomes[`${name}:abort`] = () => { abort.abort(); return peer.signalingState; };
      app.watchPeer(peer, abort.signal, (m) => log.push(['update', m]), (m) => log.push(['fail', m]), ...(timeout ? [timeout] : []));
      if (!descriptions) return;
      const other = new RTCPeerConnection();
      other.createDataChannel('x');
      const offer = await other.createOffer();
      await other.setLocalDescription(offer);
      const strip = (sdp) => sdp.split('\r\n').filter((l) => !l.startsWith('a=candidate:')).join('\r\n');
      let remote = strip(offer.sdp);
      if (remoteExtra) remote = remote.replace(/(a=mid:[^\r\n]*\r\n)/, `$1${remoteExtra}\r\n`);
      await peer.setRemoteDescription({ type: 'offer', sdp: remote });
      await peer.setLocalDescription(await peer.createAnswer());
    };
  });
});
after(async () => { await harness?.stop(); });

const outcome = (name) => page.evaluate((n) => window.outcomes[n], name);
const missing = '双方尚未完成画面协商。请确认共享端已选屏，手动模式下还需传回连接回执。';

test('without both descriptions the peer fails after 65 s (180 s with the manual time-out)', async () => {
  await page.evaluate(() => Promise.all([
    window.supervise('plain', { descriptions: false }),
    window.supervise('manual', { descriptions: false, timeout: 180000 }),
  ]));
  await page.clock.fastForward(64000);
  assert.deepEqual(await outcome('plain'), []);
  await page.clock.fastForward(1500);
  assert.deepEqual(await outcome('plain'), [['fail', missing]]);
  assert.deepEqual(await outcome('manual'), []);
  await page.clock.fastForward(115000);
  assert.deepEqual(await outcome('manual'), [['fail', missing]]);
});

test('once negotiated, a connection not up within the time-out fails with a text chosen by relay candidates', async () => {
  const cases = [
    ['direct', {}, '双方已交换画面连接信息，但本次未能直连，也未配置媒体中继。请在共享端的「网络设置」中填写并测试 TURN，再生成新邀请。'],
    ['turn', { servers: [{ urls: 'turn:127.0.0.1:9', username: 'u', credential: 'c' }] },
      '媒体通道未能建立。两端都未提供可用的中继线路。请测试 TURN 的地址、用户名和密码。'],
    ['relay', { remoteExtra: 'a=candidate:1 1 udp 5 10.213.0.99 9 typ relay raddr 0.0.0.0 rport 0' },
      '媒体通道未能建立。中继线路：本机无，对端有。请在两端分别测试 TURN，并确认双方网络均允许使用该中继。'],
  ];
  for (const [name, options] of cases) await page.evaluate(([n, o]) => window.supervise(n, o), [name, options]);
  await page.clock.fastForward(34000);
  for (const [name] of cases) assert.deepEqual((await outcome(name)).filter(([k]) => k === 'fail'), [], name);
  await page.clock.fastForward(1500);
  for (const [name, , text] of cases) assert.deepEqual((await outcome(name)).filter(([k]) => k === 'fail'), [['fail', text]], name);
});

test('aborting closes the peer and silences its timers', async () => {
  await page.evaluate(() => window.supervise('aborted', { descriptions: false }));
  assert.equal(await page.evaluate(() => window.outcomes['aborted:abort']()), 'closed');
  await page.clock.fastForward(70000);
  assert.deepEqual(await outcome('aborted'), []);
});
