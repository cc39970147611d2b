// Transport library shared by the viewer page and the host page: credential texts, the password-sealed
// bookmark, the encrypted room and pair-ticket clients, and the WebRTC helpers. It uses only the browser
// platform (Web Crypto, fetch, URL, abort signals, RTCPeerConnection) and shows the relay nothing readable.

import { publicSignal } from './service.mjs?v=media4';

export { publicSignal };

// Longest lifetime of a room (two hours); also the viewer's overall wait for a connection.
export const invitationLimit = 7200000;
// Lifetime assumed for a room whose relay does not report the long lifetime.
const temporaryLimit = 300000;

// Fixed labels. Every component that computes the same value must use the same text; changing one breaks
// every invitation, pair code and bookmark made before.
const labels = Object.freeze({
  roomSalt: 'korvelin-v1',                // 11 bytes: HKDF salt of the room values
  room: 'room',                           // 4 bytes: HKDF info of the room id
  authorization: 'kv-rm-authorization',   // 19 bytes: HKDF info of the room key
  direction: 'kv-rm-dir-',                // 10 bytes: HKDF info prefix of a message key, then the digit 0 or 1
  pairing: 'kv-pairing-ticket-1:',        // 20 bytes: HKDF info prefix of the ticket values, then a word
  locator: 'locator',                     // 7 bytes
  access: 'access',                       // 6 bytes
  cipher: 'cipher',                       // 6 bytes
  owner: 'korvelin-public-owner-1:',      // 24 bytes: prefixed to the owner text in publicPairCode
  bookmark: 'korvelin-bookmark-v1',       // 20 bytes: additional data of the bookmark cipher
});

const encoder = new TextEncoder();
const decoder = new TextDecoder();  // replaces invalid sequences instead of failing
const subtle = globalThis.crypto.subtle;
const alphabet = '[A-Za-z0-9_-]';
const loopbackHosts = new Set(['127.0.0.1', '[::1]', 'localhost']);

const failures = Object.freeze({
  ownerRecord: '本机配对记录不完整，请重新生成。',
  noPairing: '请先开启长期配对。',
  weakPassword: '请设置至少 12 个字符的密码，可使用一句容易记住的长句。',
  bookmarkShape: '设备链接不完整，请重新复制。',
  bookmarkOpen: '密码不正确，或设备链接已损坏。',
  nonce: '连接请求格式有误。',
  endpointParse: '请输入完整的信令服务地址。',
  endpointScheme: '信令服务须使用 HTTPS 域名，或本机 HTTP 地址。',
  invitation: '一次性密钥格式有误。',
  roomMissing: '邀请不存在、已过期，或信令地址不正确。',
  roomConflict: '邀请冲突或已使用，请重新生成。',
  createDenied: '信令服务拒绝建房，请检查建房口令。',
  listShape: '信令响应格式有误。',
  messageShape: '信令消息格式有误。',
  denied: '共享端本次只接受已登记的 Windows 控制端。',
  unexpected: '邀请已经处理，请重新生成。',
  pairCode: '长期配对码格式有误。',
  listening: '这台设备已有长期监听。请停止旧客户端，或等待旧监听过期。',
  publishFailed: '长期监听发布失败。请更新信令服务，并核对建房口令。',
  notWaiting: '配对设备当前未在等待连接，或信令服务尚未升级。',
  ticketShape: '配对响应格式有误。',
  stun: 'STUN 地址格式有误。',
  turn: '请检查 TURN 地址、用户名和密码。',
  noTurn: '请填写媒体中继的 TURN 地址、用户名和密码。',
  noRelay: '这台电脑没有取得中继线路。请核对 TURN 凭据、有效期和本网络是否允许访问该地址。',
  cancelled: '连接已取消。',
});

const statusText = (status) => '信令服务返回 ' + status + '。';

// ---- Base64 and credential texts ----

function asBytes(data) {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return new Uint8Array(data);
}

