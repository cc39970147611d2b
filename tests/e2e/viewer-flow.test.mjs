// The viewer connection flow against a real relay and a scripted host page with a real peer connection.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { startHarness, connectByLink, waitText, text, isHidden, publicSignal } from './viewer-harness.mjs';

const networkFailure = '连接请求未完成。请点「检测信令服务」。若服务不可达，可与共享方改用「手动交换连接信息」。';

let harness;
before(async () => { harness = await startHarness(); });
after(async () => { await harness?.stop(); });

async function waitConnected(viewer) {
  await waitText(viewer, 'session-status', '已连接');
  await viewer.waitForFunction(() => {
    const video = document.getElementById('video');
    return video.videoWidth === 640 && !video.paused && video.currentTime > 0;
  }, null, { timeout: 20000 });
}

async function statusOf(page, id = 'status') {
  return page.evaluate((i) => ({ text: document.getElementById(i).textContent, error: document.getElementById(i).dataset.error }), id);
}

test('invitation link: same confirmation code on both ends, video plays, statistics, host ends the session', async () => {
  const { host, viewer, code } = await connectByLink(harness);
  assert.match(code, /^\d{6}$/);
  // The link's secret left the address; the form was filled from it.
  assert.equal(new URL(viewer.url()).hash, '');
  assert.deepEqual(await statusOf(viewer), { text: `等待对方接入。首次连接请与对方核对确认码 ${code}。`, error: 'false' });
  assert.equal(await viewer.inputValue('#key'), '', 'the key is cleared once the request is out');
  await waitConnected(viewer);
  assert.equal(await isHidden(viewer, 'connect-panel'), true);
  assert.equal(await isHidden(viewer, 'support'), true);
  assert.equal(await isHidden(viewer, 'session'), false);
  assert.equal(await isHidden(viewer, 'screen-tip'), true);
  assert.equal(await isHidden(viewer, 'input-tip'), false, 'the host granted control');
  await waitText(viewer, 'stats', /^640 × 360 · \d+ FPS · \d+ ms RTT · 直连$/, 15000);
  assert.equal(await host.evaluate(() => window.host.peerState()), 'connected');

  await host.evaluate(() => window.host.closeSession());
  await waitText(viewer, 'status', '共享方已结束会话。');
  assert.deepEqual(await statusOf(viewer), { text: '共享方已结束会话。', error: 'false' });
  assert.equal(await isHidden(viewer, 'session'), true);
  assert.equal(await isHidden(viewer, 'connect-panel'), false);
  assert.equal(await isHidden(viewer, 'cancel'), true);
  assert.equal(await viewer.isEnabled('#connect button[type=submit]'), true);
  assert.equal(await viewer.evaluate(() => document.getElementById('video').srcObject), null);
  assert.deepEqual(viewer.errors, []);
  await host.close();
  await viewer.close();
});

test('disconnect ends the session on both ends; unknown and duplicate channels are refused', async () => {
  const { host, viewer } = await connectByLink(harness, { offer: { channels: ['session-v1', 'input-v1', 'files-v1'], unattended: true } });
  await waitText(viewer, 'session-status', '已连接 · 受信任设备');
  await viewer.waitForFunction(() => !document.getElementById('files').hidden, null, { timeout: 10000 });
  assert.equal(await host.evaluate(() => window.host.openExtraChannel('input-v1')), 'closed');
  assert.equal(await host.evaluate(() => window.host.openExtraChannel('other-v1')), 'closed');
  assert.equal(await host.evaluate(() => window.host.channelState('input-v1')), 'open', 'the first input channel keeps working');
  await viewer.click('#disconnect');
  assert.deepEqual(await statusOf(viewer), { text: '会话已结束。', error: 'false' });
  await viewer.waitForFunction(() => document.getElementById('files').hidden, null, { timeout: 5000 });
  await host.waitForFunction(() => window.host.channelState('session-v1') === 'closed', null, { timeout: 15000 });
  await host.close();
  await viewer.close();
});

