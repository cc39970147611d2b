// Runs the shipped reverse-proxy configurations for a test: a private CA and a certificate for
// "localhost" made with openssl, then a real nginx or Caddy on free loopback ports, in front of an
// upstream address. Each start returns { origin, stop() } and ends exactly the process it started.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { join } from 'node:path';
import { freePort } from '../support/signal.mjs';
import { makeCertificates } from '../support/certificates.mjs';
import { sleep } from '../support/process.mjs';

const repo = new URL('../../', import.meta.url);

// The CA's certificate (ca.pem) and the server's (server.pem, server.key) for "localhost" in a fresh folder.
export { makeCertificates };

// Replaces each [from, to] in text; every `from` must occur `count` times, so a changed configuration
// fails here instead of being tested half-changed.
function edit(text, replacements) {
  for (const [from, to, count = 1] of replacements) {
    const parts = text.split(from);
    if (parts.length - 1 !== count) throw new Error(`expected ${count} × ${JSON.stringify(from)} in the configuration`);
    text = parts.join(to);
  }
  return text;
}

// GET over HTTPS trusting only the test CA; answers { status, headers, body }.
export function httpsGet(url, ca, headers = {}) {
  return new Promise((resolve, reject) => {
    https.get(url, { ca, headers }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    }).on('error', reject);
  });
}

async function run(command, args, env, origin, ca) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  let exitCode = null;
  const exited = new Promise((resolve) => child.once('exit', (code, sig) => resolve((exitCode = code ?? sig))));
  const stop = async () => {
    if (exitCode === null) child.kill('SIGTERM');
    const timer = setTimeout(() => { if (exitCode === null) child.kill('SIGKILL'); }, 5000);
    await exited;
    clearTimeout(timer);
  };
  // Ready once a request through the proxy reaches the upstream and comes back.
  for (const deadline = Date.now() + 15000; Date.now() < deadline && exitCode === null; await sleep(100)) {
    try {
      await httpsGet(origin + '/healthz', ca);
      return { origin, get log() { return log; }, stop };
    } catch {
      // not listening yet
    }
  }
  await stop();
  throw new Error(`${command} did not start: ${log}`);
}

// nginx with deploy/nginx/korvelin-signal.conf, its names, ports and paths replaced for the test. upstream
// may be a list of addresses, which nginx then takes in turn (round robin).
export async function startNginx(certs, upstream) {
  const [port, httpPort] = [await freePort(), await freePort()];
  const dir = mkdtempSync(join(certs, 'nginx-'));
  for (const sub of ['body', 'proxy', 'fastcgi', 'uwsgi', 'scgi']) mkdirSync(join(dir, sub));
  const site = edit(readFileSync(new URL('deploy/nginx/korvelin-signal.conf', repo), 'utf8'), [
    ['listen 80;', `listen 127.0.0.1:${httpPort};`],
    ['listen [::]:80;', ''],
    ['listen 443 ssl http2;', `listen 127.0.0.1:${port} ssl http2;`],
    ['listen [::]:443 ssl http2;', ''],
    ['server_name relay.example.com;', 'server_name localhost;', 2],
    ['/etc/letsencrypt/live/relay.example.com/fullchain.pem', join(certs, 'server.pem')],
    ['/etc/letsencrypt/live/relay.example.com/privkey.pem', join(certs, 'server.key')],
    ['server 127.0.0.1:8787;', [].concat(upstream).map((u) => `server ${u};`).join('\n    ')],
  ]);
  writeFileSync(join(dir, 'site.conf'), site);
  writeFileSync(join(dir, 'nginx.conf'), `daemon off;
user root;
worker_processes 1;
pid ${dir}/nginx.pid;
error_log ${dir}/error.log;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  include ${dir}/site.conf;
}
`);
  const ca = readFileSync(join(certs, 'ca.pem'));
  const proxy = await run('nginx', ['-p', dir, '-c', join(dir, 'nginx.conf')], {}, `https://localhost:${port}`, ca);
  return { ...proxy, httpOrigin: `http://127.0.0.1:${httpPort}`, get log() { return proxy.log; } };
}

// Caddy with deploy/caddy/Caddyfile: the test's certificate instead of one from a CA on the internet,
// no admin endpoint, and its state in the test's folder.
export async function startCaddy(certs, upstream) {
  const [port, httpPort] = [await freePort(), await freePort()];
  const dir = mkdtempSync(join(certs, 'caddy-'));
  const site = edit(readFileSync(new URL('deploy/caddy/Caddyfile', repo), 'utf8'), [
    ['relay.example.com {', `https://localhost:${port} {\n\ttls ${join(certs, 'server.pem')} ${join(certs, 'server.key')}`],
    ['reverse_proxy 127.0.0.1:8787 {', `reverse_proxy ${upstream} {`],
  ]);
  const global = `{\n\tadmin off\n\tauto_https disable_certs\n\thttp_port ${httpPort}\n\tstorage file_system ${dir}/data\n}\n\n`;
  writeFileSync(join(dir, 'Caddyfile'), global + site);
  const ca = readFileSync(join(certs, 'ca.pem'));
  return run('caddy', ['run', '--adapter', 'caddyfile', '--config', join(dir, 'Caddyfile')],
             { HOME: dir, XDG_DATA_HOME: join(dir, 'data'), XDG_CONFIG_HOME: join(dir, 'config') },
             `https://localhost:${port}`, ca);
}
