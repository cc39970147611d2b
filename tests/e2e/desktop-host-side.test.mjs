// The host's side as the person at the machine meets it, in the real korvelin-desktop window on an Xvfb with
// a viewer in another browser: the window's words for Linux and the relay check on the program's own relay,
// a request that calls for attention (title, the urgency hint the X server holds, focus) and is declined
// (as a current and as an older viewer reads it), the notice strip while the viewer controls the machine
// (shown, never focused, no locker, its 停止 ends the session), and files: several at once by drag and
// drop with "accept all", and a transfer cancelled from either side. axe-core checks each new state;
// screenshots go to the shots folder. Run under tests/support/netns.sh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { assertNoViolations as noViolations } from '../support/axe.mjs';
import { skipUnlessReady, waitFor, x } from '../support/desktop.mjs';
import { videoPicture, waitForProbePicture } from '../support/x11.mjs';
import {
  approve, connected, copiedLink, endShare, hidden, savedFile, sharingScene, shoot, startShare, statusOf,
  textOf, viewerRequests, waitShown, waitText,
} from './desktop-support.mjs';

const screen = { width: 1600, height: 1000 };
const baseTitle = '沃岚 · 远程控制';

let desktop;
let host;
let viewers;
let probe;
let ready = false;

sharingScene(screen, { viewers: { viewport: { width: 1280, height: 800 } } }, (scene) => {
  ({ desktop, host, probe, viewers, ready } = scene);
});

const xrun = (command, args) => x(desktop.xDisplay, command, args);

// The mapped top-level windows of the window's browser, by the pid its launcher script handed over.
function browserWindows() {
  const pid = readFileSync(join(desktop.dir, 'launcher.pid'), 'utf8').trim();
  let ids = [];
  try {
    ids = xrun('xdotool', ['search', '--onlyvisible', '--pid', pid]).trim().split('\n').filter(Boolean);
  } catch {
    return []; // xdotool answers 1 when it finds none
  }
  return ids.filter((id) => /override_redirect|Override Redirect State: no/.test(xrun('xwininfo', ['-id', id])));
}

const urgent = (id) => /urgency hint bit is set/.test(xrun('xprop', ['-id', id, 'WM_HINTS']));

// The notice strip, found by its name among the root's children; null while it is not mapped.
function noticeWindow() {
  const tree = xrun('xwininfo', ['-root', '-children']);
  const line = tree.split('\n').find((l) => l.includes('"沃岚 · 远程控制提示"'));
  if (!line) return null;
  const id = line.trim().split(/\s+/)[0];
  let info;
  try {
    info = xrun('xwininfo', ['-id', id]);
  } catch {
    return null; // destroyed between the two looks: the strip exists only while it is shown
  }
  if (!/Map State: IsViewable/.test(info)) return null;
  const num = (name) => Number(info.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  return {
    id, overrideRedirect: /Override Redirect State: yes/.test(info),
    x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height'),
  };
}

// The window X gives the keyboard to, as a number.
const focusedWindow = () => Number(xrun('xdotool', ['getwindowfocus']).trim());

async function requestFromViewer(viewer) {
  await startShare(host, { kind: 'invite-mode', relay: desktop.origin });
  const link = await copiedLink(host);
  const code = await viewerRequests(viewer, link);
  await waitShown(host, 'approval');
  assert.equal(await textOf(host, 'confirm-code'), code);
  return code;
}

test('Linux words in the window, and the relay check against the program\'s own relay', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  assert.equal(await textOf(host, 'environment'), 'Linux 客户端');
  await host.click('#mode-control');
  assert.equal(await textOf(host, 'intro-text'), '使用一次性邀请或长期配对码连接远程电脑。');
  assert.equal(await host.textContent('#remember-row span'), '连接后将配对码保存在此 Linux 账户');
  assert.equal(await host.textContent('#support .steps li'), '在被控电脑的沃岚客户端中选择「共享本机」。');
  // No text the window shows names Windows.
  const visible = await host.evaluate(() => document.body.innerText);
  assert.ok(!visible.includes('Windows'), visible);

  await host.fill('#endpoint', desktop.origin);
  await host.click('#test-relay');
  await waitText(host, 'status', '这台设备可以访问信令服务。请让共享方也检查服务地址，并重新开启等待。');
  assert.equal((await statusOf(host, 'status')).error, 'false');
  await noViolations(host, 'control view, relay checked');

  await host.click('#mode-share');
  assert.equal(await host.textContent('#unattended-settings .field-hint'), '允许查看和操作当前 Linux 桌面。需要单显示器、桌面已解锁、电脑保持唤醒。');
  assert.ok(!(await host.evaluate(() => document.body.innerText)).includes('Windows'));
});