test('cancel while waiting for the host returns to the form', async () => {
  const host = await harness.host();
  const invitation = await host.evaluate((relay) => window.host.openRoom(relay), harness.origin);
  const viewer = await harness.viewer('/');
  await viewer.fill('#key', invitation);
  await viewer.click('button[type=submit]');
  await waitText(viewer, 'status', /^等待对方接入。首次连接请与对方核对确认码 \d{6}。$/);
  assert.equal(await isHidden(viewer, 'cancel'), false);
  assert.equal(await viewer.isEnabled('#connect button[type=submit]'), false);
  await viewer.click('#cancel');
  assert.deepEqual(await statusOf(viewer), { text: '会话已结束。', error: 'false' });
  assert.equal(await isHidden(viewer, 'cancel'), true);
  assert.equal(await viewer.isEnabled('#connect button[type=submit]'), true);
  assert.equal(await viewer.inputValue('#endpoint'), harness.origin, 'the relay address keeps its value');
  await host.close();
  await viewer.close();
});

test('a pair code finds the waiting host through its published ticket', async () => {
  const host = await harness.host();
  const code = await host.evaluate(() => window.host.newPairCode());
  await host.evaluate(([relay, c]) => window.host.publishPair(relay, c), [harness.origin, code]);
  const viewer = await harness.viewer('/');
  await viewer.fill('#key', code);
  assert.equal(await isHidden(viewer, 'remember-row'), true, 'no remember row in a browser');
  await viewer.click('button[type=submit]');
  const { code: confirm } = await host.evaluate(() => window.host.awaitRequest());
  await waitText(viewer, 'status', `等待对方接入。首次连接请与对方核对确认码 ${confirm}。`);
  await host.evaluate(() => window.host.offer());
  await host.evaluate(() => window.host.awaitAnswer());
  await waitConnected(viewer);
  await viewer.click('#disconnect');
  await host.close();
  await viewer.close();
});

test('device link: the password form, a wrong password, the right one, an empty link', async () => {
  const host = await harness.host();
  const code = await host.evaluate(() => window.host.newPairCode());
  const password = '一句足够长的设备链接密码';
  const bookmark = await host.evaluate(([c, p]) => window.host.sealBookmark(c, p), [code, password]);
  await host.evaluate(([relay, c]) => window.host.publishPair(relay, c), [publicSignal, code]);

  const viewer = await harness.viewer(`/#device=${bookmark}`);
  assert.equal(new URL(viewer.url()).hash, `#device=${bookmark}`, 'the link stays bookmarkable');
  assert.equal(await viewer.inputValue('#endpoint'), publicSignal);
  assert.equal(await viewer.evaluate(() => document.getElementById('endpoint').readOnly), true);
  assert.equal(await isHidden(viewer, 'device-password-row'), false);
  assert.equal(await isHidden(viewer, 'manual-control-row'), true);
  assert.equal(await viewer.evaluate(() => document.querySelector('.secret').hidden && document.getElementById('key-label').hidden), true);
  assert.equal(await viewer.evaluate(() => document.activeElement.id), 'device-password');

  await viewer.fill('#device-password', 'not the right password');
  await viewer.click('button[type=submit]');
  await waitText(viewer, 'status', '密码不正确，或设备链接已损坏。');
  assert.equal((await statusOf(viewer)).error, 'true');
  assert.equal(await viewer.inputValue('#device-password'), '');

  await viewer.fill('#device-password', password);
  await viewer.click('button[type=submit]');
  await host.evaluate(() => window.host.awaitRequest());
  assert.equal(await viewer.inputValue('#device-password'), '');
  await host.evaluate(() => window.host.offer());
  await host.evaluate(() => window.host.awaitAnswer());
  await waitConnected(viewer);
  assert.ok(harness.forwarded.some((line) => line.startsWith('GET /v1/attended-pairs/')), harness.forwarded.join('\n'));
  await viewer.click('#disconnect');
  await viewer.close();

  const empty = await harness.viewer('/#device=');
  await empty.fill('#device-password', password);
  await empty.click('button[type=submit]');
  await waitText(empty, 'status', '设备链接不完整，请重新复制。');
  await empty.close();
  await host.close();
});

