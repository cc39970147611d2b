// korvelin-signal stops in order on SIGTERM and SIGINT: it stops accepting, closes kept-alive connections
// between requests, answers waiting long polls as at the end of their wait, finishes the requests in
// flight, and exits with 0.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { startSignal } from '../support/signal.mjs';

const key = 'A'.repeat(43);
const roomId = () => Buffer.from(crypto.getRandomValues(new Uint8Array(16))).toString('base64url');
const envelope = Buffer.alloc(40, 7).toString('base64url');

// A raw connection that collects what the server sends and notes when the server closes it.
function open(port) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    const conn = { socket, data: '', closed: null };
    conn.closed = new Promise((done) => socket.once('close', done));
    socket.setEncoding('latin1');
    socket.on('data', (d) => {
      conn.data += d;
      conn.waiters?.forEach((w) => w());
    });
    // Resolves with everything received once it matches; rejects when the connection closes first.
    conn.until = (pattern) => new Promise((done, fail) => {
      const check = () => { if (pattern.test(conn.data)) { conn.waiters.delete(check); done(conn.data); } };
      (conn.waiters ??= new Set()).add(check);
      check();
      conn.closed.then(() => fail(new Error(`closed before ${pattern}; received ${JSON.stringify(conn.data)}`)));
    });
    socket.once('connect', () => resolve(conn));
    socket.once('error', reject);
  });
}

const head = (method, path, extra = '') =>
  `${method} ${path} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Room-Key: ${key}\r\nX-Close-Key: ${key}\r\n${extra}\r\n`;

for (const signal of ['SIGTERM', 'SIGINT']) {
  test(`${signal}: a waiting long poll gets 204, a request in flight is finished, then exit 0`, { timeout: 30000 }, async () => {
    const relay = await startSignal();
    const room = `/v1/rooms/${roomId()}`;
    assert.equal((await fetch(relay.origin + room, { method: 'PUT', headers: { 'X-Room-Key': key, 'X-Close-Key': key } })).status, 201);

    // Parked: a long poll on an empty queue.
    const poll = await open(relay.port);
    poll.socket.write(head('GET', `${room}?role=0&after=0`));
    // In flight: a post whose body the client has not sent yet; the 100 Continue shows the server took it up.
    const post = await open(relay.port);
    post.socket.write(head('POST', `${room}?role=1`, `Content-Length: ${envelope.length}\r\nExpect: 100-continue\r\n`));
    await post.until(/^HTTP\/1\.1 100 Continue\r\n\r\n/);
    // Idle: a kept-alive connection between requests.
    const idle = await open(relay.port);
    idle.socket.write('GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n');
    await idle.until(/^HTTP\/1\.1 204 /);
    // The poll's connection was accepted before the post's (which has its 100 Continue); whether the poll is
    // parked already or read only after the signal, it gets the 204 below.

    relay.kill(signal);
    await idle.closed;  // the idle connection is closed first thing; the listener is already gone then
    await assert.rejects(open(relay.port), { code: 'ECONNREFUSED' });

    const polled = await poll.until(/\r\n\r\n/);
    assert.match(polled, /^HTTP\/1\.1 204 /);
    assert.match(polled, /\r\nConnection: close\r\n/i);

    post.socket.write(envelope);
    const posted = await post.until(/\r\n\r\nHTTP\/1\.1 \d+ [^\r]*\r\n[\s\S]*\r\n\r\n/);
    assert.match(posted, /\r\n\r\nHTTP\/1\.1 204 /);

    assert.equal(await relay.exited, 0);
    await Promise.all([poll.closed, post.closed]);
    assert.doesNotMatch(relay.log, /accept tcp/);  // no error line: this is not a failure
  });
}

test('a request still unfinished when the bound runs out is cut off without an answer; exit 0 all the same', { timeout: 30000 }, async () => {
  const relay = await startSignal();
  const room = `/v1/rooms/${roomId()}`;
  assert.equal((await fetch(relay.origin + room, { method: 'PUT', headers: { 'X-Room-Key': key, 'X-Close-Key': key } })).status, 201);
  const post = await open(relay.port);
  post.socket.write(head('POST', `${room}?role=1`, `Content-Length: ${envelope.length}\r\nExpect: 100-continue\r\n`));
  await post.until(/^HTTP\/1\.1 100 Continue\r\n\r\n/);
  relay.kill('SIGTERM');  // the body never comes: the program waits for it until its stop bound
  assert.equal(await relay.exited, 0);
  await post.closed;
  assert.equal(post.data, 'HTTP/1.1 100 Continue\r\n\r\n');
});
