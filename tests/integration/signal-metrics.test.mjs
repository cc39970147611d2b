// The real korvelin-signal process with its metrics listener: what a scrape reports after known traffic, that
// promtool accepts the exposition, and that metrics stay off the public address.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { connect, createServer } from 'node:net';
import { readFileSync, readdirSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { startSignal, runSignal, freePort, http } from '../support/signal.mjs';
import { token } from '../support/process.mjs';

const createKey = 'k'.repeat(40);

async function startWithMetrics({ args = [], env = {} } = {}) {
  const port = await freePort();
  const s = await startSignal({ args: ['-metrics-listen', `127.0.0.1:${port}`, ...args], env });
  s.metrics = `http://127.0.0.1:${port}`;
  return s;
}

// The samples of an exposition text, keyed by name and labels as written ('name{a="b"}').
function parse(text) {
  const samples = new Map();
  for (const line of text.split('\n')) {
    if (!line || line.startsWith('#')) continue;
    const space = line.lastIndexOf(' ');
    samples.set(line.slice(0, space), Number(line.slice(space + 1)));
  }
  return samples;
}

async function scrape(s) {
  const r = await http(s.metrics, 'GET', '/metrics');
  assert.equal(r.status, 200);
  assert.equal(r.headers['content-type'], 'text/plain; version=0.0.4; charset=utf-8');
  return { text: r.body, samples: parse(r.body) };
}

// Scrapes until the condition holds (connections end a moment after their answer), then returns that scrape.
async function scrapeUntil(s, condition, what) {
  const deadline = Date.now() + 15000;
  for (;;) {
    const m = await scrape(s);
    if (condition(m.samples)) return m;
    if (Date.now() > deadline) assert.fail(`${what} never held:\n${m.text}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

const value = (samples, key) => samples.get(key) ?? 0;
const requests = (route, code) => `korvelin_signal_http_requests_total{route="${route}",code="${code}"}`;
const refusals = (reason) => `korvelin_signal_refusals_total{reason="${reason}"}`;
const OPEN = 'korvelin_signal_open_connections';
const ACCEPTED = 'korvelin_signal_accepted_connections_total';

// promtool from PATH, else the copy tools/setup.sh --tests takes from Debian's prometheus package.
function promtool(text) {
  const local = fileURLToPath(new URL('../../build/tools/promtool', import.meta.url));
  for (const command of ['promtool', local]) {
    const r = spawnSync(command, ['check', 'metrics'], { input: text, encoding: 'utf8' });
    if (r.error?.code !== 'ENOENT') return r;
  }
  return null;
}

describe('scrape', () => {
  let scraped;  // the exposition after the traffic below, for promtool

  test('values match the traffic, and no id or key shows', async () => {
    const s = await startWithMetrics({
      args: ['-max-rooms', '2', '-max-tickets', '1', '-client-polls', '1'],
      env: { KORVELIN_CREATE_KEY: createKey },
    });
    const ac = new AbortController();
    try {
      const before = (await scrape(s)).samples;
      let connections = 0;
      const call = (method, path, opts) => { connections++; return http(s.origin, method, path, opts); };
      const secrets = [];
      const fresh = (n) => { const v = token(n); secrets.push(v); return v; };
      const roomHeaders = (key = fresh(32)) => ({ 'X-Room-Key': key, 'X-Close-Key': fresh(32), 'X-Create-Key': createKey });

      const roomA = fresh(16), keyA = fresh(32), roomB = fresh(16), closeB = fresh(32), keyB = fresh(32);
      assert.equal((await call('PUT', `/v1/rooms/${roomA}`, { headers: roomHeaders(keyA) })).status, 201);
      assert.equal((await call('PUT', `/v1/rooms/${roomB}`, {
        headers: { 'X-Room-Key': keyB, 'X-Close-Key': closeB, 'X-Create-Key': createKey } })).status, 201);
      assert.equal((await call('PUT', `/v1/rooms/${fresh(16)}`, { headers: roomHeaders() })).status, 503);
      assert.equal((await call('PUT', `/v1/rooms/${fresh(16)}`, {
        headers: { 'X-Room-Key': fresh(32), 'X-Close-Key': fresh(32) } })).status, 403);

      const ticket = () => ({ 'X-Room-Key': fresh(32), 'X-Close-Key': fresh(32), 'X-Ticket-Tag': fresh(16), 'X-Create-Key': createKey });
      assert.equal((await call('PUT', `/v1/pairs/${fresh(16)}`, { headers: ticket(), body: token(70) })).status, 201);
      assert.equal((await call('PUT', `/v1/pairs/${fresh(16)}`, { headers: ticket(), body: token(70) })).status, 503);
      assert.equal((await call('PUT', `/v1/pairs/${fresh(16)}`, {
        headers: { ...ticket(), 'X-Create-Key': 'wrong' }, body: token(70) })).status, 403);

      const forbidden = await call('GET', `/v1/rooms/${roomA}?role=1&after=0`, {
        headers: { 'X-Room-Key': keyA, Origin: 'https://elsewhere.example' } });
      assert.equal(forbidden.status, 403);

      // A parked long poll, and a second one from the same client over its quota.
      const pollPath = `/v1/rooms/${roomA}?role=1&after=0`;
      const parked = call('GET', pollPath, { headers: { 'X-Room-Key': keyA }, signal: ac.signal });
      const waiting = await scrapeUntil(s, (m) => m.get('korvelin_signal_long_polls_waiting') === 1, 'one parked poll');
      assert.equal(waiting.samples.get('korvelin_signal_rooms'), 2);
      assert.equal(waiting.samples.get('korvelin_signal_tickets'), 1);
      assert.equal((await call('GET', pollPath, { headers: { 'X-Room-Key': keyA } })).status, 503);
      assert.equal((await call('POST', `/v1/rooms/${roomA}?role=0`, { headers: { 'X-Room-Key': keyA }, body: token(30) })).status, 204);
      assert.equal((await parked).status, 200);
      assert.equal((await call('DELETE', `/v1/rooms/${roomB}`, { headers: { 'X-Room-Key': keyB, 'X-Close-Key': closeB } })).status, 204);
      assert.equal((await call('GET', '/healthz')).status, 204);
      assert.equal((await call('GET', '//healthz')).status, 301);  // the router's own redirect to the clean path

      const after = await scrapeUntil(s, (m) => m.get(OPEN) === 0, 'all connections closed');
      const m = after.samples;
      assert.equal(m.get('korvelin_signal_rooms'), 1);
      assert.equal(m.get('korvelin_signal_tickets'), 1);
      assert.equal(m.get('korvelin_signal_long_polls_waiting'), 0);
      const delta = (key) => value(m, key) - value(before, key);
      const rooms = '/v1/rooms/{room}', pairs = '/v1/pairs/{pair}';
      const expected = [
        [requests(rooms, 201), 2], [requests(rooms, 503), 2], [requests(rooms, 403), 2], [requests(rooms, 200), 1],
        [requests(rooms, 204), 2], [requests(pairs, 201), 1], [requests(pairs, 503), 1], [requests(pairs, 403), 1],
        [requests('GET /healthz', 204), 1], [requests('', 301), 1],
        [refusals('rooms_full'), 1], [refusals('tickets_full'), 1], [refusals('bad_create_key'), 2],
        [refusals('forbidden_origin'), 1], [refusals('client_polls'), 1], [refusals('polls_full'), 0],
        [refusals('client_rooms'), 0], [refusals('client_tickets'), 0], [refusals('client_create_rate'), 0],
        [ACCEPTED, connections],
      ];
      for (const [key, n] of expected) assert.equal(delta(key), n, key);
      // Nothing else was counted: every request sample is one of the above (or the start-up probes of /healthz).
      for (const key of m.keys())
        if (key.startsWith('korvelin_signal_http_requests_total') && key !== requests('GET /healthz', 204))
          assert.ok(expected.some(([k]) => k === key), `unexpected ${key}`);
      for (const secret of [...secrets, createKey]) assert.ok(!after.text.includes(secret), 'an id or key leaked');
      scraped = after.text;
    } finally {
      ac.abort();
      await s.stop();
    }
  });

  test('promtool accepts that exposition', (t) => {
    assert.ok(scraped, 'the scrape above failed');
    const checked = promtool(scraped);
    if (!checked) return t.skip('promtool is missing (run tools/setup.sh --tests): the exposition was not linted');
    assert.equal(checked.status, 0, checked.stdout + checked.stderr);
    assert.equal(checked.stdout + checked.stderr, '');
  });

  test('open and accepted connections, and the process figures of this very process', async () => {
    const startedBefore = Date.now() / 1000;
    const s = await startWithMetrics();
    const socks = [];
    try {
      const before = (await scrapeUntil(s, (m) => m.get(OPEN) === 0, 'no connection open')).samples;
      for (let i = 0; i < 3; i++) {
        socks.push(await new Promise((resolve, reject) => {
          const sock = connect(s.port, '127.0.0.1', () => resolve(sock));
          sock.on('error', reject);
        }));
      }
      const open = (await scrapeUntil(s, (m) => m.get(OPEN) === 3, 'three open connections')).samples;
      assert.equal(open.get(ACCEPTED) - before.get(ACCEPTED), 3);
      const fds = readdirSync(`/proc/${s.pid}/fd`).length;
      // The scrape's own connection came and went around the listing; a few descriptors either way.
      assert.ok(Math.abs(open.get('process_open_fds') - fds) <= 2, `process_open_fds ${open.get('process_open_fds')} vs ${fds}`);
      const rssKiB = Number(readFileSync(`/proc/${s.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+) kB/)[1]);
      const rss = open.get('process_resident_memory_bytes');
      assert.ok(rss > rssKiB * 1024 / 2 && rss < rssKiB * 1024 * 2, `resident ${rss} vs VmRSS ${rssKiB} kB`);
      const started = open.get('process_start_time_seconds');
      assert.ok(started >= Math.floor(startedBefore) - 1 && started <= Date.now() / 1000, `start time ${started}`);
      const limit = readFileSync(`/proc/${s.pid}/limits`, 'utf8').match(/Max open files\s+(\d+)/)[1];
      assert.equal(open.get('process_max_fds'), Number(limit));
      for (const sock of socks) sock.destroy();
      await scrapeUntil(s, (m) => m.get(OPEN) === 0, 'the connections closed');
    } finally {
      for (const sock of socks) sock.destroy();
      await s.stop();
    }
  });
});

