// The real korvelin-signal process handing out short-lived TURN credentials at /v1/ice-servers: the scheme a
// TURN server with a shared secret checks, the relay's origin rule, create key and per-client rate in front of
// it, the count in the metrics, and no route at all without -turn-urls.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac, randomBytes } from 'node:crypto';
import { spawnSync } from 'node:child_process';
import { startSignal, runSignal, freePort, http } from '../support/signal.mjs';
import { startTurn } from '../support/turn.mjs';

const secret = 'turn-' + randomBytes(12).toString('hex');
const urls = 'turn:turn.example:3478,turns:turn.example:5349';
const withTurn = (args = [], env = {}) =>
  startSignal({ args: ['-turn-urls', urls, ...args], env: { KORVELIN_TURN_SECRET: secret, KORVELIN_CREATE_KEY: '', ...env } });
const get = (s, headers = {}, method = 'GET') => http(s.origin, method, '/v1/ice-servers', { headers });

describe('credentials', () => {
  test('the answer carries a credential the shared secret proves, valid for -turn-ttl', async () => {
    const s = await withTurn(['-turn-ttl', '120']);
    try {
      const before = Math.floor(Date.now() / 1000);
      const r = await get(s);
      const after = Math.ceil(Date.now() / 1000);
      assert.equal(r.status, 200);
      assert.equal(r.headers['content-type'], 'application/json');
      assert.equal(r.headers['cache-control'], 'no-store');
      const answer = JSON.parse(r.body);
      assert.deepEqual(Object.keys(answer), ['iceServers', 'ttl']);
      assert.equal(answer.ttl, 120);
      assert.equal(answer.iceServers.length, 1);
      const { urls: given, username, credential } = answer.iceServers[0];
      assert.deepEqual(given, ['turn:turn.example:3478', 'turns:turn.example:5349']);
      const [expiry, id] = username.split(':');
      assert.ok(Number(expiry) >= before + 120 && Number(expiry) <= after + 120, username);
      assert.match(id, /^[A-Za-z0-9_-]{22}$/);
      assert.equal(credential, createHmac('sha1', secret).update(username).digest('base64'));
      // Each request draws a fresh id.
      const again = JSON.parse((await get(s)).body).iceServers[0].username;
      assert.notEqual(again.split(':')[1], id);
      // HEAD answers as GET without the body; other methods are not served.
      const head = await get(s, {}, 'HEAD');
      assert.equal(head.status, 200);
      assert.equal(head.body, '');
      const post = await get(s, {}, 'POST');
      assert.equal(post.status, 405);
      assert.equal(post.headers.allow, 'GET, HEAD, OPTIONS');
      assert.ok(!s.log.includes(secret), 'the secret never reaches the log');
    } finally {
      await s.stop();
    }
  });

  test('without -turn-urls the route does not exist', async () => {
    const s = await startSignal({ env: { KORVELIN_TURN_SECRET: secret, KORVELIN_CREATE_KEY: '' } });
    try {
      assert.equal((await get(s)).status, 404);
    } finally {
      await s.stop();
    }
  });

  test('-turn-urls without KORVELIN_TURN_SECRET stops the program at start', async () => {
    const r = await runSignal(['-listen', `127.0.0.1:${await freePort()}`, '-turn-urls', urls], { KORVELIN_TURN_SECRET: '' });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d KORVELIN_TURN_SECRET must be set with -turn-urls\n$/);
  });
});

