// The real korvelin-signal process: command line, start-up failures, routes, long polls over real sockets.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { startSignal, runSignal, freePort, http } from '../support/signal.mjs';
import { token } from '../support/process.mjs';

const logPrefix = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;

describe('command line and start-up', () => {
  test('-h and -help print the option summary and exit 0', async () => {
    for (const flag of ['-h', '-help', '--help']) {
      const r = await runSignal([flag]);
      assert.equal(r.code, 0, flag);
      assert.match(r.stderr, /^Usage of .*korvelin-signal(\.exe)?:\n/);
      assert.match(r.stderr, /  -listen string\n    \tHTTP listen address behind a TLS reverse proxy \(default "127\.0\.0\.1:8787"\)\n/);
      assert.match(r.stderr, /  -origins string\n    \tcomma-separated allowed HTTPS origins, e\.g\. https:\/\/\S+\n/);
    }
  });

  test('malformed command lines exit 2 with the error and the summary', async () => {
    const cases = [
      [['-port', '1'], 'flag provided but not defined: -port'],
      [['-listen'], 'flag needs an argument: -listen'],
      [['---x'], 'bad flag syntax: ---x'],
    ];
    for (const [args, message] of cases) {
      const r = await runSignal(args);
      assert.equal(r.code, 2, args.join(' '));
      assert.ok(r.stderr.startsWith(message + '\nUsage of '), r.stderr);
    }
  });

  test('a create key shorter than 32 bytes stops the program', async () => {
    const r = await runSignal([], { KORVELIN_CREATE_KEY: 'k'.repeat(31) });
    assert.equal(r.code, 1);
    assert.match(r.stderr, logPrefix);
    assert.equal(r.stderr.replace(logPrefix, ''), 'KORVELIN_CREATE_KEY must contain at least 32 characters\n');
  });

  test('a second instance on the same address logs the listening line, then the bind error', async () => {
    const first = await startSignal();
    try {
      const r = await runSignal(['-listen', `127.0.0.1:${first.port}`]);
      assert.equal(r.code, 1);
      const lines = r.stderr.trimEnd().split('\n');
      assert.equal(lines.length, 2);
      assert.equal(lines[0].replace(logPrefix, ''), `Korvelin signal listening on 127.0.0.1:${first.port}`);
      // The reason is the system's text; Windows words it its own way.
      const bindError = `listen tcp 127.0.0.1:${first.port}: bind: `;
      if (process.env.KORVELIN_SIGNAL_WINDOWS) assert.ok(lines[1].replace(logPrefix, '').startsWith(bindError), lines[1]);
      else assert.equal(lines[1].replace(logPrefix, ''), bindError + 'address already in use');
    } finally {
      await first.stop();
    }
  });

  test('an address without a port fails after the listening line', async () => {
    const r = await runSignal(['-listen', '127.0.0.1']);
    assert.equal(r.code, 1);
    assert.match(r.stderr, /Korvelin signal listening on 127\.0\.0\.1\n.*listen tcp 127\.0\.0\.1: address 127\.0\.0\.1: missing port in address\n$/);
  });

  test('with a create key, rooms need X-Create-Key', async () => {
    const key = 'c'.repeat(32);
    const s = await startSignal({ env: { KORVELIN_CREATE_KEY: key } });
    try {
      const room = token(16), headers = { 'X-Room-Key': token(32), 'X-Close-Key': token(32) };
      const refused = await http(s.origin, 'PUT', `/v1/rooms/${room}`, { headers });
      assert.equal(refused.status, 403);
      assert.equal(refused.body, 'creation access denied\n');
      const ok = await http(s.origin, 'PUT', `/v1/rooms/${room}`, { headers: { ...headers, 'X-Create-Key': key } });
      assert.equal(ok.status, 201);
    } finally {
      await s.stop();
    }
  });

  test('listed origins are trimmed; others are refused', async () => {
    const s = await startSignal({ args: ['-origins', ' https://a.example , https://b.example'] });
    try {
      for (const [origin, status] of [['https://b.example', 404], ['https://a.example', 404], ['https://c.example', 403]]) {
        const r = await http(s.origin, 'GET', `/v1/rooms/x`, { headers: { Origin: origin } });
        assert.equal(r.status, status, origin);
      }
    } finally {
      await s.stop();
    }
  });
});

