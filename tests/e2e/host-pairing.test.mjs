// Long-term pairing in a real korvelin-desktop: the pair-code controls, a pairing share that a scripted
// viewer reaches through the pair ticket, enrolment of a device by its signed proofs, and the unattended
// wait that denies a device without proof and waits again.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from '../support/desktop.mjs';
import { startSignal } from '../support/signal.mjs';
import { startHostHarness, recordStatus, statusOf, text, hidden, waitText, publicSignal } from './host-harness.mjs';

let harness;
before(async () => { harness = await startHostHarness(); });
afterEach(async () => { await harness.closePages(); });
after(async () => { await harness?.stop(); });

async function profile() {
  const response = await harness.desktop.native('profile');
  assert.equal(response.status, 200);
  return response.json();
}

// A device proof made by the desktop program's own device key, as its control view would sign it.
async function sign(challenge) {
  const response = await harness.desktop.native('device-sign', challenge);
  assert.equal(response.status, 200);
  const { publicKey, signature } = await response.json();
  return { publicKey, signature };
}

// The share view of a new window with the pair kind on the desktop's own relay.
async function pairView() {
  const host = await harness.host();
  await host.click('#mode-share');
  await host.check('#pair-mode');
  await host.fill('#share-endpoint', harness.origin);
  return host;
}

// Stopping an unattended share disarms the native side.
const disarmed = () => waitFor(async () => (await (await harness.desktop.native('info')).json()).armed === false,
  { what: 'the native side to be disarmed' });

const submitText = (page) => page.locator('#share-form button[type="submit"]').textContent();

test('pairing controls follow the share kind, the relay and the profile; replacing a code asks first', async () => {
  const host = await harness.host();
  await host.click('#mode-share');
  assert.equal(await submitText(host), '生成一次性邀请');
  assert.equal(await hidden(host, 'pair-manage'), true);
  await host.check('#manual-host');
  assert.equal(await submitText(host), '生成手动连接邀请');
  await host.check('#pair-mode');
  assert.equal(await submitText(host), '开始等待配对电脑');
  assert.equal(await hidden(host, 'pair-manage'), false);
  assert.equal(await text(host, 'pair-info'), '首次开始长期等待时自动生成配对码。');
  assert.equal(await text(host, 'reset-pair'), '生成配对码');
  assert.equal(await text(host, 'device-info'), '公共配对每次都由本机确认。开始等待后，可为这台电脑创建带密码的收藏链接。');
  await host.fill('#share-endpoint', harness.origin);
  assert.equal(await text(host, 'device-info'), '在对方首次从桌面客户端连接时，可以把它登记为信任设备。');
  assert.equal(await hidden(host, 'untrust-device'), true);
  assert.equal(await hidden(host, 'unattended-settings'), true, 'no trusted device yet');

  // Without a code, the button generates one at once (an empty phrase is fine).
  await host.click('#pair-manage summary').catch(() => {});
  await host.click('#reset-pair');
  await waitText(host, 'share-status', '已生成配对码，开始等待后可复制给另一台电脑。');
  assert.equal(await hidden(host, 'confirm-reset'), true);
  assert.equal(await text(host, 'reset-pair'), '更换配对码');
  assert.equal(await text(host, 'pair-info'), '已生成长期配对码。开始等待后可查看或复制。');
  const first = await profile();
  assert.match(first.hostKey, /^RD2\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}$/);

  // With a code, replacing it asks for confirmation; "no" keeps the code.
  await host.click('#reset-pair');
  assert.equal(await hidden(host, 'confirm-reset'), false);
  await host.click('#confirm-reset-no');
  assert.equal(await hidden(host, 'confirm-reset'), true);
  assert.equal((await profile()).hostKey, first.hostKey);
  await host.click('#reset-pair');
  await host.evaluate(() => { document.getElementById('share-status').textContent = ''; });
  await host.click('#confirm-reset-yes');
  await waitText(host, 'share-status', '已生成配对码，开始等待后可复制给另一台电脑。');
  const second = await profile();
  assert.notEqual(second.hostKey, first.hostKey);
  assert.equal(second.hostKey.split('.')[1], first.hostKey.split('.')[1], 'the device part stays');
  assert.deepEqual(host.errors, []);
});

