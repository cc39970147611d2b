// Starts a real redis-server for a test: a free loopback port, its own folder, the append-only file written
// on every change (so a restart keeps what was stored), and no snapshots. stop() and restart() act on
// exactly the process it started; cli() runs redis-cli against it.
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProcess } from './process.mjs';
import { freePort } from './signal.mjs';

// password: when given, clients must AUTH with it.
export async function startRedis({ password } = {}) {
  const port = await freePort();
  const dir = mkdtempSync(join(tmpdir(), 'kv-redis-'));
  let server;

  const cli = (...args) => new Promise((resolve, reject) => {
    const auth = password ? ['--no-auth-warning', '-a', password] : [];
    execFile('redis-cli', ['-h', '127.0.0.1', '-p', String(port), ...auth, '--raw', ...args], (error, stdout) => {
      if (error) reject(error); else resolve(stdout.trim());
    });
  });

  async function launch() {
    server = startProcess('redis-server', ['--port', String(port), '--bind', '127.0.0.1', '--dir', dir, '--save', '',
                                           '--appendonly', 'yes', '--appendfsync', 'always', '--daemonize', 'no',
                                           ...(password ? ['--requirepass', password] : [])]);
    if (!(await server.waitReady(async () => (await cli('PING')) === 'PONG'))) throw new Error('redis-server did not start');
  }

  const stop = () => server.stop();

  await launch();
  return {
    port,
    address: `127.0.0.1:${port}`,
    cli,
    stop,
    start: launch,  // again, after stop(), on the same port and folder
    async close() {
      await stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
