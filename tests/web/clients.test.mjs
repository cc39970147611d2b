// The room and pair-ticket clients against a real korvelin-signal process.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSignal } from '../support/signal.mjs';
import { servedPages } from '../support/pages.mjs';
import * as transport from '../../web/transport.mjs';

const { Signal, PairTicket, newInvitation, base64, publicPairCode, publicSignal } = transport;
const random = (n) => crypto.getRandomValues(new Uint8Array(n));
const pairCode = () => `RD2.${base64(random(16))}.${base64(random(32))}`;
const rejects = (promise, message) => assert.rejects(promise, (e) => e instanceof Error && e.message === message);

const createKey = 'k'.repeat(32) + '-create-key';
const missing = '邀请不存在、已过期，或信令地址不正确。';
const conflict = '邀请冲突或已使用，请重新生成。';

// A copy of the modules whose public relay service is `origin`: the same one-line replacement the build
// makes when it compiles the pages in (the copy refuses a line that does not occur exactly once).
const defaultLine = `export const publicSignal = '${publicSignal}';`;
const copies = [];
function transportFor(origin) {
  const copy = servedPages({ replace: { 'service.mjs': [[defaultLine, `export const publicSignal = '${origin}';`]] } });
  copies.push(copy);
  return copy.load('transport.mjs');
}

// Records every request a client makes, and can answer GETs itself (a relay that tampers with messages).
function recording(Base) {
  return class extends Base {
    requests = [];
    script = null;
    async request(method, ...rest) {
      this.requests.push([method, rest[0]]);
      if (method === 'GET' && this.script) return { headers: new Headers(), messages: this.script.shift() };
      return super.request(method, ...rest);
    }
  };
}

let plain;      // an ordinary relay
let attended;   // a relay standing in for the public relay service
let guarded;    // a relay with a create key
before(async () => {
  [plain, attended, guarded] = await Promise.all([
    startSignal(),
    startSignal({ args: ['-attended'] }),
    startSignal({ env: { KORVELIN_CREATE_KEY: createKey } }),
  ]);
});
after(async () => {
  await Promise.all([plain?.stop(), attended?.stop(), guarded?.stop()]);
  for (const copy of copies) copy.remove();
});

async function room(relay = plain, { temporary = false, key = '' } = {}) {
  const invitation = newInvitation();
  const host = await Signal.open(relay.origin, invitation, 0);
  await host.create(key, temporary);
  const viewer = await Signal.open(relay.origin + '/', invitation, 1);
  return { invitation, host, viewer };
}