describe('serving', () => {
  let s;
  before(async () => (s = await startSignal()));
  after(() => s.stop());

  test('health route and the site', async () => {
    const health = await http(s.origin, 'GET', '/healthz');
    assert.equal(health.status, 204);
    assert.equal((await http(s.origin, 'HEAD', '/healthz')).status, 204);
    const post = await http(s.origin, 'POST', '/healthz');
    assert.equal(post.status, 404);
    assert.equal(post.body, '404 page not found\n');
    assert.equal(post.headers['x-frame-options'], 'DENY');

    const page = await http(s.origin, 'GET', '/');
    assert.equal(page.status, 200);
    assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
    assert.equal(page.headers['referrer-policy'], 'no-referrer');
    assert.match(page.body, /<html/);
    const index = await http(s.origin, 'GET', '/index.html');
    assert.equal(index.status, 301);
    assert.equal(index.headers.location, './');
    const head = await http(s.origin, 'HEAD', '/');
    assert.equal(head.body, '');
    assert.equal(head.headers['content-length'], String(Buffer.byteLength(page.body)));
  });

  test('an oversized header block answers 431', async () => {
    const r = await http(s.origin, 'GET', '/healthz', { headers: { 'X-Big': 'a'.repeat(17000) } });
    assert.equal(r.status, 431);
    const fine = await http(s.origin, 'GET', '/healthz', { headers: { 'X-Big': 'a'.repeat(15000) } });
    assert.equal(fine.status, 204);
  });

  test('a room round: create, post, long poll wake-up, delete', async () => {
    const room = token(16), key = token(32), close = token(32);
    const created = await http(s.origin, 'PUT', `/v1/rooms/${room}`, { headers: { 'X-Room-Key': key, 'X-Close-Key': close } });
    assert.equal(created.status, 201);
    assert.equal(created.headers['x-invite-lifetime'], '7200');
    const started = Date.now();
    const waiting = http(s.origin, 'GET', `/v1/rooms/${room}?role=1&after=0`, { headers: { 'X-Room-Key': key } });
    await new Promise((r) => setTimeout(r, 200));
    const message = token(40);
    const posted = await http(s.origin, 'POST', `/v1/rooms/${room}?role=0`, { headers: { 'X-Room-Key': key }, body: message });
    assert.equal(posted.status, 204);
    const woke = await waiting;
    assert.equal(woke.status, 200);
    assert.equal(woke.headers['content-type'], 'application/json');
    assert.deepEqual(JSON.parse(woke.body), [message]);
    assert.ok(Date.now() - started < 5000);

    const parked = http(s.origin, 'GET', `/v1/rooms/${room}?role=1&after=1`, { headers: { 'X-Room-Key': key } });
    await new Promise((r) => setTimeout(r, 200));
    const removed = await http(s.origin, 'DELETE', `/v1/rooms/${room}`, { headers: { 'X-Room-Key': key, 'X-Close-Key': close } });
    assert.equal(removed.status, 204);
    const gone = await parked;
    assert.equal(gone.status, 404);
    assert.equal(gone.body, 'room unavailable\n');
  });

  test('the 257th long poll answers 503; a client that leaves gives its slot back', async () => {
    const room = token(16), key = token(32);
    await http(s.origin, 'PUT', `/v1/rooms/${room}`, { headers: { 'X-Room-Key': key, 'X-Close-Key': token(32) } });
    const path = `/v1/rooms/${room}?role=1&after=0`;
    const aborts = [];
    const polls = [];
    for (let i = 0; i < 256; i++) {
      const ac = new AbortController();
      aborts.push(ac);
      polls.push(http(s.origin, 'GET', path, { headers: { 'X-Room-Key': key }, signal: ac.signal }).catch((e) => e));
    }
    await new Promise((r) => setTimeout(r, 1000));
    const extra = await http(s.origin, 'GET', path, { headers: { 'X-Room-Key': key } });
    assert.equal(extra.status, 503);
    assert.equal(extra.body, '');
    aborts[0].abort();
    await polls[0];
    await new Promise((r) => setTimeout(r, 300));
    const next = http(s.origin, 'GET', path, { headers: { 'X-Room-Key': key } });
    await new Promise((r) => setTimeout(r, 300));
    const message = token(30);
    assert.equal((await http(s.origin, 'POST', `/v1/rooms/${room}?role=0`, { headers: { 'X-Room-Key': key }, body: message })).status, 204);
    assert.equal((await next).status, 200);
    const answered = await Promise.all(polls.slice(1));
    assert.ok(answered.every((r) => r.status === 200));
  });

  test('a long poll with nothing to read answers 204 after 12 seconds', async () => {
    const room = token(16), key = token(32);
    await http(s.origin, 'PUT', `/v1/rooms/${room}`, { headers: { 'X-Room-Key': key, 'X-Close-Key': token(32) } });
    const started = Date.now();
    const r = await http(s.origin, 'GET', `/v1/rooms/${room}?role=0&after=0`, { headers: { 'X-Room-Key': key } });
    const waited = Date.now() - started;
    assert.equal(r.status, 204);
    assert.ok(waited >= 11500 && waited < 14000, `waited ${waited} ms`);
  });

  test('a POST of 81921 bytes answers 413 with Expect: 100-continue too', async () => {
    const room = token(16), key = token(32);
    await http(s.origin, 'PUT', `/v1/rooms/${room}`, { headers: { 'X-Room-Key': key, 'X-Close-Key': token(32) } });
    const big = await http(s.origin, 'POST', `/v1/rooms/${room}?role=0`, { headers: { 'X-Room-Key': key }, body: 'A'.repeat(81921) });
    assert.equal(big.status, 413);
    const largest = await http(s.origin, 'POST', `/v1/rooms/${room}?role=0`, {
      headers: { 'X-Room-Key': key, Expect: '100-continue' },
      body: 'A'.repeat(81920),
    });
    assert.equal(largest.status, 204);
  });

  test('malformed requests answer 400 and keep the server up', async () => {
    const raw = await new Promise((resolve) => {
      const sock = connect(s.port, '127.0.0.1', () => sock.end('NOT A REQUEST\r\n\r\n'));
      let text = '';
      sock.on('data', (d) => (text += d));
      sock.on('close', () => resolve(text));
    });
    assert.match(raw, /^HTTP\/1\.1 400 Bad Request\r\n/);
    assert.equal((await http(s.origin, 'GET', '/healthz')).status, 204);
  });
});

test('default address is 127.0.0.1:8787', async (t) => {
  const probe = await freePort(); // make sure the helper works before taking the fixed port
  assert.ok(probe > 0);
  const { spawn } = await import('node:child_process');
  const { signalBinary } = await import('../support/signal.mjs');
  const child = spawn(signalBinary, [], { env: { ...process.env, KORVELIN_CREATE_KEY: '' }, stdio: 'ignore' });
  try {
    let status = 0;
    for (let i = 0; i < 50 && status !== 204; i++) {
      await new Promise((r) => setTimeout(r, 100));
      status = await fetch('http://127.0.0.1:8787/healthz').then((r) => r.status, () => 0);
    }
    if (status === 0 && child.exitCode === 1) t.skip('port 8787 is taken on this machine');
    else assert.equal(status, 204);
  } finally {
    child.kill();
  }
});