describe('listener', () => {
  test('metrics are served only on their own address, and only at /metrics', async () => {
    const s = await startWithMetrics();
    try {
      const pub = await http(s.origin, 'GET', '/metrics');
      assert.equal(pub.status, 404);
      assert.ok(!pub.body.includes('korvelin_signal_'));
      for (const path of ['/', '/healthz', '/metrics/', '/v1/rooms/x', '/index.html'])
        assert.equal((await http(s.metrics, 'GET', path)).status, 404, path);
      const post = await http(s.metrics, 'POST', '/metrics');
      assert.equal(post.status, 405);
      const head = await http(s.metrics, 'HEAD', '/metrics');
      assert.equal(head.status, 200);
      assert.equal(head.headers['content-type'], 'text/plain; version=0.0.4; charset=utf-8');
      // Scrapes are not the public listener's traffic.
      const m = (await scrape(s)).samples;
      for (const key of m.keys()) assert.ok(!key.includes('/metrics'), key);
    } finally {
      await s.stop();
    }
  });

  test('the -listen address is refused; an address that cannot be bound ends the program', async () => {
    const port = await freePort();
    for (const metrics of [`127.0.0.1:${port}`, `:${port}`, `0.0.0.0:${port}`]) {
      const r = await runSignal(['-listen', `127.0.0.1:${port}`, '-metrics-listen', metrics]);
      assert.equal(r.code, 2, metrics);
      assert.ok(r.stderr.startsWith(`invalid value "${metrics}" for flag -metrics-listen: the -listen address\nUsage of `), r.stderr);
    }
    const help = await runSignal(['-h']);
    assert.match(help.stderr, /\n  -metrics-listen string\n    \t[^\n]*\/metrics[^\n]*\n/);

    const taken = createServer();
    await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
    try {
      const busy = `127.0.0.1:${taken.address().port}`;
      const r = await runSignal(['-listen', `127.0.0.1:${await freePort()}`, '-metrics-listen', busy]);
      assert.equal(r.code, 1);
      assert.match(r.stderr, new RegExp(`listen tcp ${busy}: bind: address already in use\\n$`));
    } finally {
      taken.close();
    }
  });
});