// Refusals that end an attempt with an error on the status line.
const refusals = [
  {
    name: 'room gone',
    expect: '邀请不存在、已过期，或信令地址不正确。',
    async run(host) {
      const invitation = await host.evaluate((relay) => window.host.openRoom(relay), harness.origin);
      await host.evaluate(() => window.host.removeRoom());
      return { key: invitation };
    },
  },
  {
    name: 'denied device',
    expect: '共享端本次只接受已登记的 Windows 控制端。',
    async run(host) {
      const key = await host.evaluate((relay) => window.host.openRoom(relay), harness.origin);
      return { key, after: async () => { await host.evaluate(() => window.host.awaitRequest()); await host.evaluate(() => window.host.deny()); } };
    },
  },
  {
    name: 'relay unreachable',
    expect: networkFailure,
    async run(host) {
      const key = await host.evaluate((relay) => window.host.openRoom(relay), harness.origin);
      return { key, endpoint: 'http://127.0.0.1:9' };
    },
  },
  {
    name: 'relay-only without TURN',
    expect: '共享端选择了只用中继，但没有提供 TURN 配置。',
    async run(host) {
      const key = await host.evaluate((relay) => window.host.openRoom(relay), harness.origin);
      return { key, after: () => offerAfterRequest(host, { relayOnly: true, ice: [{ urls: 'stun:stun.example.net:3478' }] }) };
    },
  },
  {
    name: 'offer for another request',
    expect: '连接响应与当前请求不匹配。',
    async run(host) {
      const key = await host.evaluate((relay) => window.host.openRoom(relay), harness.origin);
      return { key, after: () => offerAfterRequest(host, { nonce: 'AAAAAAAAAAAAAAAAAAAAAA' }) };
    },
  },
  {
    name: 'offer that is not an offer',
    expect: '连接响应与当前请求不匹配。',
    async run(host) {
      const key = await host.evaluate((relay) => window.host.openRoom(relay), harness.origin);
      return { key, after: () => offerAfterRequest(host, { type: 'answer' }) };
    },
  },
  {
    name: 'malformed TURN entry in the offer',
    expect: '请检查 TURN 地址、用户名和密码。',
    async run(host) {
      const key = await host.evaluate((relay) => window.host.openRoom(relay), harness.origin);
      return { key, after: () => offerAfterRequest(host, { ice: [{ urls: 'turn:turn.example.net:3478' }] }) };
    },
  },
  { name: 'incomplete credential', expect: '请输入完整的 RD1 邀请或 RD2 长期配对码。', run: async () => ({ key: 'RD1.short' }) },
  {
    name: 'pair code in manual mode',
    expect: '手动连接请使用共享方生成的一次性 RD1 邀请。',
    async run(host) { return { key: await host.evaluate(() => window.host.newPairCode()), manual: true }; },
  },
  {
    name: 'relay address on a foreign http host',
    expect: '信令服务须使用 HTTPS 域名，或本机 HTTP 地址。',
    async run(host) { return { key: await host.evaluate((relay) => window.host.openRoom(relay), harness.origin), endpoint: 'http://example.com' }; },
  },
  {
    name: 'pair code whose host is not waiting',
    expect: '配对设备当前未在等待连接，或信令服务尚未升级。',
    async run(host) { return { key: await host.evaluate(() => window.host.newPairCode()) }; },
  },
];

async function offerAfterRequest(host, options) {
  await host.evaluate(() => window.host.awaitRequest());
  await host.evaluate((o) => window.host.offer(o), options);
}

