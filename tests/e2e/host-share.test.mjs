// The host page in a real korvelin-desktop: start-up, the view switch, one-time and manual invitations,
// copying, the checks of the viewer's request and answer, and the end of a session from the viewer's side.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { x } from '../support/desktop.mjs';
import { startProbe } from '../support/x11.mjs';
import {
  startHostHarness, share, requestShare, connectShare, statusOf, text, hidden, waitText, publicSignal,
} from './host-harness.mjs';

let harness;
before(async () => { harness = await startHostHarness(); });
afterEach(async () => { await harness.closePages(); });
after(async () => { await harness?.stop(); });

test('start-up marks the desktop window and switches between the two views', async () => {
  const host = await harness.host();
  // The Linux program names its platform in "info"; the window speaks of itself by it.
  assert.equal(await text(host, 'environment'), 'Linux 客户端');
  assert.equal(await hidden(host, 'modes'), false);
  assert.equal(await host.inputValue('#share-endpoint'), publicSignal, 'no stored relay yet');
  assert.equal(await host.getAttribute('#copy-link', 'title'), '链接包含邀请密钥，请私下发给协助者。');
  const view = () => host.evaluate(() => ({
    control: document.getElementById('mode-control').getAttribute('aria-pressed'),
    share: document.getElementById('mode-share').getAttribute('aria-pressed'),
    panels: ['share-panel', 'share-support', 'connect-panel', 'support'].map((id) => document.getElementById(id).hidden),
    title: document.getElementById('intro-title').textContent,
    intro: document.getElementById('intro-text').textContent,
  }));
  const control = { control: 'true', share: 'false', panels: [true, true, false, false], title: '远程控制',
                    intro: '使用一次性邀请或长期配对码连接远程电脑。' };
  assert.deepEqual(await view(), control);
  await host.click('#mode-share');
  assert.deepEqual(await view(), { control: 'false', share: 'true', panels: [false, false, true, true],
                                   title: '共享本机', intro: '创建邀请或等待已配对的电脑接入。' });
  await host.click('#mode-control');
  assert.deepEqual(await view(), control);
  assert.deepEqual(host.errors, []);
});

// The Windows program's "info" names no platform (tests/windows checks its members): every text stays as
// the pages wrote it. Here the Linux program's answer is stripped of its platform on its way to the page.
test('without a platform name in "info" the window keeps its Windows texts', async () => {
  await harness.context.route(/\/native\/info$/, async (route) => {
    const response = await route.fetch();
    const { platform, ...rest } = await response.json();
    assert.equal(platform, 'Linux');
    await route.fulfill({ response, json: rest });
  });
  try {
    const host = await harness.host();
    assert.equal(await text(host, 'environment'), 'Windows 客户端');
    assert.equal(await text(host, 'intro-text'), '使用一次性邀请或长期配对码连接 Windows 电脑。');
    assert.equal(await host.textContent('#remember-row span'), '连接后将配对码保存在此 Windows 账户');
    assert.equal(await host.textContent('#unattended-settings .field-hint'), '允许查看和操作当前 Windows 桌面。需要单显示器、桌面已解锁、电脑保持唤醒。');
  } finally {
    await harness.context.unroute(/\/native\/info$/);
  }
});

