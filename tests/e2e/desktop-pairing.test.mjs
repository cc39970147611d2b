// Long-term pairing between two real korvelin-desktop programs on a self-hosted korvelin-signal: the second
// program's window, in its control view, signs its requests; the host registers it as trusted and then waits
// unattended. A plain browser at that wait is denied. The public relay service is played by a
// korvelin-signal -attended: the browsers' requests to its address are routed there (the pages keep their
// built-in public address). Run under tests/support/netns.sh.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launch } from '../support/browser.mjs';
import { skipUnlessReady, startDesktop, waitFor } from '../support/desktop.mjs';
import { startSignal } from '../support/signal.mjs';
import { addMonitor, pointer, removeMonitor, startProbe, videoPicture, waitForPicture, waitForProbePicture } from '../support/x11.mjs';
import { publicSignal } from './viewer-harness.mjs';
import {
  endShare, hidden, hostCanShare, pairedConnects, recordStatus, shoot, startPairing, statusOf, textOf, waitSeen, waitShown,
  waitText,
} from './desktop-support.mjs';

const publicViewer = 'https://korvelin.net/';
const shots = process.env.KORVELIN_SHOTS || join(tmpdir(), 'korvelin-shots');
mkdirSync(shots, { recursive: true });
const screen = { width: 1600, height: 1000 };
let signal;
let publicRelay;   // stands in for the public relay service
let desktop;      // the host
let host;
let remote;       // the second program, acting as the viewer
let control;
let browsers;
let probe;
let pairCode = '';
let ready = false;

before(async () => {
  signal = await startSignal();
  // The public viewer page's origin is not a loopback one: the stand-in allows it like the real service.
  publicRelay = await startSignal({ args: ['-attended', '-origins', new URL(publicViewer).origin] });
  desktop = await startDesktop({ window: 'chromium', screen });
  host = desktop.page;
  remote = await startDesktop({ window: 'chromium', screen: { width: 1280, height: 1000 } });
  control = remote.page;
  probe = await startProbe(desktop.xDisplay, { x: 1180, y: 100, width: 400, height: 300 });
  browsers = await launch({ viewport: { width: 1280, height: 800 } });
  for (const context of [desktop.browser.contexts()[0], remote.browser.contexts()[0], browsers]) {
    await routePublic(context);
  }
  ready = await hostCanShare(host);
});

after(async () => {
  await browsers?.close();
  await probe?.stop();
  await remote?.stop();
  await desktop?.stop();
  await signal?.stop();
  await publicRelay?.stop();
});

// The public relay service and the public viewer page, both answered by the stand-in relay.
async function routePublic(context) {
  for (const address of [publicSignal, publicViewer]) {
    await context.route(`${address.replace(/\/$/, '')}/**`, async (route) => {
      const url = route.request().url().replace(address.replace(/\/$/, ''), publicRelay.origin);
      try {
        await route.fulfill({ response: await route.fetch({ url, timeout: 60000 }) });
      } catch {
        await route.abort().catch(() => {});
      }
    });
  }
}

test('pairing: the signed device is approved and registered as trusted', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  await host.click('#mode-share');
  await host.check('#pair-mode');
  await shoot(host, 'host-pairing');
  await startPairing(host, signal.origin);
  assert.equal(await textOf(host, 'invite-label'), '长期配对码 · 可反复使用');
  assert.equal(await hidden(host, 'bookmark-tools'), true);
  pairCode = await host.inputValue('#invite-key');
  assert.match(pairCode, /^RD2\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}$/);

  await pairedConnects(control, signal.origin, pairCode);
  await waitText(control, 'status', /^等待对方接入。首次连接请与对方核对确认码 \d{6}。$/);
  const code = (await textOf(control, 'status')).match(/\d{6}/)[0];
  await waitShown(host, 'approval');
  assert.equal(await textOf(host, 'confirm-code'), code);
  // The request carried a valid proof: the host may register the device.
  await waitShown(host, 'trust-row');
  assert.match(await textOf(host, 'trust-text'), /^登记这台控制端为信任设备(（.+）)?$/);
  assert.equal(await host.isChecked('#trust-device'), false);
  await host.check('#trust-device');
  await host.check('#allow-input');
  await host.click('#approve');
  await waitText(host, 'share-status', '会话已连接 · 正在共享屏幕', 60000);
  await waitText(control, 'session-status', /^已连接/, 60000);
  await waitText(host, 'device-info', '本机已登记一台信任设备。');
  assert.equal(await hidden(host, 'untrust-device'), false);

  // The viewer leaves; the pairing share waits again with the same code.
  await recordStatus(host);
  await control.waitForSelector('#disconnect', { state: 'visible', timeout: 10000 }).catch(async () => {
    await control.screenshot({ path: join(shots, 'pairing-control-window.png') }).catch(() => {});
    assert.fail(`no visible 结束会话 in the control window: session hidden ${await hidden(control, 'session')}, ` +
      `status ${JSON.stringify(await textOf(control, 'status'))}, session status ${JSON.stringify(await textOf(control, 'session-status'))}, ` +
      `host ${JSON.stringify(await host.evaluate(() => window.statusLog))}`);
  });
  await control.click('#disconnect');
  await waitSeen(host, '控制方已断开。');
  await waitText(host, 'share-status', '等待已配对的设备接入。');
  assert.equal(await host.inputValue('#invite-key'), pairCode);
  await host.click('#end-share');
  await waitText(host, 'share-status', '共享已停止。');
  await waitShown(host, 'share-form');
});