test('refusals end the attempt with their texts', async (t) => {
  for (const refusal of refusals) {
    await t.test(refusal.name, async () => {
      const host = await harness.host();
      const viewer = await harness.viewer('/');
      const { key, endpoint, manual, after: then } = await refusal.run(host);
      if (endpoint) await viewer.fill('#endpoint', endpoint);
      if (manual) await viewer.check('#manual-control');
      await viewer.fill('#key', key);
      await viewer.click('button[type=submit]');
      if (then) await then();
      await waitText(viewer, 'status', refusal.expect);
      assert.equal((await statusOf(viewer)).error, 'true');
      assert.equal(await isHidden(viewer, 'session'), true);
      assert.equal(await isHidden(viewer, 'connect-panel'), false);
      assert.equal(await viewer.isEnabled('#connect button[type=submit]'), true);
      assert.equal(await isHidden(viewer, 'cancel'), true);
      await host.close();
      await viewer.close();
    });
  }
});

test('an offer with relayOnly as text is not relay-only and connects; sound starts muted', async () => {
  const { host, viewer } = await connectByLink(harness, {
    offer: { relayOnly: 'true', ice: [{ urls: 'stun:127.0.0.1:9' }, { urls: 'stun:bad address' }], audio: true },
  });
  await waitConnected(viewer);
  // An audio track shows the mute button; the video starts muted and the button switches it.
  await viewer.waitForFunction(() => !document.getElementById('mute').hidden);
  const sound = () => viewer.evaluate(() => [document.getElementById('video').muted, document.getElementById('mute').textContent]);
  assert.deepEqual(await sound(), [true, '打开声音']);
  await viewer.click('#mute');
  assert.deepEqual(await sound(), [false, '静音']);
  await viewer.click('#mute');
  assert.deepEqual(await sound(), [true, '打开声音']);
  await viewer.click('#disconnect');
  await host.close();
  await viewer.close();
});

test('links and page start: fields from the fragment, limits, manual box, mode detection', async (t) => {
  await t.test('invitation link fields are cut to 300 and 70 characters and the manual box follows', async () => {
    const relay = `https://${'r'.repeat(320)}`;
    const key = `RD1.${'k'.repeat(90)}`;
    const viewer = await harness.viewer(`/?q=1#${new URLSearchParams({ relay, key, manual: '1' })}`);
    assert.equal(await viewer.inputValue('#endpoint'), relay.slice(0, 300));
    assert.equal(await viewer.inputValue('#key'), key.slice(0, 70));
    assert.equal(await viewer.isChecked('#manual-control'), true);
    assert.equal(new URL(viewer.url()).hash, '');
    assert.equal(new URL(viewer.url()).search, '?q=1');
    await viewer.close();
  });
  await t.test('a plain page on a loopback host uses its own origin as the relay', async () => {
    const viewer = await harness.viewer('/');
    assert.equal(await viewer.inputValue('#endpoint'), harness.origin);
    assert.equal(await isHidden(viewer, 'endpoint-hint'), false, 'loopback hint shown');
    // The default public viewer address has the path "/", which every page path begins with.
    assert.deepEqual(await viewer.evaluate(() => [document.getElementById('back').hidden, document.getElementById('win-guide').hidden,
      document.getElementById('win-guide').getAttribute('href')]), [false, false, '/windows/']);
    await viewer.fill('#endpoint', 'https://signal.example.com');
    assert.equal(await isHidden(viewer, 'endpoint-hint'), true);
    await viewer.close();
  });
  await t.test('host mode only with /desktop/, 127.0.0.1 and a 43-character key', async () => {
    const key = 'A'.repeat(43);
    const context = harness.context;
    const served = [];
    const desktopPages = /^http:\/\/(127\.0\.0\.1|localhost):\d+\/desktop\//;
    await context.route(desktopPages, async (route) => {
      const { pathname: path, search } = new URL(route.request().url());
      served.push(path);
      if (path === '/desktop/host.mjs') {
        await route.fulfill({ contentType: 'text/javascript', body: 'export function startDesktop(key) { window.desktopKey = key; }' });
      } else {
        const response = await route.fetch({ url: harness.origin + path.replace('/desktop/', '/') + search });
        await route.fulfill({ response });
      }
    });
    const page = await context.newPage();
    await page.goto(`${harness.origin}/desktop/#${key}`);
    await page.waitForFunction(() => window.desktopKey !== undefined);
    assert.equal(await page.evaluate(() => window.desktopKey), key);
    assert.equal(page.url(), `${harness.origin}/desktop/`);
    assert.equal(await page.inputValue('#endpoint'), publicSignal);
    // Each module of the window is fetched once: one URL per module, so one instance per document.
    const modules = served.filter((p) => p.endsWith('.mjs'));
    assert.deepEqual(modules, [...new Set(modules)]);
    assert.ok(modules.includes('/desktop/app.mjs') && modules.includes('/desktop/host.mjs'), modules.join(' '));
    await page.click('.brand');
    assert.equal(page.url(), `${harness.origin}/desktop/`, 'the brand link does not navigate');
    await page.close();
    const loads = served.filter((p) => p === '/desktop/host.mjs').length;
    for (const address of [`${harness.origin}/desktop/#${key.slice(1)}`, `${harness.origin.replace('127.0.0.1', 'localhost')}/desktop/#${key}`]) {
      const other = await context.newPage();
      await other.goto(address);
      // Viewer mode reads the fragment as an invitation link and drops it from the address.
      await other.waitForFunction(() => location.hash === '');
      assert.equal(await other.evaluate(() => window.desktopKey), undefined, `${address} is viewer mode`);
      await other.close();
    }
    assert.equal(served.filter((p) => p === '/desktop/host.mjs').length, loads, 'the host module loads only in host mode');
    await context.unroute(desktopPages);
  });
});

