// A plain TCP forwarder from a loopback port to an address elsewhere, for tests whose relay sits on the
// public side of a topology: the pages accept a plain-HTTP relay only on a loopback address, so each side
// reaches it through 127.0.0.1 of its own namespace. In this process, or in a side's namespace when given
// a command prefix (topology.prefix(side)); stop() ends exactly what it started. Either end may be a Unix
// socket instead (a path, as the port or as the target host): a Unix socket is not in any network namespace,
// so two forwarders joined by one reach another namespace's loopback without crossing its links.
//   node forward.mjs LISTEN_PORT|PATH TARGET_HOST|PATH TARGET_PORT   (prints "ready" once listening)
import { spawn } from 'node:child_process';
import { createConnection, createServer } from 'node:net';
import { fileURLToPath } from 'node:url';

function serve(port, host, targetPort) {
  const sockets = new Set();
  const server = createServer((client) => {
    const upstream = createConnection(host.startsWith('/') ? { path: host } : { host, port: targetPort });
    for (const socket of [client, upstream]) {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
      socket.on('error', () => { client.destroy(); upstream.destroy(); });
    }
    client.pipe(upstream);
    upstream.pipe(client);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    const listening = () => resolve({
      port: typeof port === 'string' ? port : server.address().port,
      stop: () => new Promise((done) => {
        for (const socket of sockets) socket.destroy();
        server.close(() => done());
      }),
    });
    if (typeof port === 'string') server.listen(port, listening);
    else server.listen(port, '127.0.0.1', listening);
  });
}

// Forwards 127.0.0.1:port (0: any free port; a path: that Unix socket) to host:targetPort (host a path:
// that Unix socket); resolves { port, stop() }.
export async function forward({ port = 0, host, targetPort, prefix = [] }) {
  if (prefix.length === 0) return serve(port, host, targetPort);
  if (!port) throw new Error('a forwarder in another namespace needs its port');
  const command = [...prefix, process.execPath, fileURLToPath(import.meta.url), String(port), host, String(targetPort)];
  const child = spawn(command[0], command.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => { if (String(d).includes('ready')) resolve(); });
    exited.then((code) => reject(new Error(`forwarder ended (${code}): ${log}`)));
  });
  return {
    port,
    async stop() {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [port, host, targetPort] = process.argv.slice(2);
  await serve(port.startsWith('/') ? port : Number(port), host, Number(targetPort));
  process.stdout.write('ready\n');
}