test('unattended: a browser is denied, the trusted device connects without approval and controls', async (t) => {
  if (skipUnlessReady(t, ready) || !pairCode) return t.skip('needs the registered device');
  await startPairing(host, signal.origin, { unattended: true });
  await waitShown(host, 'unattended-banner');
  assert.equal(await textOf(host, 'unattended-banner'), '免确认等待已开启 · 仅限已登记的设备');
  await shoot(host, 'host-unattended');

  // A plain browser sends no device proof.
  const stranger = await browsers.newPage();
  await stranger.goto(`${signal.origin}/`);
  await stranger.fill('#endpoint', signal.origin);
  await stranger.fill('#key', pairCode);
  await stranger.click('#connect button[type=submit]');
  await recordStatus(host);
  await waitText(stranger, 'status', '共享端本次只接受已登记的 Windows 控制端。', 60000);
  await waitSeen(host, '已拒绝未登记的设备。');
  await waitText(host, 'share-status', '等待已配对的设备接入。');
  assert.equal((await statusOf(host, 'share-status')).error, 'false');
  await stranger.close();

  // The trusted device: no approval box, native frames as video, the pointer follows it.
  await pairedConnects(control, signal.origin, pairCode);
  await waitText(control, 'session-status', /^已连接/, 60000);
  assert.equal(await hidden(host, 'approval'), true);
  await waitText(host, 'unattended-banner', '无人值守共享进行中 · 可在本机立即停止');
  // Nobody at the machine approved this session: the banner turns to its warning colours and the line
  // under the status says who is in control.
  await host.waitForFunction(() => document.getElementById('unattended-banner').dataset.state === 'live');
  assert.equal(await host.evaluate(() => getComputedStyle(document.getElementById('unattended-banner')).backgroundColor),
    'rgb(179, 38, 30)');
  await host.waitForFunction(() => /^无人值守 · 对方正在控制本机 · 已 \d\d:\d\d$/.test(document.getElementById('share-presence').textContent));
  await shoot(host, 'host-unattended-live');
  await waitForPicture(control);
  await waitForProbePicture(control, probe, screen, 60000);
  const picture = await videoPicture(control);
  const [sx, sy] = [1300, 200];
  // The first click gives the picture the focus; from then on moves travel too.
  await control.mouse.click(picture.left + (sx / screen.width) * picture.width, picture.top + (sy / screen.height) * picture.height);
  const tolerance = 2 * screen.width / picture.width + 2;
  await waitFor(() => {
    const p = pointer(desktop.xDisplay);
    return Math.abs(p.x - sx) <= tolerance && Math.abs(p.y - sy) <= tolerance;
  }, { what: () => `X pointer at ${sx},${sy} (is ${JSON.stringify(pointer(desktop.xDisplay))})` });

  // A second monitor ends the unattended share; which text it shows depends on what notices first.
  await recordStatus(host);
  addMonitor(desktop.xDisplay, screen);
  try {
    const endings = ['免确认等待已在本机停止。', '本机桌面不可共享，免确认会话已停止。', '免确认等待已停止。请在本机解锁并重新开启。'];
    await host.waitForFunction((texts) => window.statusLog.some((t) => texts.includes(t)), endings, { timeout: 30000 })
      .catch(async () => assert.fail(`the share went on: ${JSON.stringify(await host.evaluate(() => window.statusLog))}`));
    await waitShown(host, 'share-form');
    assert.equal(await hidden(host, 'unattended-banner'), true);
    assert.equal(await host.evaluate(() => document.getElementById('unattended-banner').dataset.state), undefined);
  } finally {
    removeMonitor(desktop.xDisplay);
  }
});

