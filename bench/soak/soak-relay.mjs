// Soak driver for korvelin-signal at its limits (started by bench/soak/soak-relay.sh).
//
//   node bench/soak/soak-relay.mjs --origin http://127.0.0.1:PORT --pid PID [--minutes N | --seconds N] [--every S]
//
// Repeats a cycle until the time is up (the last cycle is finished, so the relay ends empty):
//   1. fill the relay with 128 rooms (half temporary), then a 129th (503 "relay busy") and a duplicate (409);
//   2. park all 256 long polls (two per room, one per role) on fresh connections, then the 257th (503);
//   3. wake polls by posts (200 with exactly the posted messages), re-park them with the new cursor, fill one
//      queue to its limit (409), post bodies the relay must refuse (400);
//   4. publish 128 pair tickets, a 129th (503), replace, read, withdraw with a wrong and the right tag, and
//      publish under a held id with another owner (409);
//   5. let every poll run into its 12-second limit (204) and re-park; the 257th again (503);
//   6. delete every room (waiting polls answer 404 "room unavailable"), withdraw every ticket.
// Every answer is checked against what the relay must answer in that state; RSS and descriptors of the
// relay are printed every 30 s. Exits 1 when an answer was unexpected or the relay ended.
import http from 'node:http';
import { randomBytes } from 'node:crypto';
import { Sampler, Tally, options, processSample } from './soak-common.mjs';
import { sleep, token } from '../../tests/support/process.mjs';

const opts = options();
const arg = (name) => {
  const i = opts.argv.indexOf(`--${name}`);
  if (i < 0) throw new Error(`--${name} is required`);
  return opts.argv[i + 1];
};
const origin = arg('origin');
const pid = Number(arg('pid'));

const ROOMS = 128;
const POLLS = 256;
const TICKETS = 128;

const tally = new Tally();
const message = (n = 60) => randomBytes(n).toString('base64url');

// One request; resolves with status, headers and body, or with { error } when the connection failed.
// onSent runs once the whole request has been handed to the connection.
function request(agent, method, path, { headers = {}, body, onSent } = {}) {
  return new Promise((resolve) => {
    const req = http.request(`${origin}${path}`, { method, headers, agent }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
      res.on('error', (error) => resolve({ error: error.code || error.message }));
    });
    req.on('error', (error) => resolve({ error: error.code || error.message }));
    // A safety net for the driver itself: the relay answers every poll within 12 s.
    req.setTimeout(40000, () => req.destroy(new Error('no answer within 40 s')));
    if (onSent) req.on('finish', onSent);
    req.end(body);
  });
}

// Checks an answer against the allowed status and, where given, the exact body text.
function expect(label, res, status, body) {
  if (res.error) return tally.check(`${label} error`, false, res.error);
  const ok = res.status === status && (body === undefined || res.body === body);
  return tally.check(`${label} ${res.status}`, ok, ok ? '' : `want ${status} ${JSON.stringify(body ?? '')}, got ${JSON.stringify(res.body)}`);
}

const control = new http.Agent({ keepAlive: true, maxSockets: 16 });
const roomHeaders = (room, extra = {}) => ({ 'X-Room-Key': room.key, ...extra });

function newRoom(i) {
  return { id: token(16), key: token(32), close: token(32), temporary: i % 2 === 0, posted: [[], []], stored: [0, 0], deleting: false };
}

async function createRoom(room) {
  const res = await request(control, 'PUT', `/v1/rooms/${room.id}${room.temporary ? '?temporary=1' : ''}`,
    { headers: roomHeaders(room, { 'X-Close-Key': room.close }) });
  if (expect('PUT room', res, 201, '') && res.headers['x-invite-lifetime'] !== (room.temporary ? '300' : '7200'))
    tally.check('PUT room lifetime header', false, `got ${res.headers['x-invite-lifetime']}`);
}

