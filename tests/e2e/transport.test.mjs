// The WebRTC helpers of the transport library in real Chromium, on a page served by a real korvelin-signal.
// Run inside tests/support/netns.sh (WebRTC needs a non-loopback address); needs coturn's turnserver.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { launch } from '../support/browser.mjs';
import { startSignal } from '../support/signal.mjs';
import { startTurn } from '../support/turn.mjs';
import { makeCertificates } from '../support/certificates.mjs';
import { rmSync } from 'node:fs';
import { join } from 'node:path';

let signal;
let relay;  // a second relay: the page talks to it across origins, as pages do with their chosen relay
let turn;
let browser;
let page;

before(async () => {
  [signal, relay, turn] = await Promise.all([startSignal(), startSignal(), startTurn()]);
  browser = await launch();
  page = await browser.newPage();
  await page.goto(signal.origin + '/');
  await page.evaluate(async () => { window.transport = await import('/transport.mjs'); });
});
after(async () => {
  await browser?.close();
  await Promise.all([signal?.stop(), relay?.stop(), turn?.stop()]);
});

// Runs fn(transport, arg) in the page; failures come back as { error: { name, message } }.
const inPage = (fn, arg) => page.evaluate(async ([source, a]) => {
  const f = new Function(`return (${source})`)();
  try {
    return { value: await f(window.transport, a) };
  } catch (e) {
    return { error: { name: e?.name, message: e?.message } };
  }
}, [fn.toString(), arg]);

describe('ICE server lists', () => {
  test('rtcServers', async () => {
    const stunText = 'STUN 地址格式有误。';
    const turnText = '请检查 TURN 地址、用户名和密码。';
    const cases = [
      [['', '', '', ''], []],
      [['stun:stun.example.com:3478', '', '', ''], [{ urls: 'stun:stun.example.com:3478' }]],
      [['stuns:[2001:db8::1]:5349', '', 'u', 'p'], [{ urls: 'stuns:[2001:db8::1]:5349' }]],
      [['', 'turn:turn.example.com:3478?transport=udp', 'u', 'p'],
       [{ urls: 'turn:turn.example.com:3478?transport=udp', username: 'u', credential: 'p' }]],
      [['stun:a.example', 'turns:b-c.example:443?transport=tcp', 'user', 'secret'],
       [{ urls: 'stun:a.example' }, { urls: 'turns:b-c.example:443?transport=tcp', username: 'user', credential: 'secret' }]],
      [['', 'turn:10.0.0.1', 'u', 'p'], [{ urls: 'turn:10.0.0.1', username: 'u', credential: 'p' }]],
      [['stun:a example', '', '', ''], stunText],
      [['stun:a/b', '', '', ''], stunText],
      [['turn:a.example', '', '', ''], stunText],
      [['STUN:a.example', '', '', ''], stunText],
      [['stun:', '', '', ''], stunText],
      [[' stun:a.example', '', '', ''], stunText],
      [['stun:a.example', 'turn:a.example?transport=tls', 'u', 'p'], turnText],
      [['', 'turn:a.example', 'u', ''], turnText],
      [['', 'turn:a.example', '', 'p'], turnText],
      [['', 'stun:a.example', 'u', 'p'], turnText],
      [['', 'turn:a.example?transport=udp&x=1', 'u', 'p'], turnText],
      [['', 'turn:a_b.example', 'u', 'p'], turnText],
      [['', 'turn:', 'u', 'p'], turnText],
    ];
    const results = await inPage((t, cs) => cs.map(([args]) => {
      try { return t.rtcServers(...args); } catch (e) { return e.message; }
    }), cases);
    assert.deepEqual(results.value, cases.map(([, expected]) => expected));
  });

  test('hasTurn', async () => {
    const cases = [
      [[], false],
      [undefined, false],
      [[{ urls: 'stun:a.example' }], false],
      [[{ urls: 'turn:a.example', username: 'u', credential: 'p' }], true],
      [[{ urls: 'TURNS:a.example' }], true],
      [[{ urls: ['stun:a.example', 'turn:b.example'] }], true],
      [[{ urls: ['stun:a.example', 'stuns:b.example'] }], false],
      [[{ urls: 'stun:a.example' }, { urls: 'Turn:b.example' }], true],
      [[{ urls: ' turn:a.example' }], false],
      [[{ urls: 'turnx:a.example' }], false],
      [[{}], false],
    ];
    const results = await inPage((t, cs) => cs.map(([servers]) => t.hasTurn(servers)), cases);
    assert.deepEqual(results.value, cases.map(([, yes]) => yes));
  });

  test('hasRelay', async () => {
    const head = 'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\n';
    const relay = 'a=candidate:1 1 udp 41885439 10.213.0.1 50000 typ relay raddr 0.0.0.0 rport 0 generation 0';
    const cases = [
      [{ type: 'offer', sdp: head + relay + '\r\n' }, true],
      [{ type: 'offer', sdp: head + 'a=candidate:1 1 udp 1 10.0.0.1 5 typ relay\r\n' }, true],
      [{ type: 'offer', sdp: head + 'a=candidate:1 1 udp 1 10.0.0.1 5 typ relay' }, true],
      [{ type: 'offer', sdp: head + 'a=candidate:1 1 udp 1 10.0.0.1 5 typ relay\n' }, true],
      [{ type: 'offer', sdp: head + ' ' + relay + '\r\n' }, false],
      [{ type: 'offer', sdp: head + 'a=candidate:1 1 udp 1 10.0.0.1 5 typ host\r\n' }, false],
      [{ type: 'offer', sdp: head + 'a=candidate:1 1 udp 1 10.0.0.1 5 typ relayed\r\n' }, false],
      [{ type: 'offer', sdp: head + 'a=x-candidate:1 1 udp 1 10.0.0.1 5 typ relay\r\n' }, false],
      [{ type: 'offer', sdp: head + 'a=candidate:1 1 udp 1 10.0.0.1 5 typrelay\r\n' }, false],
      [{ type: 'offer' }, false],
      [null, false],
      [undefined, false],
    ];
    const results = await inPage((t, cs) => cs.map(([d]) => t.hasRelay(d)), cases);
    assert.deepEqual(results.value, cases.map(([, yes]) => yes));
  });
});

