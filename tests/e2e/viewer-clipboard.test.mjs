// The viewer's end of the shared clipboard against the scripted host: what the viewer page writes to its
// own clipboard, what it sends at the focus, and what it refuses (with its note) from a host that sends
// more, or other, than the message allows. The end-to-end path with the real desktop program is
// desktop-clipboard.test.mjs.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness, connectByLink, waitText, isHidden, takeUntil } from './viewer-harness.mjs';

let harness;
let host;
let viewer;

const clipboardText = (page) => page.evaluate(() => navigator.clipboard.readText());
// The messages the host got: at least `expected`, then whatever else comes within a short settle.
const received = (expected = 0, settle = 400) => takeUntil(() => host.evaluate(() => window.host.takeClipboard()),
  expected, { settle });
const clearNote = () => viewer.evaluate(() => {
  const note = document.getElementById('clipboard-note');
  note.hidden = true;
  note.textContent = '';
});
// The viewer page gains the focus as when the person comes back to it from another window.
const refocus = async () => {
  await host.bringToFront();
  await viewer.bringToFront();
  await viewer.evaluate(() => window.dispatchEvent(new Event('focus')));
};

const copiedBefore = '连接之前复制的密码 hunter2';

before(async () => {
  harness = await startHarness();
  await harness.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.origin });
  // Something copied on the viewer's computer long before the session.
  const earlier = await harness.context.newPage();
  await earlier.goto(harness.origin + '/');
  await earlier.bringToFront();
  await earlier.evaluate((text) => navigator.clipboard.writeText(text), copiedBefore);
  await earlier.close();
  ({ host, viewer } = await connectByLink(harness, { offer: { channels: ['session-v1', 'input-v1', 'clipboard-v1'] } }));
  await waitText(viewer, 'session-status', '已连接');
  await host.waitForFunction(() => window.host.channelState('clipboard-v1') === 'open');
});
after(async () => { await harness?.stop(); });

test('what the viewer copied before connecting stays private: it is not sent at connecting nor at a focus', async () => {
  await viewer.bringToFront();
  assert.equal(await clipboardText(viewer), copiedBefore, 'the earlier copy is still on the clipboard');
  await refocus();
  await refocus();
  assert.deepEqual(await received(), []);
});

test('host text is written to the viewer clipboard and never sent back', async () => {
  await viewer.bringToFront();
  await received();
  await host.evaluate(() => window.host.send('clipboard-v1', JSON.stringify({ text: '来自共享方的文字\n第二行' })));
  await viewer.waitForFunction(async () => (await navigator.clipboard.readText()) === '来自共享方的文字\n第二行',
    null, { timeout: 10000 });
  await refocus();
  assert.deepEqual(await received(), [], 'the text that came from the host does not go back');
});

test('a copy made on the viewer side goes to the host at the next focus, once', async () => {
  await viewer.evaluate(() => navigator.clipboard.writeText('控制方复制的 text'));
  await refocus();
  assert.deepEqual(await received(1), [JSON.stringify({ text: '控制方复制的 text' })]);
  await refocus();
  assert.deepEqual(await received(), [], 'unchanged: nothing more is sent');
});

test('messages of another shape are refused with a note and not applied; a message at the limit passes', async () => {
  await viewer.evaluate(() => navigator.clipboard.writeText('保持不变'));
  await refocus();
  await received(1);
  // (A message over 262144 bytes cannot even be sent: Chromium's data channels refuse it at send.)
  const cases = [
    ['not JSON', 'plain text', '收到无效的剪贴板内容，已忽略。'],
    ['text that is not a string', JSON.stringify({ text: 5 }), '收到无效的剪贴板内容，已忽略。'],
    ['an array', JSON.stringify(['x']), '收到无效的剪贴板内容，已忽略。'],
    ['no text', JSON.stringify({ txt: 'x' }), '收到无效的剪贴板内容，已忽略。'],
  ];
  for (const [name, message, note] of cases) {
    await clearNote();
    await host.evaluate((m) => window.host.send('clipboard-v1', m), message);
    await waitText(viewer, 'clipboard-note', note, 10000).catch(() => assert.fail(`${name}: no note`));
    assert.equal(await isHidden(viewer, 'clipboard-note'), false, name);
    assert.equal(await clipboardText(viewer), '保持不变', `${name}: not applied`);
  }
  // 262144 UTF-8 bytes of message: 11 of JSON around 262133 of text, mostly three-byte characters.
  const largest = '字'.repeat(87377) + 'aa';
  await host.evaluate((m) => window.host.send('clipboard-v1', m), JSON.stringify({ text: largest }));
  await viewer.waitForFunction((n) => navigator.clipboard.readText().then((t) => t.length === n), largest.length,
    { timeout: 10000 });
});

test('a browser that refuses the clipboard shows one calm note and the session goes on', async () => {
  await harness.context.clearPermissions();
  await clearNote();
  await refocus();
  await waitText(viewer, 'clipboard-note', '浏览器未允许访问剪贴板，剪贴板暂不同步。');
  assert.equal(await isHidden(viewer, 'clipboard-note'), false);
  assert.equal(await viewer.evaluate(() => document.getElementById('clipboard-note').dataset.error), undefined,
    'a note, not an error');
  assert.equal(await host.evaluate(() => window.host.channelState('clipboard-v1')), 'open');
  assert.equal(await viewer.evaluate(() => document.getElementById('session').hidden), false);
});
