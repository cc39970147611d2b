// File transfer between two pages of one browser over a real peer connection, the module loaded from a real
// korvelin-signal. Run under tests/support/netns.sh (WebRTC needs a non-loopback address).
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { connect, fixtureDocument, openEnd, peersScene } from './fixtures/peers.mjs';

const html = fixtureDocument('files');
const limit = 134217728;
const idle = '单个文件最多 128 MiB。';

let server;
let context;

peersScene((scene) => ({ server, context } = scene));

async function pair(options) {
  const a = await openEnd(context, server.origin, 'files-a.html', html);
  const b = await openEnd(context, server.origin, 'files-b.html', html);
  await connect(a, b, options);
  return { a, b, close: () => Promise.all([a.close(), b.close()]) };
}

const state = (page) => page.evaluate(() => window.end.state());
const status = (page, text) =>
  page.waitForFunction((t) => document.getElementById('file-status').textContent === t, text, { timeout: 20000 });
const closed = (page) => page.waitForFunction(() => window.end.closed, null, { timeout: 10000 });
// The raw end's received control messages, once at least n have arrived.
const received = (page, n) =>
  page.waitForFunction((count) => window.end.log.length >= count && window.end.log.slice(), n, { timeout: 10000 })
    .then((h) => h.jsonValue());
const rawSend = (page, message) =>
  page.evaluate((m) => window.end.send(typeof m === 'string' ? m : JSON.stringify(m)), message);

