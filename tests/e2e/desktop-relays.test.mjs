// The real korvelin-desktop window sharing through relays other than its own: an outside korvelin-signal
// that needs a create key, an older relay that announces only 5 minutes, manual signalling with the three
// texts carried by hand, and a screen of two monitors. Run under tests/support/netns.sh.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer, request } from 'node:http';
import { skipUnlessReady } from '../support/desktop.mjs';
import { freePort, startSignal } from '../support/signal.mjs';
import { addMonitor, removeMonitor } from '../support/x11.mjs';
import {
  approve, connected, copiedLink, endShare, hidden, sharingScene, startShare, statusOf, textOf, viewerLeaves,
  viewerRequests, waitShown, waitText,
} from './desktop-support.mjs';

const createKey = 'relay-operator-create-key-0123456789';
let desktop;
let host;
let signal;
let viewers;
let ready = false;

sharingScene({ width: 1600, height: 1000 }, { viewers: { viewport: { width: 1280, height: 800 } }, probe: false }, (scene) => {
  ({ desktop, host, viewers, ready } = scene);
});

before(async () => {
  signal = await startSignal({ env: { KORVELIN_CREATE_KEY: createKey } });
});

after(async () => {
  await signal?.stop();
});

// A relay in front of korvelin-signal that announces a 5-minute room lifetime, as relays did before
// rooms lived two hours.
async function shortLivedRelay(target) {
  const port = await freePort();
  const server = createServer((req, res) => {
    const upstream = request(`${target}${req.url}`, { method: req.method, headers: { ...req.headers, host: new URL(target).host } }, (answer) => {
      const headers = { ...answer.headers };
      if ('x-invite-lifetime' in headers) headers['x-invite-lifetime'] = '300';
      res.writeHead(answer.statusCode, headers);
      answer.pipe(res);
    });
    upstream.on('error', () => { res.destroy(); });
    req.pipe(upstream);
  });
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${port}`, stop: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }) };
}

test('an outside relay refuses a share without its create key and carries one with it', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  await host.click('#mode-share');
  await host.check('#invite-mode');
  await host.fill('#share-endpoint', signal.origin);
  await host.evaluate(() => { document.getElementById('network').open = true; });
  await host.click('#share-form button[type=submit]');
  await waitText(host, 'share-status', '信令服务拒绝建房，请检查建房口令。');
  assert.equal((await statusOf(host, 'share-status')).error, 'true');
  await waitShown(host, 'share-form');

  await startShare(host, { relay: signal.origin, createKey });
  assert.equal(await host.inputValue('#create-key'), '', 'the create key leaves the form');
  assert.equal(await textOf(host, 'invite-label'), '一次性密钥 · 2 小时有效');
  const link = await copiedLink(host);
  assert.equal(new URLSearchParams(new URL(link).hash.slice(1)).get('relay'), signal.origin);
  const viewer = await viewers.newPage();
  const code = await viewerRequests(viewer, link);
  await approve(host, code, { control: false, files: false });
  await connected(host, viewer);
  await viewerLeaves(host, viewer);
});

test('a relay that announces 5 minutes: label and status say so', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  const relay = await shortLivedRelay(signal.origin);
  try {
    await startShare(host, { relay: relay.origin, createKey });
    assert.equal(await textOf(host, 'invite-label'), '一次性密钥 · 5 分钟有效');
    assert.deepEqual(await statusOf(host, 'share-status'), { text: '当前信令服务仍使用较短有效期，升级后可用 2 小时。', error: 'false' });
    await endShare(host);
  } finally {
    await relay.stop();
  }
});

test('manual signalling: the three texts carried by hand connect the two ends', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  await startShare(host, { kind: 'manual-host' });
  assert.equal(await textOf(host, 'invite-label'), '一次性密钥 · 2 小时有效');
  assert.deepEqual(await statusOf(host, 'share-status'), { text: '复制邀请链接私发给对方，然后在下方粘贴对方的连接请求。', error: 'false' });
  const link = await copiedLink(host);
  const fields = new URLSearchParams(new URL(link).hash.slice(1));
  assert.equal(fields.get('manual'), '1');
  // The link names the public viewer page; the same page is served by the program itself.
  const viewer = await viewers.newPage();
  await viewer.goto(`${desktop.origin}/${new URL(link).hash}`);
  assert.equal(await viewer.isChecked('#manual-control'), true);
  await viewer.click('#connect button[type=submit]');

  const carry = async (from, to, previous = '') => {
    await from.waitForFunction((p) => { const v = document.getElementById('manual-export').value; return v !== '' && v !== p; }, previous, { timeout: 60000 });
    const text = await from.inputValue('#manual-export');
    await waitShown(to, 'manual-panel');
    await to.fill('#manual-import', text);
    await to.click('#manual-submit');
    return text;
  };
  const requestText = await carry(viewer, host, '');
  await waitText(viewer, 'status', /^等待对方接入。首次连接请与对方核对确认码 \d{6}。$/);
  const code = (await textOf(viewer, 'status')).match(/\d{6}/)[0];
  await approve(host, code, { control: false, files: false });
  await carry(host, viewer, '');                   // the offer
  // The host now waits for the person to paste the receipt, and says so; the steps show where both are.
  await waitText(host, 'share-status', '把上方的共享应答发给对方，再粘贴对方发来的连接回执。');
  assert.deepEqual(await host.evaluate(() => Array.from(document.querySelectorAll('#manual-steps li'), (li) => li.dataset.state || '')),
    ['done', 'current', 'current']);
  assert.equal(await host.inputValue('#manual-import'), '');
  await carry(viewer, host, requestText);          // the answer replaces the request in the viewer's box
  await connected(host, viewer);
  await viewerLeaves(host, viewer);
});

test('two monitors: the approval offers no control and the session has no input', async (t) => {
  if (skipUnlessReady(t, ready)) return;
  addMonitor(desktop.xDisplay, { width: 1600, height: 1000 });
  try {
    await startShare(host, { relay: desktop.origin });
    const link = await copiedLink(host);
    const viewer = await viewers.newPage();
    const code = await viewerRequests(viewer, link);
    await waitShown(host, 'approval');
    assert.equal(await textOf(host, 'confirm-code'), code);
    assert.deepEqual(await statusOf(host, 'share-status'), { text: '检测到多个显示器。本次可共享画面与文件。', error: 'false' });
    assert.equal(await host.isDisabled('#allow-input'), true);
    // Chromium's self-answering picker only knows "Entire screen" on a one-monitor screen: back to one
    // monitor before the picker opens (the host decided on the monitors when the request came).
    removeMonitor(desktop.xDisplay);
    await host.click('#approve');
    await connected(host, viewer);
    assert.equal(await hidden(viewer, 'text-form'), true);
    await viewerLeaves(host, viewer);
  } finally {
    removeMonitor(desktop.xDisplay);
  }
});
