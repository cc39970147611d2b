// Credential texts, the public pair code, bookmarks, confirmation codes, relay addresses and time limits.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import {
  base64, newInvitation, credentialKind, publicPairCode, sealBookmark, unlockBookmark, confirmationCode,
  endpoint, isLoopback, timeLimit, invitationLimit,
} from '../../web/transport.mjs';
import { sleep } from '../support/process.mjs';

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const random = (n) => crypto.getRandomValues(new Uint8Array(n));
// The same text with the lowest (data-free) bit of its last character set.
const stray = (text) => text.slice(0, -1) + ALPHABET[ALPHABET.indexOf(text.at(-1)) | 1];
const pairCode = (device = random(16), secret = random(32)) => `RD2.${base64(device)}.${base64(secret)}`;
const rejects = (promise, message) => assert.rejects(promise, (e) => e instanceof Error && e.message === message);
const throwsText = (fn, message) => assert.throws(fn, (e) => e instanceof Error && e.message === message);

describe('base64', () => {
  test('URL-safe alphabet without padding, for buffers and views', () => {
    const cases = [
      [[], ''],
      [[0xfb], '-w'],
      [[0xff, 0xff], '__8'],
      [[0xfb, 0xef, 0xbe], '----'],
      [[0xff, 0xff, 0xff, 0x00], '____AA'],
    ];
    for (const [bytes, text] of cases) {
      assert.equal(base64(new Uint8Array(bytes)), text);
      assert.equal(base64(new Uint8Array(bytes).buffer), text);
    }
    const big = new Uint8Array(100000).map((_, i) => i * 7);
    assert.equal(base64(new DataView(big.buffer, 1, 99999)), Buffer.from(big.subarray(1)).toString('base64url'));
  });
});

describe('credentialKind', () => {
  const invitation = newInvitation();
  const secret = base64(random(32));
  const device = base64(random(16));
  test('new invitations have the invitation shape', () => {
    assert.match(invitation, /^RD1\.[A-Za-z0-9_-]{43}$/);
    assert.notEqual(newInvitation(), invitation);
  });
  test('table of texts', () => {
    const cases = [
      [invitation, 'invite'],
      ['RD1.' + base64(new Uint8Array(32)), 'invite'],
      [`RD2.${device}.${secret}`, 'pair'],
      [stray(invitation.slice(0, -1) + 'A'), ''],    // last character carries stray bits
      [`RD2.${stray(device.slice(0, -1) + 'A')}.${secret}`, ''],
      [`RD2.${device}.${stray(secret.slice(0, -1) + 'A')}`, ''],
      [`RD2.${device}A.${secret}`, ''],              // 23-character device id
      [`RD2.${device}.${secret}=`, ''],
      [`RD2.${device.slice(0, 21)}=.${secret}`, ''],
      [invitation + '=', ''],
      [invitation.slice(0, 46), ''],
      [invitation + '\n', ''],
      ['rd1.' + invitation.slice(4), ''],
      ['RD1.' + invitation.slice(4, 46) + '+', ''],
      ['RD2.' + invitation.slice(4), ''],
      [`RD1.${device}.${secret}`, ''],
      [' ' + invitation, ''],
      ['', ''],
      [null, ''],
      [undefined, ''],
      [47, ''],
      [[invitation], ''],
      [{ toString: () => invitation }, ''],
    ];
    for (const [value, kind] of cases) assert.equal(credentialKind(value), kind, String(value));
  });
});

describe('publicPairCode', () => {
  const owner = base64(random(32));
  test('device id depends only on the owner; the secret is kept', async () => {
    const secret = random(32);
    const a = await publicPairCode(pairCode(random(16), secret), owner);
    const b = await publicPairCode(pairCode(random(16), secret), owner);
    assert.equal(a, b);
    assert.equal(credentialKind(a), 'pair');
    assert.equal(a.split('.')[2], base64(secret));
    const other = await publicPairCode(pairCode(random(16), secret), base64(random(32)));
    assert.notEqual(other.split('.')[1], a.split('.')[1]);
    assert.equal(other.split('.')[2], a.split('.')[2]);
    const otherSecret = await publicPairCode(pairCode(random(16), random(32)), owner);
    assert.equal(otherSecret.split('.')[1], a.split('.')[1]);
  });
  test('refuses incomplete records', async () => {
    const text = '本机配对记录不完整，请重新生成。';
    const cases = [
      [newInvitation(), owner],
      ['RD2.x', owner],
      [pairCode(), owner.slice(1)],
      [pairCode(), owner + 'A'],
      [pairCode(), owner.slice(1) + '='],
      [pairCode(), owner.slice(1) + '+'],
      [pairCode(), undefined],
      [pairCode(), random(32)],
    ];
    for (const [code, o] of cases) await rejects(publicPairCode(code, o), text);
  });
});