describe('files between two module ends', () => {
  test('a file goes each way after acceptance, byte for byte', async () => {
    const { a, b, close } = await pair();
    try {
      assert.deepEqual(await state(a), {
        panel: true, status: idle, sendDisabled: false, actions: false, progress: null, link: null, list: [],
        cancel: false, rate: null, channel: 'open',
      });
      assert.equal((await state(b)).panel, true);

      // A picks through its button and the browser's file chooser: 100000 bytes, not a multiple of 16 KiB.
      const content = Buffer.alloc(100000);
      for (let i = 0; i < content.length; i++) content[i] = (i * 7919) % 251;
      const [chooser] = await Promise.all([a.waitForEvent('filechooser'), a.click('#send-file')]);
      await chooser.setFiles({ name: 'report.pdf', mimeType: 'application/pdf', buffer: content });
      await status(a, '等待对方接收 report.pdf');
      assert.equal((await state(a)).sendDisabled, true);

      await status(b, '收到 report.pdf（100,000 字节）');
      let sb = await state(b);
      assert.equal(sb.actions, true);
      assert.equal(sb.sendDisabled, true);

      await b.click('#file-accept');
      await status(b, '文件接收完成。');
      await status(a, '发送完成。');
      sb = await state(b);
      assert.equal(sb.link.download, 'report.pdf');
      assert.equal(sb.link.text, '保存 report.pdf');
      assert.equal(sb.actions, false);
      assert.equal(sb.progress, null);
      assert.equal(sb.sendDisabled, false);
      const got = await b.evaluate((href) => window.end.fetched(href), sb.link.href);
      assert.deepEqual(got, { size: content.length, sha256: createHash('sha256').update(content).digest('hex') });
      const blobType = await b.evaluate(async (href) => (await fetch(href)).headers.get('content-type'), sb.link.href);
      assert.equal(blobType, 'application/octet-stream');
      const sa = await state(a);
      assert.equal(sa.sendDisabled, false);
      assert.equal(sa.progress, null);

      // B answers with a file of its own: its save link moves to the session's list as it picks, still whole.
      const firstHref = sb.link.href;
      const sent = await b.evaluate(() => window.end.pick('back.bin', 40000, true));
      sb = await state(b);
      assert.equal(sb.link, null);
      assert.equal(await b.evaluate(() => document.getElementById('file-download').hasAttribute('href')), false);
      assert.deepEqual(sb.list, [{ href: firstHref, download: 'report.pdf', text: '保存 report.pdf' }]);
      assert.equal((await b.evaluate((href) => window.end.fetched(href), firstHref)).size, content.length);
      await status(a, '收到 back.bin（40,000 字节）');
      await a.click('#file-accept');
      await status(a, '文件接收完成。');
      await status(b, '发送完成。');
      const back = await a.evaluate(async () => window.end.fetched(document.getElementById('file-download').href));
      assert.deepEqual(back, { size: 40000, sha256: sent });
    } finally {
      await close();
    }
  });

  test('a file of many pieces arrives intact, with the sender queueing at most about 256 KiB', async () => {
    const { a, b, close } = await pair();
    try {
      // Watch the sender's queue right after each message it sends.
      await a.evaluate(() => {
        const ch = window.end.channel;
        const send = ch.send.bind(ch);
        window.maxQueued = 0;
        window.binarySent = 0;
        ch.send = (data) => {
          send(data);
          if (typeof data !== 'string') window.binarySent++;
          window.maxQueued = Math.max(window.maxQueued, ch.bufferedAmount);
        };
      });
      // Over 8 MiB: the sender reads several slices (the last one short) and the receiver hands a full part
      // to the blob store before "done".
      const size = 9 * 1048576 + 12345;
      const sent = await a.evaluate((n) => window.end.pick('large.bin', n, true), size);
      await status(b, '收到 large.bin（9,449,529 字节）');
      await b.click('#file-accept');
      await status(b, '文件接收完成。');
      await status(a, '发送完成。');
      const got = await b.evaluate(() => window.end.fetched(document.getElementById('file-download').href));
      assert.deepEqual(got, { size, sha256: sent });
      const [maxQueued, binarySent] = await a.evaluate(() => [window.maxQueued, window.binarySent]);
      assert.equal(binarySent, Math.ceil(size / 16384));
      assert.ok(maxQueued <= 262144 + 16384, `queued ${maxQueued} bytes`);
    } finally {
      await close();
    }
  });

  test('a received file moves to the list when the receiver picks one; the next session clears the list', async () => {
    const { a, b, close } = await pair();
    try {
      await a.evaluate(() => window.end.pick('one.txt', 10, true));
      await status(b, '收到 one.txt（10 字节）');
      await b.click('#file-accept');
      await status(b, '文件接收完成。');
      const href = (await state(b)).link.href;
      assert.notEqual(await b.evaluate((h) => window.end.fetched(h), href), null);
      await b.evaluate(() => window.end.pick('two.txt', 5));
      let sb = await state(b);
      assert.equal(sb.link, null);
      assert.deepEqual(sb.list, [{ href, download: 'one.txt', text: '保存 one.txt' }]);
      assert.notEqual(await b.evaluate((h) => window.end.fetched(h), href), null);
      // A new session starts with an empty list, and the old file's address is gone.
      await b.evaluate(async () => {
        const { fileChannel } = await import('./files.mjs');
        const ch = new EventTarget();
        Object.assign(ch, { readyState: 'connecting', send() {}, close() {} });
        fileChannel(ch, new AbortController().signal);
      });
      sb = await state(b);
      assert.deepEqual(sb.list, []);
      assert.equal(await b.evaluate((h) => window.end.fetched(h), href), null);
    } finally {
      await close();
    }
  });

  test('declining', async () => {
    const { a, b, close } = await pair();
    try {
      await a.evaluate(() => window.end.pick('no.txt', 3));
      await status(b, '收到 no.txt（3 字节）');
      await b.click('#file-decline');
      await status(b, '已拒绝接收文件。');
      await status(a, '对方暂未接收文件。');
      for (const page of [a, b]) {
        const s = await state(page);
        assert.equal(s.sendDisabled, false);
        assert.equal(s.actions, false);
        assert.equal(s.link, null);
      }

    } finally {
      await close();
    }
  });

  test('an empty file arrives as an empty save link', async () => {
    const { a, b, close } = await pair();
    try {
      await a.evaluate(() => window.end.pick('empty.txt', 0));
      await status(b, '收到 empty.txt（0 字节）');
      await b.click('#file-accept');
      await status(b, '文件接收完成。');
      await status(a, '发送完成。');
      const link = (await state(b)).link;
      assert.equal(link.download, 'empty.txt');
      assert.deepEqual(await b.evaluate((h) => window.end.fetched(h), link.href), {
        size: 0,
        sha256: createHash('sha256').digest('hex'),
      });
    } finally {
      await close();
    }
  });

  test('a completely received file stays offered for saving after the channel closes and the session ends', async () => {
    const { a, b, close } = await pair();
    try {
      const sha256 = await a.evaluate(() => window.end.pick('keep.txt', 20, true));
      await status(b, '收到 keep.txt（20 字节）');
      await b.click('#file-accept');
      await status(b, '文件接收完成。');
      const href = (await state(b)).link.href;

      // The sender leaves right after its last message.
      await a.evaluate(() => window.end.pc.close());
      await b.waitForFunction(() => window.end.state().channel === 'closed', null, { timeout: 10000 });
      const kept = {
        panel: true, status: '文件接收完成。', sendDisabled: true, actions: false, progress: null,
        link: { href, download: 'keep.txt', text: '保存 keep.txt' }, list: [], cancel: false, rate: null, channel: 'closed',
      };
      assert.deepEqual(await state(b), kept);
      await b.evaluate(() => window.end.session.abort());
      assert.deepEqual(await state(b), kept);
      assert.deepEqual(await b.evaluate((h) => window.end.fetched(h), href), { size: 20, sha256 });
      // The sender has no file to keep: its panel is reset.
      const sa = await state(a);
      assert.equal(sa.panel, false);
      assert.equal(sa.status, idle);
    } finally {
      await close();
    }
  });

  test('ending the session resets the panel; a closed channel resets the other end', async () => {
    const { a, b, close } = await pair();
    try {
      await a.evaluate(() => window.end.pick('half.txt', 20));
      await status(b, '收到 half.txt（20 字节）');
      await b.evaluate(() => window.end.session.abort());
      assert.deepEqual(await state(b), {
        panel: false, status: idle, sendDisabled: false, actions: false, progress: null, link: null, list: [],
        cancel: false, rate: null, channel: 'open',
      });
      // Messages after the session ended are ignored.
      await rawSend(a, { type: 'offer', name: 'late.txt', size: 1 });
      await a.waitForTimeout(300);
      assert.equal((await state(b)).status, idle);
      assert.equal((await state(b)).panel, false);

      await b.evaluate(() => window.end.pc.close());
      await a.waitForFunction(() => document.getElementById('files').hidden, null, { timeout: 10000 });
      const sa = await state(a);
      assert.equal(sa.status, idle);
      assert.equal(sa.sendDisabled, false);
    } finally {
      await close();
    }
  });
});