describe('Signal', () => {
  test('open checks the invitation, then the address; both roles meet in one room', async () => {
    await rejects(Signal.open(plain.origin, 'RD1.short', 0), '一次性密钥格式有误。');
    await rejects(Signal.open(plain.origin, pairCode(), 0), '一次性密钥格式有误。');
    await rejects(Signal.open('http://relay.example.com', newInvitation(), 0), '信令服务须使用 HTTPS 域名，或本机 HTTP 地址。');
    const invitation = newInvitation();
    const a = await Signal.open(plain.origin, invitation, 0);
    const b = await Signal.open(` ${plain.origin}/ `, invitation, 1);
    assert.equal(a.url, b.url);
    assert.match(a.url, new RegExp(`^${plain.origin}/v1/rooms/[A-Za-z0-9_-]{22}$`));
    assert.match(a.bearer, /^[A-Za-z0-9_-]{43}$/);
    assert.equal(a.bearer, b.bearer);
    assert.deepEqual([a.read, a.written, a.pending, b.role], [0, 0, [], 1]);
    const other = await Signal.open(plain.origin, newInvitation(), 0);
    assert.notEqual(other.url, a.url);
    assert.notEqual(other.bearer, a.bearer);
    const Derived = recording(Signal);
    assert.ok((await Derived.open(plain.origin, invitation, 0)) instanceof Derived);
  });

  test('create reports the lifetime the relay grants', async () => {
    class NoLifetime extends Signal {
      async request(...args) {
        const answer = await super.request(...args);
        const headers = new Headers(answer.headers);
        headers.delete('X-Invite-Lifetime');
        return { ...answer, headers };
      }
    }
    const lifetime = async (Client, relay, temporary) =>
      (await Client.open(relay.origin, newInvitation(), 0)).create('', temporary);
    assert.equal(await lifetime(Signal, plain, false), 7200000);    // "7200"
    assert.equal(await lifetime(Signal, plain, true), 300000);      // "?temporary=1" gives "300"
    assert.equal(await lifetime(NoLifetime, plain, false), 300000); // no header: five minutes
    // Against another relay the public service's query is not sent: the attended relay honours "temporary" too.
    const Recorder = recording(Signal);
    const r = await Recorder.open(attended.origin, newInvitation(), 0);
    assert.equal(await r.create('', true), 300000);
    assert.deepEqual(r.requests, [['PUT', '?temporary=1']]);
  });

  test('on the public relay service a short room is asked for with "attended"', async () => {
    const pub = await transportFor(attended.origin);
    const Recorder = recording(pub.Signal);
    const short = await Recorder.open(attended.origin, newInvitation(), 0);
    assert.equal(await short.create('', true), 300000);
    assert.deepEqual(short.requests, [['PUT', '?attended=1']]);
    const long = await Recorder.open(attended.origin, newInvitation(), 0);
    assert.equal(await long.create('', false), 7200000);
    assert.deepEqual(long.requests, [['PUT', '']]);
    // A relay without the attended variant ignores the query and grants two hours.
    const other = await transportFor(plain.origin);
    assert.equal(await (await other.Signal.open(plain.origin, newInvitation(), 0)).create('', true), 7200000);
  });

  test('a whole exchange, then removal', async () => {
    const { host, viewer } = await room();
    const hostWaits = host.next('request');
    await viewer.send('request', { nonce: 'n', who: '查看端' });
    assert.deepEqual(await hostWaits, { nonce: 'n', who: '查看端' });
    await host.send('offer', { sdp: 'v=0' });
    assert.deepEqual(await viewer.next('offer'), { sdp: 'v=0' });
    await viewer.send('answer', [1, 2, 3]);
    assert.deepEqual(await host.next('answer'), [1, 2, 3]);
    assert.deepEqual([host.read, host.written, viewer.read, viewer.written], [2, 1, 1, 2]);
    await host.remove();
    await rejects(viewer.next('offer'), missing);
    await rejects(viewer.send('answer', null), missing);
    assert.equal(viewer.written, 2);
    await rejects(host.remove(), missing);
  });

  test('several messages in one answer are taken in order without another request', async () => {
    const { host, viewer } = await room();
    const Recorder = recording(Signal);
    const reader = new Recorder({ ...host, abort: undefined });
    await viewer.send('one', 1);
    await viewer.send('two', 2);
    await viewer.send('three', 3);
    assert.equal(await reader.next('one'), 1);
    assert.equal(await reader.next('two'), 2);
    assert.equal(await reader.next('three'), 3);
    assert.deepEqual(reader.requests, [['GET', '?role=0&after=0']]);
    const waiting = reader.next('four');
    await viewer.send('four', 4);
    assert.equal(await waiting, 4);
    assert.deepEqual(reader.requests.at(-1), ['GET', '?role=0&after=3']);
  });

  test('after an empty long poll the same cursor is asked again', { timeout: 40000 }, async () => {
    const { host, viewer } = await room();
    const Recorder = recording(Signal);
    const reader = new Recorder({ ...viewer, abort: undefined });
    await host.send('offer', 'first');
    assert.equal(await reader.next('offer'), 'first');
    const waiting = reader.next('offer');
    await new Promise((r) => setTimeout(r, 13000));  // the relay answers 204 after 12 seconds
    await host.send('offer', 'second');
    assert.equal(await waiting, 'second');
    assert.deepEqual(reader.requests, [['GET', '?role=1&after=0'], ['GET', '?role=1&after=1'],
                                       ['GET', '?role=1&after=1']]);
  });

  test('messages are bound to room, direction and position', async () => {
    const { host, viewer } = await room();
    await host.send('offer', 'zero');
    await host.send('offer', 'one');
    await viewer.send('request', 'mine');
    const get = async (role) => (await fetch(`${host.url}?role=${role}&after=0`, { headers: { 'X-Room-Key': host.bearer } })).json();
    const [e0, e1] = await get(1);
    const [v0] = await get(0);
    const Tampered = recording(Signal);
    const reader = (who) => new Tampered({ ...who, abort: undefined });
    const failsToOpen = async (client, script, type = 'offer') => {
      client.script = script;
      await assert.rejects(client.next(type), (e) => e.name === 'OperationError');
    };
    await failsToOpen(reader(viewer), [[e1]]);             // second message at the first position
    const repeated = reader(viewer);
    repeated.script = [[e0, e0]];
    assert.equal(await repeated.next('offer'), 'zero');
    await failsToOpen(repeated, []);                       // the first message again at the second position
    assert.equal(repeated.read, 1);
    await failsToOpen(reader(host), [[e0]]);               // host's own message read back as the viewer's
    await failsToOpen(reader(viewer), [[v0]], 'request');  // viewer's own message read back as the host's
    // Another room with the same keys would still differ in its id: the room id is part of the data.
    const elsewhere = reader(viewer);
    elsewhere.url = elsewhere.url.replace(/[^/]+$/, base64(random(16)));
    await failsToOpen(elsewhere, [[e0]]);
    // Untouched, they open.
    const honest = reader(viewer);
    honest.script = [[e0, e1]];
    assert.deepEqual([await honest.next('offer'), await honest.next('offer')], ['zero', 'one']);
  });

  test('types: "denied" and unexpected types have their own texts', async () => {
    const { host, viewer } = await room();
    await host.send('denied', null);
    await rejects(viewer.next('offer'), '共享端本次只接受已登记的 Windows 控制端。');
    await host.send('surprise', 1);
    await rejects(viewer.next('offer'), '邀请已经处理，请重新生成。');
    assert.equal(viewer.read, 2);
  });

  test('malformed answers', async () => {
    const { viewer } = await room();
    const Tampered = recording(Signal);
    const cases = [  // the parsed answer of one long poll, and the text
      [{}, '信令响应格式有误。'],
      [null, '信令响应格式有误。'],
      ['AAAA', '信令响应格式有误。'],
      [['a', 'b', 'c', 'd', 'e'], '信令响应格式有误。'],
      [[null], '信令消息格式有误。'],
      [[42], '信令消息格式有误。'],
      [['A'.repeat(81921)], '信令消息格式有误。'],
    ];
    for (const [answer, text] of cases) {
      const client = new Tampered({ ...viewer, abort: undefined });
      client.script = [answer];
      await rejects(client.next('offer'), text);
    }
  });

  test('refusals map to their texts; a refused post keeps its sequence number', async () => {
    const { host, viewer } = await room();
    const stranger = await Signal.open(plain.origin, newInvitation(), 1);
    await rejects(stranger.next('offer'), missing);
    await rejects(stranger.send('request', 1), missing);
    assert.equal(stranger.written, 0);
    await rejects(host.create('', false), conflict);                  // room exists
    for (let i = 0; i < 4; i++) await viewer.send('m', i);
    await rejects(viewer.send('m', 4), conflict);                     // message limit reached
    assert.equal(viewer.written, 4);
    await rejects(viewer.request('GET', '?role=1&after=5'), '信令服务返回 400。');
    await rejects(viewer.request('GET', '?role=2&after=0'), '信令服务返回 400。');
    await rejects(viewer.request('PATCH', '?role=1'), '信令服务返回 405。');
    await rejects(viewer.request('POST', '?role=1', 'A'.repeat(81924)), '信令服务返回 413。');
    await rejects(viewer.request('POST', '?role=1', 'A'.repeat(2000000)), '信令服务返回 413。');
    await rejects(viewer.request('POST', '?role=1', 'A'.repeat(37)), '信令服务返回 400。');  // under 28 bytes
    // The create key.
    const refused = await Signal.open(guarded.origin, newInvitation(), 0);
    await rejects(refused.create('', false), '信令服务拒绝建房，请检查建房口令。');
    await rejects(refused.create('wrong', false), '信令服务拒绝建房，请检查建房口令。');
    assert.equal(await refused.create(createKey, false), 7200000);
  });

  test('a failed post is sealed again under the same number', async () => {
    const { host, viewer } = await room();
    class Flaky extends Signal {
      fail = true;
      async request(method, ...rest) {
        if (method === 'POST' && this.fail) { this.fail = false; throw new TypeError('fetch failed'); }
        return super.request(method, ...rest);
      }
    }
    const sender = new Flaky({ ...viewer, abort: undefined });
    await assert.rejects(sender.send('request', 'lost'), TypeError);
    assert.equal(sender.written, 0);
    await sender.send('request', 'again');
    assert.equal(await host.next('request'), 'again');
  });

  test('aborting the page cancels polls but not the removal', async () => {
    const { host, viewer } = await room();
    const page = new AbortController();
    viewer.abort = page.signal;
    const waiting = viewer.next('offer');
    setTimeout(() => page.abort(), 50);
    await assert.rejects(waiting, (e) => e.name === 'AbortError');
    assert.equal(viewer.read, 0);
    host.abort = page.signal;
    await assert.rejects(host.send('offer', 1), (e) => e.name === 'AbortError');
    await host.remove();  // still sent: the room is gone afterwards
    viewer.abort = undefined;
    await rejects(viewer.next('offer'), missing);
  });
});

