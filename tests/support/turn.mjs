// Starts a real TURN server (coturn's turnserver, Debian package "coturn") for a browser test: long-term
// credentials, UDP only, on the given address. Inside tests/support/netns.sh use the namespace's veth address
// (10.213.0.1): Chromium gathers no loopback candidates. stop() ends exactly that process.
import { createSocket } from 'node:dgram';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startProcess } from './process.mjs';

export const turnserverPath = process.env.KORVELIN_TURNSERVER || '/usr/bin/turnserver';

function freeUdpPort(host) {
  return new Promise((resolve, reject) => {
    const socket = createSocket('udp4');
    socket.once('error', reject);
    socket.bind(0, host, () => {
      const { port } = socket.address();
      socket.close(() => resolve(port));
    });
  });
}

// One STUN binding request; resolves true when the server answers within `ms`.
function stunAnswers(host, port, ms) {
  return new Promise((resolve) => {
    const socket = createSocket('udp4');
    const request = Buffer.alloc(20);
    request.writeUInt16BE(0x0001, 0);
    request.writeUInt16BE(0, 2);
    request.writeUInt32BE(0x2112a442, 4);
    randomBytes(12).copy(request, 8);
    const done = (yes) => { clearTimeout(timer); socket.close(); resolve(yes); };
    const timer = setTimeout(() => done(false), ms);
    socket.on('message', (msg) => done(msg.length >= 20 && msg.readUInt16BE(0) === 0x0101));
    socket.on('error', () => done(false));
    socket.send(request, port, host);
  });
}

export async function startTurn({ host = '10.213.0.1', username = 'kv-test', credential = randomBytes(9).toString('base64url') } = {}) {
  const port = await freeUdpPort(host);
  const scratch = mkdtempSync(join(tmpdir(), 'kv-turn-'));  // its user database, removed by stop()
  const relayLow = 40000 + Math.floor(Math.random() * 20000);
  const server = startProcess(turnserverPath, [
    '-n', '--listening-ip', host, '--listening-port', String(port), '--relay-ip', host,
    '--min-port', String(relayLow), '--max-port', String(relayLow + 100),
    '--lt-cred-mech', '--user', `${username}:${credential}`, '--realm', 'korvelin.test',
    '--no-tls', '--no-dtls', '--no-tcp', '--no-cli', '--no-rfc5780', '--log-file', 'stdout', '--simple-log',
    '--pidfile', join(scratch, 'pid'), '--userdb', join(scratch, 'users.db'),
  ], { stdio: ['ignore', 'pipe', 'pipe'] });
  if (await server.waitReady(() => stunAnswers(host, port, 200), { everyMs: 0 })) {
    return {
      url: `turn:${host}:${port}?transport=udp`,
      username,
      credential,
      get log() { return server.log; },
      async stop() {
        await server.stop();
        rmSync(scratch, { recursive: true, force: true });
      },
    };
  }
  server.signal('SIGKILL');
  await server.exited;
  rmSync(scratch, { recursive: true, force: true });
  throw new Error(`turnserver did not start: ${server.log}`);
}
