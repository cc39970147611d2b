// The real korvelin-signal process with the operator limits of a public relay: per-client quotas keyed on the
// peer or on what a trusted proxy reports, the connection limit, the descriptor limit, and small request faults.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { readFileSync, readdirSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { startSignal, runSignal, http, freePort } from '../support/signal.mjs';
import { token, waitFor } from '../support/process.mjs';

const putRoom = (origin, headers = {}) =>
  http(origin, 'PUT', `/v1/rooms/${token(16)}`, { headers: { 'X-Room-Key': token(32), 'X-Close-Key': token(32), ...headers } });

// Raw bytes on one connection; resolves with everything the server sent until it closed.
function raw(port, text) {
  return new Promise((resolve, reject) => {
    const sock = connect(port, '127.0.0.1', () => sock.write(text));
    let answer = '';
    sock.on('data', (d) => (answer += d));
    sock.on('error', reject);
    sock.on('close', () => resolve(answer));
  });
}

// A kept-alive client: connects, makes one request, reads its answer and then stays idle.
function idleClient(port) {
  return new Promise((resolve, reject) => {
    const sock = connect(port, '127.0.0.1', () => sock.write('GET /healthz HTTP/1.1\r\nHost: relay\r\n\r\n'));
    const client = { sock, closed: false };
    let answer = '';
    sock.on('data', (d) => {
      answer += d;
      if (answer.includes('\r\n\r\n')) resolve(client);
    });
    sock.on('close', () => { client.closed = true; resolve(client); });
    sock.on('error', (e) => { if (!answer) reject(e); });
  });
}

describe('options', () => {
  test('the summary lists every limit with its default', async () => {
    const r = await runSignal(['-h']);
    assert.equal(r.code, 0);
    for (const [name, type, def] of [
      ['max-rooms', 'uint', ' \\(default 128\\)'], ['max-tickets', 'uint', ' \\(default 128\\)'],
      ['max-polls', 'uint', ' \\(default 256\\)'], ['max-connections', 'uint', ''], ['client-rooms', 'uint', ''],
      ['client-connections', 'uint', ''],
      ['client-tickets', 'uint', ''], ['client-polls', 'uint', ''], ['client-create-rate', 'uint', ''],
      ['trusted-proxies', 'string', ''], ['proxy-header', 'string', ' \\(default "X-Forwarded-For"\\)'],
    ])
      assert.match(r.stderr, new RegExp(`\\n  -${name} ${type}\\n    \\t[^\\n]+${def}\\n`), name);
  });

  test('malformed limits exit 2 with the error and the summary', async () => {
    const cases = [
      [['-max-rooms', '-1'], 'invalid value "-1" for flag -max-rooms: parse error'],
      [['-client-polls=x'], 'invalid value "x" for flag -client-polls: parse error'],
      [['-trusted-proxies', '10.0.0.0/8,proxy.example'], 'invalid value "10.0.0.0/8,proxy.example" for flag -trusted-proxies: bad address "proxy.example"'],
      [['-proxy-header', 'X-Real-IP'], 'invalid value "X-Real-IP" for flag -proxy-header: not X-Forwarded-For or Forwarded'],
    ];
    for (const [args, message] of cases) {
      const r = await runSignal(args);
      assert.equal(r.code, 2, args.join(' '));
      assert.ok(r.stderr.startsWith(message + '\nUsage of '), r.stderr);
    }
  });
});