test('a request calls for attention and is declined; a current and an older viewer each say so', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  assert.equal(await host.title(), baseTitle);
  const windows = browserWindows();
  assert.ok(windows.length >= 1, 'the browser window is found on the X server');
  assert.equal(windows.some(urgent), false);

  const viewer = await viewers.newPage();
  await requestFromViewer(viewer);
  // The title is marked, the window asks for attention through the X server, and the keyboard is on the box.
  await host.waitForFunction((t) => document.title === t, `【新请求】${baseTitle}`);
  await waitFor(() => browserWindows().some(urgent), { limitMs: 10000, what: 'the urgency hint on the window' });
  assert.equal(await host.evaluate(() => document.activeElement?.closest('#approval') !== null), true);
  await shoot(host, 'host-request-attention');
  await noViolations(host, 'request waiting for approval');

  await host.click('#decline');
  await waitText(viewer, 'status', '对方拒绝了本次连接。');
  assert.equal((await statusOf(viewer, 'status')).error, 'true');
  await waitText(host, 'share-status', '已拒绝本次连接请求。');
  assert.equal((await statusOf(host, 'share-status')).error, 'false');
  assert.equal(await hidden(host, 'approval'), true);
  assert.equal(await host.title(), baseTitle);
  await waitFor(() => !browserWindows().some(urgent), { limitMs: 10000, what: 'the urgency hint cleared' });
  await shoot(viewer, 'viewer-declined');
  await noViolations(viewer, 'viewer declined');
  await viewer.close();

  // An older viewer reads "denied" without its reason: its room client, served as it was before the
  // reason existed, shows its usual refusal.
  await endShare(host);
  const old = await viewers.newPage();
  await old.route(/\/relay-clients\.mjs/, async (route) => {
    const response = await route.fetch();
    const body = (await response.text()).replace("message.data?.reason === 'declined'", 'false');
    await route.fulfill({ response, body });
  });
  await requestFromViewer(old);
  await host.click('#decline');
  await waitText(old, 'status', '共享端本次只接受已登记的 Windows 控制端。');
  await waitText(host, 'share-status', '已拒绝本次连接请求。');
  await old.close();
  await endShare(host);
});

test('remote control: the notice strip is shown, takes no focus, is no locker, and its 停止 ends the session', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  const viewer = await viewers.newPage();
  const code = await requestFromViewer(viewer);
  assert.equal(noticeWindow(), null, 'no notice before anyone is in control');
  await approve(host, code, { control: true, files: false });
  await connected(host, viewer);
  assert.equal(await host.title().then((s) => s.startsWith(baseTitle)), false);

  // Who is in control, in the title and under the status, counting.
  await host.waitForFunction((b) => /^【控制中 \d\d:\d\d】/.test(document.title) && document.title.endsWith(b), baseTitle);
  await host.waitForFunction(() => /^对方正在控制本机 · 已 \d\d:\d\d$/.test(document.getElementById('share-presence').textContent));
  assert.equal(await hidden(host, 'share-presence'), false);
  await shoot(host, 'host-controlled');
  await noViolations(host, 'session under control');

  const strip = await waitFor(() => noticeWindow(), { limitMs: 10000, what: 'the notice strip' });
  assert.equal(strip.overrideRedirect, true);
  assert.equal(strip.y, 0);
  assert.equal(strip.x, Math.floor((screen.width - strip.width) / 2));
  // Pointer over the strip and a click beside its button: the keyboard stays where it was.
  const before = focusedWindow();
  xrun('xdotool', ['mousemove', String(strip.x + 20), String(strip.y + 20), 'click', '1']);
  assert.notEqual(focusedWindow(), Number(strip.id));
  assert.equal(focusedWindow(), before);

  // Input still reaches the machine with the strip shown: the lock check does not take it for a locker.
  await waitForProbePicture(viewer, probe, screen, 60000);
  const picture = await videoPicture(viewer);
  const at = [picture.left + (1300 / screen.width) * picture.width, picture.top + (200 / screen.height) * picture.height];
  await viewer.mouse.click(at[0], at[1]);
  await waitFor(() => probe.buttons().some(([button]) => button === 1), { limitMs: 20000, what: 'the click in the probe' });
  await shoot(viewer, 'viewer-sees-notice');

  // 停止 on the strip ends the session as the hotkey does.
  xrun('xdotool', ['mousemove', String(strip.x + strip.width - 40), String(strip.y + strip.height / 2), 'click', '1']);
  await waitFor(() => noticeWindow() === null, { limitMs: 10000, what: 'the notice strip gone' });
  await waitShown(host, 'share-form', 30000);
  await waitText(viewer, 'session-status', /./);
  assert.equal(await host.title(), baseTitle);
  assert.equal(await hidden(host, 'share-presence'), true);
  await viewer.close();
});

