// Several korvelin-signal processes on one real redis-server act as one relay: rooms, queues, tickets,
// expiry and the relay-wide limits are shared, a post on one process wakes a poll parked on another, a
// killed process loses nothing that was stored, and a Redis restart never yields wrong answers.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startSignal, runSignal, http } from '../support/signal.mjs';
import { startRedis } from '../support/redis.mjs';
import { makeCertificates, startNginx } from '../deploy/proxy.mjs';
import { sleep, token } from '../support/process.mjs';

const sealed = () => token(40);
// Long enough for a poll request to reach its wait; if it has not, the test still holds (the poll then
// finds the message when it reads).
const parked = () => sleep(300);

const newRoom = () => ({ id: token(16), key: token(32), close: token(32) });
const newTicket = () => ({ id: token(16), key: token(32), owner: token(32), tag: token(16) });

// Room and ticket requests against one origin (an instance, or the proxy through `send`).
function client(send) {
  return {
    put: (r, query = '') => send('PUT', `/v1/rooms/${r.id}${query}`, { 'X-Room-Key': r.key, 'X-Close-Key': r.close }),
    post: (r, role, body = sealed()) => send('POST', `/v1/rooms/${r.id}?role=${role}`, { 'X-Room-Key': r.key }, body),
    poll: (r, role, after = 0) => send('GET', `/v1/rooms/${r.id}?role=${role}&after=${after}`, { 'X-Room-Key': r.key }),
    remove: (r, close = r.close) => send('DELETE', `/v1/rooms/${r.id}`, { 'X-Room-Key': r.key, 'X-Close-Key': close }),
    publish: (t, envelope, tag = t.tag, owner = t.owner) =>
      send('PUT', `/v1/pairs/${t.id}`, { 'X-Room-Key': t.key, 'X-Close-Key': owner, 'X-Ticket-Tag': tag }, envelope),
    read: (t) => send('GET', `/v1/pairs/${t.id}`, { 'X-Room-Key': t.key }),
    withdraw: (t, tag = t.tag) =>
      send('DELETE', `/v1/pairs/${t.id}`, { 'X-Room-Key': t.key, 'X-Close-Key': t.owner, 'X-Ticket-Tag': tag }),
  };
}
const direct = (s) => client((method, path, headers, body) => http(s.origin, method, path, { headers, body }));

const viaProxy = (origin, ca) => client((method, path, headers, body) => http(origin, method, path, { headers, body, ca }));

async function startCluster(args = []) {
  const redis = await startRedis();
  const signals = [];
  for (let i = 0; i < 3; i++) signals.push(await startSignal({ args: ['-redis', redis.address, ...args] }));
  return {
    redis,
    signals,
    on: signals.map(direct),
    async stop() {
      await Promise.all(signals.map((s) => s.stop()));
      await redis.close();
    },
  };
}

const json = (res) => JSON.parse(res.body);

