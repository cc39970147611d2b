// The relay clients: relay addresses and time limits, the client of one room and the client of one pair
// ticket. Everything they send is sealed first (sealing.mjs); the relay sees nothing readable.
import { publicSignal } from './service.mjs?v=media4';
import { rtcServers } from './rtc.mjs?v=media4';
import {
  alphabet, base64, credentialKind, decoder, encoder, from64, hkdfBase, hkdfKey, hkdfText, labels, pairShape,
  randomBytes, seal, unseal,
} from './sealing.mjs?v=media4';

// Longest lifetime of a room (two hours); also the viewer's overall wait for a connection.
export const invitationLimit = 7200000;
// Lifetime assumed for a room whose relay does not report the long lifetime.
const temporaryLimit = 300000;

const loopbackHosts = new Set(['127.0.0.1', '[::1]', 'localhost']);
const ticketShape = new RegExp(`^${alphabet}{38,768}$`);

const failures = Object.freeze({
  endpointParse: '请输入完整的信令服务地址。',
  endpointScheme: '信令服务须使用 HTTPS 域名，或本机 HTTP 地址。',
  invitation: '一次性密钥格式有误。',
  roomMissing: '邀请不存在、已过期，或信令地址不正确。',
  roomConflict: '邀请冲突或已使用，请重新生成。',
  createDenied: '信令服务拒绝建房，请检查建房口令。',
  listShape: '信令响应格式有误。',
  messageShape: '信令消息格式有误。',
  denied: '共享端本次只接受已登记的 Windows 控制端。',
  // A "denied" whose `reason` says the person at the host declined this request; older hosts send none.
  declined: '对方拒绝了本次连接。',
  unexpected: '邀请已经处理，请重新生成。',
  pairCode: '长期配对码格式有误。',
  listening: '这台设备已有长期监听。请停止旧客户端，或等待旧监听过期。',
  publishFailed: '长期监听发布失败。请更新信令服务，并核对建房口令。',
  notWaiting: '配对设备当前未在等待连接，或信令服务尚未升级。',
  ticketShape: '配对响应格式有误。',
});

const statusText = (status) => '信令服务返回 ' + status + '。';

// ---- Relay addresses, time limits ----

export function endpoint(value) {
  let url;
  try {
    url = new URL(String(value ?? '').trim());
  } catch {
    throw new Error(failures.endpointParse);
  }
  const schemeOk = url.protocol === 'https:' || (url.protocol === 'http:' && loopbackHosts.has(url.hostname));
  if (!schemeOk || url.username || url.password || url.search || url.hash || url.pathname !== '/') {
    throw new Error(failures.endpointScheme);
  }
  return url.origin;
}

export function isLoopback(address) {
  try {
    return loopbackHosts.has(new URL(address).hostname);
  } catch {
    return false;
  }
}

// A child abort signal that fires when `ms` run out or when the parent aborts, whichever comes first.
export function timeLimit(parent, ms) {
  const controller = new AbortController();
  let expired = false;
  let timer = null;
  const onParent = () => controller.abort(parent.reason);
  const dispose = () => {
    if (timer !== null) clearTimeout(timer);
    timer = null;
    if (parent) parent.removeEventListener('abort', onParent);
  };
  controller.signal.addEventListener('abort', dispose, { once: true });
  if (parent && parent.aborted) {
    controller.abort(parent.reason);
  } else {
    if (parent) parent.addEventListener('abort', onParent, { once: true });
    timer = setTimeout(() => {
      timer = null;
      expired = true;
      controller.abort(new DOMException('The operation timed out.', 'TimeoutError'));
    }, ms);
  }
  return {
    signal: controller.signal,
    dispose,
    get expired() {
      return expired;
    },
  };
}

function fetchOptions(method, headers, body, signal) {
  return { method, headers, body, credentials: 'omit', cache: 'no-store', redirect: 'error', signal,
           keepalive: method === 'DELETE' };
}

async function discard(response) {
  try {
    await response.body?.cancel();
  } catch {
    // nothing left to release
  }
}

// ---- Room client ----