// Posts one message as `role` (one at a time per room and role). A woken poll may answer before the post
// does, so the text is known before it is sent; it counts as stored once the relay has said 204.
async function post(room, role) {
  const text = message();
  room.posted[role].push(text);
  const res = await request(control, 'POST', `/v1/rooms/${room.id}?role=${role}`, { headers: roomHeaders(room), body: text });
  if (expect('POST room', res, 204, '')) room.stored[role]++;
}

// A long-poll slot: parks a GET on its room, checks each answer against the room's state, and parks again
// with the advanced cursor until the room has been deleted.
class Slot {
  constructor(room, role, agent) {
    Object.assign(this, { room, role, agent, after: 0, parkedAt: 0, timeouts: 0, busy: false });
  }

  async run() {
    const { room, role } = this;
    const queue = room.posted[1 - role];
    for (;;) {
      const after = this.after;
      const deletedBefore = room.deleting;
      const storedBefore = room.stored[1 - role];
      this.parkedAt = 0;
      this.busy = true;
      const res = await request(this.agent, 'GET', `/v1/rooms/${room.id}?role=${role}&after=${after}`, {
        headers: roomHeaders(room), onSent: () => { this.parkedAt = Date.now(); },
      });
      this.busy = false;
      pollAnswers++;
      if (res.error) { tally.check('GET poll error', false, res.error); return; }
      let ok = false;
      if (res.status === 200) {
        let list = null;
        try { list = JSON.parse(res.body); } catch { /* checked below */ }
        ok = !deletedBefore && Array.isArray(list) && list.length >= 1 && list.length <= 4 - after &&
          list.every((m, i) => m === queue[after + i]) && res.headers['content-type'] === 'application/json' &&
          res.body.endsWith('\n');
        if (ok) this.after += list.length;
      } else if (res.status === 204) {
        // A timed-out poll: only when nothing was stored beyond the cursor when it was sent.
        ok = !deletedBefore && storedBefore <= after && res.body === '';
        if (ok) this.timeouts++;
      } else if (res.status === 404) {
        ok = room.deleting && res.body === 'room unavailable\n';
      } else if (res.status === 503 && probing && res.body === '') {
        // The 257th took the slot this poll gave back at its 12 seconds: right, and parked again.
        tally.add('GET poll 503 while the 257th held a slot (tried again)');
        await sleep(100);
        continue;
      }
      tally.check(`GET poll ${res.status}`, ok, ok ? '' : `after=${after} stored=${storedBefore}/${queue.length} deleting=${deletedBefore}/${room.deleting} body=${JSON.stringify(res.body)}`);
      if (!ok || res.status === 404) return;
    }
  }
}

// True once every slot has a request that was written at least 300 ms ago and is not near its 12-second
// end, so that all 256 slots are held by waiting polls.
function allParked(slots) {
  const now = Date.now();
  return slots.every((s) => s.busy && s.parkedAt && now - s.parkedAt > 300 && now - s.parkedAt < 11500);
}

async function waitUntil(check, limitMs) {
  const end = Date.now() + limitMs;
  while (!check()) {
    if (Date.now() > end) return false;
    await sleep(50);
  }
  return true;
}

// Polls answered so far; a 257th poll that did not get 503 while one of the 256 ended at the same moment
// (its 12 seconds ran out) found a free slot, which is right: it is tried again.
let pollAnswers = 0;
let probing = false;

// The 257th poll, on a connection of its own, while the 256 wait.
async function extraPoll(slots, rooms) {
  for (let attempt = 0; attempt < 5; attempt++) {
    if (!await waitUntil(() => allParked(slots), 30000)) break;
    const room = rooms[Math.floor(Math.random() * rooms.length)];
    const before = pollAnswers;
    probing = true;
    const res = await request(false, 'GET', `/v1/rooms/${room.id}?role=1&after=0`, { headers: roomHeaders(room) });
    probing = false;
    if (res.status !== 503 && pollAnswers !== before) {
      tally.add(`GET 257th poll ${res.status ?? 'error'}, raced with a poll's end (tried again)`);
      continue;
    }
    expect('GET 257th poll', res, 503, '');
    return;
  }
  // Not a relay answer: the driver could not get all 256 polls parked at one moment.
  tally.add('GET 257th poll not tried (256 not parked at once)');
}

