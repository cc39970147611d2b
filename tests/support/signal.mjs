// Starts a real korvelin-signal process for a test and stops it again.
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { dirname, join } from 'node:path';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const signalBinary = process.env.KORVELIN_SIGNAL || join(root, 'build', 'linux', 'src', 'signal', 'korvelin-signal');

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Runs the program to its end and collects what it printed (for start-up failures).
export function runSignal(args = [], env = {}, { timeoutMs = 5000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(signalBinary, args, { env: { ...process.env, KORVELIN_CREATE_KEY: '', ...env } });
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

// Starts a serving instance on a free loopback port; resolves once /healthz answers.
export async function startSignal({ args = [], env = {} } = {}) {
  if (!existsSync(signalBinary)) throw new Error(`korvelin-signal not built: ${signalBinary}`);
  const port = await freePort();
  const child = spawn(signalBinary, ['-listen', `127.0.0.1:${port}`, ...args], {
    env: { ...process.env, KORVELIN_CREATE_KEY: '', ...env },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const origin = `http://127.0.0.1:${port}`;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  for (let i = 0; ; i++) {
    try {
      const res = await fetch(`${origin}/healthz`);
      if (res.status === 204) break;
    } catch {}
    if (child.exitCode !== null || i > 100) throw new Error(`korvelin-signal did not start: ${stderr}`);
    await new Promise((r) => setTimeout(r, 50));
  }
  return {
    origin,
    port,
    child,
    stderr: () => stderr,
    async stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}