test('two-line paste, show/hide, relay check', async (t) => {
  const viewer = await harness.viewer('/');
  const paste = (id, data) => viewer.evaluate(([i, d]) => {
    const transfer = new DataTransfer();
    transfer.setData('text/plain', d);
    const event = new ClipboardEvent('paste', { clipboardData: transfer, bubbles: true, cancelable: true });
    document.getElementById(i).dispatchEvent(event);
    return event.defaultPrevented;
  }, [id, data]);
  const invitation = `RD1.${'A'.repeat(43)}`;
  await t.test('two lines fill the relay and the key', async () => {
    assert.equal(await paste('key', ` https://relay.example.com/\r\n${invitation}\n`), true);
    assert.equal(await viewer.inputValue('#endpoint'), 'https://relay.example.com');
    assert.equal(await viewer.inputValue('#key'), invitation);
    assert.equal(await isHidden(viewer, 'endpoint-hint'), true);
  });
  await t.test('three lines or a bad address paste as usual', async () => {
    await viewer.fill('#endpoint', harness.origin);
    await viewer.fill('#key', '');
    assert.equal(await paste('endpoint', `https://relay.example.com/\n${invitation}\nmore`), false);
    assert.equal(await paste('endpoint', `ftp://relay.example.com/\n${invitation}`), false);
    assert.equal(await viewer.inputValue('#endpoint'), harness.origin);
    assert.equal(await viewer.inputValue('#key'), '');
  });
  await t.test('show/hide switches the key field and the button texts', async () => {
    await viewer.click('#reveal');
    assert.deepEqual(await viewer.evaluate(() => [document.getElementById('key').type, document.getElementById('reveal').textContent, document.getElementById('reveal').getAttribute('aria-label')]), ['text', '隐藏', '隐藏密钥']);
    await viewer.click('#reveal');
    assert.deepEqual(await viewer.evaluate(() => [document.getElementById('key').type, document.getElementById('reveal').textContent, document.getElementById('reveal').getAttribute('aria-label')]), ['password', '显示', '显示密钥']);
  });
  await t.test('relay check: reachable, HTTP 404, malformed', async () => {
    await viewer.fill('#endpoint', harness.origin);
    await viewer.click('#test-relay');
    await waitText(viewer, 'status', '这台设备可以访问信令服务。请让共享方也检查服务地址，并重新开启等待。');
    const other = createServer((req, res) => {
      res.writeHead(404, { 'Access-Control-Allow-Origin': '*' });
      res.end('not here');
    });
    await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
    await viewer.fill('#endpoint', `http://127.0.0.1:${other.address().port}`);
    await viewer.click('#test-relay');
    await waitText(viewer, 'status', '服务返回 HTTP 404，请检查信令地址。');
    assert.equal((await statusOf(viewer)).error, 'true');
    other.close();
    await viewer.fill('#endpoint', 'not an address');
    await viewer.click('#test-relay');
    await waitText(viewer, 'status', '这台设备未能读取信令服务响应。可用手动交换连接信息，或向网络管理员确认此服务是否可访问。');
    assert.equal(await viewer.isEnabled('#test-relay'), true);
  });
  await t.test('TURN check refuses a malformed address with its text', async () => {
    await viewer.click('#support details summary');
    await viewer.fill('#probe-turn', 'turn:bad address');
    await viewer.click('#probe-test-turn');
    await waitText(viewer, 'probe-turn-result', '请检查 TURN 地址、用户名和密码。');
    await viewer.fill('#probe-turn', '');
    await viewer.click('#probe-test-turn');
    await waitText(viewer, 'probe-turn-result', '请填写媒体中继的 TURN 地址、用户名和密码。');
  });
  await viewer.close();
});