test('one-time invitation on the loopback relay: label, status, reveal, copy texts and links', async () => {
  const host = await harness.host();
  await host.click('#mode-share');
  await host.fill('#share-endpoint', harness.origin);
  assert.equal(await hidden(host, 'share-endpoint-hint'), false, 'a loopback relay shows its hint');
  await host.evaluate(() => { document.getElementById('turn-secret').value = 'secret-kept-out-of-the-form'; });
  const invitation = await share(host, harness.origin);
  assert.match(invitation, /^RD1\.[A-Za-z0-9_-]{43}$/);
  assert.equal(await text(host, 'invite-label'), '一次性密钥 · 2 小时有效');
  assert.deepEqual(await statusOf(host), { text: '等待控制方发起连接…', error: 'false' });
  assert.equal(await host.inputValue('#turn-secret'), '', 'the TURN password leaves the form');
  assert.equal(await hidden(host, 'share-form'), true);
  assert.equal(await hidden(host, 'end-share'), false);
  assert.equal(await host.isDisabled('#mode-control'), true);

  assert.equal(await host.getAttribute('#invite-key', 'type'), 'password');
  await host.click('#reveal-invite');
  assert.equal(await host.getAttribute('#invite-key', 'type'), 'text');
  assert.equal(await text(host, 'reveal-invite'), '隐藏');
  await host.click('#reveal-invite');
  assert.equal(await text(host, 'reveal-invite'), '显示');

  await host.click('#copy');
  // The clipboard answers asynchronously: the status follows it.
  await waitText(host, 'share-status', '已复制，请通过可信渠道发送。');
  assert.deepEqual(await statusOf(host), { text: '已复制，请通过可信渠道发送。', error: 'false' });
  assert.equal(await host.evaluate(() => navigator.clipboard.readText()), `${harness.origin}\n${invitation}`);
  await host.click('#copy-link');
  await host.waitForFunction(async () => (await navigator.clipboard.readText()).includes('#relay='));
  const link = await host.evaluate(() => navigator.clipboard.readText());
  assert.equal(link, `${harness.origin}/#relay=${encodeURIComponent(harness.origin)}&key=${encodeURIComponent(invitation)}`);

  // Without a clipboard the key stays in the box.
  await host.evaluate(() => { Object.defineProperty(navigator, 'clipboard', { value: undefined }); });
  await host.click('#copy');
  await waitText(host, 'share-status', '剪贴板不可用，可手动选中密钥复制。');
  assert.deepEqual(await statusOf(host), { text: '剪贴板不可用，可手动选中密钥复制。', error: 'true' });
  assert.equal(await host.inputValue('#invite-key'), invitation);

  await host.click('#end-share');
  assert.deepEqual(await statusOf(host), { text: '共享已停止。', error: 'false' });
  assert.equal(await hidden(host, 'invite'), true);
  assert.equal(await host.inputValue('#invite-key'), '');
  assert.equal(await hidden(host, 'share-form'), false);
  assert.equal(await host.isEnabled('#mode-control'), true);
  // The room is gone once the clean-up has run: a viewer can no longer post into it.
  const viewer = await harness.viewer();
  await assert.rejects(viewer.evaluate(([relay, key]) => window.viewer.request(relay, key), [harness.origin, invitation]));
  assert.deepEqual(host.errors, []);
});

test('requests the host refuses end the share as errors', async () => {
  const cases = [
    { name: 'version 2', request: { version: 2 }, expected: () => '双方客户端版本不兼容。' },
    { name: 'a nonce with stray bits', request: { nonce: 'AAAAAAAAAAAAAAAAAAAAAB' },
      expected: (viewer) => viewer.evaluate(() => { try { window.viewer.code('AAAAAAAAAAAAAAAAAAAAAB'); } catch (e) { return e.message; } }) },
    { name: 'a short nonce', request: { nonce: 'AAAA' },
      expected: (viewer) => viewer.evaluate(() => { try { window.viewer.code('AAAA'); } catch (e) { return e.message; } }) },
  ];
  for (const c of cases) {
    const { host, viewer } = await requestShare(harness, { request: c.request });
    const expected = await c.expected(viewer);
    assert.ok(expected, c.name);
    await waitText(host, 'share-status', expected);
    assert.deepEqual(await statusOf(host), { text: expected, error: 'true' }, c.name);
    assert.equal(await hidden(host, 'approval'), true, c.name);
    assert.equal(await hidden(host, 'share-form'), false, c.name);
    await harness.closePages();
  }
});

test('approval shows the viewer\'s confirmation code; an answer for another nonce is refused', async () => {
  const { host, viewer, nonce } = await requestShare(harness);
  await host.waitForFunction(() => !document.getElementById('approval').hidden);
  assert.equal(await text(host, 'confirm-code'), await viewer.evaluate((n) => window.viewer.code(n), nonce));
  assert.deepEqual(await statusOf(host), { text: '请在本机确认请求和权限。', error: 'false' });
  assert.equal(await host.isEnabled('#allow-input'), true, 'one monitor: control may be granted');
  assert.equal(await hidden(host, 'invite'), true);
  assert.equal(await host.inputValue('#invite-key'), '');
  await host.check('#allow-input');
  await host.bringToFront();   // the screen picker answers only for the front tab
  await host.click('#approve');
  const offer = await viewer.evaluate(() => window.viewer.offer());
  assert.equal(offer.data.nonce, nonce);
  assert.equal(offer.data.description.type, 'offer');
  assert.deepEqual([offer.data.ice, offer.data.relayOnly, offer.data.unattended], [[], false, false]);
  assert.equal(await text(host, 'share-status'), '正在建立加密会话…');
  await viewer.evaluate(() => window.viewer.answer({ nonce: window.viewer.newNonce() }));
  await waitText(host, 'share-status', '连接响应与当前请求不匹配。');
  assert.deepEqual(await statusOf(host), { text: '连接响应与当前请求不匹配。', error: 'true' });
  assert.equal(await hidden(host, 'share-form'), false);
});