describe('PairTicket', () => {
  test('open checks the code and address; private relays use a derived id', async () => {
    await rejects(PairTicket.open(plain.origin, newInvitation()), '长期配对码格式有误。');
    await rejects(PairTicket.open('http://relay.example.com', pairCode()), '信令服务须使用 HTTPS 域名，或本机 HTTP 地址。');
    const code = pairCode();
    const ticket = await PairTicket.open(plain.origin, code);
    assert.match(ticket.id, /^[A-Za-z0-9_-]{22}$/);
    assert.notEqual(ticket.id, code.split('.')[1]);
    assert.equal(ticket.url, `${plain.origin}/v1/pairs/${ticket.id}`);
    assert.match(ticket.bearer, /^[A-Za-z0-9_-]{43}$/);
    const again = await PairTicket.open(plain.origin + '/', code);
    assert.deepEqual([again.id, again.bearer], [ticket.id, ticket.bearer]);
  });

  test('publish, read, replace, remove', async () => {
    const code = pairCode();
    const owner = base64(random(32));
    const host = await PairTicket.open(plain.origin, code);
    const viewer = await PairTicket.open(plain.origin, code);
    await rejects(viewer.read(), '配对设备当前未在等待连接，或信令服务尚未升级。');
    await host.remove();  // nothing published: nothing sent, no failure
    const first = newInvitation();
    await host.publish(first, owner, '');
    assert.match(host.tag, /^[A-Za-z0-9_-]{22}$/);
    assert.equal(await viewer.read(), first);
    const raw = await fetch(host.url, { headers: { 'X-Room-Key': host.bearer } });
    assert.equal((await raw.text()).length, 100);
    const second = newInvitation();
    await host.publish(second, owner, '');
    assert.equal(await viewer.read(), second);
    await host.remove();
    await rejects(viewer.read(), '配对设备当前未在等待连接，或信令服务尚未升级。');
  });

  test('another owner, a refused create key, unexpected statuses', async () => {
    const code = pairCode();
    const host = await PairTicket.open(plain.origin, code);
    await host.publish(newInvitation(), base64(random(32)), '');
    const rival = await PairTicket.open(plain.origin, code);
    await rejects(rival.publish(newInvitation(), base64(random(32)), ''),
                  '这台设备已有长期监听。请停止旧客户端，或等待旧监听过期。');
    await host.remove();
    const guardedTicket = await PairTicket.open(guarded.origin, code);
    await rejects(guardedTicket.publish(newInvitation(), base64(random(32)), 'wrong'),
                  '长期监听发布失败。请更新信令服务，并核对建房口令。');
    await guardedTicket.publish(newInvitation(), base64(random(32)), createKey);
    await guardedTicket.remove();
    class Answering extends PairTicket {
      async request() { return this.answer; }
    }
    const fake = new Answering(host);
    const cases = [
      [{ status: 503, ok: false, text: '' }, '信令服务返回 503。'],
      [{ status: 200, ok: true, text: 'A'.repeat(37) }, '配对响应格式有误。'],
      [{ status: 200, ok: true, text: 'A'.repeat(769) }, '配对响应格式有误。'],
      [{ status: 200, ok: true, text: 'A'.repeat(99) + '=' }, '配对响应格式有误。'],
    ];
    for (const [answer, text] of cases) {
      fake.answer = answer;
      await rejects(fake.read(), text);
    }
  });

  test('a ticket that opens to something other than an invitation', async () => {
    const code = pairCode();
    const host = await PairTicket.open(plain.origin, code);
    const nonce = random(12);
    const sealed = await crypto.subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData: new TextEncoder().encode(host.id) },
                                               host.cipher, new TextEncoder().encode(pairCode()));
    const body = base64(new Uint8Array([...nonce, ...new Uint8Array(sealed)]));
    const headers = { 'X-Room-Key': host.bearer, 'X-Close-Key': base64(random(32)), 'X-Ticket-Tag': base64(random(16)) };
    assert.equal((await fetch(host.url, { method: 'PUT', headers, body })).status, 201);
    await rejects(host.read(), '配对响应格式有误。');
    // Sealed for another ticket id: does not open.
    const other = await PairTicket.open(plain.origin, code);
    other.id = base64(random(16));
    await host.publish(newInvitation(), headers['X-Close-Key'], '');
    await assert.rejects(other.read(), (e) => e.name === 'OperationError');
  });

  test('the public relay service lists a host under its public pair code', async () => {
    const pub = await transportFor(attended.origin);
    const owner = base64(random(32));
    const code = await publicPairCode(pairCode(), owner);
    const host = await pub.PairTicket.open(attended.origin, code);
    assert.equal(host.id, code.split('.')[1]);
    assert.equal(host.url, `${attended.origin}/v1/attended-pairs/${host.id}`);
    const invitation = newInvitation();
    await host.publish(invitation, owner, '');
    const viewer = await pub.PairTicket.open(attended.origin + '/', code);
    assert.equal(await viewer.read(), invitation);
    // The same code on the same relay, when it is not the public service, is a different ticket.
    const privately = await PairTicket.open(attended.origin, code);
    assert.equal(privately.url, `${attended.origin}/v1/pairs/${privately.id}`);
    await rejects(privately.read(), '配对设备当前未在等待连接，或信令服务尚未升级。');
    await host.remove();
    await rejects(viewer.read(), '配对设备当前未在等待连接，或信令服务尚未升级。');
  });
});