test('desktop window callbacks: saved computer, remember row, signed request and answer, forget', async () => {
  const host = await harness.host();
  const code = await host.evaluate(() => window.host.newPairCode());
  await host.evaluate(([relay, c]) => window.host.publishPair(relay, c), [harness.origin, code]);
  const viewer = await harness.viewer('/');
  await viewer.evaluate(async ([relay, c]) => {
    // The same module instance as the document's: the exact URL the page uses.
    const app = await import('/app.mjs?v=media4');
    window.saves = [];
    window.signs = [];
    window.failSave = false;
    app.configureSavedPeer(async (address, key) => {
      window.saves.push([address, key]);
      if (window.failSave) throw new Error('profile unavailable');
      return key ? { peerKey: key, peerAddress: address } : {};
    }, { peerKey: c, peerAddress: relay }, async (challenge) => {
      window.signs.push(challenge);
      return { publicKey: `pk-${challenge.phase}`, signature: `sig-${challenge.phase}` };
    });
  }, [harness.origin, code]);
  assert.equal(await isHidden(viewer, 'saved-peer'), false);
  assert.equal(await text(viewer, 'saved-address'), harness.origin);

  // The remember row follows the key field: only for a pair code, and unchecked when it hides.
  await viewer.fill('#key', code);
  assert.equal(await isHidden(viewer, 'remember-row'), false);
  await viewer.check('#remember-peer');
  await viewer.fill('#key', `RD1.${'A'.repeat(43)}`);
  assert.equal(await isHidden(viewer, 'remember-row'), true);
  assert.equal(await viewer.isChecked('#remember-peer'), false);
  await viewer.fill('#key', code);
  await viewer.check('#remember-peer');

  await viewer.fill('#endpoint', 'https://elsewhere.example.com');
  await viewer.click('#saved-connect');
  const { request } = await host.evaluate(() => window.host.awaitRequest());
  assert.equal(await viewer.inputValue('#endpoint'), harness.origin);
  assert.deepEqual(request.proof, { publicKey: 'pk-request', signature: 'sig-request' });
  await host.evaluate(() => window.host.offer());
  const answer = await host.evaluate(() => window.host.awaitAnswer());
  assert.deepEqual(answer.proof, { publicKey: 'pk-answer', signature: 'sig-answer' });
  assert.deepEqual(Object.keys(answer), ['nonce', 'description', 'proof']);
  await waitText(viewer, 'session-status', '已连接');
  const signs = await viewer.evaluate(() => window.signs);
  assert.equal(signs.length, 2);
  assert.deepEqual(Object.keys(signs[0]), ['invitation', 'nonce', 'phase']);
  assert.equal(signs[0].nonce, request.nonce);
  assert.deepEqual([signs[1].phase, signs[1].sdp, signs[1].nonce], ['answer', answer.description.sdp, request.nonce]);
  await viewer.waitForFunction(() => window.saves.length === 1);
  assert.deepEqual(await viewer.evaluate(() => window.saves), [[harness.origin, code]]);
  await viewer.click('#disconnect');

  await viewer.click('#forget-peer');
  await waitText(viewer, 'status', '已从本机移除配对记录。');
  assert.deepEqual(await viewer.evaluate(() => window.saves.at(-1)), ['', '']);
  assert.equal(await isHidden(viewer, 'saved-peer'), true);
  await viewer.evaluate(() => { window.failSave = true; });
  await viewer.evaluate(() => document.getElementById('forget-peer').click());
  await waitText(viewer, 'status', '无法移除配对记录。');
  assert.equal((await viewer.evaluate(() => document.getElementById('status').dataset.error)), 'true');
  await host.close();
  await viewer.close();
});

