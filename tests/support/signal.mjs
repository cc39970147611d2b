// Starts a real korvelin-signal process for a test: a free loopback port, waits until /healthz answers,
// and stop() ends exactly that process. The binary comes from KORVELIN_SIGNAL or this worktree's build.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { request } from 'node:http';
import { request as httpsRequest } from 'node:https';
import { createServer } from 'node:net';
import { fileURLToPath } from 'node:url';
import { startProcess } from './process.mjs';

export const signalPath = process.env.KORVELIN_SIGNAL ||
    fileURLToPath(new URL('../../build/linux/src/signal/korvelin-signal', import.meta.url));

export function freePort(host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, host, () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export const signalBinary = signalPath;

// A program that has not ended by then is killed. Under Wine a start alone can take seconds on a busy
// machine, so the Windows build gets a longer bound.
const runBoundMs = process.env.KORVELIN_SIGNAL_WINDOWS ? 60000 : 5000;

// Runs the program to its end and collects what it printed (for start-up failures).
export function runSignal(args = [], env = {}, { timeoutMs = runBoundMs } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(signalPath, args, { env: { ...process.env, KORVELIN_CREATE_KEY: '', ...env } });
    let stdout = '', stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
    child.on('error', reject);
    child.on('close', (code, sig) => {
      clearTimeout(timer);
      resolve({ code, signal: sig, stdout, stderr });
    });
  });
}

// args: further command-line options (e.g. ['-attended']); env: extra environment (e.g. KORVELIN_CREATE_KEY);
// host: the listen address (loopback by default); wrap: a command that runs the program (e.g. ['prlimit', …],
// or a topology side's prefix).
export async function startSignal({ args = [], env = {}, host = '127.0.0.1', wrap = [] } = {}) {
  if (!existsSync(signalPath)) throw new Error(`korvelin-signal not found at ${signalPath}; build it or set KORVELIN_SIGNAL`);
  for (let attempt = 0; ; attempt++) {
    // An address of another network namespace (wrap: topology.mjs's prefix) cannot be probed from here;
    // nothing else listens there, and a taken port is tried again below.
    const port = await freePort(host).catch(() => 20000 + Math.floor(Math.random() * 20000));
    const command = [...wrap, signalPath, '-listen', `${host}:${port}`, ...args];
    const proc = startProcess(command[0], command.slice(1), { env: { ...process.env, ...env } });
    const origin = `http://${host.includes(':') ? `[${host}]` : host}:${port}`;
    const ready = await proc.waitReady(async () => (await fetch(origin + '/healthz')).status === 204);
    if (ready) {
      return {
        origin,
        port,
        pid: proc.pid,
        get log() { return proc.log; },
        stop: () => proc.stop(),
        kill: (sig) => proc.child.kill(sig),
        exited: proc.exited,  // the exit status, or the name of the signal that ended the process
      };
    }
    proc.signal('SIGKILL');
    await proc.exited;
    // Another process may have taken the port between probing and binding: try a few times.
    if (attempt >= 3) throw new Error(`korvelin-signal did not start: ${proc.log}`);
  }
}

// One request over its own connection; resolves with status, headers and body text. An https: origin is
// reached over TLS, trusting only ca when given.
export function http(origin, method, path, { headers = {}, body, signal, ca } = {}) {
  return new Promise((resolve, reject) => {
    const send = origin.startsWith('https:') ? httpsRequest : request;
    const req = send(`${origin}${path}`, { method, headers, agent: false, signal, ca }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}