describe('several files, progress and cancel', () => {
  test('a batch picked at once arrives whole after "accept all"; the speed line follows the bar', async () => {
    const { a, b, close } = await pair();
    try {
      const files = [['first.bin', 70000], ['second.bin', 1], ['third.bin', 33000]].map(([name, n]) => {
        const buffer = Buffer.alloc(n);
        for (let i = 0; i < n; i++) buffer[i] = (i * 31 + name.length) % 256;
        return { name, mimeType: 'application/octet-stream', buffer };
      });
      const [chooser] = await Promise.all([a.waitForEvent('filechooser'), a.click('#send-file')]);
      assert.equal(chooser.isMultiple(), true);
      await chooser.setFiles(files);
      await status(a, '等待对方接收 first.bin（1/3）');
      await status(b, '收到 first.bin（70,000 字节）');
      assert.equal(await b.textContent('#file-accept-all'), '全部接收（3 个）');
      assert.equal(await b.isVisible('#file-accept-all'), true);
      await b.click('#file-accept-all');
      await status(a, '发送完成。');
      await status(b, '文件接收完成。');
      const sb = await state(b);
      assert.equal(sb.link.download, 'third.bin');
      // The earlier files of the session are listed newest first, each still saved whole.
      assert.deepEqual(sb.list.map((l) => l.text), ['保存 second.bin', '保存 first.bin']);
      const want = (i) => ({ size: files[i].buffer.length, sha256: createHash('sha256').update(files[i].buffer).digest('hex') });
      assert.deepEqual(await b.evaluate((h) => window.end.fetched(h), sb.link.href), want(2));
      assert.deepEqual(await b.evaluate((h) => window.end.fetched(h), sb.list[0].href), want(1));
      assert.deepEqual(await b.evaluate((h) => window.end.fetched(h), sb.list[1].href), want(0));
      assert.equal((await state(a)).sendDisabled, false);

      // The speed line from a given history, as the bar's updates produce it.
      const lines = await a.evaluate(async () => {
        const { rateText } = await import('./files.mjs');
        const at = (ms, bytes) => ({ at: ms, bytes });
        return [
          rateText(0, 1000, [at(0, 0)], false),
          rateText(0, 0, [at(0, 0)], true),
          rateText(500, 1000, [at(0, 0), at(100, 500)], false),
          rateText(2097152, 10485760, [at(0, 0), at(1000, 2097152)], false),
          rateText(20480, 1048576, [at(0, 0), at(2000, 20480)], false),
          rateText(1024, 131072, [at(0, 0), at(1000, 1024)], false),
        ];
      });
      assert.deepEqual(lines, [
        '0%', '100%', '50%', '20% · 2.0 MB/s · 剩余 4 秒', '1% · 10 KB/s · 剩余 1 分 41 秒', '0% · 1 KB/s · 剩余 2 分 7 秒',
      ]);
    } finally {
      await close();
    }
  });

  test('files dropped on the page are offered as a batch; declining one moves on to the next', async () => {
    // Before any channel is open a drop is refused, not opened by the browser in place of the page.
    const alone = await openEnd(context, server.origin, 'files-alone.html', html);
    try {
      assert.deepEqual(await alone.evaluate(() => window.end.drop([['early.txt', 1]])), {
        overTaken: true, dropping: false, dropTaken: true,
      });
      assert.equal(alone.url().endsWith('/files-alone.html'), true);
      assert.equal((await state(alone)).status, idle);
    } finally {
      await alone.close();
    }
    const { a, b, close } = await pair();
    try {
      assert.deepEqual(await a.evaluate(() => window.end.drop([['d1.txt', 5], ['d2.txt', 7]])), {
        overTaken: true, dropping: true, dropTaken: true,
      });
      assert.equal(await a.evaluate(() => document.getElementById('files').classList.contains('dropping')), false);
      await status(b, '收到 d1.txt（5 字节）');
      await b.click('#file-decline');
      await status(b, '收到 d2.txt（7 字节）');
      await status(a, '等待对方接收 d2.txt（2/2）');
      // The last file of a batch has no rest to accept.
      assert.equal(await b.isVisible('#file-accept-all'), false);
      await b.click('#file-accept');
      await status(b, '文件接收完成。');
      await status(a, '发送完成。');
      assert.equal((await state(b)).link.download, 'd2.txt');
      // A drop while a transfer is pending is not taken for a new batch.
      await a.evaluate(() => window.end.pick('busy.txt', 1));
      await status(b, '收到 busy.txt（1 字节）');
      await a.evaluate(() => window.end.drop([['late.txt', 1]]));
      await b.click('#file-accept');
      await status(a, '发送完成。');
      assert.equal((await state(b)).link.download, 'busy.txt');
      assert.equal((await state(b)).actions, false);
    } finally {
      await close();
    }
  });

  test('a transfer cancelled by either end mid-way: nothing is saved, the other end is told', async () => {
    const { a, b, close } = await pair();
    try {
      for (const [who, canceller, other] of [['receiver', 'b', 'a'], ['sender', 'a', 'b']]) {
        const ends = { a, b };
        await a.evaluate(() => window.end.stallAfter(3));
        await a.evaluate(() => window.end.pick('big.bin', 200000));
        await status(b, '收到 big.bin（200,000 字节）');
        await b.click('#file-accept');
        // Three chunks of 16 KiB of 200000 bytes: the bar stands at 24%.
        await b.waitForFunction(() => /^24%/.test(document.getElementById('file-progress-text').textContent), null, { timeout: 10000 });
        assert.equal((await state(a)).cancel, true, who);
        assert.equal((await state(b)).cancel, true, who);
        await ends[canceller].click('#file-cancel');
        await status(ends[canceller], '已取消传输。');
        await status(ends[other], '对方已取消传输。');
        for (const page of [a, b]) {
          const s = await state(page);
          assert.deepEqual([s.link, s.list, s.progress, s.cancel, s.sendDisabled, s.channel], [null, [], null, false, false, 'open'], who);
        }
        assert.equal(await a.evaluate(() => window.binarySent), 3, who);
      }
      // The channel goes on: the next file arrives as usual.
      await a.evaluate(() => window.end.stallAfter(1e9));
      const sha256 = await a.evaluate(() => window.end.pick('after.bin', 50000, true));
      await status(b, '收到 after.bin（50,000 字节）');
      await b.click('#file-accept');
      await status(b, '文件接收完成。');
      assert.deepEqual(await b.evaluate((h) => window.end.fetched(h), (await state(b)).link.href), { size: 50000, sha256 });
    } finally {
      await close();
    }
  });

  test('against a raw peer: batch offers carry their place; cancels both ways; late chunks are dropped', async () => {
    const { a, b, close } = await pair({ rawB: true });
    try {
      await a.evaluate(() => window.end.drop([['x1.txt', 1], ['x2.txt', 2]]));
      assert.deepEqual(await received(b, 1), [{ type: 'offer', name: 'x1.txt', size: 1, index: 1, count: 2 }]);
      // Cancelled while waiting for acceptance: the rest of the batch goes too.
      await a.click('#file-cancel');
      assert.deepEqual((await received(b, 2)).at(-1), { type: 'cancel' });
      await status(a, '已取消传输。');

      // This end cancels an incoming transfer; what the peer already sent is dropped without a fault.
      await rawSend(b, { type: 'offer', name: 'in.bin', size: 50000 });
      await status(a, '收到 in.bin（50,000 字节）');
      await a.click('#file-accept');
      assert.deepEqual((await received(b, 3)).at(-1), { type: 'accept' });
      await b.evaluate(() => window.end.sendBytes(16384));
      await a.waitForFunction(() => /^32%/.test(document.getElementById('file-progress-text').textContent), null, { timeout: 10000 });
      await a.click('#file-cancel');
      assert.deepEqual((await received(b, 4)).at(-1), { type: 'cancel' });
      await b.evaluate(() => window.end.sendBytes(16384));
      await rawSend(b, { type: 'done' });
      // The peer's next offer is read as usual: the channel stayed open and nothing was saved.
      await rawSend(b, { type: 'offer', name: 'next.bin', size: 3 });
      await status(a, '收到 next.bin（3 字节）');
      let s = await state(a);
      assert.deepEqual([s.channel, s.link, s.list], ['open', null, []]);

      // The peer cancels its own offer before this end answers.
      await rawSend(b, { type: 'cancel' });
      await status(a, '对方已取消传输。');
      assert.equal((await state(a)).actions, false);
      // A cancel with nothing running changes nothing.
      await rawSend(b, { type: 'cancel' });
      await rawSend(b, { type: 'offer', name: 'z.bin', size: 1 });
      await status(a, '收到 z.bin（1 字节）');
      assert.equal((await state(a)).channel, 'open');
    } finally {
      await close();
    }
  });
});

