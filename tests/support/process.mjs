// The child processes of a test: start one with its output kept as a log, wait until it is ready, and end
// exactly that process (SIGTERM, then SIGKILL after a grace period). Processes still running when node
// ends for any reason (a failed assertion, an uncaught error) are killed then.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
// A random url-safe token of n bytes: room ids, keys and secrets of a test.
export const token = (n) => randomBytes(n).toString('base64url');

const running = new Set();
process.once('exit', () => {
  for (const kill of running) {
    try { kill(); } catch { /* already gone */ }
  }
});

// Kills from process exit on, until forget(kill).
export const killAtExit = (kill) => running.add(kill);
export const forget = (kill) => running.delete(kill);

// Signals the process group of pid (a detached child and its children), else pid alone.
export function killGroup(pid, signal) {
  try { process.kill(-pid, signal); return true; } catch { /* no such group */ }
  try { process.kill(pid, signal); return true; } catch { return false; }
}

export function alive(pid) {
  try { process.kill(pid, 0); return true; } catch { return false; }
}

// Waits until check() returns a truthy value; throws what() (a text, or a function that may be async) after limitMs.
export async function waitFor(check, { limitMs = 30000, what = 'condition', everyMs = 50 } = {}) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${typeof what === 'function' ? await what() : what}`);
    await sleep(everyMs);
  }
}

// Spawns command (options as spawn's); what it writes to piped stdout and stderr is kept in log.
// group: the child is detached and signals go to its whole process group.
export function startProcess(command, args = [], { group = false, ...options } = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'], ...options, detached: group });
  let log = '';
  for (const stream of [child.stdout, child.stderr]) stream?.on('data', (chunk) => { log += chunk; });
  let exitCode = null;
  // The exit status, or the name of the signal that ended the process.
  const exited = new Promise((resolve) => child.once('exit', (code, sig) => { exitCode = code ?? sig; resolve(exitCode); }));
  const signal = (sig) => {
    if (exitCode !== null) return;
    if (group) killGroup(child.pid, sig);
    else child.kill(sig);
  };
  const kill = () => signal('SIGKILL');
  killAtExit(kill);
  exited.then(() => forget(kill));
  return {
    child,
    pid: child.pid,
    exited,
    get log() { return log; },
    get exitCode() { return exitCode; },
    signal,
    // Polls ready() (errors count as not yet) until it is true: false when the process ended first or
    // limitMs passed.
    async waitReady(ready, { limitMs = 10000, everyMs = 50 } = {}) {
      for (const deadline = Date.now() + limitMs; exitCode === null && Date.now() < deadline; await sleep(everyMs)) {
        try {
          if (await ready()) return true;
        } catch {
          // not ready yet
        }
      }
      return false;
    },
    async stop({ graceMs = 3000 } = {}) {
      signal('SIGTERM');
      const timer = setTimeout(kill, graceMs);
      await exited;
      clearTimeout(timer);
    },
  };
}
