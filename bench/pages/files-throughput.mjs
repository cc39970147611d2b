// File transfer throughput compared with plain data-channel throughput and with a bare file pipeline, in the
// same browser, the same peer connection and the same run. Prints the figures; not a test.
//
// The bare pipeline is the smallest page code that moves a picked file the same way: File.stream() cut into
// 16 KiB messages, sent with the file sender's queue bound (pause above 256 KiB, resume at half), the
// received chunks joined into one Blob. It runs beside each file round, alternating which goes first; the
// figure is the file channel's rate over the bare pipeline's, per round, and its median:
//   result files.median ours=MB/s baseline=MB/s ratio=… target=≥0.95
//
//   tests/support/netns.sh node bench/pages/files-throughput.mjs [MiB per transfer, default 32] [rounds, default 5]
//
// Besides the rates it prints the browser's CPU time per MiB moved (all its processes, user + system), the
// measure least disturbed by other load on a shared machine. KORVELIN_FILES_PROFILE=1 adds one profiled file
// round and prints the functions with the most self time on the sending and the receiving page.
// KORVELIN_FILES_BASELINE=path/to/files.mjs adds a second pair of pages whose module is that file (another
// version, for before/after figures from one run); its file round runs beside each round of the first pair.
//
// Needs build/linux/src/signal/korvelin-signal (the modules are served by it) and Debian's Chromium.
import { readFileSync, readdirSync } from 'node:fs';
import { loadavg } from 'node:os';
import { launch } from '../../tests/support/browser.mjs';
import { startSignal } from '../../tests/support/signal.mjs';
import { connect, fixtureDocument, openEnd } from '../../tests/e2e/fixtures/peers.mjs';

const mib = Number(process.argv[2] || 32);
const rounds = Number(process.argv[3] || 5);
const size = mib * 1048576;
const html = fixtureDocument('files');

// CPU time (user + system, ms) of every process below this one: the browser and all its children.
const tick = 1000 / 100; // ms per clock tick (USER_HZ)
function cpuMs() {
  let total = 0;
  for (const { ms } of cpuByProcess().values()) total += ms;
  return total;
}

// The same per process: pid -> { kind (Chromium's --type, "browser" for the main one), ms }.
function cpuByProcess() {
  const parents = new Map();
  const times = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parents.set(Number(entry), Number(fields[1]));
      times.set(Number(entry), (Number(fields[11]) + Number(fields[12])) * tick);
    } catch {
      // gone meanwhile
    }
  }
  const found = new Map();
  for (const [pid, ms] of times) {
    for (let p = parents.get(pid); p; p = parents.get(p)) {
      if (p === process.pid) {
        let kind = '?';
        try {
          const args = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split(/[\0 ]/);
          kind = (args.find((x) => x.startsWith('--type=')) || '--type=browser').slice(7);
          const client = args.find((x) => x.startsWith('--renderer-client-id='));
          if (client) kind += ' ' + client.slice(2);
          const service = args.find((x) => x.startsWith('--utility-sub-type='));
          if (service) kind += ' ' + service.slice(20);
          if (!/chrom/.test(args[0])) kind = args[0].split('/').pop();
        } catch {
          // gone meanwhile
        }
        found.set(pid, { kind, ms });
        break;
      }
    }
  }
  return found;
}

// Runs one transfer and answers its results followed by the CPU milliseconds it cost per MiB.
async function measured(run) {
  const before = cpuMs();
  const result = await run();
  const perMib = (cpuMs() - before) / mib;
  return [...[result].flat(), perMib];
}

// Plain channel: 16 KiB messages kept flowing by the buffered-amount-low event, with a queue of `queue`
// bytes: 1 MiB (the best a page does without any protocol on top) or the file sender's own 256 KiB bound.
async function rawRun(a, b, queue = 1048576) {
  const receiving = b.evaluate(
    (total) =>
      new Promise((resolve) => {
        const ch = window.extraChannel;
        let got = 0;
        const onMessage = (e) => {
          got += e.data.byteLength;
          if (got >= total) {
            ch.removeEventListener('message', onMessage);
            resolve(Date.now());
          }
        };
        ch.addEventListener('message', onMessage);
      }),
    size,
  );
  const started = await a.evaluate(async ([total, queue]) => {
    const ch = window.extraChannel;
    const chunk = new Uint8Array(16384).buffer;
    ch.bufferedAmountLowThreshold = queue / 2;
    const t0 = Date.now();
    let sent = 0;
    while (sent < total) {
      while (ch.bufferedAmount < queue && sent < total) {
        const n = Math.min(16384, total - sent);
        ch.send(n === 16384 ? chunk : chunk.slice(0, n));
        sent += n;
      }
      if (sent < total) await new Promise((r) => ch.addEventListener('bufferedamountlow', r, { once: true }));
    }
    return t0;
  }, [size, queue]);
  const ended = await receiving;
  return size / ((ended - started) / 1000);
}