describe('bookmarks', () => {
  const code = pairCode();
  const password = 'correct horse battery staple';
  const wrong = '密码不正确，或设备链接已损坏。';

  test('seal and unlock', async () => {
    const bookmark = await sealBookmark(code, password);
    assert.match(bookmark, /^v1\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{16}\.[A-Za-z0-9_-]{115}$/);
    assert.equal(bookmark.length, 158);
    assert.equal(await unlockBookmark(bookmark, password), code);
    assert.notEqual(await sealBookmark(code, password), bookmark);  // fresh salt and nonce
    await rejects(unlockBookmark(bookmark, password + 'x'), wrong);
    await rejects(unlockBookmark(bookmark, password.toUpperCase()), wrong);
  });

  test('white space counts for the key; NFC does not matter', async () => {
    const spaced = await sealBookmark(code, 'correct horse battery ');
    await rejects(unlockBookmark(spaced, 'correct horse battery'), wrong);
    assert.equal(await unlockBookmark(spaced, 'correct horse battery '), code);
    const decomposed = await sealBookmark(code, 'cafe\u0301 au lait, s\u0301il vous plait');
    assert.equal(await unlockBookmark(decomposed, 'caf\u00e9 au lait, \u015bil vous plait'), code);
  });

  test('damaged bookmarks', async () => {
    const bookmark = await sealBookmark(code, password);
    const flip = (i) => bookmark.slice(0, i) + (bookmark[i] === 'A' ? 'B' : 'A') + bookmark.slice(i + 1);
    for (const i of [3, 27, 40, 100, 156]) await rejects(unlockBookmark(flip(i), password), wrong);
  });

  test('a bookmark that opens to anything but a pair code', async () => {
    // Sealed by hand with the bookmark format: salt, nonce, PBKDF2 600 000 rounds, the bookmark label.
    const sealRaw = async (plaintext) => {
      const salt = random(16);
      const nonce = random(12);
      const material = await crypto.subtle.importKey('raw', new TextEncoder().encode(password), 'PBKDF2', false,
                                                     ['deriveKey']);
      const key = await crypto.subtle.deriveKey({ name: 'PBKDF2', hash: 'SHA-256', salt, iterations: 600000 },
                                                material, { name: 'AES-GCM', length: 256 }, false, ['encrypt']);
      const sealed = await crypto.subtle.encrypt(
          { name: 'AES-GCM', iv: nonce, additionalData: new TextEncoder().encode('korvelin-bookmark-v1') }, key,
          new TextEncoder().encode(plaintext));
      return ['v1', base64(salt), base64(nonce), base64(sealed)].join('.');
    };
    assert.equal(await unlockBookmark(await sealRaw(code), password), code);  // the format as other parts seal it
    const foreign = 'RD1.' + base64(random(32)) + 'x'.repeat(23);           // 70 bytes, not a pair code
    await rejects(unlockBookmark(await sealRaw(foreign), password), wrong);
    const strayCode = `RD2.${stray(base64(random(16)).slice(0, -1) + 'A')}.${base64(random(32))}`;
    await rejects(unlockBookmark(await sealRaw(strayCode), password), wrong);
  });

  test('bookmark shapes', async () => {
    const bookmark = await sealBookmark(code, password);
    const [, salt, nonce, sealed] = bookmark.split('.');
    const text = '设备链接不完整，请重新复制。';
    const cases = [
      `v2.${salt}.${nonce}.${sealed}`,
      `v1.${salt}A.${nonce}.${sealed}`,
      `v1.${salt}.${nonce.slice(1)}.${sealed}`,
      `v1.${salt}.${nonce}.${sealed.slice(1)}`,
      `v1.${salt}.${nonce}.${sealed}=`,
      `v1.${salt}.${nonce}.${sealed.slice(1)}+`,
      ` ${bookmark}`,
      '',
      undefined,
      code,
    ];
    for (const value of cases) await rejects(unlockBookmark(value, password), text);
  });

  test('password rules count code points after trimming and UTF-16 units as typed', async () => {
    const text = '请设置至少 12 个字符的密码，可使用一句容易记住的长句。';
    const emoji = '\u{1F600}';
    const cases = [
      ['   abcdefghijk   ', false],    // 11 letters between spaces
      ['abcdefghijkl', true],
      ['一二三四五六七八九十百千', true],  // 12 Chinese characters
      ['一二三四五六七八九十百', false],
      [emoji.repeat(11), false],       // 22 UTF-16 units but 11 code points
      [emoji.repeat(12), true],
      ['a'.repeat(128), true],
      ['a'.repeat(129), false],
      [emoji.repeat(64), true],        // 128 UTF-16 units
      [emoji.repeat(64) + ' ', false], // 129 units as typed
      [' '.repeat(120) + 'abcdefghijk', false],
    ];
    for (const [pw, accepted] of cases) {
      if (accepted) assert.equal(await unlockBookmark(await sealBookmark(code, pw), pw), code, pw);
      else await rejects(sealBookmark(code, pw), text);
    }
    await rejects(sealBookmark(newInvitation(), password), '请先开启长期配对。');
    await rejects(sealBookmark(undefined, password), '请先开启长期配对。');
  });
});

