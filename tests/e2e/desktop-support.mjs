// Shared steps of the desktop end-to-end tests: the host's share view in the real korvelin-desktop window,
// and a viewer in a browser of the test's own, connected by a copied invitation link.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before } from 'node:test';
import { launch, onDisplay } from '../support/browser.mjs';
import { startDesktop, startXvfb } from '../support/desktop.mjs';
import { startProbe, waitForPicture } from '../support/x11.mjs';
import { waitText } from './viewer-harness.mjs';

export { waitText };

export const hidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);
export const textOf = (page, id) => page.evaluate((i) => document.getElementById(i).textContent, id);
export const statusOf = (page, id) => page.evaluate((i) => {
  const el = document.getElementById(i);
  return { text: el.textContent, error: el.dataset.error };
}, id);

export async function waitShown(page, id, timeout = 30000) {
  await page.waitForFunction((i) => !document.getElementById(i).hidden, id, { timeout });
}

// The real program on an Xvfb of the given size, its window allowed to copy the invitation link, and beside
// the window (1130 × 890 at the top left) the known picture, which also receives input.
// options: probe: false for no probe; further options of startDesktop (home, browserArgs).
export async function startSharingDesktop(screen, { probe = true, ...options } = {}) {
  const desktop = await startDesktop({ window: 'chromium', screen, ...options });
  await desktop.browser.contexts()[0].grantPermissions(['clipboard-read', 'clipboard-write'], { origin: desktop.origin });
  const shown = probe ? await startProbe(desktop.xDisplay, { x: 1180, y: 100, width: 400, height: 300 }) : undefined;
  return { desktop, host: desktop.page, probe: shown };
}

// The scene of most desktop test files: the sharing desktop above and a browser for the viewers, started
// before the file's tests and stopped after them. `use` receives the scene once it stands: { desktop, host,
// probe, viewers, viewerX, ready } (ready: the host page offers sharing; the tests skip without it).
// options: viewers, the launch options of the viewers' browser (or a function answering them, for options
// known only once the file's earlier hooks have run); viewerScreen, the size of an Xvfb of the viewers' own
// to show that browser on instead (keys that a headless browser keeps to itself reach X there); probe: false
// for no probe; prepare(viewers, desktop), further set-up of the viewers' browser.
export function sharingScene(screen, { viewers: launchOptions = {}, viewerScreen, probe = true, prepare } = {}, use) {
  const scene = { ready: false };
  before(async () => {
    Object.assign(scene, await startSharingDesktop(screen, { probe }));
    if (viewerScreen) scene.viewerX = await startXvfb(viewerScreen);
    const options = typeof launchOptions === 'function' ? launchOptions() : launchOptions;
    scene.viewers = await launch(viewerScreen ? onDisplay(scene.viewerX) : options);
    await prepare?.(scene.viewers, scene.desktop);
    scene.ready = await hostCanShare(scene.host);
    use(scene);
  });
  after(async () => {
    await scene.viewers?.close();
    await scene.viewerX?.stop();
    await scene.probe?.stop();
    await scene.desktop?.stop();
  });
}

// The host module replaces the placeholder that offered no sharing; until then these tests cannot run.
export async function hostCanShare(page) {
  // The share status starts as "准备共享"; only a start-up failure changes it before the window is ready.
  await page.waitForFunction(() => document.body.dataset.desktop === 'true' ||
    document.getElementById('share-status').textContent !== '准备共享', null, { timeout: 60000 }).catch(() => {});
  return page.evaluate(() => document.body.dataset.desktop === 'true');
}

// Opens the share view and starts a share of the given kind on the given relay.
export async function startShare(host, { kind = 'invite-mode', relay, createKey, quality } = {}) {
  await host.click('#mode-share');
  await endShare(host);
  await host.check(`#${kind}`);
  if (relay !== undefined) await host.fill('#share-endpoint', relay);
  if (createKey !== undefined) {
    await host.evaluate(() => { document.getElementById('network').open = true; });
    await host.fill('#create-key', createKey);
  }
  if (quality) await host.selectOption('#quality', quality);
  await host.click('#share-form button[type=submit]');
  await waitShown(host, 'invite');
}

// Starts waiting for a paired device on the given relay (long-term pairing); with `unattended`, trusted
// devices may connect without approval (offered only once a trusted device is registered).
export async function startPairing(host, relay, { unattended = false } = {}) {
  await host.click('#mode-share');
  await endShare(host);
  await host.check('#pair-mode');
  await host.fill('#share-endpoint', relay);
  if (unattended) {
    await waitShown(host, 'unattended-settings');
    await host.check('#allow-unattended');
  }
  await host.click('#share-form button[type=submit]');
  await waitShown(host, 'invite');
  await waitText(host, 'share-status', '等待已配对的设备接入。');
}

// A second program connects from its window's control view with the pair code (its requests signed).
export async function pairedConnects(control, relay, code) {
  await control.fill('#endpoint', relay);
  await control.fill('#key', code);
  await control.click('#connect button[type=submit]');
}

// Copies the invitation link through the page's own button and reads it back from the clipboard.
export async function copiedLink(host) {
  await host.bringToFront();
  await host.click('#copy-link');
  await waitText(host, 'share-status', '已复制，请通过可信渠道发送。');
  return host.evaluate(() => navigator.clipboard.readText());
}

// The viewer opens the link and asks to connect; returns the confirmation code it shows.
export async function viewerRequests(viewer, link) {
  await viewer.goto(link);
  await viewer.click('#connect button[type=submit]');
  await waitText(viewer, 'status', /^等待对方接入。首次连接请与对方核对确认码 \d{6}。$/);
  return (await textOf(viewer, 'status')).match(/\d{6}/)[0];
}