// The short-lived TURN credentials a relay offers at GET /v1/ice-servers, as one entry per address in the
// form `rtcServers` checks (a viewer takes the first TURN entry of an offer, so each address stands alone).
// Addresses a page could not use are left out. A relay that offers none (404, a refusal, a network failure,
// an unexpected answer) yields an empty list: the caller goes on without.
export async function relayTurn(address, { createKey = '', signal } = {}) {
  const limit = timeLimit(signal, 8000);
  try {
    // Without a create key the request stays a simple one: no preflight for relays that lack the route.
    const headers = createKey ? { 'X-Create-Key': createKey } : {};
    const response = await fetch(endpoint(address) + '/v1/ice-servers', fetchOptions('GET', headers, undefined, limit.signal));
    if (response.status !== 200) {
      await discard(response);
      return [];
    }
    const answer = await response.json();
    const servers = [];
    for (const entry of Array.isArray(answer?.iceServers) ? answer.iceServers : []) {
      for (const url of [].concat(entry?.urls ?? [])) {
        try {
          servers.push(...rtcServers('', url, entry.username, entry.credential));
        } catch {
          // not an address this page can hand on
        }
      }
    }
    return servers;
  } catch {
    return [];
  } finally {
    limit.dispose();
  }
}

// The client of one relay room. Role 0 creates the room; role 1 joins it. Messages are sealed per direction
// and bound to their room, direction and position, so a relay that moves or repeats one makes `next` fail.
export class Signal {
  // Built by `open`; a derived class receives the same fields.
  constructor({ url, bearer, role, outgoing, incoming, abort }) {
    this.url = url;
    this.bearer = bearer;
    this.role = role;
    this.outgoing = outgoing;
    this.incoming = incoming;
    this.abort = abort;
    this.read = 0;
    this.written = 0;
    this.pending = [];
    this.closeKey = '';
  }

  static async open(address, invitation, role, abort) {
    if (credentialKind(invitation) !== 'invite') throw new Error(failures.invitation);
    const base = await hkdfBase(from64(invitation.slice(4)));
    const roomId = await hkdfText(base, labels.roomSalt, labels.room, 128);
    const bearer = await hkdfText(base, labels.roomSalt, labels.authorization, 256);
    const outgoing = await hkdfKey(base, labels.roomSalt, labels.direction + role, ['encrypt']);
    const incoming = await hkdfKey(base, labels.roomSalt, labels.direction + (1 - role), ['decrypt']);
    const origin = endpoint(address);
    return new this({ url: origin + '/v1/rooms/' + roomId, bearer, role, outgoing, incoming, abort });
  }

  // From now on the room's requests end when `abort` does (in place of the signal given at opening).
  abortWith(abort) {
    this.abort = abort;
  }

  // The one transport step every other operation goes through.
  async request(method, query = '', body = undefined, createKey = '') {
    const headers = { 'X-Room-Key': this.bearer };
    if (createKey) headers['X-Create-Key'] = createKey;
    if (method === 'PUT' || method === 'DELETE') headers['X-Close-Key'] = this.closeKey;
    // Giving a room up must not be cancelled along with the page's work.
    const limit = method === 'DELETE' ? timeLimit(null, 4000) : timeLimit(this.abort, 20000);
    try {
      const response = await fetch(this.url + query, fetchOptions(method, headers, body, limit.signal));
      const { status } = response;
      if (status < 200 || status > 299) {
        await discard(response);
        if (status === 404) throw new Error(failures.roomMissing);
        if (status === 409) throw new Error(failures.roomConflict);
        if (status === 403 && method === 'PUT') throw new Error(failures.createDenied);
        throw new Error(statusText(status));
      }
      if (method === 'GET' && status !== 204) return { headers: response.headers, messages: await response.json() };
      await discard(response);
      return { headers: response.headers, messages: [] };
    } finally {
      limit.dispose();
    }
  }

  // Creates the room; answers its lifetime in milliseconds.
  async create(createKey, temporary) {
    this.closeKey = base64(randomBytes(32));
    let query = '';
    if (temporary) query = new URL(this.url).origin === publicSignal ? '?attended=1' : '?temporary=1';
    const { headers } = await this.request('PUT', query, undefined, createKey);
    const lifetime = Number(headers.get('X-Invite-Lifetime')) * 1000;
    return lifetime === invitationLimit ? invitationLimit : temporaryLimit;
  }