describe('files over successive sessions', () => {
  test('a new session starts clean and the ended one no longer reacts', async () => {
    const page = await openEnd(context, server.origin, 'files-sessions.html', html);
    try {
      const result = await page.evaluate(async () => {
        const { fileChannel } = await import('./files.mjs');
        // A channel stand-in: enough of a data channel for the module, recording what it sends.
        const fake = () => {
          const ch = new EventTarget();
          Object.assign(ch, { readyState: 'open', bufferedAmount: 0, binaryType: 'blob', sent: [] });
          ch.send = (d) => ch.sent.push(d);
          ch.close = () => {
            ch.readyState = 'closed';
            ch.dispatchEvent(new Event('close'));
          };
          return ch;
        };
        const $ = (id) => document.getElementById(id);
        const first = fake();
        const firstSession = new AbortController();
        fileChannel(first, firstSession.signal);
        const binaryType = first.binaryType;
        first.dispatchEvent(new MessageEvent('message', { data: JSON.stringify({ type: 'offer', name: 'a', size: 1 }) }));
        const prompted = $('file-status').textContent;
        firstSession.abort();
        const afterEnd = { panel: !$('files').hidden, status: $('file-status').textContent, actions: !$('file-actions').hidden };

        const second = fake();
        second.readyState = 'connecting';
        fileChannel(second, new AbortController().signal);
        const beforeOpen = !$('files').hidden;
        second.readyState = 'open';
        second.dispatchEvent(new Event('open'));
        await window.end.pick('next.txt', 1);
        // The old channel's late messages change nothing.
        first.dispatchEvent(new MessageEvent('message', { data: JSON.stringify({ type: 'offer', name: 'late', size: 1 }) }));
        return {
          binaryType, prompted, afterEnd, beforeOpen,
          panel: !$('files').hidden,
          status: $('file-status').textContent,
          firstSent: first.sent.length,
          secondSent: second.sent.map(String),
        };
      });
      assert.deepEqual(result, {
        binaryType: 'arraybuffer',
        prompted: '收到 a（1 字节）',
        afterEnd: { panel: false, status: idle, actions: false },
        beforeOpen: false,
        panel: true,
        status: '等待对方接收 next.txt',
        firstSent: 0,
        secondSent: ['{"type":"offer","name":"next.txt","size":1}'],
      });
    } finally {
      await page.close();
    }
  });
});