export function base64(bytes) {
  const view = asBytes(bytes);
  let binary = '';
  for (let i = 0; i < view.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, view.subarray(i, i + 0x8000));
  }
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function from64(text) {
  const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

const canonical = (text) => base64(from64(text)) === text;
const randomBytes = (n) => globalThis.crypto.getRandomValues(new Uint8Array(n));

const invitationShape = new RegExp(`^RD1\\.(${alphabet}{43})$`);
const pairShape = new RegExp(`^RD2\\.(${alphabet}{22})\\.(${alphabet}{43})$`);
const ownerShape = new RegExp(`^${alphabet}{43}$`);
const nonceShape = new RegExp(`^${alphabet}{22}$`);
const bookmarkShape = new RegExp(`^v1\\.(${alphabet}{22})\\.(${alphabet}{16})\\.(${alphabet}{115})$`);
const ticketShape = new RegExp(`^${alphabet}{38,768}$`);

export function newInvitation() {
  return 'RD1.' + base64(randomBytes(32));
}

export function credentialKind(value) {
  if (typeof value !== 'string') return '';
  let m = invitationShape.exec(value);
  if (m) return canonical(m[1]) ? 'invite' : '';
  m = pairShape.exec(value);
  if (m) return canonical(m[1]) && canonical(m[2]) ? 'pair' : '';
  return '';
}

export async function publicPairCode(code, owner) {
  if (credentialKind(code) !== 'pair' || typeof owner !== 'string' || !ownerShape.test(owner)) {
    throw new Error(failures.ownerRecord);
  }
  const digest = new Uint8Array(await subtle.digest('SHA-256', encoder.encode(labels.owner + owner)));
  const secret = pairShape.exec(code)[2];
  return 'RD2.' + base64(digest.subarray(0, 16)) + '.' + secret;
}

// ---- Password-sealed bookmark ----

async function bookmarkKey(password, salt) {
  const material = await subtle.importKey('raw', encoder.encode(password.normalize('NFC')), 'PBKDF2', false,
                                          ['deriveKey']);
  return subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 600000 }, material,
                          { name: 'AES-GCM', length: 256 }, false, ['encrypt', 'decrypt']);
}

export async function sealBookmark(code, password) {
  if (credentialKind(code) !== 'pair') throw new Error(failures.noPairing);
  if (typeof password !== 'string' || [...password.trim()].length < 12 || password.length > 128) {
    throw new Error(failures.weakPassword);
  }
  const salt = randomBytes(16);
  const nonce = randomBytes(12);
  const key = await bookmarkKey(password, salt);
  const sealed = await subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData: encoder.encode(labels.bookmark) },
                                      key, encoder.encode(code));
  return ['v1', base64(salt), base64(nonce), base64(sealed)].join('.');
}

export async function unlockBookmark(bookmark, password) {
  const m = typeof bookmark === 'string' ? bookmarkShape.exec(bookmark) : null;
  if (!m) throw new Error(failures.bookmarkShape);
  let code;
  try {
    const key = await bookmarkKey(password, from64(m[1]));
    const plain = await subtle.decrypt(
        { name: 'AES-GCM', iv: from64(m[2]), additionalData: encoder.encode(labels.bookmark) }, key, from64(m[3]));
    code = decoder.decode(plain);
  } catch {
    throw new Error(failures.bookmarkOpen);
  }
  if (credentialKind(code) !== 'pair') throw new Error(failures.bookmarkOpen);
  return code;
}

// ---- Confirmation code, relay addresses, time limits ----

export function confirmationCode(nonce) {
  if (typeof nonce !== 'string' || !nonceShape.test(nonce) || !canonical(nonce)) throw new Error(failures.nonce);
  const bytes = from64(nonce);
  const n = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(0);
  return String(n % 1000000).padStart(6, '0');
}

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

// ---- Sealed envelopes ----

async function hkdfBase(secret) {
  return subtle.importKey('raw', secret, 'HKDF', false, ['deriveBits', 'deriveKey']);
}

function hkdfParams(salt, info) {
  return { name: 'HKDF', hash: 'SHA-256', salt: typeof salt === 'string' ? encoder.encode(salt) : salt,
           info: encoder.encode(info) };
}

async function hkdfText(base, salt, info, bits) {
  return base64(await subtle.deriveBits(hkdfParams(salt, info), base, bits));
}

async function hkdfKey(base, salt, info, usages) {
  return subtle.deriveKey(hkdfParams(salt, info), base, { name: 'AES-GCM', length: 256 }, false, usages);
}

