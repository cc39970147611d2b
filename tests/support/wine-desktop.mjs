// The real desktop program under Wine, driven from Linux: the Wine prefix of the windows build, a small Win32
// probe in the same Wine session, and one start of the program (its window address handed over by the scripted
// window host through a file). Needs the windows build (KORVELIN_WINDOWS_BUILD, default build/windows) and
// tools/wine-run.sh.
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { sleep } from './process.mjs';

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const build = path.resolve(process.env.KORVELIN_WINDOWS_BUILD ?? path.join(root, 'build/windows'));
export const scriptedProgram = path.join(build, 'src/desktop/Korvelin-scripted.exe');
export const probeExe = path.join(build, 'tests/windows/korvelin-probe.exe');
export const wineRun = path.join(root, 'tools/wine-run.sh');
// The prefix the windows test preset uses, so the Wine set-up is done once per build folder.
export const winePrefix = path.join(build, 'wine');

// Wine shows the Linux root as drive Z:.
export const windowsPath = (p) => 'Z:' + p.replaceAll('/', '\\');

// Polls until check() returns a value other than undefined; the bound only keeps a broken run from hanging.
export async function until(check, what) {
  for (let i = 0; i < 600; i++) {
    const v = await check();
    if (v !== undefined) return v;
    await sleep(100);
  }
  throw new Error(`gave up waiting for ${what}`);
}

export function probe(...args) {
  return new Promise((resolve, reject) => {
    execFile(wineRun, [`--prefix=${winePrefix}`, probeExe, ...args], { encoding: 'utf8' }, (err, stdout, stderr) => {
      if (err) reject(new Error(`probe ${args.join(' ')}: ${err.message} ${stderr}`));
      else resolve(stdout.trim());
    });
  });
}

// One HTTP/1.1 request with exactly the headers given (Host included), on a fresh connection.
export function request(port, method, urlPath, headers, body = '') {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, method, path: urlPath, setHost: false, agent: false,
        headers: { ...headers, 'Content-Length': Buffer.byteLength(body) } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      });
    req.on('error', reject);
    req.end(body);
  });
}

// One start of the program, from launch to the end of its process.
export class DesktopRun {
  constructor(exe = scriptedProgram, env = {}) {
    this.exe = exe;
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-wine-'));
    this.stderr = '';
    const handoff = windowsPath(this.dir);
    this.child = spawn(wineRun, [`--prefix=${winePrefix}`, exe],
      { env: { ...process.env, KORVELIN_TEST_HANDOFF: handoff, ...env } });
    this.child.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code) => resolve(code)));
  }

  // Waits for the window host to have loaded the page and handed over the address.
  async ready() {
    const file = path.join(this.dir, 'address');
    let ended = false;
    this.exited.then(() => { ended = true; });
    // The bound only keeps a broken start from hanging the suite; nothing is measured.
    for (let i = 0; i < 1200 && !fs.existsSync(file); i++) {
      if (ended) throw new Error(`program ended before its window opened: ${this.stderr}`);
      await sleep(100);
    }
    this.address = fs.readFileSync(file, 'utf8');
    const m = /^http:\/\/127\.0\.0\.1:(\d+)\/desktop\/#([A-Za-z0-9_-]{43})$/.exec(this.address);
    assert.ok(m, `window address ${this.address}`);
    this.port = Number(m[1]);
    this.key = m[2];
    this.host = `127.0.0.1:${this.port}`;
    this.origin = `http://${this.host}`;
  }

  native(op, body = {}) {
    return request(this.port, 'POST', `/native/${op}`,
      { Host: this.host, Origin: this.origin, 'X-Desktop-Key': this.key, 'Content-Type': 'application/json' },
      JSON.stringify(body));
  }

  async json(op, body = {}) {
    const r = await this.native(op, body);
    assert.equal(r.status, 200, `${op}: ${r.status}`);
    return JSON.parse(r.body.toString('utf8'));
  }

  // Closes the window the way a user would and returns the exit status.
  async close() {
    await probe('close');
    const code = await this.exited;
    fs.rmSync(this.dir, { recursive: true, force: true });
    return code;
  }

  kill() {
    if (this.child.exitCode === null) this.child.kill('SIGKILL');
    // Wine runs the Windows process apart from its launcher. Left behind by a failed case (its window or
    // error box still open), it would answer the next case's probes. It is the process of this program that
    // carries this run's hand-off folder (Wine's own processes started by this run carry the folder too).
    const mark = `KORVELIN_TEST_HANDOFF=${windowsPath(this.dir)}`;
    for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
      try {
        if (fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0')[0] === this.exe &&
            fs.readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(mark)) process.kill(Number(pid), 'SIGKILL');
      } catch {
        // gone meanwhile, or not ours to read
      }
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