describe('files against a raw peer', () => {
  test('names are cleaned by the sender and again by the receiver', async () => {
    const { a, b, close } = await pair({ rawB: true });
    try {
      const cases = [
        ['a/b:c?.txt', 'a_b_c_.txt'],
        ['   ', '文件'],
        ['x'.repeat(300), 'x'.repeat(180)],
        ['  <tab>\there\u202egpj.exe  ', '_tab__here_gpj.exe'],
        ['ok\u2066\u2069\u007f"|*\\.doc', 'ok_______.doc'],
        ['名字 with space.txt', '名字 with space.txt'],
        ['photo\u200ffdp.exe. . ', 'photo_fdp.exe'],
      ];
      let seen = 0;
      for (const [name, clean] of cases) {
        await a.evaluate((n) => window.end.pick(n, 2), name);
        const log = await received(b, ++seen);
        assert.deepEqual(log.at(-1), { type: 'offer', name: clean, size: 2 }, JSON.stringify(name));
        await status(a, '等待对方接收 ' + clean);
        await rawSend(b, { type: 'decline' });
        await status(a, '对方暂未接收文件。');

        // The same dirty name offered by the peer is cleaned on arrival.
        await rawSend(b, { type: 'offer', name, size: 3 });
        await status(a, '收到 ' + clean + '（3 字节）');
        await a.click('#file-decline');
        assert.deepEqual((await received(b, ++seen)).at(-1), { type: 'decline' });
        await status(a, '已拒绝接收文件。');
      }
    } finally {
      await close();
    }
  });

  test('offers that cross each other are both declined', async () => {
    const { a, b, close } = await pair({ rawB: true });
    try {
      // The peer's offer arrives while this end's own offer is out: this end is busy and declines it.
      await a.evaluate(() => window.end.pick('from-a.txt', 1));
      assert.deepEqual(await received(b, 1), [{ type: 'offer', name: 'from-a.txt', size: 1 }]);
      await rawSend(b, { type: 'offer', name: 'from-b.txt', size: 1 });
      assert.deepEqual((await received(b, 2)).at(-1), { type: 'decline' });
      assert.equal((await state(a)).actions, false);
      // The peer, busy with its own offer too, declines this end's.
      await rawSend(b, { type: 'decline' });
      await status(a, '对方暂未接收文件。');
      assert.equal((await state(a)).sendDisabled, false);
    } finally {
      await close();
    }
  });

  test('the size limit holds on both sides; unacceptable offers are declined', async () => {
    const { a, b, close } = await pair({ rawB: true });
    try {
      await a.evaluate((n) => window.end.pick('huge.bin', n), limit + 1);
      await status(a, '文件超过 128 MiB。');
      assert.equal((await state(a)).sendDisabled, false);

      await a.evaluate((n) => window.end.pick('big.bin', n), limit);
      let log = await received(b, 1);
      assert.deepEqual(log, [{ type: 'offer', name: 'big.bin', size: limit }]);
      await rawSend(b, { type: 'decline' });
      await status(a, '对方暂未接收文件。');

      const bad = [
        { type: 'offer', name: 'x', size: limit + 1 },
        { type: 'offer', name: 'x', size: -1 },
        { type: 'offer', name: 'x', size: 1.5 },
        { type: 'offer', name: 'x', size: '5' },
        { type: 'offer', name: 'x' },
        { type: 'offer', name: 'x', size: 2 ** 53 },
        { type: 'offer', name: 5, size: 1 },
        { type: 'offer', size: 1 },
      ];
      let seen = 1;
      for (const offer of bad) {
        await rawSend(b, offer);
        assert.deepEqual((await received(b, ++seen)).at(-1), { type: 'decline' }, JSON.stringify(offer));
        const s = await state(a);
        assert.equal(s.actions, false);
        assert.equal(s.status, '对方暂未接收文件。');
      }

      // Exactly the limit is acceptable; a second offer while one is pending is declined as busy.
      await rawSend(b, { type: 'offer', name: 'max.bin', size: limit });
      await status(a, '收到 max.bin（134,217,728 字节）');
      await rawSend(b, { type: 'offer', name: 'other.bin', size: 1 });
      assert.deepEqual((await received(b, ++seen)).at(-1), { type: 'decline' });
      assert.equal((await state(a)).status, '收到 max.bin（134,217,728 字节）');
      await a.click('#file-accept');
      assert.deepEqual((await received(b, ++seen)).at(-1), { type: 'accept' });
      const s = await state(a);
      assert.equal(s.progress, 0);
      assert.equal(s.actions, false);
      // Chunks up to the announced size are taken.
      await b.evaluate(() => window.end.sendBytes(16384));
      await a.waitForFunction(() => document.getElementById('file-progress').value > 0);
      assert.equal((await state(a)).channel, 'open');
    } finally {
      await close();
    }
  });

  // Each case breaks the protocol from the raw end; the module end must close the channel and reset.
  const violations = [
    ['a control message over 1200 characters', [{ send: { type: 'received', pad: 'x'.repeat(1200) } }]],
    ['text that is not JSON', [{ send: '{"type":"offer"' }]],
    ['JSON that is not an object', [{ send: 'null' }]],
    ['an unknown type', [{ send: { type: 'rename' } }]],
    ['a data message nobody asked for', [{ bytes: 10 }]],
    ['a data message before the offer is accepted', [{ send: { type: 'offer', name: 'f', size: 100 } }, { bytes: 10 }]],
    ['an empty data message', [{ offerAccepted: 100 }, { bytes: 0 }]],
    ['a data message over 16384 bytes', [{ offerAccepted: 40000 }, { bytes: 16385 }]],
    ['data beyond the announced size', [{ offerAccepted: 100 }, { bytes: 60 }, { bytes: 41 }]],
    ['"done" one chunk early', [{ offerAccepted: 20000 }, { bytes: 16384 }, { send: { type: 'done' } }]],
    ['"done" with no transfer', [{ send: { type: 'done' } }]],
  ];

  for (const [name, steps] of violations) {
    test(`${name} closes the channel`, async () => {
      const { a, b, close } = await pair({ rawB: true });
      try {
        for (const step of steps) {
          if (step.send) await rawSend(b, step.send);
          if (step.bytes !== undefined) await b.evaluate((n) => window.end.sendBytes(n), step.bytes);
          if (step.offerAccepted) {
            await rawSend(b, { type: 'offer', name: 'f.bin', size: step.offerAccepted });
            await status(a, `收到 f.bin（${step.offerAccepted.toLocaleString('en-US')} 字节）`);
            await a.click('#file-accept');
            await received(b, 1);
          }
        }
        await closed(a);
        await closed(b);
        const s = await state(a);
        assert.equal(s.panel, false);
        assert.equal(s.status, idle);
        assert.equal(s.link, null);
        assert.equal(s.actions, false);
      } finally {
        await close();
      }
    });
  }

  test('a control message of exactly 1200 characters is read', async () => {
    const { a, b, close } = await pair({ rawB: true });
    try {
      const base = JSON.stringify({ type: 'offer', name: 'ok.txt', size: 1, pad: '' });
      const padded = JSON.stringify({ type: 'offer', name: 'ok.txt', size: 1, pad: 'y'.repeat(1200 - base.length) });
      assert.equal(padded.length, 1200);
      await rawSend(b, padded);
      await status(a, '收到 ok.txt（1 字节）');
      assert.equal((await state(a)).channel, 'open');
    } finally {
      await close();
    }
  });

  test('the sender waits for acceptance and sends exactly the file in chunks of 16 KiB', async () => {
    const { a, b, close } = await pair({ rawB: true });
    try {
      await a.evaluate(() => window.end.pick('c.bin', 16384 * 3 + 5, true));
      await received(b, 1);
      await a.waitForTimeout(200);
      assert.equal((await b.evaluate(() => window.end.log.length)), 1, 'nothing moves before "accept"');
      await rawSend(b, { type: 'accept' });
      const log = await received(b, 6);
      assert.deepEqual(log.slice(1), [{ binary: 16384 }, { binary: 16384 }, { binary: 16384 }, { binary: 5 }, { type: 'done' }]);
      assert.equal((await state(a)).status, '正在发送 c.bin');
      // A second "accept" does not send the file again; "received" completes it.
      await rawSend(b, { type: 'accept' });
      await rawSend(b, { type: 'received' });
      await status(a, '发送完成。');
      assert.equal(await b.evaluate(() => window.end.log.length), 6);
    } finally {
      await close();
    }
  });

  test('a sender with messages of its own sizes: the file arrives intact across the receiver\'s parts', async () => {
    const { a, b, close } = await pair({ rawB: true });
    try {
      // 10000-byte messages and single bytes, more than one 8 MiB part of the receiver's.
      const size = 8 * 1048576 + 4321;
      await rawSend(b, { type: 'offer', name: 'odd.bin', size });
      await status(a, '收到 odd.bin（8,392,929 字节）');
      await a.click('#file-accept');
      assert.deepEqual(await received(b, 1), [{ type: 'accept' }]);
      const sent = await b.evaluate(async (total) => {
        const ch = window.end.channel;
        const bytes = new Uint8Array(total);
        for (let i = 0; i < total; i++) bytes[i] = (i * 131 + (i >> 12)) % 253;
        for (let at = 0, k = 0; at < total; k++) {
          const n = Math.min(k % 7 === 3 ? 1 : 10000, total - at);
          while (ch.bufferedAmount > 262144) await new Promise((r) => setTimeout(r, 5));
          ch.send(bytes.slice(at, at + n));
          at += n;
        }
        ch.send(JSON.stringify({ type: 'done' }));
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        return Array.from(digest, (x) => x.toString(16).padStart(2, '0')).join('');
      }, size);
      await status(a, '文件接收完成。');
      assert.deepEqual(await received(b, 2), [{ type: 'accept' }, { type: 'received' }]);
      const got = await a.evaluate(() => window.end.fetched(document.getElementById('file-download').href));
      assert.deepEqual(got, { size, sha256: sent });
    } finally {
      await close();
    }
  });
});