// Stalls the files channel of a page after n more data messages: the channel then reports a full queue,
// so the sender waits there with the transfer half done.
const stallFilesAfter = (page, n) => page.evaluate((count) => {
  window.filesLeft = count;
  if (window.filesStalled) return;
  window.filesStalled = true;
  const proto = RTCDataChannel.prototype;
  const send = proto.send;
  const queued = Object.getOwnPropertyDescriptor(proto, 'bufferedAmount').get;
  proto.send = function (data) {
    send.call(this, data);
    if (this.label === 'files-v1' && typeof data !== 'string') window.filesLeft--;
  };
  Object.defineProperty(proto, 'bufferedAmount', {
    configurable: true,
    get() { return this.label === 'files-v1' && window.filesLeft <= 0 ? 1 << 30 : queued.call(this); },
  });
}, n);

test('files: several dropped at once and accepted together, then cancels from either side', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  const viewer = await viewers.newPage();
  const code = await requestFromViewer(viewer);
  await approve(host, code, { control: false, files: true });
  await connected(host, viewer);
  await waitShown(viewer, 'files');
  assert.equal(await host.getAttribute('#file-status', 'aria-live'), 'polite');

  // The viewer drags three files from its file manager onto the picture.
  const transfer = await viewer.evaluateHandle(() => {
    const data = new DataTransfer();
    for (const [name, size] of [['one.txt', 1000], ['two.bin', 300000], ['three.txt', 5]]) {
      data.items.add(new File([new Uint8Array(size).fill(name.length)], name));
    }
    return data;
  });
  await viewer.dispatchEvent('#screen', 'dragover', { dataTransfer: transfer });
  await viewer.dispatchEvent('#screen', 'drop', { dataTransfer: transfer });
  await waitText(host, 'file-status', '收到 one.txt（1,000 字节）');
  assert.equal(await textOf(host, 'file-accept-all'), '全部接收（3 个）');
  await shoot(host, 'host-files-offer');
  await noViolations(host, 'files offered');
  await host.click('#file-accept-all');
  await waitText(viewer, 'file-status', '发送完成。', 60000);
  await waitText(host, 'file-status', '文件接收完成。');
  assert.deepEqual(await host.evaluate(() => Array.from(document.querySelectorAll('#file-list a'), (a) => a.download)),
    ['two.bin', 'one.txt']);
  const saved = await savedFile(host);
  assert.deepEqual([saved.name, saved.size], ['three.txt', 5]);
  await shoot(host, 'host-files-received');
  await noViolations(host, 'files received');

  // Cancelled by the receiving host, then by the sending viewer, each half way through.
  for (const [canceller, other] of [[host, viewer], [viewer, host]]) {
    await stallFilesAfter(viewer, 4);
    const [chooser] = await Promise.all([viewer.waitForEvent('filechooser'), viewer.click('#send-file')]);
    await chooser.setFiles({ name: 'large.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(1 << 20, 9) });
    await waitText(host, 'file-status', '收到 large.bin（1,048,576 字节）');
    await host.click('#file-accept');
    await host.waitForFunction(() => /^6%/.test(document.getElementById('file-progress-text').textContent), null, { timeout: 20000 });
    if (canceller === host) await shoot(host, 'host-files-progress');
    await canceller.click('#file-cancel');
    await waitText(canceller, 'file-status', '已取消传输。');
    await waitText(other, 'file-status', '对方已取消传输。');
    for (const page of [host, viewer]) {
      assert.equal(await hidden(page, 'file-progress'), true);
      assert.equal(await hidden(page, 'file-cancel'), true);
    }
    // Nothing of the cancelled file is offered for saving.
    assert.ok(!(await host.evaluate(() => [document.getElementById('file-download').download,
      ...Array.from(document.querySelectorAll('#file-list a'), (a) => a.download)])).includes('large.bin'));
    await stallFilesAfter(viewer, 1e9);
  }
  await viewer.click('#disconnect');
  await waitText(host, 'share-status', '控制方已断开。');
  await viewer.close();
});
