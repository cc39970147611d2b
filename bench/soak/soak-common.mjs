// Shared pieces of the soak benchmarks: resident memory and open descriptors of the processes under load,
// sampled from /proc every 30 seconds, a tally of answers (expected and unexpected), and the summary.
import { readFileSync, readdirSync } from 'node:fs';

// The command line: --minutes N (default 10) or --seconds N for short runs; --every N for the sampling
// interval in seconds (default 30).
export function options(argv = process.argv.slice(2)) {
  const value = (name) => {
    const i = argv.indexOf(`--${name}`);
    return i >= 0 ? Number(argv[i + 1]) : undefined;
  };
  const seconds = value('seconds') ?? (value('minutes') ?? Number(process.env.MINUTES ?? 10)) * 60;
  const every = value('every') ?? 30;
  if (!(seconds > 0) || !(every > 0)) throw new Error('usage: [--minutes N | --seconds N] [--every N]');
  return { seconds, every, argv };
}

// VmRSS in KiB and the number of open descriptors of a process; null once it has ended.
export function processSample(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const rss = Number(status.match(/^VmRSS:\s+(\d+)/m)[1]);
    const fds = readdirSync(`/proc/${pid}/fd`).length;
    return { rss, fds };
  } catch {
    return null;
  }
}

const mib = (kib) => `${(kib / 1024).toFixed(1)} MiB`;
const stats = (values) => ({ first: values[0], last: values.at(-1), max: Math.max(...values) });

// Samples the named processes now and every `every` seconds; line(t) adds the driver's own counters to each
// printed line. The first sample is taken before the load starts; the summary is over the samples taken
// under load.
export class Sampler {
  constructor(processes, { every = 30, line = () => '' } = {}) {
    this.processes = processes;  // [{ name, pid }]
    this.every = every;
    this.line = line;
    this.start = Date.now();
    this.before = {};
    this.series = Object.fromEntries(processes.map(({ name }) => [name, []]));
    this.gone = [];
  }

  take(label) {
    const seconds = Math.round((Date.now() - this.start) / 1000);
    const parts = [];
    for (const { name, pid } of this.processes) {
      const s = processSample(pid);
      if (!s) {
        if (!this.gone.includes(name)) this.gone.push(name);
        parts.push(`${name} GONE`);
        continue;
      }
      if (label === 'before load') this.before[name] = s; else this.series[name].push(s);
      parts.push(`${name} RSS ${mib(s.rss)} fds ${s.fds}`);
    }
    console.log(`[${String(seconds).padStart(4)} s${label ? ` ${label}` : ''}] ${parts.join(' | ')}${this.line(seconds)}`);
  }

  begin() {
    this.start = Date.now();
    this.take('before load');
    this.timer = setInterval(() => this.take(''), this.every * 1000);
  }

  end() {
    clearInterval(this.timer);
    this.take('end');
  }

  summary() {
    const lines = [];
    for (const { name } of this.processes) {
      const samples = this.series[name];
      if (!samples.length) { lines.push(`${name}: no samples under load`); continue; }
      const rss = stats(samples.map((s) => s.rss));
      const fds = stats(samples.map((s) => s.fds));
      const before = this.before[name];
      lines.push(`${name}: RSS first ${mib(rss.first)} last ${mib(rss.last)} max ${mib(rss.max)}` +
        `${before ? ` (before load ${mib(before.rss)})` : ''}; fds first ${fds.first} last ${fds.last} max ${fds.max}` +
        `${before ? ` (before load ${before.fds})` : ''}; ${samples.length} samples`);
    }
    for (const name of this.gone) lines.push(`${name}: PROCESS ENDED DURING THE RUN`);
    return lines;
  }
}

// Counts answers by a label such as "PUT room 201", and keeps the first few unexpected ones in full.
export class Tally {
  constructor() {
    this.counts = new Map();
    this.unexpected = 0;
    this.examples = [];
  }

  add(label) {
    this.counts.set(label, (this.counts.get(label) || 0) + 1);
  }

  // Records an answer; `ok` says whether it was one the other side must give in that state.
  check(label, ok, detail = '') {
    this.add(label);
    if (ok) return true;
    this.unexpected++;
    if (this.examples.length < 20) this.examples.push(`${label}${detail ? `: ${detail}` : ''}`);
    return false;
  }

  total() {
    let n = 0;
    for (const v of this.counts.values()) n += v;
    return n;
  }

  lines() {
    const sorted = [...this.counts].sort(([a], [b]) => a.localeCompare(b));
    return [
      ...sorted.map(([label, n]) => `  ${label.padEnd(44)} ${n}`),
      `unexpected: ${this.unexpected}${this.unexpected ? ' <-- MUST BE NONE' : ' (none)'}`,
      ...this.examples.map((e) => `  ${e}`),
    ];
  }
}