describe('per-client limits', () => {
  test('without limits one client may take every room, as before', async () => {
    const s = await startSignal({ args: ['-max-rooms', '5'] });
    try {
      for (let i = 0; i < 5; i++) assert.equal((await putRoom(s.origin)).status, 201);
      const full = await putRoom(s.origin);
      assert.equal(full.status, 503);
      assert.equal(full.body, 'relay busy\n');
    } finally {
      await s.stop();
    }
  });

  test('room quota by peer; the forwarded address counts only from a trusted proxy', async () => {
    const plain = await startSignal({ args: ['-client-rooms', '2'] });
    try {
      assert.equal((await putRoom(plain.origin, { 'X-Forwarded-For': '203.0.113.1' })).status, 201);
      assert.equal((await putRoom(plain.origin, { 'X-Forwarded-For': '203.0.113.2' })).status, 201);
      const third = await putRoom(plain.origin, { 'X-Forwarded-For': '203.0.113.3' });
      assert.equal(third.status, 503);
      assert.equal(third.body, 'relay busy\n');
    } finally {
      await plain.stop();
    }
    const proxied = await startSignal({ args: ['-client-rooms', '2', '-trusted-proxies', '127.0.0.1'] });
    try {
      const from = (a) => putRoom(proxied.origin, { 'X-Forwarded-For': a });
      assert.equal((await from('203.0.113.1')).status, 201);
      assert.equal((await from('203.0.113.1')).status, 201);
      assert.equal((await from('203.0.113.1')).status, 503);
      // A client cannot escape by adding its own entry: the proxy appends the real peer on the right.
      assert.equal((await from('198.51.100.9, 203.0.113.1')).status, 503);
      assert.equal((await from('203.0.113.2')).status, 201);
    } finally {
      await proxied.stop();
    }
  });

  test('poll quota: a client over it gets an empty 503, others still wait', async () => {
    const metrics = await freePort();
    const s = await startSignal({ args: ['-client-polls', '1', '-trusted-proxies', '127.0.0.1', '-proxy-header', 'Forwarded',
                                         '-metrics-listen', `127.0.0.1:${metrics}`] });
    const room = token(16), key = token(32);
    const ac = new AbortController();
    try {
      assert.equal((await http(s.origin, 'PUT', `/v1/rooms/${room}`, { headers: { 'X-Room-Key': key, 'X-Close-Key': token(32) } })).status, 201);
      const path = `/v1/rooms/${room}?role=1&after=0`;
      const poll = (f, signal) => http(s.origin, 'GET', path, { headers: { 'X-Room-Key': key, Forwarded: f }, signal });
      const first = poll('for=203.0.113.1', ac.signal).catch((e) => e);
      const other = poll('for="[2001:db8::1]"');
      // Both polls wait at the relay before the third one asks.
      await waitFor(async () => /\nkorvelin_signal_long_polls_waiting 2\n/.test(
        (await http(`http://127.0.0.1:${metrics}`, 'GET', '/metrics')).body), { limitMs: 10000, what: 'two waiting polls' });
      const over = await poll('for=203.0.113.1');
      assert.equal(over.status, 503);
      assert.equal(over.body, '');
      assert.equal((await http(s.origin, 'POST', `/v1/rooms/${room}?role=0`, { headers: { 'X-Room-Key': key }, body: token(30) })).status, 204);
      assert.equal((await other).status, 200);
      assert.equal((await first).status, 200);
    } finally {
      ac.abort();
      await s.stop();
    }
  });

  test('creation rate counts rooms and new tickets together', async () => {
    const s = await startSignal({ args: ['-client-create-rate', '2'] });
    try {
      assert.equal((await putRoom(s.origin)).status, 201);
      const pair = token(16), headers = { 'X-Room-Key': token(32), 'X-Close-Key': token(32), 'X-Ticket-Tag': token(16) };
      assert.equal((await http(s.origin, 'PUT', `/v1/pairs/${pair}`, { headers, body: token(70) })).status, 201);
      const room = await putRoom(s.origin);
      assert.equal(room.status, 503);
      assert.equal(room.body, 'relay busy\n');
      const ticket = await http(s.origin, 'PUT', `/v1/pairs/${token(16)}`, { headers, body: token(70) });
      assert.equal(ticket.status, 503);
      assert.equal(ticket.body, '');
      // Refreshing the ticket it holds is not a creation.
      assert.equal((await http(s.origin, 'PUT', `/v1/pairs/${pair}`, { headers, body: token(70) })).status, 201);
    } finally {
      await s.stop();
    }
  });
});

