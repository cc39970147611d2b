// The shipped nginx and Caddy configurations, run for real with a certificate from a test CA, in front of
// a real korvelin-signal on loopback.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import https from 'node:https';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startSignal } from '../support/signal.mjs';
import { httpsGet, makeCertificates, startCaddy, startNginx } from './proxy.mjs';

const clients = fileURLToPath(new URL('clients-through-proxy.mjs', import.meta.url));

// Runs the client cases in a node process that trusts the test CA; answers its exit code and output.
function runClients(certs, origin) {
  return new Promise((resolve) => {
    // Without the runner's own context variable, the child reports in plain text.
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const child = spawn(process.execPath, ['--test-reporter=spec', clients], {
      env: { ...env, NODE_EXTRA_CA_CERTS: join(certs, 'ca.pem'), KV_PROXY_ORIGIN: origin },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let output = '';
    child.stdout.on('data', (d) => (output += d));
    child.stderr.on('data', (d) => (output += d));
    child.on('close', (code) => resolve({ code, output }));
  });
}

// An upstream that answers with the request headers it received, and how long after the header the body
// was complete (bodyMs).
function startEcho() {
  return new Promise((resolve) => {
    const server = createServer((req, res) => {
      const start = Date.now();
      req.resume();
      req.on('end', () => {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ ...req.headers, bodyMs: Date.now() - start }));
      });
    });
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

let certs, ca, signal, echo;
before(async () => {
  certs = makeCertificates();
  ca = readFileSync(join(certs, 'ca.pem'));
  [signal, echo] = await Promise.all([startSignal(), startEcho()]);
});
after(async () => {
  await signal?.stop();
  echo?.close();
  if (certs) rmSync(certs, { recursive: true, force: true });
});

// The two proxies are tested side by side: each run waits once for a long poll's full 12 seconds.
describe('reverse proxies', { concurrency: true }, () => {
  for (const [name, start] of [['nginx', startNginx], ['Caddy', startCaddy]]) {
    describe(name, () => {
      test('the room and ticket clients work through it over HTTPS', { timeout: 60000 }, async (t) => {
        const proxy = await start(certs, signal.origin.replace('http://', ''));
        t.after(() => proxy.stop());
        const { code, output } = await runClients(certs, proxy.origin);
        assert.equal(code, 0, output);
      });

      test('the upstream receives the public Host and the client address', async (t) => {
        const proxy = await start(certs, `127.0.0.1:${echo.address().port}`);
        t.after(() => proxy.stop());
        const { status, body } = await httpsGet(proxy.origin + '/v1/rooms/x', ca,
                                                { 'X-Forwarded-For': '203.0.113.9', Forwarded: 'for=203.0.113.9' });
        assert.equal(status, 200);
        const seen = JSON.parse(body);
        assert.equal(seen.host, new URL(proxy.origin).host);
        assert.equal(seen['x-real-ip'], '127.0.0.1');
        assert.equal(seen['x-forwarded-proto'], 'https');
        // The proxy appends the peer it saw; a trusted-proxy reader takes the rightmost entries first.
        assert.match(seen['x-forwarded-for'], /(^|, )127\.0\.0\.1$/);
        // Forwarded is replaced by the peer the proxy saw: the client's own entry never reaches the relay.
        assert.match(seen.forwarded, /^for="?127\.0\.0\.1"?;proto=https$/);
        if (name === 'nginx') {
          const plain = await fetch(proxy.httpOrigin + '/v1/rooms/x', { redirect: 'manual' });
          assert.equal(plain.status, 301);
          assert.equal(plain.headers.get('location'), 'https://localhost/v1/rooms/x');
        }
      });

      test('a slowly sent body reaches the upstream whole, at once', async (t) => {
        const proxy = await start(certs, `127.0.0.1:${echo.address().port}`);
        t.after(() => proxy.stop());
        const body = 'A'.repeat(4000);
        const seen = await new Promise((resolve, reject) => {
          const req = https.request(proxy.origin + '/v1/rooms/x?role=0', {
            method: 'POST', ca, headers: { 'Content-Length': body.length },
          }, (res) => {
            let text = '';
            res.setEncoding('utf8');
            res.on('data', (d) => (text += d));
            res.on('end', () => resolve(JSON.parse(text)));
          });
          req.on('error', reject);
          req.write(body.slice(0, 100));
          setTimeout(() => req.end(body.slice(100)), 1500);
        });
        // Unbuffered, the upstream would wait the 1.5 s the client took with it.
        assert.ok(seen.bodyMs < 500, `the upstream waited ${seen.bodyMs} ms for the body`);
      });
    });
  }
});