async function seal(key, plaintext, additionalData) {
  const nonce = randomBytes(12);
  const sealed = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData }, key, plaintext));
  const envelope = new Uint8Array(12 + sealed.length);
  envelope.set(nonce);
  envelope.set(sealed, 12);
  return base64(envelope);
}

async function unseal(key, text, additionalData) {
  const bytes = from64(text);
  return new Uint8Array(await subtle.decrypt({ name: 'AES-GCM', iv: bytes.subarray(0, 12), additionalData }, key,
                                             bytes.subarray(12)));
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
    if (message.type === 'denied') throw new Error(failures.denied);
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

// ---- WebRTC helpers ----

const stunShape = /^stuns?:[A-Za-z0-9.:[\]-]+$/;
const turnShape = /^turns?:[A-Za-z0-9.:[\]-]+(\?transport=(udp|tcp))?$/;

export function rtcServers(stun, turn, username, credential) {
  const servers = [];
  if (stun) {
    if (typeof stun !== 'string' || !stunShape.test(stun)) throw new Error(failures.stun);
    servers.push({ urls: stun });
  }
  if (turn) {
    if (typeof turn !== 'string' || !turnShape.test(turn) || !username || !credential) throw new Error(failures.turn);
    servers.push({ urls: turn, username, credential });
  }
  return servers;
}

export function hasTurn(servers) {
  if (!Array.isArray(servers)) return false;
  return servers.some((entry) => [].concat(entry?.urls ?? []).some((url) => typeof url === 'string' &&
                                                                              /^turns?:/i.test(url)));
}

export function hasRelay(description) {
  const sdp = description?.sdp;
  if (typeof sdp !== 'string') return false;
  return sdp.split('\n').some((line) => line.startsWith('a=candidate:') && /\styp relay(\s|$)/.test(line));
}

// Proves that a relayed address can be obtained through these servers.
export async function testRelay(servers) {
  if (!hasTurn(servers)) throw new Error(failures.noTurn);
  let peer = null;
  let relayed = false;
  try {
    peer = new RTCPeerConnection({ iceServers: servers, iceTransportPolicy: 'relay' });
    peer.createDataChannel('relay-check');
    const offer = await peer.createOffer();
    relayed = await new Promise((resolve) => {
      let timer = null;
      const finish = (result) => {
        clearTimeout(timer);
        peer.removeEventListener('icecandidate', onCandidate);
        peer.removeEventListener('icegatheringstatechange', onState);
        resolve(result);
      };
      const onCandidate = (event) => {
        const candidate = event.candidate;
        if (candidate && (candidate.type === 'relay' || / typ relay( |$)/.test(candidate.candidate))) finish(true);
      };
      const onState = () => {
        if (peer.iceGatheringState === 'complete') finish(hasRelay(peer.localDescription));
      };
      peer.addEventListener('icecandidate', onCandidate);
      peer.addEventListener('icegatheringstatechange', onState);
      timer = setTimeout(() => finish(false), 22000);
      peer.setLocalDescription(offer).catch(() => finish(false));
    });
  } catch {
    relayed = false;
  } finally {
    if (peer) peer.close();
  }
  if (!relayed) throw new Error(failures.noRelay);
}

// Sets the local description and waits for candidate gathering, so one complete description can be sent.
export async function localDescription(peer, description, abort) {
  await peer.setLocalDescription(description);
  if (peer.iceGatheringState !== 'complete') {
    const limit = hasTurn(peer.getConfiguration().iceServers) ? 22000 : 8500;
    await new Promise((resolve, reject) => {
      let timer = null;
      const done = (error) => {
        clearTimeout(timer);
        peer.removeEventListener('icegatheringstatechange', onState);
        if (abort) abort.removeEventListener('abort', onAbort);
        if (error) reject(error);
        else resolve();
      };
      const onState = () => {
        if (peer.iceGatheringState === 'complete') done();
      };
      const onAbort = () => done(new DOMException(failures.cancelled, 'AbortError'));
      if (abort && abort.aborted) {
        onAbort();
        return;
      }
      timer = setTimeout(() => done(), limit);  // send what has been gathered so far
      peer.addEventListener('icegatheringstatechange', onState);
      if (abort) abort.addEventListener('abort', onAbort);
      onState();
    });
  }
  const { type, sdp } = peer.localDescription;
  return { type, sdp };
}
