// A TLS front for test servers, as the reverse proxy in front of korvelin-signal is in a deployment: it
// ends TLS with the given certificate and passes each connection on unchanged (the Host header included) to
// a plain-HTTP upstream. startTlsFront runs it as a process of its own, in another network namespace when a
// prefix (topology.mjs) is given; as a program: node tls-front.mjs CERT KEY HOST:PORT=UPSTREAM:PORT …
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { connect } from 'node:net';
import { createServer } from 'node:tls';
import { fileURLToPath } from 'node:url';

const hostPort = (text) => {
  const colon = text.lastIndexOf(':');
  return { host: text.slice(0, colon), port: Number(text.slice(colon + 1)) };
};

function serve(cert, key, pairs) {
  const options = { cert: readFileSync(cert), key: readFileSync(key) };
  let waiting = pairs.length;
  for (const pair of pairs) {
    const [listen, upstream] = pair.split('=').map(hostPort);
    const server = createServer(options, (socket) => {
      const plain = connect(upstream);
      const end = () => { socket.destroy(); plain.destroy(); };
      for (const side of [socket, plain]) side.on('error', end).on('close', end);
      socket.pipe(plain).pipe(socket);
    });
    server.listen(listen.port, listen.host, () => {
      if (--waiting === 0) process.stdout.write('ready\n');
    });
  }
  process.on('SIGTERM', () => process.exit(0));
}

// routes: [{ listen: 'HOST:PORT', upstream: 'HOST:PORT' }]. Resolves once every listener is up.
export async function startTlsFront({ cert, key, routes, prefix = [] }) {
  const command = [...prefix, process.execPath, fileURLToPath(import.meta.url), cert, key,
    ...routes.map((r) => `${r.listen}=${r.upstream}`)];
  const child = spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => { log += d; if (log.includes('ready')) resolve(); });
    child.stderr.on('data', (d) => { log += d; });
    child.once('exit', (code) => reject(new Error(`TLS front ended (${code}): ${log}`)));
  });
  return {
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) serve(process.argv[2], process.argv[3], process.argv.slice(4));