test('public relay: public pair code, device link with password, no trust row, no unattended option', async (t) => {
  if (skipUnlessReady(t, ready) || !pairCode) return t.skip('needs the registered device');
  // Revoke the trust first, so that only the public relay keeps the trust row hidden below.
  await host.click('#mode-share');
  await endShare(host);
  await host.check('#pair-mode');
  await host.fill('#share-endpoint', signal.origin);
  await host.evaluate(() => { document.getElementById('pair-manage').open = true; });
  await host.click('#untrust-device');
  await waitText(host, 'share-status', '信任已撤销。之后的连接需要本机确认。');
  assert.equal(await hidden(host, 'untrust-device'), true);
  await host.fill('#share-endpoint', publicSignal);
  assert.equal(await textOf(host, 'device-info'), '公共配对每次都由本机确认。开始等待后，可为这台电脑创建带密码的收藏链接。');
  assert.equal(await hidden(host, 'unattended-settings'), true);
  assert.equal(await host.isChecked('#allow-unattended'), false);
  await host.click('#share-form button[type=submit]');
  await waitShown(host, 'invite');
  await waitText(host, 'share-status', '等待已配对的设备接入。');
  assert.equal(await textOf(host, 'invite-label'), '长期配对码 · 可反复使用');
  const publicCode = await host.inputValue('#invite-key');
  assert.match(publicCode, /^RD2\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43}$/);
  assert.notEqual(publicCode.split('.')[1], pairCode.split('.')[1], 'the public pair code has a middle part of its own');
  await waitShown(host, 'bookmark-tools');
  await host.evaluate(() => { const tools = document.getElementById('bookmark-tools'); if ('open' in tools) tools.open = true; });

  // Device link: a short password is refused and the share goes on; a good one makes the link.
  await host.fill('#bookmark-password', 'short-pass1');
  await host.click('#make-bookmark');
  await waitText(host, 'share-status', '请设置至少 12 个字符的密码，可使用一句容易记住的长句。');
  assert.equal(await hidden(host, 'invite'), false);
  const password = 'a long enough phrase';
  await host.fill('#bookmark-password', password);
  await host.click('#make-bookmark');
  await waitText(host, 'share-status', '设备链接已生成。在另一台电脑收藏此链接，连接时输入刚设置的密码。');
  const link = await host.inputValue('#bookmark-output');
  assert.ok(link.startsWith(`${publicViewer}#device=`), link);
  assert.equal(await host.inputValue('#bookmark-password'), '');

  // A browser opens the device link, gives the password and connects after the host's approval.
  const browser = await browsers.newPage();
  await browser.goto(link);
  await waitShown(browser, 'device-password-row');
  await browser.fill('#device-password', password);
  await browser.click('#connect button[type=submit]');
  await waitText(browser, 'status', /^等待对方接入。首次连接请与对方核对确认码 \d{6}。$/, 60000)
    .catch(async () => assert.fail(`device link viewer reads ${JSON.stringify(await textOf(browser, 'status'))}`));
  const code = (await textOf(browser, 'status')).match(/\d{6}/)[0];
  await waitShown(host, 'approval');
  assert.equal(await textOf(host, 'confirm-code'), code);
  await host.click('#approve');
  await waitText(host, 'share-status', '会话已连接 · 正在共享屏幕', 60000);
  await waitText(browser, 'session-status', /^已连接/, 60000);
  await recordStatus(host);
  await browser.click('#disconnect');
  await waitSeen(host, '控制方已断开。');
  await waitText(host, 'share-status', '等待已配对的设备接入。');
  await browser.close();

  // The second program's window signs its request, yet on the public relay the trust row stays hidden.
  await pairedConnects(control, publicSignal, publicCode);
  await waitText(control, 'status', /^等待对方接入。首次连接请与对方核对确认码 \d{6}。$/, 60000);
  await waitShown(host, 'approval');
  assert.equal(await hidden(host, 'trust-row'), true);
  await host.click('#end-share');
  await waitText(host, 'share-status', '共享已停止。');
  await control.click('#cancel').catch(() => {});
});