test('a connected session carries its channels in order; input misuse ends it as an error', async () => {
  const cases = [
    // 6600 characters still pass the length check: the unknown kind after it is what ends the session.
    { messages: [JSON.stringify({ kind: 'move', x: 0.5, y: 0.5 }).padEnd(6600, ' '), '{"kind":"jump"}'],
      expected: '收到无效控制输入。' },
    { messages: [JSON.stringify({ kind: 'move', x: 0.5, y: 0.5 }).padEnd(6601, ' ')], expected: '控制输入超出会话限制。' },
    { messages: ['{"kind":'], expected: '收到无效控制输入。' },
  ];
  for (const [index, c] of cases.entries()) {
    const { host, viewer } = await connectShare(harness, { control: true, files: index === 0 });
    await waitText(host, 'share-status', '会话已连接 · 正在共享屏幕');
    await viewer.waitForFunction((n) => window.viewer.labels().length === n, index === 0 ? 3 : 2);
    assert.deepEqual(await viewer.evaluate(() => window.viewer.labels()),
      index === 0 ? ['session-v1', 'input-v1', 'files-v1'] : ['session-v1', 'input-v1']);
    await viewer.evaluate((messages) => window.viewer.send('input-v1', messages), c.messages);
    await waitText(host, 'share-status', c.expected);
    assert.deepEqual(await statusOf(host), { text: c.expected, error: 'true' });
    assert.equal(await hidden(host, 'share-form'), false);
    await harness.closePages();
  }
});

test('while the sender reports CPU limitation the capture steps its frame rate down and keeps its size', async () => {
  const { host, viewer } = await requestShare(harness);
  // Keeps the shared track, and lets the video sender's stats report CPU limitation on demand. Without a
  // track processor the page cannot tell a still screen, so the capture is never held to the still rate
  // and its settings show the adapted rate alone.
  await host.evaluate(() => {
    window.MediaStreamTrackProcessor = undefined;
    const addTrack = RTCPeerConnection.prototype.addTrack;
    RTCPeerConnection.prototype.addTrack = function (track, ...streams) {
      if (track.kind === 'video') window.sharedTrack = track;
      return addTrack.call(this, track, ...streams);
    };
    const getStats = RTCRtpSender.prototype.getStats;
    let calls = 0;
    RTCRtpSender.prototype.getStats = async function () {
      const report = await getStats.call(this);
      if (!window.reportCpu || this.track?.kind !== 'video') return report;
      calls++;
      return new Map([['out', { type: 'outbound-rtp', kind: 'video', timestamp: performance.timeOrigin + performance.now(),
        framesSent: 30 * calls, totalEncodeTime: 0.1 * calls, qualityLimitationReason: 'cpu' }]]);
    };
  });
  await host.waitForFunction(() => !document.getElementById('approval').hidden);
  await host.bringToFront();   // the screen picker answers only for the front tab
  await host.click('#approve');
  const offer = await viewer.evaluate(() => window.viewer.offer());
  assert.ok(offer.data, `offer: ${offer.error}`);
  await viewer.evaluate((data) => window.viewer.answer(data), {});
  await waitText(host, 'share-status', '会话已连接 · 正在共享屏幕');
  const before = await host.evaluate(() => window.sharedTrack.getSettings());
  assert.deepEqual([before.width, before.height], [1280, 800]);
  await host.evaluate(() => { window.reportCpu = true; });
  await host.waitForFunction(() => window.sharedTrack.getSettings().frameRate <= 30, null, { timeout: 15000 });
  const after = await host.evaluate(() => window.sharedTrack.getSettings());
  assert.deepEqual([after.width, after.height], [before.width, before.height], 'text stays sharp: the size is kept');
  assert.ok(after.frameRate >= 15, `frame rate ${after.frameRate}`);
  assert.equal(await text(host, 'share-status'), '会话已连接 · 正在共享屏幕');
});

test('a still screen is captured at one frame a second, and a change brings the full rate back', async () => {
  const { host, viewer } = await requestShare(harness);
  await host.evaluate(() => {
    const addTrack = RTCPeerConnection.prototype.addTrack;
    RTCPeerConnection.prototype.addTrack = function (track, ...streams) {
      if (track.kind === 'video') window.sharedTrack = track;
      return addTrack.call(this, track, ...streams);
    };
  });
  await host.waitForFunction(() => !document.getElementById('approval').hidden);
  await host.bringToFront();
  await host.click('#approve');
  const offer = await viewer.evaluate(() => window.viewer.offer());
  assert.ok(offer.data, `offer: ${offer.error}`);
  await viewer.evaluate((data) => window.viewer.answer(data), {});
  await waitText(host, 'share-status', '会话已连接 · 正在共享屏幕');
  await host.waitForFunction(() => window.sharedTrack.getSettings().frameRate === 1, null, { timeout: 30000 });
  const held = await host.evaluate(() => window.sharedTrack.getSettings());
  assert.deepEqual([held.width, held.height], [1280, 800], 'the size is kept');
  // A window appearing on the captured screen is a change.
  const probe = await startProbe(harness.desktop.xDisplay, { x: 100, y: 100, width: 400, height: 300 });
  try {
    await host.waitForFunction(() => window.sharedTrack.getSettings().frameRate > 1, null, { timeout: 30000 });
  } finally {
    await probe.stop();
  }
});