describe('three instances on one Redis', () => {
  let cluster, a, b, c;
  before(async () => {
    cluster = await startCluster();
    [a, b, c] = cluster.on;
  });
  after(() => cluster?.stop());

  test('create on one, post on another, poll on a third', async () => {
    const r = newRoom();
    const created = await a.put(r);
    assert.equal(created.status, 201);
    assert.equal(created.headers['x-invite-lifetime'], '7200');
    const again = await b.put(r);
    assert.deepEqual([again.status, again.body, again.headers['content-type']],
                     [409, 'room exists\n', 'text/plain; charset=utf-8']);

    const waiting = c.poll(r, 0);  // reads queue 1
    await parked();
    const m1 = sealed();
    assert.equal((await b.post(r, 1, m1)).status, 204);
    const woken = await waiting;
    assert.equal(woken.status, 200);
    assert.equal(woken.headers['content-type'], 'application/json');
    assert.equal(woken.body, JSON.stringify([m1]) + '\n');

    const m2 = sealed(), m3 = sealed();
    assert.equal((await c.post(r, 1, m2)).status, 204);
    assert.equal((await a.post(r, 1, m3)).status, 204);
    assert.deepEqual(json(await b.poll(r, 0, 1)), [m2, m3]);
    // Each role's queue is its own: role 0 has posted nothing.
    assert.equal((await a.post(r, 1)).status, 204);
    const full = await b.post(r, 1);
    assert.deepEqual([full.status, full.body], [409, 'message limit reached\n']);
    assert.equal((await c.post(r, 0)).status, 204);
  });

  test('a removal on one instance answers polls parked on the others at once', async () => {
    const r = newRoom();
    assert.equal((await b.put(r, '?temporary=1')).headers['x-invite-lifetime'], '300');
    const waiting = [a.poll(r, 1), c.poll(r, 0)];
    await parked();
    assert.equal((await c.remove(r, token(32))).status, 404);  // wrong close key: the room stays
    assert.equal((await a.remove(r)).status, 204);
    for (const res of await Promise.all(waiting)) assert.deepEqual([res.status, res.body], [404, 'room unavailable\n']);
    assert.equal((await b.post(r, 0)).status, 404);
    // The id is free again, with empty queues.
    assert.equal((await c.put(r)).status, 201);
    assert.equal((await a.post(r, 0)).status, 204);
    assert.equal(json(await b.poll(r, 1)).length, 1);
  });

  test('of concurrent posts to one queue through different instances, exactly four are kept', async () => {
    const r = newRoom();
    assert.equal((await a.put(r)).status, 201);
    const bodies = Array.from({ length: 9 }, () => sealed());
    const answers = await Promise.all(bodies.map((m, i) => cluster.on[i % 3].post(r, 0, m)));
    const kept = bodies.filter((_, i) => answers[i].status === 204);
    assert.equal(kept.length, 4);
    assert.ok(answers.every((x) => x.status === 204 || x.body === 'message limit reached\n'));
    assert.deepEqual(new Set(json(await c.poll(r, 1))), new Set(kept));
  });

  test('pair tickets are shared', async () => {
    const t = newTicket();
    const first = token(70), second = token(70);
    assert.equal((await a.publish(t, first)).status, 201);
    const read = await b.read(t);
    assert.deepEqual([read.status, read.body, read.headers['content-type']], [200, first, 'text/plain; charset=utf-8']);
    assert.equal((await c.read({ ...t, key: token(32) })).status, 404);
    assert.equal((await c.publish(t, first, token(16), token(32))).status, 409);  // another owner
    const tag2 = token(16);
    assert.equal((await c.publish(t, second, tag2)).status, 201);  // the same host refreshes
    assert.equal((await a.read(t)).body, second);
    assert.equal((await b.withdraw(t)).status, 404);  // the first publication's tag
    assert.equal((await a.withdraw(t, tag2)).status, 204);
    assert.deepEqual([(await c.read(t)).status, (await c.read(t)).body], [404, '']);
  });

  test('lifetimes are Redis expiry times', async () => {
    const r = newRoom(), short = newRoom(), t = newTicket();
    await a.put(r);
    await b.put(short, '?temporary=1');
    await c.publish(t, token(70));
    const ttl = async (key) => Number(await cluster.redis.cli('PTTL', key));
    const room = await ttl(`korvelin:room:${r.id}`);
    assert.ok(room > 7190e3 && room <= 7200e3, String(room));
    const temporary = await ttl(`korvelin:room:${short.id}`);
    assert.ok(temporary > 290e3 && temporary <= 300e3, String(temporary));
    const ticket = await ttl(`korvelin:ticket:${t.id}`);
    assert.ok(ticket > 230e3 && ticket <= 240e3, String(ticket));
  });

  test('a room whose lifetime ends answers a poll parked on another instance with 404, and its id is free', async () => {
    const r = newRoom();
    await a.put(r);
    // Bring the end of its life close: the same fields the relay's scripts set, on Redis's clock.
    const [seconds, micros] = (await cluster.redis.cli('TIME')).split('\n').map(Number);
    const end = seconds * 1000 + Math.floor(micros / 1000) + 1500;
    await cluster.redis.cli('HSET', `korvelin:room:${r.id}`, 'x', String(end));
    await cluster.redis.cli('PEXPIREAT', `korvelin:room:${r.id}`, String(end));
    const res = await b.poll(r, 0);
    assert.deepEqual([res.status, res.body], [404, 'room unavailable\n']);  // not the 204 of the 12-second bound
    assert.equal((await c.post(r, 1)).status, 404);
    assert.equal((await c.put(r)).status, 201);
  });

  test('through nginx taking the instances in turn, rooms and tickets behave as on one relay', async () => {
    const certs = makeCertificates();
    const proxy = await startNginx(certs, cluster.signals.map((s) => `127.0.0.1:${s.port}`));
    try {
      const p = viaProxy(proxy.origin, readFileSync(join(certs, 'ca.pem')));
      for (let round = 0; round < 3; round++) {
        const r = newRoom();
        assert.equal((await p.put(r)).status, 201);
        const offers = [sealed(), sealed(), sealed()];
        const hostWaits = p.poll(r, 0);
        await parked();
        for (const m of offers) assert.equal((await p.post(r, 1, m)).status, 204);
        const first = json(await hostWaits);
        assert.deepEqual(first, offers.slice(0, first.length));
        assert.deepEqual(json(await p.poll(r, 0, first.length)), offers.slice(first.length));
        assert.equal((await p.post(r, 0, offers[0])).status, 204);
        assert.deepEqual(json(await p.poll(r, 1)), [offers[0]]);
        assert.equal((await p.remove(r)).status, 204);
        assert.equal((await p.poll(r, 1)).status, 404);
      }
      const t = newTicket(), envelope = token(70);
      assert.equal((await p.publish(t, envelope)).status, 201);
      for (let i = 0; i < 3; i++) assert.equal((await p.read(t)).body, envelope);
      assert.equal((await p.withdraw(t)).status, 204);
    } finally {
      await proxy.stop();
    }
  });
});

