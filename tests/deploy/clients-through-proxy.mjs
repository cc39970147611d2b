// The transport library's room and ticket clients against a real korvelin-signal behind a TLS reverse
// proxy. Started by proxies.test.mjs with KV_PROXY_ORIGIN (the proxy's HTTPS origin) and
// NODE_EXTRA_CA_CERTS (the test CA, which fetch trusts only when given at process start).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import * as transport from '../../web/transport.mjs';

const { Signal, PairTicket, newInvitation, base64 } = transport;
const origin = process.env.KV_PROXY_ORIGIN;
const random = (n) => crypto.getRandomValues(new Uint8Array(n));

async function room() {
  const invitation = newInvitation();
  const host = await Signal.open(origin, invitation, 0);
  await host.create('', false);
  const viewer = await Signal.open(origin, invitation, 1);
  return { host, viewer };
}

// Started first and awaited last: a long poll that nothing wakes runs to the relay's 12-second bound and
// comes back as the relay's 204, not as the proxy's time-out, while the other cases run.
const { host: idleHost } = await room();
const idle = fetch(`${idleHost.url}?role=0&after=0`, { headers: { 'X-Room-Key': idleHost.bearer } });

test('a room exchange over HTTPS; a waiting long poll is woken by a post', async () => {
  const { host, viewer } = await room();
  const waiting = host.next('request');
  await viewer.send('request', { nonce: 'n' });
  assert.deepEqual(await waiting, { nonce: 'n' });
  const viewerWaits = viewer.next('offer');
  await host.send('offer', { sdp: 'v=0 '.repeat(10000) });  // a large message passes whole
  assert.deepEqual(await viewerWaits, { sdp: 'v=0 '.repeat(10000) });
  await viewer.send('answer', 1);
  assert.equal(await host.next('answer'), 1);
  await host.remove();
  await assert.rejects(viewer.next('offer'), { message: '邀请不存在、已过期，或信令地址不正确。' });
});

test('a pair ticket is published, read and withdrawn over HTTPS', async () => {
  const code = `RD2.${base64(random(16))}.${base64(random(32))}`;
  const host = await PairTicket.open(origin, code);
  const invitation = newInvitation();
  await host.publish(invitation, base64(random(32)), '');
  const viewer = await PairTicket.open(origin, code);
  assert.equal(await viewer.read(), invitation);
  await host.remove();
  await assert.rejects(viewer.read(), { message: '配对设备当前未在等待连接，或信令服务尚未升级。' });
});

test('the relay sees the public Host: its own HTTPS page is accepted, another origin is not', async () => {
  const preflight = (from) => fetch(`${idleHost.url}?role=1`, { method: 'OPTIONS', headers: { Origin: from } });
  const own = await preflight(origin);
  assert.equal(own.status, 204);
  assert.equal(own.headers.get('access-control-allow-origin'), origin);
  const other = await preflight('https://elsewhere.example');
  assert.equal(other.status, 403);
  assert.equal(await other.text(), 'origin not allowed\n');
});

test('a long poll nobody wakes ends with the relay\'s 204', { timeout: 30000 }, async () => {
  const res = await idle;
  assert.equal(res.status, 204);
  assert.equal(res.headers.get('cache-control'), 'no-store');  // the relay's answer, passed through
});