describe('localDescription', () => {
  test('returns a plain, complete description with the gathered candidates', async () => {
    const result = await inPage(async (t) => {
      const peer = new RTCPeerConnection();
      peer.createDataChannel('x');
      const started = performance.now();
      const description = await t.localDescription(peer, await peer.createOffer());
      const out = { description, proto: Object.getPrototypeOf(description) === Object.prototype,
                    state: peer.iceGatheringState, current: peer.localDescription.sdp,
                    elapsed: performance.now() - started };
      peer.close();
      return out;
    });
    const { description, proto, state, current, elapsed } = result.value;
    assert.equal(description.type, 'offer');
    assert.ok(proto);
    assert.equal(state, 'complete');
    assert.equal(description.sdp, current);
    assert.match(description.sdp, /\r\na=candidate:\S+ 1 udp \d+ 10\.213\.0\.1 \d+ typ host/);
    assert.ok(elapsed < 8000, `gathering completed by itself (${elapsed} ms)`);
  });

  test('with a TURN server the description carries the relayed candidate', async () => {
    const servers = [{ urls: turn.url, username: turn.username, credential: turn.credential }];
    const result = await inPage(async (t, iceServers) => {
      const peer = new RTCPeerConnection({ iceServers });
      peer.createDataChannel('x');
      const description = await t.localDescription(peer, await peer.createOffer());
      peer.close();
      return { description, relay: t.hasRelay(description) };
    }, servers);
    assert.equal(result.value.relay, true, result.value.description.sdp);
  });

  test('an answer is completed too', async () => {
    const result = await inPage(async (t) => {
      const a = new RTCPeerConnection();
      const b = new RTCPeerConnection();
      a.createDataChannel('x');
      const offer = await t.localDescription(a, await a.createOffer());
      await b.setRemoteDescription(offer);
      const answer = await t.localDescription(b, await b.createAnswer());
      a.close();
      b.close();
      return answer;
    });
    assert.equal(result.value.type, 'answer');
    assert.match(result.value.sdp, /a=candidate:/);
  });

  test('abort, before and while waiting, fails with its text', async () => {
    const result = await inPage(async (t, url) => {
      // A TURN server nobody answers keeps gathering open (up to 22 s).
      const waitingPeer = () => {
        const peer = new RTCPeerConnection({ iceServers: [{ urls: url, username: 'u', credential: 'p' }] });
        peer.createDataChannel('x');
        return peer;
      };
      const outcome = async (peer, signal) => {
        const started = performance.now();
        try {
          await t.localDescription(peer, await peer.createOffer(), signal);
          return { ok: true, state: peer.iceGatheringState };
        } catch (e) {
          return { name: e.name, message: e.message, isError: e instanceof Error, elapsed: performance.now() - started,
                   local: peer.localDescription?.type };
        } finally {
          peer.close();
        }
      };
      const before = await outcome(waitingPeer(), AbortSignal.abort());
      const controller = new AbortController();
      setTimeout(() => controller.abort(), 300);
      const during = await outcome(waitingPeer(), controller.signal);
      return { before, during };
    }, 'turn:10.213.0.2:3478');
    for (const r of [result.value.before, result.value.during]) {
      assert.equal(r.name, 'AbortError');
      assert.equal(r.message, '连接已取消。');
      assert.ok(r.isError);
      assert.equal(r.local, 'offer');  // the description was set before the wait
    }
    assert.ok(result.value.during.elapsed >= 250 && result.value.during.elapsed < 3000, String(result.value.during.elapsed));
  });

  test('gathering that does not finish is cut off: 8.5 s without TURN, 22 s with it', { timeout: 40000 }, async () => {
    const result = await inPage(async (t) => {
      const timed = async (iceServers) => {
        const peer = new RTCPeerConnection({ iceServers });
        peer.createDataChannel('x');
        const started = performance.now();
        const description = await t.localDescription(peer, await peer.createOffer());
        const out = { elapsed: performance.now() - started, state: peer.iceGatheringState,
                      host: / typ host/.test(description.sdp) };
        peer.close();
        return out;
      };
      // Servers in the dead-end part of the test network: nobody answers, so gathering stays open.
      return Promise.all([
        timed([{ urls: 'stun:10.213.0.2:3478' }]),
        timed([{ urls: 'turn:10.213.0.2:3478', username: 'u', credential: 'p' }]),
      ]);
    });
    const [stun, turned] = result.value;
    for (const r of [stun, turned]) {
      assert.equal(r.host, true);
      // Either gathering finished by itself (then earlier), or the limit cut it off.
      if (r.state !== 'complete') assert.ok(r.elapsed >= 8000, JSON.stringify(r));
    }
    assert.equal(stun.state === 'complete' || stun.elapsed < 9500, true, JSON.stringify(stun));
    assert.ok(turned.elapsed < 23500, JSON.stringify(turned));
    if (turned.state !== 'complete') assert.ok(turned.elapsed >= 21500, JSON.stringify(turned));
  });

  test('a browser refusal propagates', async () => {
    const result = await inPage(async (t) => {
      const peer = new RTCPeerConnection();
      try {
        return await t.localDescription(peer, { type: 'answer', sdp: 'v=0\r\n' });
      } finally {
        peer.close();
      }
    });
    assert.ok(result.error);
    assert.notEqual(result.error.message, '连接已取消。');
  });
});