test('the viewer closing the session channel ends a one-time share, not as an error', async () => {
  const { host, viewer } = await connectShare(harness, { control: false });
  await waitText(host, 'share-status', '会话已连接 · 正在共享屏幕');
  await viewer.waitForFunction(() => window.viewer.labels().length === 1);
  assert.deepEqual(await viewer.evaluate(() => window.viewer.labels()), ['session-v1'], 'no control, no input channel');
  await viewer.evaluate(() => window.viewer.close('session-v1'));
  await waitText(host, 'share-status', '控制方已断开。');
  assert.deepEqual(await statusOf(host), { text: '控制方已断开。', error: 'false' });
  assert.equal(await hidden(host, 'share-form'), false);
  assert.equal(await hidden(host, 'end-share'), true);
});

test('a relay that does not announce the 2-hour lifetime gives a 5-minute invitation', async () => {
  const host = await harness.host();
  // The relay's answer to the room creation loses its lifetime header on the way.
  await host.route(`${harness.origin}/v1/rooms/**`, async (route) => {
    if (route.request().method() !== 'PUT') return route.continue();
    const response = await route.fetch();
    const headers = { ...response.headers() };
    for (const name of Object.keys(headers)) if (name.toLowerCase() === 'x-invite-lifetime') delete headers[name];
    return route.fulfill({ response, headers });
  });
  await share(host, harness.origin);
  assert.equal(await text(host, 'invite-label'), '一次性密钥 · 5 分钟有效');
  assert.deepEqual(await statusOf(host), { text: '当前信令服务仍使用较短有效期，升级后可用 2 小时。', error: 'false' });
  await host.click('#end-share');
});

test('with two monitors no control is offered and the session has no input channel', async () => {
  const display = harness.desktop.xDisplay;
  const monitors = ['left', 'right'];
  x(display, 'xrandr', ['--setmonitor', 'left', '640/169x800/212+0+0', 'none']);
  x(display, 'xrandr', ['--setmonitor', 'right', '640/169x800/212+640+0', 'none']);
  try {
    const { host, viewer } = await requestShare(harness);
    await host.waitForFunction(() => !document.getElementById('approval').hidden);
    assert.deepEqual(await statusOf(host), { text: '检测到多个显示器。本次可共享画面与文件。', error: 'false' });
    assert.equal(await host.isDisabled('#allow-input'), true);
    // With several screens the browser's picker no longer answers itself: back to one before picking.
    for (const name of monitors.splice(0)) x(display, 'xrandr', ['--delmonitor', name]);
    await host.bringToFront();   // the screen picker answers only for the front tab
    await host.click('#approve');
    const offer = await viewer.evaluate(() => window.viewer.offer());
    assert.ok(offer.data, offer.error);
    await viewer.evaluate(() => window.viewer.answer());
    await waitText(host, 'share-status', '会话已连接 · 正在共享屏幕');
    await viewer.waitForFunction(() => window.viewer.labels().length > 0);
    assert.deepEqual(await viewer.evaluate(() => window.viewer.labels()), ['session-v1']);
    await host.click('#end-share');
  } finally {
    for (const name of monitors) x(display, 'xrandr', ['--delmonitor', name]);
  }
});

test('manual share: the panel takes over, and its link leads to the public viewer page with manual=1', async () => {
  const host = await harness.host();
  await host.click('#mode-share');
  await host.check('#manual-host');
  await host.click('#share-form button[type="submit"]');
  await waitText(host, 'share-status', '复制邀请链接私发给对方，然后在下方粘贴对方的连接请求。');
  assert.equal(await hidden(host, 'manual-panel'), false);
  assert.equal(await text(host, 'invite-label'), '一次性密钥 · 2 小时有效');
  const invitation = await host.inputValue('#invite-key');
  await host.click('#copy-link');
  await waitText(host, 'share-status', '已复制，请通过可信渠道发送。');
  const link = await host.evaluate(() => navigator.clipboard.readText());
  const fields = new URLSearchParams({ relay: publicSignal, key: invitation, manual: '1' });
  const publicViewer = await host.evaluate(() => import('/desktop/service.mjs?v=media4').then((m) => m.publicViewer));
  assert.match(publicViewer, /^https:\/\//);
  assert.equal(link, `${publicViewer}#${fields}`);
  await host.click('#end-share');
  assert.equal(await hidden(host, 'manual-panel'), true, 'ending the share gives the panel up');
  assert.deepEqual(host.errors, []);
});