// The host compares the code, grants what is asked and approves.
export async function approve(host, code, { control = true, files = true, clipboard = false, audio = false } = {}) {
  await waitShown(host, 'approval');
  assert.equal(await textOf(host, 'confirm-code'), code);
  if (control) await host.check('#allow-input'); else await host.uncheck('#allow-input');
  if (files) await host.check('#allow-files'); else await host.uncheck('#allow-files');
  if (clipboard) await host.check('#allow-clipboard');
  if (audio) await host.check('#allow-audio');
  await host.click('#approve');
}

export async function connected(host, viewer) {
  await waitText(host, 'share-status', '会话已连接 · 正在共享屏幕', 60000);
  await waitText(viewer, 'session-status', /^已连接/, 60000);
  await waitForPicture(viewer);
}

// One attended request by a copied invitation link on the given relay: the viewer opens it in a new page
// of the viewers' browser and the host approves with the given grants. Answers { viewer, link, code }.
// `viewer`: a page of the viewers' own to use (one with init scripts of its own, say); `opens(link)`: the
// address the viewer opens for the copied link (the link itself unless given).
export async function approvedViewer(host, viewers, relay, { control = true, files = true, clipboard = false, audio = false, viewer: given, opens = (link) => link } = {}) {
  await startShare(host, { kind: 'invite-mode', relay });
  const link = await copiedLink(host);
  const viewer = given ?? await viewers.newPage();
  const code = await viewerRequests(viewer, opens(link));
  await approve(host, code, { control, files, clipboard, audio });
  return { viewer, link, code };
}

// The same, up to the connected session with the picture shown.
export async function connectViewer(host, viewers, relay, options) {
  const approved = await approvedViewer(host, viewers, relay, options);
  await connected(host, approved.viewer);
  return approved;
}

// Saves the received file as a person would, through the page's download link, and hashes it.
export async function savedFile(page) {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#file-download')]);
  const bytes = readFileSync(await download.path());
  return { name: download.suggestedFilename(), size: bytes.length, sha256: createHash('sha256').update(bytes).digest('hex') };
}

// A file on disk for the chooser, as a person picking one gives. (A buffer would be decoded inside the
// page, which holds its event loop for seconds with a large file: long enough to miss the native
// renewals.) The page reads it while sending: remove() only once the transfer is over.
function fileOnDisk(name, content) {
  const folder = mkdtempSync(join(tmpdir(), 'kv-pick-'));
  const path = join(folder, name);
  writeFileSync(path, content);
  return { path, remove: () => rmSync(folder, { recursive: true, force: true }) };
}

// One file from page `from` to page `to` (viewer or host, either way) through the pages' own controls: picked,
// offered, accepted, received and saved; asserts it arrived byte for byte. Answers the milliseconds from the
// accept to the receiver's completion.
export async function sendFile(from, to, name, content, { timeout = 60000 } = {}) {
  const file = fileOnDisk(name, content);
  let took;
  try {
    const [chooser] = await Promise.all([from.waitForEvent('filechooser'), from.click('#send-file')]);
    await chooser.setFiles(file.path);
    await waitText(to, 'file-status', `收到 ${name}（${content.length.toLocaleString('en-US')} 字节）`);
    const accepted = Date.now();
    await to.click('#file-accept');
    await waitText(to, 'file-status', '文件接收完成。', timeout);
    took = Date.now() - accepted;
    await waitText(from, 'file-status', '发送完成。');
  } finally {
    file.remove();
  }
  assert.deepEqual(await savedFile(to), { name, size: content.length, sha256: createHash('sha256').update(content).digest('hex') });
  return took;
}

// Stops a share that is still running (after a failed step), so the next one starts from the form.
export async function endShare(host) {
  if (await hidden(host, 'end-share')) return;
  await host.click('#end-share');
  await waitText(host, 'share-status', '共享已停止。');
  await waitShown(host, 'share-form');
}

// Every text the share status line has shown since the call, including ones that a resumed wait replaces
// at once ("控制方已断开。" before the next cycle's texts).
export async function recordStatus(page, id = 'share-status') {
  await page.evaluate((i) => {
    const el = document.getElementById(i);
    window.statusLog = [el.textContent];
    new MutationObserver(() => window.statusLog.push(el.textContent))
      .observe(el, { childList: true, characterData: true, subtree: true });
  }, id);
}

export async function waitSeen(page, text, timeout = 30000) {
  await page.waitForFunction((t) => window.statusLog.includes(t), text, { timeout }).catch(async (error) => {
    throw new Error(`status never read ${JSON.stringify(text)}; it read ${JSON.stringify(await page.evaluate(() => window.statusLog))}`, { cause: error });
  });
}

export const shots = process.env.KORVELIN_SHOTS || join(tmpdir(), 'korvelin-shots');

// Screenshots of the host window as it is (the desktop window's size) and narrow, for looking at.
export async function shoot(page, name) {
  mkdirSync(shots, { recursive: true });
  const size = await page.evaluate(() => ({ width: innerWidth, height: innerHeight }));
  await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
  await page.setViewportSize({ width: 400, height: 800 });
  await page.screenshot({ path: join(shots, `${name}-narrow.png`), fullPage: true });
  await page.setViewportSize(size);
}

// The viewer ends the session: a one-time share ends with "控制方已断开。" on the host.
export async function viewerLeaves(host, viewer) {
  await viewer.click('#disconnect');
  await waitText(host, 'share-status', '控制方已断开。');
  assert.equal((await statusOf(host, 'share-status')).error, 'false');
  await viewer.close();
}
