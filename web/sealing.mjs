// Credentials and sealing: Base64 texts, invitations and pair codes, the confirmation code, the
// password-sealed bookmark, and the sealed envelopes (HKDF-derived AES-GCM keys) the relay clients send.
// The names that transport.mjs does not re-export are shared with the relay clients only.

// Fixed labels. Every component that computes the same value must use the same text; changing one breaks
// every invitation, pair code and bookmark made before.
export const labels = Object.freeze({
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

export const encoder = new TextEncoder();
export const decoder = new TextDecoder();  // replaces invalid sequences instead of failing
const subtle = globalThis.crypto.subtle;
export const alphabet = '[A-Za-z0-9_-]';

const failures = Object.freeze({
  ownerRecord: '本机配对记录不完整，请重新生成。',
  noPairing: '请先开启长期配对。',
  weakPassword: '请设置至少 12 个字符的密码，可使用一句容易记住的长句。',
  bookmarkShape: '设备链接不完整，请重新复制。',
  bookmarkOpen: '密码不正确，或设备链接已损坏。',
  nonce: '连接请求格式有误。',
});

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

export function from64(text) {
  const binary = atob(text.replace(/-/g, '+').replace(/_/g, '/'));
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

const canonical = (text) => base64(from64(text)) === text;
export const randomBytes = (n) => globalThis.crypto.getRandomValues(new Uint8Array(n));

const invitationShape = new RegExp(`^RD1\\.(${alphabet}{43})$`);
export const pairShape = new RegExp(`^RD2\\.(${alphabet}{22})\\.(${alphabet}{43})$`);
const ownerShape = new RegExp(`^${alphabet}{43}$`);
const nonceShape = new RegExp(`^${alphabet}{22}$`);
const bookmarkShape = new RegExp(`^v1\\.(${alphabet}{22})\\.(${alphabet}{16})\\.(${alphabet}{115})$`);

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

// ---- Confirmation code ----

export function confirmationCode(nonce) {
  if (typeof nonce !== 'string' || !nonceShape.test(nonce) || !canonical(nonce)) throw new Error(failures.nonce);
  const bytes = from64(nonce);
  const n = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(0);
  return String(n % 1000000).padStart(6, '0');
}

// ---- Sealed envelopes ----

export async function hkdfBase(secret) {
  return subtle.importKey('raw', secret, 'HKDF', false, ['deriveBits', 'deriveKey']);
}

function hkdfParams(salt, info) {
  return { name: 'HKDF', hash: 'SHA-256', salt: typeof salt === 'string' ? encoder.encode(salt) : salt,
           info: encoder.encode(info) };
}

export async function hkdfText(base, salt, info, bits) {
  return base64(await subtle.deriveBits(hkdfParams(salt, info), base, bits));
}

export async function hkdfKey(base, salt, info, usages) {
  return subtle.deriveKey(hkdfParams(salt, info), base, { name: 'AES-GCM', length: 256 }, false, usages);
}

export async function seal(key, plaintext, additionalData) {
  const nonce = randomBytes(12);
  const sealed = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv: nonce, additionalData }, key, plaintext));
  const envelope = new Uint8Array(12 + sealed.length);
  envelope.set(nonce);
  envelope.set(sealed, 12);
  return base64(envelope);
}

export async function unseal(key, text, additionalData) {
  const bytes = from64(text);
  return new Uint8Array(await subtle.decrypt({ name: 'AES-GCM', iv: bytes.subarray(0, 12), additionalData }, key,
                                             bytes.subarray(12)));
}