describe('relay-wide limits across instances', () => {
  let cluster;
  before(async () => { cluster = await startCluster(['-max-rooms', '3', '-max-tickets', '2']); });
  after(() => cluster?.stop());

  test('concurrent creations through three instances never exceed the room limit', async () => {
    const rooms = Array.from({ length: 9 }, newRoom);
    const answers = await Promise.all(rooms.map((r, i) => cluster.on[i % 3].put(r)));
    const created = rooms.filter((_, i) => answers[i].status === 201);
    assert.equal(created.length, 3);
    for (const res of answers.filter((x) => x.status !== 201)) assert.deepEqual([res.status, res.body], [503, 'relay busy\n']);
    assert.equal((await cluster.on[0].remove(created[0])).status, 204);
    assert.equal((await cluster.on[1].put(newRoom())).status, 201);
    assert.equal((await cluster.on[2].put(newRoom())).status, 503);
  });

  test('tickets: a new id is refused at the limit, a refresh is not', async () => {
    const [t1, t2, t3] = [newTicket(), newTicket(), newTicket()];
    assert.equal((await cluster.on[0].publish(t1, token(70))).status, 201);
    assert.equal((await cluster.on[1].publish(t2, token(70))).status, 201);
    const refused = await cluster.on[2].publish(t3, token(70));
    assert.deepEqual([refused.status, refused.body], [503, '']);
    assert.equal((await cluster.on[2].publish(t1, token(70), token(16))).status, 201);
  });
});