  remove() {
    return this.request('DELETE');
  }

  aad(direction, sequence) {
    const room = this.url.slice(this.url.lastIndexOf('/') + 1);
    return encoder.encode(room + ':' + direction + ':' + sequence);
  }

  async send(type, data) {
    const plaintext = encoder.encode(JSON.stringify({ type, data }));
    const envelope = await seal(this.outgoing, plaintext, this.aad(this.role, this.written));
    await this.request('POST', '?role=' + this.role, envelope);
    this.written += 1;  // only a delivered message uses up its sequence number
  }

  async next(type) {
    while (this.pending.length === 0) {
      const { messages } = await this.request('GET', '?role=' + this.role + '&after=' + this.read);
      if (!Array.isArray(messages) || messages.length > 4) throw new Error(failures.listShape);
      this.pending = messages;
    }
    const text = this.pending[0];
    if (typeof text !== 'string' || text.length > 81920) throw new Error(failures.messageShape);
    const plain = await unseal(this.incoming, text, this.aad(1 - this.role, this.read));
    const message = Object(JSON.parse(decoder.decode(plain)));
    this.pending.shift();
    this.read += 1;
    if (message.type === 'denied') {
      throw new Error(message.data?.reason === 'declined' ? failures.declined : failures.denied);
    }
    if (message.type !== type) throw new Error(failures.unexpected);
    return message.data;
  }
}

// ---- Pair-ticket client ----

// The client of one pair ticket: the host publishes a sealed invitation under it; a paired viewer reads it.
export class PairTicket {
  constructor({ url, id, bearer, cipher }) {
    this.url = url;
    this.id = id;
    this.bearer = bearer;
    this.cipher = cipher;
  }

  static async open(address, code) {
    if (credentialKind(code) !== 'pair') throw new Error(failures.pairCode);
    const origin = endpoint(address);
    const [, device, secret] = pairShape.exec(code);
    const base = await hkdfBase(from64(secret));
    const salt = from64(device);
    // The public relay service lists a host under the device id of its public pair code.
    const attended = origin === publicSignal;
    const id = attended ? device : await hkdfText(base, salt, labels.pairing + labels.locator, 128);
    const bearer = await hkdfText(base, salt, labels.pairing + labels.access, 256);
    const cipher = await hkdfKey(base, salt, labels.pairing + labels.cipher, ['encrypt', 'decrypt']);
    const url = origin + '/v1/' + (attended ? 'attended-pairs' : 'pairs') + '/' + id;
    return new this({ url, id, bearer, cipher });
  }

  async request(method, { body, createKey, signal } = {}) {
    const headers = { 'X-Room-Key': this.bearer };
    if (method !== 'GET') {
      headers['X-Close-Key'] = this.owner ?? '';
      headers['X-Ticket-Tag'] = this.tag ?? '';
    }
    if (createKey) headers['X-Create-Key'] = createKey;
    const limit = timeLimit(signal, method === 'DELETE' ? 4000 : 10000);
    try {
      const response = await fetch(this.url, fetchOptions(method, headers, body, limit.signal));
      const { status, ok } = response;
      if (ok && method === 'GET') return { status, ok, text: await response.text() };
      await discard(response);
      return { status, ok, text: '' };
    } finally {
      limit.dispose();
    }
  }

  async publish(invitation, owner, createKey, signal) {
    this.owner = owner;
    this.tag = base64(randomBytes(16));
    const body = await seal(this.cipher, encoder.encode(invitation), encoder.encode(this.id));
    const { status } = await this.request('PUT', { body, createKey, signal });
    if (status === 409) throw new Error(failures.listening);
    if (status !== 201) throw new Error(failures.publishFailed);
  }

  async read(signal) {
    const { status, ok, text } = await this.request('GET', { signal });
    if (status === 404) throw new Error(failures.notWaiting);
    if (!ok) throw new Error(statusText(status));
    if (!ticketShape.test(text)) throw new Error(failures.ticketShape);
    const invitation = decoder.decode(await unseal(this.cipher, text, encoder.encode(this.id)));
    if (credentialKind(invitation) !== 'invite') throw new Error(failures.ticketShape);
    return invitation;
  }

  async remove() {
    if (this.owner === undefined) return;
    await this.request('DELETE');
  }
}