// Runs a pairing share on the loopback relay; the scripted viewer reads the ticket and posts a request.
async function pairingRequest(host, { proof = true, unattended = false } = {}) {
  await host.click('#mode-share');
  await host.check('#pair-mode');
  await host.fill('#share-endpoint', harness.origin);
  await host.evaluate(() => { document.getElementById('stun').value = ''; });
  if (unattended) await host.check('#allow-unattended');
  await host.click('#share-form button[type="submit"]');
  await waitText(host, 'share-status', '等待已配对的设备接入。');
  const pairCode = await host.inputValue('#invite-key');
  const viewer = await harness.viewer();
  const invitation = await viewer.evaluate(([relay, code]) => window.viewer.ticket(relay, code), [harness.origin, pairCode]);
  const nonce = await viewer.evaluate(() => window.viewer.newNonce());
  const data = { nonce };
  if (proof) data.proof = await sign({ invitation, nonce, phase: 'request' });
  await viewer.evaluate(([relay, key, request]) => window.viewer.request(relay, key, request), [harness.origin, invitation, data]);
  return { viewer, pairCode, invitation, nonce };
}

test('attended pairing share: the ticket leads to the host; a signed device is registered as trusted', async () => {
  const host = await harness.host();
  const { viewer, pairCode, invitation, nonce } = await pairingRequest(host);
  assert.equal(pairCode, (await profile()).hostKey);
  assert.equal(await text(host, 'invite-label'), '长期配对码 · 可反复使用');
  await host.waitForFunction(() => !document.getElementById('approval').hidden);
  assert.equal(await hidden(host, 'trust-row'), false, 'a valid proof may be registered');
  assert.match(await text(host, 'trust-text'), /^登记这台控制端为信任设备（.+）$/);
  await host.check('#trust-device');
  await host.bringToFront();   // the screen picker answers only for the front tab
  await host.click('#approve');
  const offer = await viewer.evaluate(() => window.viewer.offer());
  assert.equal(offer.data?.unattended, false, offer.error);
  const sdp = await viewer.evaluate(() => window.viewer.describe());
  const proof = await sign({ invitation, nonce, phase: 'answer', sdp });
  await viewer.evaluate((p) => window.viewer.sendAnswer({ proof: p }), proof);
  await waitText(host, 'share-status', '会话已连接 · 正在共享屏幕');
  assert.equal((await profile()).trustedPeer, proof.publicKey);
  assert.equal(await hidden(host, 'untrust-device'), false);

  // The viewer leaves: a pairing share waits again with a new cycle.
  await recordStatus(host);
  await viewer.evaluate(() => window.viewer.close('session-v1'));
  await waitText(host, 'share-status', '等待已配对的设备接入。');
  assert.deepEqual((await host.evaluate(() => window.statusLog))[0], ['控制方已断开。', 'false']);
  assert.equal(await hidden(host, 'end-share'), false);
  await host.click('#end-share');
  assert.deepEqual(await statusOf(host), { text: '共享已停止。', error: 'false' });
});

test('unattended wait: a device without proof is denied and the host waits again', async () => {
  const host = await pairView();
  assert.ok((await profile()).trustedPeer, 'the previous test registered this device');
  assert.equal(await hidden(host, 'unattended-settings'), false, 'trusted device, hotkey registered, own relay');
  await host.fill('#share-endpoint', publicSignal);
  assert.equal(await hidden(host, 'unattended-settings'), true, 'never on the public relay service');
  await host.fill('#share-endpoint', harness.origin);
  await host.check('#allow-unattended');
  await host.fill('#share-endpoint', publicSignal);
  assert.equal(await host.isChecked('#allow-unattended'), false, 'hiding the option unchecks it');
  await host.fill('#share-endpoint', harness.origin);

  await recordStatus(host);
  const { viewer } = await pairingRequest(host, { proof: false, unattended: true });
  assert.equal(await text(host, 'unattended-banner'), '免确认等待已开启 · 仅限已登记的设备');
  assert.equal((await (await harness.desktop.native('info')).json()).armed, true);
  const offer = await viewer.evaluate(() => window.viewer.offer());
  assert.equal(offer.error, '共享端本次只接受已登记的 Windows 控制端。');
  await host.waitForFunction(() => window.statusLog.some(([t]) => t === '已拒绝未登记的设备。'));
  const log = await host.evaluate(() => window.statusLog);
  const denied = log.findIndex(([t]) => t === '已拒绝未登记的设备。');
  assert.equal(log[denied][1], 'false');
  await host.waitForFunction((from) => window.statusLog.slice(from).some(([t]) => t === '等待已配对的设备接入。'), denied);
  assert.equal(await hidden(host, 'approval'), true, 'nobody is asked to approve');

  await host.click('#end-share');
  assert.deepEqual(await statusOf(host), { text: '共享已停止。', error: 'false' });
  await disarmed();
});

test('unattended wait: disarmed on the machine meanwhile, the wait ends with the machine\'s text', async () => {
  const host = await pairView();
  await host.evaluate(() => { document.getElementById('stun').value = ''; });
  await host.check('#allow-unattended');
  await host.click('#share-form button[type="submit"]');
  await waitText(host, 'share-status', '等待已配对的设备接入。');
  assert.equal((await (await harness.desktop.native('info')).json()).armed, true);
  assert.equal((await harness.desktop.native('device-disarm')).ok, true);
  await waitText(host, 'share-status', '免确认等待已在本机停止。');
  assert.equal(await hidden(host, 'end-share'), true, 'the share is over');
});

