// A WebSocket client for tests that run in Node without a browser (Node 20 has no WebSocket of its own),
// with exactly the Host and Origin a test gives. Text and binary messages (fragmented or not) and the close
// handshake; it answers pings as a browser does.
import { createHash, randomBytes } from 'node:crypto';
import { request } from 'node:http';

const acceptSuffix = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

// Opens ws://127.0.0.1:port/path. Resolves with a WebSocketClient once the server has upgraded, or with
// { refused: status, body } when it answered with anything else.
export function openWebSocket({ port, path, host, origin }) {
  return new Promise((resolve, reject) => {
    const key = randomBytes(16).toString('base64');
    const headers = { Host: host, Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': key };
    if (origin != null) headers.Origin = origin;
    const req = request({ host: '127.0.0.1', port, path, headers, setHost: false, agent: false });
    req.on('upgrade', (res, socket, head) => {
      const accept = createHash('sha1').update(key + acceptSuffix).digest('base64');
      if (res.headers['sec-websocket-accept'] !== accept) {
        socket.destroy();
        reject(new Error('the server answered the upgrade with a wrong Sec-WebSocket-Accept'));
        return;
      }
      resolve(new WebSocketClient(socket, head, res.headers));
    });
    req.on('response', (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ refused: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

export class WebSocketClient {
  constructor(socket, head, headers) {
    this.socket = socket;
    this.headers = headers;
    this.messages = [];   // the text messages received, in order
    this.binary = [];     // the binary messages received (Buffers), in order
    this.fragments = null;   // a fragmented message so far: { opcode, parts }
    this.waiters = [];
    this.buffer = Buffer.alloc(0);
    this.sentClose = false;
    this.closed = new Promise((resolve) => { this.onClosed = resolve; });
    this.closeCode = null;
    socket.on('data', (d) => this.read(d));
    socket.on('close', () => this.finish(1006));
    socket.on('error', () => {});
    if (head?.length) this.read(head);
  }

  // Resolves once n text messages have arrived (all of them), or rejects when the channel closes first.
  async received(n) {
    while (this.messages.length < n) {
      if (this.closeCode !== null) throw new Error(`closed (${this.closeCode}) after ${this.messages.length} of ${n} messages`);
      await new Promise((resolve) => this.waiters.push(resolve));
    }
    return this.messages.slice();
  }

  // Resolves once n binary messages have arrived, or rejects when the channel closes first.
  async receivedBinary(n) {
    while (this.binary.length < n) {
      if (this.closeCode !== null) throw new Error(`closed (${this.closeCode}) after ${this.binary.length} of ${n} binary messages`);
      await new Promise((resolve) => this.waiters.push(resolve));
    }
    return this.binary.slice();
  }

  // Resolves at the next message of either kind (or the close).
  next() { return new Promise((resolve) => this.waiters.push(resolve)); }

  send(text) { this.frame(0x1, Buffer.from(text, 'utf8')); }

  close(code = 1000) {
    if (this.sentClose) return;
    this.sentClose = true;
    const payload = Buffer.alloc(2);
    payload.writeUInt16BE(code);
    this.frame(0x8, payload);
  }

  // The client masks every frame it sends.
  frame(opcode, payload) {
    if (this.socket.destroyed) return;
    const n = payload.length;
    const header = n < 126 ? Buffer.from([0x80 | opcode, 0x80 | n])
      : n < 65536 ? Buffer.from([0x80 | opcode, 0x80 | 126, n >> 8, n & 0xff])
        : Buffer.concat([Buffer.from([0x80 | opcode, 0x80 | 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(n)); return b; })()]);
    const mask = randomBytes(4);
    const masked = Buffer.alloc(n);
    for (let i = 0; i < n; i++) masked[i] = payload[i] ^ mask[i & 3];
    this.socket.write(Buffer.concat([header, mask, masked]));
  }

  read(data) {
    this.buffer = Buffer.concat([this.buffer, data]);
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      let n = b[1] & 0x7f, at = 2;
      if (n === 126) {
        if (b.length < 4) return;
        n = b.readUInt16BE(2);
        at = 4;
      } else if (n === 127) {
        if (b.length < 10) return;
        n = Number(b.readBigUInt64BE(2));
        at = 10;
      }
      if (b[1] & 0x80) {   // a server never masks: not a WebSocket server
        this.socket.destroy();
        this.finish(1002);
        return;
      }
      if (b.length < at + n) return;
      let opcode = b[0] & 0x0f, payload = b.subarray(at, at + n);
      const fin = (b[0] & 0x80) !== 0;
      this.buffer = b.subarray(at + n);
      if (opcode === 0x0 || ((opcode === 0x1 || opcode === 0x2) && !fin)) {
        // A piece of a fragmented message: kept until its last piece.
        if (opcode !== 0x0) this.fragments = { opcode, parts: [] };
        this.fragments.parts.push(Buffer.from(payload));
        if (!fin) continue;
        ({ opcode } = this.fragments);
        payload = Buffer.concat(this.fragments.parts);
        this.fragments = null;
      }
      if (opcode === 0x1) {
        this.messages.push(payload.toString('utf8'));
        this.wake();
      } else if (opcode === 0x2) {
        this.binary.push(Buffer.from(payload));
        this.wake();
      } else if (opcode === 0x8) {
        const code = payload.length >= 2 ? payload.readUInt16BE(0) : 1005;
        this.close(code);
        this.finish(code);
        this.socket.end();
        return;
      } else if (opcode === 0x9) {
        this.frame(0xA, payload);
      }
    }
  }

  finish(code) {
    if (this.closeCode !== null) return;
    this.closeCode = code;
    this.onClosed(code);
    this.wake();
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }
}