describe('per-client limits across instances', () => {
  // Every request comes from 127.0.0.1: one client.
  test('live rooms and tickets per client', async () => {
    const cluster = await startCluster(['-client-rooms', '2', '-client-tickets', '1']);
    try {
      const [a, b, c] = cluster.on;
      const rooms = [newRoom(), newRoom()];
      assert.equal((await a.put(rooms[0])).status, 201);
      assert.equal((await b.put(rooms[1])).status, 201);
      const third = await c.put(newRoom());
      assert.deepEqual([third.status, third.body], [503, 'relay busy\n']);
      assert.equal((await b.remove(rooms[0])).status, 204);
      assert.equal((await c.put(newRoom())).status, 201);

      const t = newTicket();
      assert.equal((await a.publish(t, token(70))).status, 201);
      assert.equal((await b.publish(newTicket(), token(70))).status, 503);
      const tag2 = token(16);
      assert.equal((await c.publish(t, token(70), tag2)).status, 201);  // a refresh is not a new ticket
      assert.equal((await a.withdraw(t, tag2)).status, 204);
      assert.equal((await b.publish(newTicket(), token(70))).status, 201);
    } finally {
      await cluster.stop();
    }
  });

  test('the creation rate is one allowance for the whole cluster', async () => {
    const cluster = await startCluster(['-client-create-rate', '3']);
    try {
      const answers = await Promise.all([0, 1, 2, 0, 1, 2].map((i) => cluster.on[i].put(newRoom())));
      assert.equal(answers.filter((x) => x.status === 201).length, 3);
      assert.ok(answers.every((x) => x.status === 201 || x.body === 'relay busy\n'));
      assert.equal((await cluster.on[1].publish(newTicket(), token(70))).status, 503);
    } finally {
      await cluster.stop();
    }
  });
});

describe('failures', () => {
  test('a killed instance loses no stored message', async () => {
    const cluster = await startCluster();
    try {
      const [a, b, c] = cluster.on;
      const r = newRoom(), request = sealed(), offer = sealed();
      assert.equal((await a.put(r)).status, 201);
      assert.equal((await a.post(r, 1, request)).status, 204);
      cluster.signals[0].kill('SIGKILL');
      await cluster.signals[0].exited;
      // The host's poll parked on b; b dies too; the host polls again on c and the viewer's next post
      // goes to c as well.
      const lost = b.poll(r, 1).catch((e) => e);
      await parked();
      cluster.signals[1].kill('SIGKILL');
      await lost;
      assert.deepEqual(json(await c.poll(r, 0)), [request]);
      const waiting = c.poll(r, 1);
      await parked();
      assert.equal((await c.post(r, 0, offer)).status, 204);
      assert.deepEqual(json(await c.poll(r, 1)), [offer]);
      assert.deepEqual(json(await waiting), [offer]);
    } finally {
      await cluster.stop();
    }
  });

  test('while Redis restarts, answers are 503 or right, and rooms and polls carry on after', async () => {
    const cluster = await startCluster();
    try {
      const [a, b, c] = cluster.on;
      const r = newRoom(), before = sealed(), afterwards = sealed();
      assert.equal((await a.put(r)).status, 201);
      assert.equal((await a.post(r, 1, before)).status, 204);
      const waiting = c.poll(r, 1);  // parked across the restart
      await parked();
      await cluster.redis.stop();
      for (const res of [await b.put(newRoom()), await b.post(r, 0), await c.poll(r, 0), await a.read(newTicket())])
        assert.deepEqual([res.status, res.body], [503, '']);
      await cluster.redis.start();
      // Each instance reconnects on its own; until then it answers 503.
      const settled = async (call) => {
        for (let i = 0; i < 200; i++) {
          const res = await call();
          if (res.status !== 503) return res;
          await sleep(50);
        }
        throw new Error('still 503 after Redis came back');
      };
      assert.deepEqual(json(await settled(() => b.poll(r, 0))), [before]);  // what was stored survived
      assert.equal((await settled(() => a.post(r, 0, afterwards))).status, 204);
      const woken = await waiting;
      // Either the poll saw the post, or it gave up without a wrong answer: 503 while its instance was
      // cut off, or 204 at the end of its bound.
      assert.ok(woken.status === 503 || woken.status === 204 ||
                (woken.status === 200 && woken.body === JSON.stringify([afterwards]) + '\n'), `${woken.status} ${woken.body}`);
      assert.deepEqual(json(await b.poll(r, 1)), [afterwards]);
    } finally {
      await cluster.stop();
    }
  });
});