describe('testRelay', () => {
  const noRelay = '这台电脑没有取得中继线路。请核对 TURN 凭据、有效期和本网络是否允许访问该地址。';

  test('without a TURN entry it asks for one', async () => {
    for (const servers of [[], [{ urls: 'stun:10.213.0.1:3478' }], undefined]) {
      const result = await inPage((t, s) => t.testRelay(s), servers);
      assert.deepEqual(result.error, { name: 'Error', message: '请填写媒体中继的 TURN 地址、用户名和密码。' });
    }
  });

  test('succeeds as soon as a relayed candidate is gathered', async () => {
    const servers = [{ urls: turn.url, username: turn.username, credential: turn.credential }];
    const result = await inPage(async (t, s) => {
      const started = performance.now();
      await t.testRelay(s);
      return performance.now() - started;
    }, servers);
    assert.equal(result.error, undefined, JSON.stringify(result.error));
    assert.ok(result.value < 5000, String(result.value));
  });

  test('a wrong credential or a malformed entry fails with its text', async () => {
    const cases = [
      [{ urls: turn.url, username: turn.username, credential: 'wrong' }],
      [{ urls: 'turn:', username: 'u', credential: 'p' }],
    ];
    for (const servers of cases) {
      const result = await inPage((t, s) => t.testRelay(s), servers);
      assert.deepEqual(result.error, { name: 'Error', message: noRelay });
    }
  });

  test('turns: needs a certificate this browser trusts; plain TCP to the same server does not', async () => {
    // Chromium checks a TURN server's TLS certificate like a web server's (tests/e2e/nat-sessions.test.mjs
    // runs turns: with the test CA trusted).
    const certs = makeCertificates('IP:10.213.0.1');
    const tlsTurn = await startTurn({ tcp: true, tls: { cert: join(certs, 'server.pem'), key: join(certs, 'server.key') } });
    try {
      const { username, credential } = tlsTurn;
      const untrusted = await inPage((t, s) => t.testRelay(s), [{ urls: tlsTurn.tlsUrl, username, credential }]);
      assert.deepEqual(untrusted.error, { name: 'Error', message: noRelay });
      const tcp = await inPage((t, s) => t.testRelay(s), [{ urls: tlsTurn.tcpUrl, username, credential }]);
      assert.equal(tcp.error, undefined, JSON.stringify(tcp.error));
    } finally {
      await tlsTurn.stop();
      rmSync(certs, { recursive: true, force: true });
    }
  });

  test('fails with its text when no TURN server answers', { timeout: 40000 }, async () => {
    const result = await inPage(async (t) => {
      const started = performance.now();
      try {
        await t.testRelay([{ urls: 'turn:10.213.0.2:3478', username: 'u', credential: 'p' }]);
        return { ok: true };
      } catch (e) {
        return { message: e.message, elapsed: performance.now() - started };
      }
    });
    assert.equal(result.value.message, noRelay);
    assert.ok(result.value.elapsed < 24000, String(result.value.elapsed));
  });
});