// The bare file pipeline on the extra channel: from the sender's first read to the receiver's Blob. The
// file is made before the clock starts, as the file round's pick is. Answers the rate.
async function bareRun(a, b) {
  await a.evaluate((total) => {
    window.bareFile = new File([new Uint8Array(total)], 'bench.bin');
  }, size);
  const receiving = b.evaluate(
    (total) =>
      new Promise((resolve) => {
        const ch = window.extraChannel;
        const chunks = [];
        let got = 0;
        const onMessage = (e) => {
          chunks.push(e.data);
          got += e.data.byteLength;
          if (got >= total) {
            ch.removeEventListener('message', onMessage);
            const blob = new Blob(chunks, { type: 'application/octet-stream' });
            resolve([Date.now(), blob.size]);
          }
        };
        ch.addEventListener('message', onMessage);
      }),
    size,
  );
  const started = await a.evaluate(async ([chunkSize, highWater]) => {
    const ch = window.extraChannel;
    ch.bufferedAmountLowThreshold = highWater / 2;
    const t0 = Date.now();
    const reader = window.bareFile.stream().getReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      for (let at = 0; at < value.length; at += chunkSize) {
        if (ch.bufferedAmount > highWater) {
          await new Promise((r) => ch.addEventListener('bufferedamountlow', r, { once: true }));
        }
        ch.send(value.subarray(at, Math.min(at + chunkSize, value.length)));
      }
    }
    window.bareFile = null;
    return t0;
  }, [16384, 262144]);
  const [ended, received] = await receiving;
  if (received !== size) throw new Error(`bare pipeline received ${received} of ${size} bytes`);
  return size / ((ended - started) / 1000);
}

// The file module: from the receiver's "accept" to the save link.
// Answers the rates and the browser's CPU time per MiB from the accept to the sender's completion (making
// the picked file is not counted).
async function fileRun([a, b]) {
  await a.evaluate((n) => window.end.pick('bench.bin', n), size);
  await b.waitForFunction(() => !document.getElementById('file-actions').hidden);
  const before = cpuByProcess();
  const [ms, dataMs] = await b.evaluate(
    () =>
      new Promise((resolve) => {
        const status = document.getElementById('file-status');
        const progress = document.getElementById('file-progress');
        let lastByte = 0;
        // The progress bar reaches 1 with the last data message; the save link follows once the chunks
        // are joined into one blob.
        const watchProgress = new MutationObserver(() => {
          if (!lastByte && Number(progress.getAttribute('value')) >= 1) lastByte = Date.now();
        });
        watchProgress.observe(progress, { attributes: true, attributeFilter: ['value'] });
        const observer = new MutationObserver(() => {
          if (status.textContent === '文件接收完成。') {
            observer.disconnect();
            watchProgress.disconnect();
            const end = Date.now();
            resolve([end - t0, (lastByte || end) - t0]);
          }
        });
        observer.observe(status, { childList: true, characterData: true, subtree: true });
        const t0 = Date.now();
        document.getElementById('file-accept').click();
      }),
  );
  await a.waitForFunction(() => document.getElementById('file-status').textContent === '发送完成。');
  const after = cpuByProcess();
  fileRun.used = [before, after];
  let cpu = 0;
  for (const [pid, { ms }] of after) cpu += (ms - (before.get(pid)?.ms || 0)) / mib;
  // Let the receiver drop its copy before the next round.
  await b.evaluate(() => window.end.pick('x', 0));
  await a.waitForFunction(() => !document.getElementById('file-actions').hidden);
  await a.click('#file-decline');
  return [size / (ms / 1000), size / (dataMs / 1000), cpu];
}