describe('connections', () => {
  // Without the limit the clients are not refused but starved: served only once idle clients time out after
  // 45 s. The test's own time-out (well below that) is what catches it.
  test('with the limit at N, N idle kept-alive clients do not starve a new client', { timeout: 30000 }, async () => {
    const limit = 24;
    const s = await startSignal({ args: ['-max-connections', String(limit)] });
    const clients = [];
    try {
      // Leave the process a few descriptors more than the limit, so that without the limit the idle clients
      // would take every descriptor and the new client would wait in the backlog until they time out.
      const spare = readdirSync(`/proc/${s.pid}/fd`).length + limit + 8;
      execFileSync('prlimit', ['--pid', String(s.pid), `--nofile=${spare}:${spare}`]);
      for (let i = 0; i < limit + 30; i++) clients.push(await idleClient(s.port));
      const fresh = await http(s.origin, 'GET', '/healthz');
      assert.equal(fresh.status, 204);
      // The longest idle ones were closed to make room; the newest are still open.
      await waitFor(() => clients[0].closed, { limitMs: 10000, what: 'the longest idle client closed' });
      assert.ok(!clients.at(-1).closed);
      // Each close reaches this process as its own event: poll for them all (a client left open still fails).
      await waitFor(() => clients.filter((c) => !c.closed).length <= limit,
        { limitMs: 10000, what: () => `at most ${limit} clients open (${clients.filter((c) => !c.closed).length})` });
    } finally {
      for (const c of clients) c.sock.destroy();
      await s.stop();
    }
  });

  // The cap counts what the program holds once all its worker contexts exist (each an epoll, an eventfd and
  // a timerfd): a pool sized by the machine's cores instead would leave it above what fits, and accept would
  // run out of descriptors with no idle client closed.
  for (const { what, env, threads } of [
    { what: 'as many worker threads as the CPUs allow', env: {} },
    { what: '24 worker threads forced', env: { KORVELIN_SIGNAL_THREADS: '24' }, threads: 24 },
  ]) {
    test(`without -max-connections, the descriptor limit is the cap: 200 idle clients under ulimit -n 128 do not lock out a new one (${what})`,
         { timeout: 30000 }, async () => {
      const s = await startSignal({ env, wrap: ['prlimit', '--nofile=128:128'] });
      const clients = [];
      try {
        if (threads) assert.ok(readdirSync(`/proc/${s.pid}/task`).length >= threads, 'the forced pool runs');
        for (let i = 0; i < 200; i++) clients.push(await idleClient(s.port));
        assert.equal((await http(s.origin, 'GET', '/healthz')).status, 204);
        await waitFor(() => clients[0].closed, { limitMs: 10000, what: 'the longest idle client closed' });
        assert.ok(!clients.at(-1).closed);
      } finally {
        for (const c of clients) c.sock.destroy();
        await s.stop();
      }
    });
  }

  test('with the limit at N, N clients that send a request slowly or not at all do not lock out a new one',
       { timeout: 30000 }, async () => {
    const limit = 6;
    const s = await startSignal({ args: ['-max-connections', String(limit)] });
    const room = token(16), key = token(32);
    const header = `POST /v1/rooms/${room}?role=0 HTTP/1.1\r\nHost: relay\r\nX-Room-Key: ${key}\r\n` +
                   'Content-Length: 1000\r\n\r\n';
    // Half of them send a whole header and then a byte of body a second, half a header that never ends;
    // whichever is closed comes back at once, as an attacker would.
    let running = true;
    const open = new Set();
    const stall = (i) => {
      const sock = connect(s.port, '127.0.0.1', () => sock.write(i % 2 ? header : header.slice(0, 40)));
      const drip = setInterval(() => { if (i % 2) sock.write('A'); }, 1000);
      open.add(sock);
      sock.on('error', () => {});
      sock.on('close', () => {
        clearInterval(drip);
        open.delete(sock);
        if (running) stall(i);
      });
    };
    try {
      for (let i = 0; i < limit; i++) stall(i);
      await new Promise((r) => setTimeout(r, 500));
      for (let i = 0; i < 3; i++) {
        const started = Date.now();
        assert.equal((await http(s.origin, 'GET', '/healthz')).status, 204);
        // Without eviction the answer waits for a stalled request's 10-second limit, and its place is taken
        // again at once.
        assert.ok(Date.now() - started < 3000, `healthz took ${Date.now() - started} ms`);
      }
    } finally {
      running = false;
      for (const sock of open) sock.destroy();
      await s.stop();
    }
  });

  test('per-client connections in flight: the client over its cap is refused at once, others are served',
       { timeout: 30000 }, async () => {
    const s = await startSignal({ args: ['-client-connections', '3', '-trusted-proxies', '127.0.0.1'] });
    const room = token(16), key = token(32);
    const post = (client) => `POST /v1/rooms/${room}?role=0 HTTP/1.1\r\nHost: relay\r\nX-Room-Key: ${key}\r\n` +
                             `X-Forwarded-For: ${client}\r\nContent-Length: 1000\r\n\r\n`;
    const held = [];
    try {
      for (let i = 0; i < 3; i++) {
        const sock = connect(s.port, '127.0.0.1', () => sock.write(post('203.0.113.1')));
        sock.on('error', () => {});
        held.push(sock);
      }
      await new Promise((r) => setTimeout(r, 500));
      const started = Date.now();
      const over = await raw(s.port, post('203.0.113.1'));
      assert.match(over, /^HTTP\/1\.1 503 Service Unavailable\r\n/);
      assert.match(over, /\r\nContent-Length: 0\r\n/);
      assert.ok(Date.now() - started < 3000, `the refusal took ${Date.now() - started} ms`);
      const other = await http(s.origin, 'GET', '/healthz', { headers: { 'X-Forwarded-For': '203.0.113.2' } });
      assert.equal(other.status, 204);
    } finally {
      for (const sock of held) sock.destroy();
      await s.stop();
    }
  });

  test('the soft descriptor limit is raised to the hard limit at start', async () => {
    const s = await startSignal({ wrap: ['prlimit', '--nofile=64:1000'] });
    try {
      const line = readFileSync(`/proc/${s.pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
      assert.match(line, /^Max open files\s+1000\s+1000\s+files/);
    } finally {
      await s.stop();
    }
  });
});

describe('request faults', () => {
  test('a refusal made before the body is sent at once, without waiting for the body; body checks keep their order',
       { timeout: 30000 }, async () => {
    const s = await startSignal();
    const room = token(16), key = token(32);
    // A header announcing a body that never comes.
    const stalled = (method, path, headers = '') =>
      `${method} ${path} HTTP/1.1\r\nHost: relay\r\n${headers}Content-Length: 1000\r\n\r\n`;
    const cases = [
      ['room id malformed', stalled('POST', '/v1/rooms/short?role=0', `X-Room-Key: ${key}\r\n`), 404, 'room unavailable\n'],
      ['room key missing', stalled('POST', `/v1/rooms/${room}?role=0`), 404, 'room unavailable\n'],
      ['role missing', stalled('POST', `/v1/rooms/${room}`, `X-Room-Key: ${key}\r\n`), 400, 'invalid role\n'],
      ['origin refused', stalled('POST', `/v1/rooms/${room}?role=0`, `X-Room-Key: ${key}\r\nOrigin: https://elsewhere.example\r\n`),
       403, 'origin not allowed\n'],
      ['ticket tag missing', stalled('PUT', `/v1/pairs/${room}`, `X-Room-Key: ${key}\r\nX-Close-Key: ${token(32)}\r\n`), 403, ''],
    ];
    try {
      await Promise.all(cases.map(async ([what, request, status, body]) => {
        const started = Date.now();
        const answer = await raw(s.port, request);
        assert.ok(answer.startsWith(`HTTP/1.1 ${status} `), `${what}: ${answer}`);
        assert.ok(answer.endsWith(`\r\n\r\n${body}`), `${what}: ${answer}`);
        assert.ok(Date.now() - started < 3000, `${what}: took ${Date.now() - started} ms`);
      }));
      // An unknown room is known only after the body, whose own checks come first.
      const post = (body) => http(s.origin, 'POST', `/v1/rooms/${room}?role=0`, { headers: { 'X-Room-Key': key }, body });
      assert.equal((await post('!')).status, 400);
      const unknown = await post(token(30));
      assert.equal(unknown.status, 404);
      assert.equal(unknown.body, 'room unavailable\n');
    } finally {
      await s.stop();
    }
  });

  test('two Host headers answer 400; Range bytes=-0 answers 416; very many ranges send the page once', async () => {
    const s = await startSignal();
    try {
      const twice = await raw(s.port, 'GET /healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n');
      assert.match(twice, /^HTTP\/1\.1 400 Bad Request\r\n[^]*\r\n\r\n400 Bad Request: too many Host headers$/);
      const page = await http(s.origin, 'GET', '/');
      assert.equal(page.status, 200);
      const size = Buffer.byteLength(page.body);
      const zero = await http(s.origin, 'GET', '/', { headers: { Range: 'bytes=-0' } });
      assert.equal(zero.status, 416);
      assert.equal(zero.headers['content-range'], `bytes */${size}`);
      const ranges = (n) => 'bytes=' + Array.from({ length: n }, (_, i) => `${i}-${i}`).join(',');
      const many = await http(s.origin, 'GET', '/', { headers: { Range: ranges(201) } });
      assert.equal(many.status, 200);
      assert.equal(many.body, page.body);
      const allowed = await http(s.origin, 'GET', '/', { headers: { Range: ranges(3) } });
      assert.equal(allowed.status, 206);
    } finally {
      await s.stop();
    }
  });
});