test('unattended wait: the trusted device connects without approval and sees native frames', async () => {
  const host = await pairView();
  assert.ok((await profile()).trustedPeer, 'the earlier test registered this device');
  const { viewer, invitation, nonce } = await pairingRequest(host, { unattended: true });
  const offer = await viewer.evaluate(() => window.viewer.offer());
  assert.equal(offer.data?.unattended, true, offer.error);
  assert.equal(await hidden(host, 'approval'), true);
  const sdp = await viewer.evaluate(() => window.viewer.describe());
  const proof = await sign({ invitation, nonce, phase: 'answer', sdp });
  await viewer.evaluate((p) => window.viewer.sendAnswer({ proof: p }), proof);
  await waitText(host, 'share-status', '会话已连接 · 正在共享屏幕');
  assert.equal(await text(host, 'unattended-banner'), '无人值守共享进行中 · 可在本机立即停止');
  await viewer.waitForFunction(() => window.viewer.labels().length === 2);
  assert.deepEqual(await viewer.evaluate(() => window.viewer.labels()), ['session-v1', 'input-v1'], 'control, no files');
  // The canvas fed with native frames reaches the viewer as a playing picture.
  await viewer.evaluate(() => {
    const video = document.createElement('video');
    video.muted = true;
    video.srcObject = new MediaStream(window.viewer.state.peer.getReceivers().map((r) => r.track));
    document.body.append(video);
    window.viewer.video = video;
    return video.play();
  });
  await viewer.waitForFunction(() => window.viewer.video.videoWidth > 0 && window.viewer.video.currentTime > 0);
  assert.deepEqual(await viewer.evaluate(() => [window.viewer.video.videoWidth, window.viewer.video.videoHeight]),
    [1280, 800], 'the Xvfb screen, within the 1920 × 1080 bound');
  await host.click('#end-share');
  await disarmed();
});

test('pairing on the public relay service: public pair code, no trust row, password-protected device links', async () => {
  // The public relay service, played by a real signal program in its attended mode.
  const relay = await startSignal({ args: ['-attended', '-origins', harness.origin] });
  const host = await harness.host();
  try {
    await host.route(`${publicSignal}/**`, async (route) => {
      const url = route.request().url().replace(publicSignal, relay.origin);
      try {
        await route.fulfill({ response: await route.fetch({ url }) });
      } catch {
        await route.abort().catch(() => {});
      }
    });
    await host.click('#mode-share');
    await host.check('#pair-mode');
    await host.fill('#share-endpoint', publicSignal);
    assert.equal(await hidden(host, 'unattended-settings'), true);
    await host.click('#share-form button[type="submit"]');
    await waitText(host, 'share-status', '等待已配对的设备接入。');
    const shown = await host.inputValue('#invite-key');
    const stored = (await profile()).hostKey;
    assert.match(shown, /^RD2\./);
    assert.notEqual(shown.split('.')[1], stored.split('.')[1], 'the public pair code, not the stored one');
    assert.equal(await hidden(host, 'bookmark-tools'), false);

    const tooShort = await host.evaluate((code) => import('/transport.mjs?v=media4')
      .then((t) => t.sealBookmark(code, '12345678901')).then(() => '', (e) => e.message), shown);
    assert.ok(tooShort);
    await host.evaluate(() => { document.getElementById('bookmark-tools').open = true; });
    await host.fill('#bookmark-password', '12345678901');
    await host.click('#make-bookmark');
    await waitText(host, 'share-status', tooShort);
    assert.equal((await statusOf(host)).error, 'true');
    assert.equal(await hidden(host, 'bookmark-output-row'), true);
    assert.equal(await hidden(host, 'invite'), false, 'the share goes on');

    await host.fill('#bookmark-password', 'a long enough password');
    await host.click('#make-bookmark');
    await waitText(host, 'share-status', '设备链接已生成。在另一台电脑收藏此链接，连接时输入刚设置的密码。');
    const publicViewer = await host.evaluate(() => import('/desktop/service.mjs?v=media4').then((m) => m.publicViewer));
    assert.ok((await host.inputValue('#bookmark-output')).startsWith(`${publicViewer}#device=v1.`));
    assert.equal(await host.inputValue('#bookmark-password'), '');

    await host.click('#end-share');
    assert.equal(await host.inputValue('#bookmark-output'), '');
    assert.equal(await hidden(host, 'bookmark-output-row'), true);
  } finally {
    await host.close();
    await relay.stop();
  }
});