function newTicket() {
  return { id: token(16), key: token(32), owner: token(32), tag: token(16), envelope: message(80) };
}

const ticketHeaders = (t, extra = {}) => ({ 'X-Room-Key': t.key, 'X-Close-Key': t.owner, 'X-Ticket-Tag': t.tag, ...extra });
const publish = (t) => request(control, 'PUT', `/v1/pairs/${t.id}`, { headers: ticketHeaders(t), body: t.envelope });

async function readTicket(t, label = 'GET ticket') {
  const res = await request(control, 'GET', `/v1/pairs/${t.id}`, { headers: { 'X-Room-Key': t.key } });
  if (expect(label, res, 200, t.envelope) && res.headers['content-type'] !== 'text/plain; charset=utf-8')
    tally.check(`${label} content type`, false, res.headers['content-type']);
}

async function ticketRound() {
  const tickets = Array.from({ length: TICKETS }, newTicket);
  await Promise.all(tickets.map(async (t) => expect('PUT ticket', await publish(t), 201, '')));
  expect('PUT ticket over the limit', await publish(newTicket()), 503, '');
  // The host publishes again (new tag and envelope); readers get the new envelope.
  const first = tickets[0];
  const oldTag = first.tag;
  first.tag = token(16);
  first.envelope = message(80);
  expect('PUT ticket replace', await publish(first), 201, '');
  await Promise.all(tickets.map((t) => readTicket(t)));
  expect('GET ticket wrong key', await request(control, 'GET', `/v1/pairs/${first.id}`, { headers: { 'X-Room-Key': token(32) } }), 404, '');
  expect('PUT ticket other owner', await publish({ ...first, owner: token(32) }), 409, '');
  expect('DELETE ticket old tag', await request(control, 'DELETE', `/v1/pairs/${first.id}`,
    { headers: ticketHeaders(first, { 'X-Ticket-Tag': oldTag }) }), 404, '');
  await readTicket(first, 'GET ticket after refused delete');
  return tickets;
}

async function withdrawTickets(tickets) {
  await Promise.all(tickets.map(async (t) =>
    expect('DELETE ticket', await request(control, 'DELETE', `/v1/pairs/${t.id}`, { headers: ticketHeaders(t) }), 204, '')));
  expect('GET ticket withdrawn', await request(control, 'GET', `/v1/pairs/${tickets[0].id}`, { headers: { 'X-Room-Key': tickets[0].key } }), 404, '');
}

