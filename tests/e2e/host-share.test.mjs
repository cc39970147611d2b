// The host page in a real korvelin-desktop: start-up, the view switch, one-time and manual invitations,
// copying, the checks of the viewer's request and answer, and the end of a session from the viewer's side.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startHostHarness, share, statusOf, text, hidden, waitText, publicSignal } from './host-harness.mjs';

let harness;
before(async () => { harness = await startHostHarness(); });
afterEach(async () => { await harness.closePages(); });
after(async () => { await harness?.stop(); });

test('start-up marks the desktop window and switches between the two views', async () => {
  const host = await harness.host();
  assert.equal(await text(host, 'environment'), 'Windows 客户端');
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
                    intro: '使用一次性邀请或长期配对码连接 Windows 电脑。' };
  assert.deepEqual(await view(), control);
  await host.click('#mode-share');
  assert.deepEqual(await view(), { control: 'false', share: 'true', panels: [false, false, true, true],
                                   title: '共享本机', intro: '创建邀请或等待已配对的电脑接入。' });
  await host.click('#mode-control');
  assert.deepEqual(await view(), control);
  assert.deepEqual(host.errors, []);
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
  assert.deepEqual(await statusOf(host), { text: '已复制，请通过可信渠道发送。', error: 'false' });
  assert.equal(await host.evaluate(() => navigator.clipboard.readText()), `${harness.origin}\n${invitation}`);
  await host.click('#copy-link');
  const link = await host.evaluate(() => navigator.clipboard.readText());
  assert.equal(link, `${harness.origin}/#relay=${encodeURIComponent(harness.origin)}&key=${encodeURIComponent(invitation)}`);

  // Without a clipboard the key stays in the box.
  await host.evaluate(() => { Object.defineProperty(navigator, 'clipboard', { value: undefined }); });
  await host.click('#copy');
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