describe('a stalled Redis', () => {
  // Redis stops answering while its connections stay up: requests answer 503 within the command time-out
  // (2 s) instead of waiting for ever, and everything carries on once it answers again.
  test('requests and long polls answer 503 in time while Redis is paused', { timeout: 30000 }, async () => {
    const redis = await startRedis();
    const signal = await startSignal({ args: ['-redis', redis.address] });
    try {
      const on = direct(signal);
      const r = newRoom();
      assert.equal((await on.put(r)).status, 201);
      assert.equal(await redis.cli('CLIENT', 'PAUSE', '6000', 'ALL'), 'OK');
      const timed = async (call) => {
        const start = Date.now();
        const res = await call();
        return [res.status, res.body, Date.now() - start];
      };
      const answers = await Promise.all([timed(() => on.put(newRoom())), timed(() => on.poll(r, 0)),
                                         timed(() => on.post(r, 1)), timed(() => on.read(newTicket()))]);
      for (const [status, body, took] of answers) {
        assert.deepEqual([status, body], [503, '']);
        assert.ok(took < 4000, `answered after ${took} ms`);
      }
      assert.match(signal.log, /redis: no answer within 2000 ms; reconnecting/);
      await sleep(6000 - 2000);  // the pause ends
      for (let i = 0; i < 100 && (await on.post(r, 1)).status === 503; i++) await sleep(100);
      assert.equal(json(await on.poll(r, 0)).length, 1);
    } finally {
      await signal.stop();
      await redis.close();
    }
  });
});

describe('the -redis option', () => {
  test('malformed addresses and a password in the address stop the program with status 2', async () => {
    const cases = [
      [['-redis', '127.0.0.1'], 'missing port in address'],
      [['-redis', 'redis://user:secret@127.0.0.1:6379'], 'a password does not belong on the command line; set KORVELIN_REDIS_PASSWORD'],
      [['-redis', 'http://127.0.0.1:6379'], 'only redis:// addresses are supported'],
      [['-redis', '127.0.0.1:65536'], 'bad port'],
      [['-redis', 'redis://127.0.0.1/x'], 'bad database number'],
    ];
    for (const [args, reason] of cases) {
      const r = await runSignal(args);
      assert.equal(r.code, 2, args.join(' '));
      assert.ok(r.stderr.startsWith(`invalid value "${args[1]}" for flag -redis: ${reason}\nUsage of `), r.stderr);
      assert.ok(!r.stderr.includes('secret') || args[1].includes('secret'));
    }
  });

  test('a redis:// address with a database number, and the password from the environment', async () => {
    const password = token(24);
    const redis = await startRedis({ password });
    const address = `redis://localhost:${redis.port}/3`;
    const withPassword = await startSignal({ args: ['-redis', address], env: { KORVELIN_REDIS_PASSWORD: password } });
    const without = await startSignal({ args: ['-redis', address], env: { KORVELIN_REDIS_PASSWORD: '' } });
    try {
      const r = newRoom();
      assert.equal((await direct(withPassword).put(r)).status, 201);
      assert.equal(await redis.cli('-n', '3', 'EXISTS', `korvelin:room:${r.id}`), '1');
      assert.equal(await redis.cli('-n', '0', 'EXISTS', `korvelin:room:${r.id}`), '0');
      // Refused by the server: nothing is decided, the instance answers 503.
      const refused = await direct(without).poll(r, 0);
      assert.deepEqual([refused.status, refused.body], [503, '']);
      assert.ok(!withPassword.log.includes(password) && !without.log.includes(password));
    } finally {
      await Promise.all([withPassword.stop(), without.stop()]);
      await redis.close();
    }
  });
});