async function cycle() {
  const rooms = Array.from({ length: ROOMS }, (_, i) => newRoom(i));
  await Promise.all(rooms.map(createRoom));
  const extra = newRoom(1);
  expect('PUT room over the limit', await request(control, 'PUT', `/v1/rooms/${extra.id}`,
    { headers: roomHeaders(extra, { 'X-Close-Key': extra.close }) }), 503, 'relay busy\n');
  expect('PUT room duplicate', await request(control, 'PUT', `/v1/rooms/${rooms[0].id}`,
    { headers: roomHeaders(rooms[0], { 'X-Close-Key': rooms[0].close }) }), 409, 'room exists\n');
  // Before the polls take every slot: refusals that would otherwise need a slot.
  expect('GET room wrong key', await request(control, 'GET', `/v1/rooms/${rooms[1].id}?role=1&after=0`,
    { headers: { 'X-Room-Key': token(32) } }), 404, 'room unavailable\n');
  expect('GET room bad cursor', await request(control, 'GET', `/v1/rooms/${rooms[1].id}?role=1&after=5`,
    { headers: roomHeaders(rooms[1]) }), 400, '');

  // 256 polls on fresh connections (one keep-alive agent per cycle, closed at its end).
  const agent = new http.Agent({ keepAlive: true, maxSockets: Infinity });
  const slots = rooms.flatMap((room) => [new Slot(room, 0, agent), new Slot(room, 1, agent)]);
  const running = slots.map((s) => s.run());
  await extraPoll(slots, rooms);
  phase.parked.push(processSample(pid)?.fds ?? NaN);

  // Wake a quarter of the polls by posts to the queue they read, and an eighth on the other side.
  await Promise.all(rooms.slice(0, 64).map((room) => post(room, 0)));
  await Promise.all(rooms.slice(0, 16).map((room) => post(room, 1)));
  for (let i = 0; i < 3; i++) await post(rooms[0], 0);
  expect('POST room fifth message', await request(control, 'POST', `/v1/rooms/${rooms[0].id}?role=0`,
    { headers: roomHeaders(rooms[0]), body: message() }), 409, 'message limit reached\n');
  expect('POST room not base64', await request(control, 'POST', `/v1/rooms/${rooms[2].id}?role=0`,
    { headers: roomHeaders(rooms[2]), body: 'not base64!' }), 400, '');
  expect('POST room too short', await request(control, 'POST', `/v1/rooms/${rooms[2].id}?role=0`,
    { headers: roomHeaders(rooms[2]), body: message(27) }), 400, '');

  const tickets = await ticketRound();
  await extraPoll(slots, rooms);

  // Every poll once through its 12-second limit, parked again, and the 257th once more.
  await waitUntil(() => slots.every((s) => s.timeouts > 0), 30000);
  await extraPoll(slots, rooms);

  expect('DELETE room wrong close key', await request(control, 'DELETE', `/v1/rooms/${rooms[1].id}`,
    { headers: roomHeaders(rooms[1], { 'X-Close-Key': token(32) }) }), 404, '');
  await Promise.all(rooms.map(async (room) => {
    room.deleting = true;
    expect('DELETE room', await request(control, 'DELETE', `/v1/rooms/${room.id}`,
      { headers: roomHeaders(room, { 'X-Close-Key': room.close }) }), 204, '');
  }));
  await Promise.all(running);
  expect('DELETE room again', await request(control, 'DELETE', `/v1/rooms/${rooms[1].id}`,
    { headers: roomHeaders(rooms[1], { 'X-Close-Key': rooms[1].close }) }), 404, '');
  await withdrawTickets(tickets);
  agent.destroy();
  // The relay is empty again and the poll connections are closed: descriptors at the same point of every
  // cycle show whether anything is kept.
  await sleep(1000);
  phase.between.push(processSample(pid)?.fds ?? NaN);
}

// Descriptors of the relay at two fixed points of each cycle.
const phase = { parked: [], between: [] };
const range = (v) => v.length ? `first ${v[0]} last ${v.at(-1)} max ${Math.max(...v)}` : 'none';

let cycles = 0;
const sampler = new Sampler([{ name: 'korvelin-signal', pid }], {
  every: opts.every,
  line: () => ` | ${cycles} cycles, ${tally.total()} answers, ${tally.unexpected} unexpected`,
});
sampler.begin();
const end = Date.now() + opts.seconds * 1000;
while (Date.now() < end) {
  await cycle();
  cycles++;
}
sampler.end();
control.destroy();

console.log(`\nsoak-relay: ${Math.round((Date.now() - sampler.start) / 1000)} s, ${cycles} cycles ` +
  `(${cycles * ROOMS} rooms, ${cycles * TICKETS + cycles} tickets published), ${tally.total()} answers checked`);
for (const line of sampler.summary()) console.log(line);
console.log(`korvelin-signal fds with all 256 polls parked: ${range(phase.parked)}; between cycles (empty, poll ` +
  `connections closed): ${range(phase.between)}`);
console.log('answers:');
for (const line of tally.lines()) console.log(line);
process.exit(tally.unexpected || sampler.gone.length ? 1 : 0);