test('manual exchange: three pasted packets connect without any relay request', async () => {
  const host = await harness.host();
  const invitation = await host.evaluate(() => window.host.openManualRoom());
  const viewer = await harness.viewer('/');
  const before = harness.forwarded.length;
  await viewer.check('#manual-control');
  await viewer.fill('#endpoint', 'https://unused.example.com');
  await viewer.fill('#key', invitation);
  await viewer.click('button[type=submit]');
  const panel = () => viewer.evaluate(() => ({
    shown: !document.getElementById('manual-panel').hidden,
    label: document.getElementById('manual-export-label').textContent,
    text: document.getElementById('manual-export').value,
    importLabel: document.getElementById('manual-import-label').textContent,
    importShown: !document.getElementById('manual-in').hidden,
  }));
  await viewer.waitForFunction(() => document.getElementById('manual-export').value.startsWith('KV1.'));
  const request = await panel();
  assert.equal(request.label, '发给对方 · 连接请求');
  const requested = host.evaluate(() => window.host.awaitRequest());
  await host.evaluate((t) => window.host.paste(t), request.text);
  const { code } = await requested;
  await waitText(viewer, 'status', `等待对方接入。首次连接请与对方核对确认码 ${code}。`);

  await host.evaluate(() => window.host.offer());
  const offer = await host.evaluate(() => window.host.manualPanel());
  assert.equal(offer.label, '发给对方 · 共享应答');
  await viewer.waitForFunction(() => !document.getElementById('manual-in').hidden);
  assert.equal((await panel()).importLabel, '粘贴对方发来的共享应答');
  await viewer.fill('#manual-import', offer.text);
  await viewer.click('#manual-submit');
  await viewer.waitForFunction(() => document.getElementById('manual-export-label').textContent === '发给对方 · 连接回执');
  const answerPacket = (await panel()).text;
  const answered = host.evaluate(() => window.host.awaitAnswer());
  await host.evaluate((t) => window.host.paste(t), answerPacket);
  await answered;
  await waitText(viewer, 'session-status', '已连接');
  await viewer.waitForFunction(() => document.getElementById('manual-panel').hidden && document.getElementById('manual-export').value === '');
  assert.equal(harness.forwarded.length, before, 'nothing went to the public relay');
  await viewer.click('#disconnect');
  await host.close();
  await viewer.close();
});
