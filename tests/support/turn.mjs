// Starts a real TURN server (coturn's turnserver, Debian package "coturn") for a browser test, on the given
// address. Inside tests/support/netns.sh use the namespace's veth address (10.213.0.1): Chromium gathers no
// loopback candidates. In a topology (topology.mjs) pass the public side's address and prefix('public').
//
// Credentials: long-term (username/credential, the default) or, with `secret`, the time-limited ones a relay
// hands out (coturn's use-auth-secret). Listeners: UDP always; with `tcp` also TCP on the same port; with
// `tls` ({cert, key} PEM files) also TLS on a port of its own. `loopbackPeers` lets clients on loopback reach
// each other through it. stop() ends exactly that process.
import { createSocket } from 'node:dgram';
import { createHmac, randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { connect } from 'node:net';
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

// True when a TCP connection to the port opens within `ms`.
function tcpAnswers(host, port, ms) {
  return new Promise((resolve) => {
    const socket = connect({ host, port });
    const done = (yes) => { clearTimeout(timer); socket.destroy(); resolve(yes); };
    const timer = setTimeout(() => done(false), ms);
    socket.once('connect', () => done(true));
    socket.once('error', () => done(false));
  });
}

// The time-limited credential coturn's use-auth-secret accepts until `expiry` (Unix seconds).
export function secretCredential(secret, expiry, id = randomBytes(8).toString('hex')) {
  const username = `${expiry}:${id}`;
  return { username, credential: createHmac('sha1', secret).update(username).digest('base64') };
}

export async function startTurn({
  host = '10.213.0.1', prefix = [], username = 'kv-test', credential = randomBytes(9).toString('base64url'),
  secret = '', tcp = false, tls = null, loopbackPeers = false,
} = {}) {
  // In a namespace of its own nothing else listens: any port of the range is free there.
  const pick = () => 20000 + Math.floor(Math.random() * 20000);
  const port = prefix.length ? pick() : await freeUdpPort(host);
  const tlsPort = tls ? port + 1 : 0;
  const scratch = mkdtempSync(join(tmpdir(), 'kv-turn-'));  // its user database, removed by stop()
  const relayLow = 40000 + Math.floor(Math.random() * 20000);
  const auth = secret ? ['--use-auth-secret', '--static-auth-secret', secret]
    : ['--lt-cred-mech', '--user', `${username}:${credential}`];
  const listeners = [
    ...(tcp ? [] : ['--no-tcp']),
    ...(tls ? ['--tls-listening-port', String(tlsPort), '--cert', tls.cert, '--pkey', tls.key] : ['--no-tls']),
  ];
  const command = [...prefix, turnserverPath,
    '-n', '--listening-ip', host, '--listening-port', String(port), '--relay-ip', host,
    '--min-port', String(relayLow), '--max-port', String(relayLow + 100), ...auth, '--realm', 'korvelin.test',
    ...listeners, ...(loopbackPeers ? ['--allow-loopback-peers'] : []), '--no-dtls', '--no-cli', '--no-rfc5780',
    '--log-file', 'stdout', '--simple-log', '--pidfile', join(scratch, 'pid'), '--userdb', join(scratch, 'users.db')];
  const server = startProcess(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  // Ready once it answers on every listener asked for (over TCP where forwarded UDP may be dropped).
  const ready = async () => (tcp ? await tcpAnswers(host, port, 200) : await stunAnswers(host, port, 200)) &&
    (!tls || await tcpAnswers(host, tlsPort, 200));
  if (await server.waitReady(ready, { everyMs: 50 })) {
    return {
      port,
      url: `turn:${host}:${port}?transport=udp`,
      tcpUrl: `turn:${host}:${port}?transport=tcp`,
      tlsUrl: tls ? `turns:${host}:${tlsPort}?transport=tcp` : '',
      username: secret ? '' : username,
      credential: secret ? '' : credential,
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