// One file round under the CPU profiler of both pages; prints each page's functions by self time.
async function profiled(a, b) {
  const sessions = await Promise.all([a, b].map((page) => page.context().newCDPSession(page)));
  // Where the CPU time goes, by process, for one file round and one raw round (unprofiled).
  const rawUsed = async () => {
    const before = cpuByProcess();
    await rawRun(a, b, 262144);
    return [before, cpuByProcess()];
  };
  const fileUsed = async () => {
    await fileRun([a, b]);
    return fileRun.used;
  };
  const bareUsed = async () => {
    const before = cpuByProcess();
    await bareRun(a, b);
    return [before, cpuByProcess()];
  };
  for (const [label, run] of [['file round', fileUsed], ['bare pipeline round', bareUsed],
    ['raw round, 256 KiB queue', rawUsed]]) {
    const [before, after] = await run();
    console.log(`browser CPU ms per MiB of a ${label}, by process:`);
    for (const [pid, { kind, ms }] of after) {
      const used = (ms - (before.get(pid)?.ms || 0)) / mib;
      if (used >= 1) console.log(`  ${used.toFixed(0).padStart(6)}  ${kind} (${pid})`);
    }
  }
  for (const s of sessions) {
    await s.send('Profiler.enable');
    await s.send('Profiler.setSamplingInterval', { interval: 200 });
    await s.send('Profiler.start');
  }
  await fileRun([a, b]);
  for (const [i, s] of sessions.entries()) {
    const { profile } = await s.send('Profiler.stop');
    const self = new Map();
    const byId = new Map(profile.nodes.map((n) => [n.id, n]));
    const gaps = profile.timeDeltas;
    profile.samples.forEach((id, k) => {
      const { functionName, url, lineNumber } = byId.get(id).callFrame;
      const key = `${functionName || '(anonymous)'} ${url.split('/').pop()}:${lineNumber + 1}`;
      self.set(key, (self.get(key) || 0) + (gaps[k] || 0) / 1000);
    });
    const total = [...self.values()].reduce((x, y) => x + y, 0);
    console.log(`profile of the ${i === 0 ? 'sending' : 'receiving'} page (self time, ms of ${total.toFixed(0)}):`);
    for (const [key, t] of [...self].sort((x, y) => y[1] - x[1]).slice(0, 12)) console.log(`  ${t.toFixed(1).padStart(8)}  ${key}`);
    await s.detach();
  }
}