describe('confirmationCode', () => {
  const nonce = (first) => base64(new Uint8Array([...first, ...random(12)]));
  test('first four bytes, big-endian, modulo one million, six digits', () => {
    const cases = [
      [[0, 0, 0, 0], '000000'],
      [[0, 0, 0x03, 0xe8], '001000'],
      [[0x00, 0x0f, 0x42, 0x3f], '999999'],
      [[0x00, 0x0f, 0x42, 0x40], '000000'],
      [[0xff, 0xff, 0xff, 0xff], '967295'],
      [[0x80, 0x00, 0x00, 0x07], '483655'],   // 2147483655: no sign trouble
      [[0x12, 0x34, 0x56, 0x78], '419896'],   // 305419896
    ];
    for (const [first, code] of cases) assert.equal(confirmationCode(nonce(first)), code);
  });
  test('refuses anything but a canonical 16-byte text', () => {
    const good = base64(random(16));
    const text = '连接请求格式有误。';
    for (const value of [stray(good.slice(0, -1) + 'A'), good.slice(1), good + 'A', good.slice(1) + '=',
                         good.slice(1) + '/', '', undefined, 12345]) {
      throwsText(() => confirmationCode(value), text);
    }
  });
});

describe('relay addresses', () => {
  test('endpoint normalises to an origin', () => {
    const cases = [
      ['  https://relay.example.com/  ', 'https://relay.example.com'],
      ['https://relay.example.com', 'https://relay.example.com'],
      ['HTTPS://Relay.Example.COM/', 'https://relay.example.com'],
      ['https://relay.example.com:443/', 'https://relay.example.com'],
      ['https://relay.example.com:8443', 'https://relay.example.com:8443'],
      ['http://localhost:8787/', 'http://localhost:8787'],
      ['http://LOCALHOST', 'http://localhost'],
      ['http://127.0.0.1:9000', 'http://127.0.0.1:9000'],
      ['http://[::1]:9000/', 'http://[::1]:9000'],
      ['https://10.1.2.3:444', 'https://10.1.2.3:444'],
    ];
    for (const [value, origin] of cases) assert.equal(endpoint(value), origin, value);
  });
  test('endpoint refusals', () => {
    const parse = '请输入完整的信令服务地址。';
    const scheme = '信令服务须使用 HTTPS 域名，或本机 HTTP 地址。';
    const cases = [
      ['', parse], ['   ', parse], ['relay.example.com', parse], ['/v1/rooms', parse], [undefined, parse],
      ['https://exa mple.com', parse],
      ['http://relay.example.com', scheme],
      ['http://127.0.0.2:8787', scheme],
      ['http://10.0.0.1', scheme],
      ['http://localhost.example.com', scheme],
      ['https://relay.example.com/v1', scheme],
      ['https://relay.example.com/?a=1', scheme],
      ['https://relay.example.com/#top', scheme],
      ['https://user@relay.example.com', scheme],
      ['https://user:pw@relay.example.com', scheme],
      ['http://localhost:8787/path', scheme],
      ['ftp://relay.example.com', scheme],
      ['ws://localhost', scheme],
    ];
    for (const [value, text] of cases) throwsText(() => endpoint(value), text);
  });
  test('isLoopback', () => {
    const cases = [
      ['http://127.0.0.1:8787/x', true],
      ['https://localhost', true],
      ['http://[::1]/', true],
      ['http://LocalHost:1', true],
      ['http://127.0.0.2', false],
      ['http://localhost.example.com', false],
      ['https://relay.example.com', false],
      ['localhost', false],
      ['', false],
      [undefined, false],
    ];
    for (const [value, yes] of cases) assert.equal(isLoopback(value), yes, String(value));
  });
});

describe('timeLimit', () => {
  test('a parent already aborted aborts the child at once, not expired', () => {
    const parent = new AbortController();
    const reason = new Error('gone');
    parent.abort(reason);
    const limit = timeLimit(parent.signal, 10000);
    assert.equal(limit.signal.aborted, true);
    assert.equal(limit.signal.reason, reason);
    assert.equal(limit.expired, false);
  });
  test('expiry aborts the child only, and reads as expired', async () => {
    const parent = new AbortController();
    const limit = timeLimit(parent.signal, 30);
    assert.equal(limit.signal.aborted, false);
    await sleep(80);
    assert.equal(limit.signal.aborted, true);
    assert.equal(limit.expired, true);
    assert.equal(limit.signal.reason.name, 'TimeoutError');
    assert.equal(parent.signal.aborted, false);
    const plain = timeLimit(undefined, 10);
    await sleep(40);
    assert.equal(plain.signal.aborted, true);
    assert.equal(plain.expired, true);
  });
  test('a parent abort before expiry is not expiry, and the timer stops', async () => {
    const parent = new AbortController();
    const limit = timeLimit(parent.signal, 40);
    parent.abort();
    assert.equal(limit.signal.aborted, true);
    await sleep(80);
    assert.equal(limit.expired, false);
  });
  test('dispose stops the timer and detaches from the parent', async () => {
    const parent = new AbortController();
    const limit = timeLimit(parent.signal, 20);
    limit.dispose();
    await sleep(50);
    parent.abort();
    assert.equal(limit.signal.aborted, false);
    assert.equal(limit.expired, false);
  });
  test('the invitation limit is two hours', () => assert.equal(invitationLimit, 2 * 60 * 60 * 1000));
});