describe('relayTurn', () => {
  test('one entry per usable address of the relay\'s answer; none where the relay offers none', async () => {
    const secret = 'turn-secret-' + 'x'.repeat(20);
    const createKey = 'k'.repeat(40);
    // An address a page cannot hand on (transport=tls) is served by the relay but left out by the page.
    const offering = await startSignal({
      args: ['-turn-urls', 'turn:a.example:3478,turns:b.example:5349?transport=tls,turns:c.example:5349', '-turn-ttl', '90'],
      env: { KORVELIN_TURN_SECRET: secret, KORVELIN_CREATE_KEY: createKey },
    });
    try {
      const offered = await inPage((t, [origin, key]) => t.relayTurn(origin, { createKey: key }), [offering.origin, createKey]);
      const servers = offered.value;
      assert.equal(servers.length, 2, JSON.stringify(servers));
      assert.deepEqual(servers.map((s) => s.urls), ['turn:a.example:3478', 'turns:c.example:5349']);
      const [{ username, credential }] = servers;
      assert.match(username, /^\d+:[A-Za-z0-9_-]{22}$/);
      assert.equal(credential, createHmac('sha1', secret).update(username).digest('base64'));
      assert.deepEqual(servers[1], { ...servers[0], urls: 'turns:c.example:5349' });
      // A missing or wrong create key, a relay without the route (a cross-origin 404 without CORS headers)
      // and one that is not there at all: no servers, no failure.
      for (const [origin, key] of [[offering.origin, ''], [offering.origin, 'wrong'.repeat(8)], [relay.origin, ''],
                                   ['http://127.0.0.1:1', '']]) {
        assert.deepEqual(await inPage((t, [o, k]) => t.relayTurn(o, { createKey: k }), [origin, key]), { value: [] }, origin);
      }
    } finally {
      await offering.stop();
    }
  });
});

describe('relay clients in the browser, across origins', () => {
  test('a room: lifetime header readable, messages in order, removal survives an aborted page', async () => {
    const result = await inPage(async (t, origin) => {
      const invitation = t.newInvitation();
      const page = new AbortController();
      const host = await t.Signal.open(origin, invitation, 0, page.signal);
      const viewer = await t.Signal.open(origin, invitation, 1);
      const lifetime = await host.create('', false);
      const shortLifetime = await (await t.Signal.open(origin, t.newInvitation(), 0)).create('', true);
      const request = host.next('request');
      await viewer.send('request', { nonce: 'abc' });
      const got = await request;
      await host.send('offer', { sdp: 'v=0' });
      const offer = await viewer.next('offer');
      page.abort();
      const removal = host.remove();  // started after the page's work was cancelled
      await removal;
      let after;
      try {
        await viewer.next('offer');
      } catch (e) {
        after = e.message;
      }
      return { lifetime, shortLifetime, got, offer, after };
    }, relay.origin);
    assert.deepEqual(result.value, {
      lifetime: 7200000, shortLifetime: 300000, got: { nonce: 'abc' }, offer: { sdp: 'v=0' },
      after: '邀请不存在、已过期，或信令地址不正确。',
    });
  });

  test('a pair ticket: publish, read, remove', async () => {
    const result = await inPage(async (t, origin) => {
      const code = `RD2.${t.base64(crypto.getRandomValues(new Uint8Array(16)))}.${t.base64(crypto.getRandomValues(new Uint8Array(32)))}`;
      const owner = t.base64(crypto.getRandomValues(new Uint8Array(32)));
      const host = await t.PairTicket.open(origin, code);
      const viewer = await t.PairTicket.open(origin, code);
      const invitation = t.newInvitation();
      await host.publish(invitation, owner, '');
      const read = await viewer.read();
      await host.remove();
      let gone;
      try {
        await viewer.read();
      } catch (e) {
        gone = e.message;
      }
      return { same: read === invitation, gone };
    }, relay.origin);
    assert.deepEqual(result.value, { same: true, gone: '配对设备当前未在等待连接，或信令服务尚未升级。' });
  });
});