describe('the relay rules in front of the route', () => {
  test('origin rule and CORS as on the room route', async () => {
    const s = await withTurn(['-origins', 'https://remote.example']);
    try {
      const cases = [
        // [origin, status, allow-origin header]
        ['https://remote.example', 200, 'https://remote.example'],
        ['http://localhost:5173', 200, 'http://localhost:5173'],
        [s.origin, 200, s.origin],  // the relay's own page
        ['https://evil.example', 403, undefined],
        ['null', 403, undefined],
      ];
      for (const [origin, status, allow] of cases) {
        const r = await get(s, { Origin: origin });
        assert.equal(r.status, status, origin);
        assert.equal(r.headers['access-control-allow-origin'], allow, origin);
        assert.equal(r.headers.vary, 'Origin', origin);
        if (status === 403) assert.equal(r.body, 'origin not allowed\n', origin);
      }
      const pre = await get(s, { Origin: 'https://remote.example', 'Access-Control-Request-Method': 'GET' }, 'OPTIONS');
      assert.equal(pre.status, 204);
      assert.equal(pre.headers['access-control-allow-origin'], 'https://remote.example');
      assert.match(pre.headers['access-control-allow-headers'], /X-Create-Key/);
      assert.equal((await get(s, { Origin: 'https://evil.example' }, 'OPTIONS')).status, 403);
    } finally {
      await s.stop();
    }
  });

  test('the create key, when one is set', async () => {
    const key = 'c'.repeat(40);
    const s = await withTurn([], { KORVELIN_CREATE_KEY: key });
    try {
      for (const [headers, status] of [[{}, 403], [{ 'X-Create-Key': key.slice(1) }, 403], [{ 'X-Create-Key': key }, 200]]) {
        const r = await get(s, headers);
        assert.equal(r.status, status, JSON.stringify(headers));
        if (status === 403) assert.equal(r.body, 'creation access denied\n');
      }
    } finally {
      await s.stop();
    }
  });

  test('the per-client creation rate, counted apart from rooms, and the metric of credentials issued', async () => {
    const metricsPort = await freePort();
    const s = await withTurn(['-client-create-rate', '2', '-trusted-proxies', '127.0.0.1',
      '-metrics-listen', `127.0.0.1:${metricsPort}`]);
    try {
      const from = (client) => ({ 'X-Forwarded-For': client });
      assert.equal((await get(s, from('192.0.2.1'))).status, 200);
      assert.equal((await get(s, from('192.0.2.1'))).status, 200);
      const refused = await get(s, from('192.0.2.1'));
      assert.equal(refused.status, 503);
      assert.equal(refused.body, 'relay busy\n');
      assert.equal((await get(s, from('192.0.2.2'))).status, 200, 'another client has its own allowance');
      // The same client may still create rooms: the allowances are counted apart.
      const room = await http(s.origin, 'PUT', `/v1/rooms/${randomBytes(16).toString('base64url')}`, {
        headers: { ...from('192.0.2.1'), 'X-Room-Key': randomBytes(32).toString('base64url'),
          'X-Close-Key': randomBytes(32).toString('base64url') },
      });
      assert.equal(room.status, 201);
      const text = (await http(`http://127.0.0.1:${metricsPort}`, 'GET', '/metrics')).body;
      assert.match(text, /\nkorvelin_signal_turn_credentials_issued_total 3\n/);
      assert.match(text, /\nkorvelin_signal_refusals_total\{reason="client_create_rate"\} 1\n/);
      assert.ok(!text.includes(secret));
    } finally {
      await s.stop();
    }
  });
});

// One allocation (and a short exchange through it) with these credentials; true when coturn accepted them.
function allocate(port, { username, credential }) {
  const r = spawnSync('turnutils_uclient', ['-u', username, '-w', credential, '-p', String(port), '-n', '1', '-m', '1',
    '-y', '127.0.0.1'], { encoding: 'utf8', timeout: 30000 });
  return { ok: r.status === 0, output: r.stdout + r.stderr };
}

const haveCoturn = ['turnserver', 'turnutils_uclient'].every((p) => spawnSync('which', [p]).status === 0);

describe('coturn with use-auth-secret', { skip: !haveCoturn && 'turnserver or turnutils_uclient not installed' }, () => {
  test('accepts our credentials and refuses tampered and expired ones', async () => {
    const turn = await startTurn({ host: '127.0.0.1', secret, loopbackPeers: true });
    const { port } = turn;
    const s = await startSignal({ args: ['-turn-urls', `turn:127.0.0.1:${port}`, '-turn-ttl', '1'],
      env: { KORVELIN_TURN_SECRET: secret, KORVELIN_CREATE_KEY: '' } });
    try {
      const fetchCredential = async () => JSON.parse((await get(s)).body).iceServers[0];
      const fresh = await fetchCredential();
      const accepted = allocate(port, fresh);
      assert.ok(accepted.ok, accepted.output);
      // One character of the password changed; the same user name under another secret's password.
      const flipped = fresh.credential[0] === 'A' ? 'B' : 'A';
      const tampered = allocate(port, { ...fresh, credential: flipped + fresh.credential.slice(1) });
      assert.ok(!tampered.ok, 'a tampered password is refused');
      assert.match(tampered.output, /Cannot complete Allocation/);
      const foreign = createHmac('sha1', secret + 'x').update(fresh.username).digest('base64');
      assert.ok(!allocate(port, { ...fresh, credential: foreign }).ok, 'a password under another secret is refused');
      // A credential whose one-second lifetime has passed.
      const old = await fetchCredential();
      await new Promise((resolve) => setTimeout(resolve, 2100));
      const expired = allocate(port, old);
      assert.ok(!expired.ok, 'an expired credential is refused');
      assert.match(expired.output, /Cannot complete Allocation/);
    } finally {
      await s.stop();
      await turn.stop();
    }
  });
});