const server = await startSignal();
const context = await launch();
try {
  const a = await openEnd(context, server.origin, 'bench-a.html', html);
  const b = await openEnd(context, server.origin, 'bench-b.html', html);
  await connect(a, b);
  await Promise.all([a.evaluate(() => window.end.extra()), b.evaluate(() => window.end.extra())]);
  const baselinePath = process.env.KORVELIN_FILES_BASELINE;
  let base = null;
  if (baselinePath) {
    const code = readFileSync(baselinePath, 'utf8');
    const open = async (name) => {
      const page = await context.newPage();
      await page.route(`${server.origin}/files.mjs`, (route) =>
        route.fulfill({ status: 200, contentType: 'text/javascript; charset=utf-8', body: code }),
      );
      await page.route(`${server.origin}/${name}`, (route) =>
        route.fulfill({ status: 200, contentType: 'text/html; charset=utf-8', body: html }),
      );
      await page.goto(`${server.origin}/${name}`);
      await page.waitForFunction(() => window.endReady === true);
      return page;
    };
    base = [await open('base-a.html'), await open('base-b.html')];
    await connect(...base);
  }
  const baseFile = [];
  const cpuBase = [];
  async function baseRun() {
    if (!base) return;
    const [whole, , cpu] = await fileRun(base);
    baseFile.push(whole);
    cpuBase.push(cpu);
  }
  if (process.env.KORVELIN_FILES_PROFILE === '1') await profiled(a, b);
  const raw = [];
  const raw256 = [];
  const file = [];
  const data = [];
  const cpuRaw256 = [];
  const cpuFile = [];
  const bare = [];
  const cpuBare = [];
  async function bareMeasured() {
    const [rate, cpu] = await measured(() => bareRun(a, b));
    bare.push(rate);
    cpuBare.push(cpu);
  }
  const loadBefore = loadavg();
  async function raw256Run() {
    const [rate, cpu] = await measured(() => rawRun(a, b, 262144));
    raw256.push(rate);
    cpuRaw256.push(cpu);
  }
  // A first transfer opens the connection's congestion window; it is not counted.
  await rawRun(a, b);
  for (let i = 0; i < rounds; i++) {
    // Alternate which path goes first, so neither profits from the other's warm-up. The file run sits
    // right beside the raw run with the same 256 KiB queue bound: that pair is the compared one.
    if (i % 2 === 0) {
      raw.push(await rawRun(a, b));
      await raw256Run();
    }
    if (i % 2 === 0) await baseRun();
    // The bare pipeline goes first in even rounds and last in odd ones, right beside the file round.
    if (i % 2 === 0) await bareMeasured();
    const [whole, dataOnly, cpu] = await fileRun([a, b]);
    file.push(whole);
    data.push(dataOnly);
    cpuFile.push(cpu);
    if (i % 2 === 1) await bareMeasured();
    if (i % 2 === 1) await baseRun();
    if (i % 2 === 1) {
      await raw256Run();
      raw.push(await rawRun(a, b));
    }
  }
  const median = (xs) => [...xs].sort((x, y) => x - y)[Math.floor(xs.length / 2)];
  const mbs = (x) => (x / 1e6).toFixed(2) + ' MB/s';
  const pct = (x) => x.toFixed(1) + ' %';
  console.log(`transfer size ${mib} MiB, ${rounds} rounds (alternating order, after one uncounted warm-up)`);
  console.log(`raw, 1 MiB queue:   ${raw.map(mbs).join(', ')}; median ${mbs(median(raw))}`);
  console.log(`raw, 256 KiB queue: ${raw256.map(mbs).join(', ')}; median ${mbs(median(raw256))}`);
  console.log(`file channel:       ${file.map(mbs).join(', ')}; median ${mbs(median(file))} (accept to save link)`);
  console.log(`file data phase:    ${data.map(mbs).join(', ')}; median ${mbs(median(data))} (accept to last byte)`);
  // Each round's pair ran back to back, so its ratio is the least disturbed by other load on the machine.
  const same = file.map((f, i) => (100 * f) / raw256[i]);
  console.log(`file / raw, same 256 KiB queue, per round: ${same.map(pct).join(', ')}; median ${pct(median(same))}`);
  const ms = (x) => x.toFixed(0);
  console.log(`browser CPU ms per MiB, raw 256 KiB queue: ${cpuRaw256.map(ms).join(', ')}; median ${ms(median(cpuRaw256))}`);
  console.log(`browser CPU ms per MiB, file channel:      ${cpuFile.map(ms).join(', ')}; median ${ms(median(cpuFile))}`);
  if (base) {
    console.log(`baseline file channel (${baselinePath}): ${baseFile.map(mbs).join(', ')}; median ${mbs(median(baseFile))}`);
    console.log(`browser CPU ms per MiB, baseline file:    ${cpuBase.map(ms).join(', ')}; median ${ms(median(cpuBase))}`);
    const gain = file.map((f, i) => (100 * f) / baseFile[i]);
    console.log(`file / baseline file, per round: ${gain.map(pct).join(', ')}; median ${pct(median(gain))}`);
  }
  const big = file.map((f, i) => (100 * f) / raw[i]);
  console.log(`file / raw with a 1 MiB queue, per round:  ${big.map(pct).join(', ')}; median ${pct(median(big))}`);
  console.log(`bare file pipeline: ${bare.map(mbs).join(', ')}; median ${mbs(median(bare))} (stream to Blob)`);
  console.log(`browser CPU ms per MiB, bare pipeline:     ${cpuBare.map(ms).join(', ')}; median ${ms(median(cpuBare))}`);
  const ratio = file.map((f, i) => f / bare[i]);
  console.log(`file / bare pipeline, per round: ${ratio.map((x) => x.toFixed(3)).join(', ')}; median ${median(ratio).toFixed(3)}`);
  const load = (l) => l.map((x) => x.toFixed(2)).join(' ');
  console.log(`load average: ${load(loadBefore)} before, ${load(loadavg())} after`);
  const plain = (x) => (x / 1e6).toFixed(2);
  console.log(`result files.median ours=${plain(median(file))} baseline=${plain(median(bare))} ` +
    `ratio=${median(ratio).toFixed(3)} target=≥0.95`);
} finally {
  await context.close();
  await server.stop();
}
