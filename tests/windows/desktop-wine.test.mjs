// The real Korvelin program under Wine, black box. The test build differs from Korvelin.exe only in its
// window host, which opens the window address the way a browser would and hands it over through a file.
// Everything else is driven over HTTP from Linux, through the program's own local server and native
// bridge; a small Win32 probe in the same Wine session reads the pointer, decodes frames and closes the
// window. Needs the windows build (KORVELIN_WINDOWS_BUILD, default build/windows) and tools/wine-run.sh.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.resolve(process.env.KORVELIN_WINDOWS_BUILD ?? path.join(root, 'build/windows'));
const program = path.join(build, 'src/desktop/Korvelin-scripted.exe');
const korvelin = path.join(build, 'src/desktop/Korvelin.exe');
const probeExe = path.join(build, 'tests/windows/korvelin-probe.exe');
const fakeRuntime = path.join(build, 'tests/windows/EmbeddedBrowserWebView.dll');
const wineRun = path.join(root, 'tools/wine-run.sh');
// The prefix the windows test preset uses, so the Wine set-up is done once per build folder.
const winePrefix = path.join(build, 'wine');

// The error box text of a window that cannot be opened.
const windowFailureText = '无法打开窗口。请安装或更新 Microsoft Edge WebView2 Runtime 后重试。';

const token = (n) => randomBytes(n).toString('base64url');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Wine shows the Linux root as drive Z:.
const windowsPath = (p) => 'Z:' + p.replaceAll('/', '\\');

// Polls until check() returns a value other than undefined; the bound only keeps a broken run from hanging.
async function until(check, what) {
  for (let i = 0; i < 600; i++) {
    const v = await check();
    if (v !== undefined) return v;
    await sleep(100);
  }
  throw new Error(`gave up waiting for ${what}`);
}

function probe(...args) {
  return new Promise((resolve, reject) => {
    execFile(wineRun, [`--prefix=${winePrefix}`, probeExe, ...args], { encoding: 'utf8' }, (err, stdout, stderr) => {
      if (err) reject(new Error(`probe ${args.join(' ')}: ${err.message} ${stderr}`));
      else resolve(stdout.trim());
    });
  });
}

// One HTTP/1.1 request with exactly the headers given (Host included), on a fresh connection.
function request(port, method, urlPath, headers, body = '') {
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
class DesktopRun {
  constructor(exe = program, env = {}) {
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

test('Korvelin under Wine: admission, a control session, a frame, and the profile across a restart', async (t) => {
  for (const f of [program, probeExe, wineRun]) assert.ok(fs.existsSync(f), `missing ${f}`);
  const run = new DesktopRun();
  t.after(() => run.kill());
  await run.ready();

  await t.test('only the window origin with the key of this run gets through', async () => {
    const host = run.host, origin = run.origin, key = run.key;
    const cases = [
      [{ Host: host, Origin: origin, 'X-Desktop-Key': key }, 200],
      [{ Host: host, Origin: origin, 'X-Desktop-Key': token(32) }, 403],
      [{ Host: host, Origin: origin }, 403],
      [{ Host: host, 'X-Desktop-Key': key }, 403],
      [{ Host: host, Origin: `http://localhost:${run.port}`, 'X-Desktop-Key': key }, 403],
      [{ Host: `localhost:${run.port}`, Origin: origin, 'X-Desktop-Key': key }, 403],
      [{ Host: '127.0.0.1', Origin: origin, 'X-Desktop-Key': key }, 403],
    ];
    for (const [headers, status] of cases) {
      const r = await request(run.port, 'POST', '/native/info', headers, '{}');
      assert.equal(r.status, status, JSON.stringify(headers));
      if (status === 403) assert.equal(r.body.length, 0);
    }
    const page = await request(run.port, 'GET', '/desktop/', { Host: `localhost:${run.port}` });
    assert.equal(page.status, 403);
    const info = await run.json('info');
    assert.equal(info.monitors, 1);
    assert.equal(info.armed, false);
    assert.equal(info.hotkey, true);
  });

  await t.test('a control session moves the pointer of the Wine desktop', async () => {
    const [w, h] = (await probe('screen')).split(' ').map(Number);
    const id = token(16);
    assert.equal((await run.native('start', { id, control: true })).status, 204);
    // Absolute input spans 0..65535 over the screen; the system rounds the last step either way.
    for (const [x, y] of [[0, 0], [1, 1], [0.5, 0.25], [0.1, 0.9]]) {
      const events = [{ kind: 'move', x: 0.3, y: 0.3 }, { kind: 'move', x, y }];
      // A session ends 5 s after its last renewal, and a probe run under Wine can take that long: renew
      // right before each batch, as the page does every 500 ms.
      assert.equal((await run.native('renew', { id })).status, 204);
      assert.equal((await run.native('input', { id, events })).status, 204);
      const [px, py] = (await probe('cursor')).split(' ').map(Number);
      const ex = Math.floor(Math.round(x * 65535) * w / 65536), ey = Math.floor(Math.round(y * 65535) * h / 65536);
      assert.ok(Math.abs(px - ex) <= 1 && Math.abs(py - ey) <= 1, `(${x}, ${y}) -> ${px},${py}, expected ${ex},${ey}`);
    }
    assert.equal((await run.native('stop', { id })).status, 204);
    assert.equal((await run.native('input', { id, events: [{ kind: 'move', x: 0, y: 0 }] })).status, 409);
  });

  await t.test('a trusted device gets a native frame that decodes', async () => {
    await run.json('pair-reset');
    const challenge = { invitation: 'RD1.' + token(32), nonce: token(16), phase: 'answer', sdp: 'v=0\r\n' };
    const proof = await run.json('device-sign', challenge);
    await run.json('device-trust', { ...challenge, proof });
    assert.equal((await run.native('device-arm')).status, 204);
    const id = token(16);
    assert.equal((await run.native('unattended-start', { ...challenge, proof, id, control: true })).status, 204);
    const frame = await run.native('frame', { id, width: 640, height: 480 });
    assert.equal(frame.status, 200);
    assert.equal(frame.headers['content-type'], 'image/jpeg');
    const file = path.join(run.dir, 'frame.jpg');
    fs.writeFileSync(file, frame.body);
    const [w, h] = (await probe('decode', windowsPath(file))).split(' ').map(Number);
    assert.ok(w <= 640 && h <= 480 && (w === 640 || h === 480), `frame ${w}x${h}`);
    assert.equal((await run.native('device-disarm')).status, 204);
    assert.equal((await run.native('frame', { id, width: 640, height: 480 })).status, 403);
  });

  // The profile written above (pair code and trusted device) is read back by the next start.
  const profile = await run.json('profile');
  assert.match(profile.hostKey, /^RD2\./);
  assert.equal(await run.close(), 0);

  await t.test('the profile survives a restart of the program', async () => {
    const again = new DesktopRun();
    t.after(() => again.kill());
    await again.ready();
    assert.notEqual(again.key, run.key);
    assert.deepEqual(await again.json('profile'), profile);
    assert.equal(await again.close(), 0);
  });
});

// Wine has no WebView2 runtime, so the real Korvelin.exe takes its failure path: it finds no runtime, shows
// the error box once, and ends with status 0 after the box is dismissed.
test('Korvelin.exe without a WebView2 runtime: one error box, then an orderly end', async (t) => {
  assert.ok(fs.existsSync(korvelin), `missing ${korvelin}`);
  const run = new DesktopRun(korvelin);
  t.after(() => run.kill());
  let text = null;
  for (let i = 0; i < 600 && text === null && run.child.exitCode === null; i++) {
    text = await probe('dialog').catch(() => null);
    if (text === null) await sleep(100);
  }
  assert.equal(text, windowFailureText);
  // A second box would keep the process alive; it ends once the one box is dismissed.
  assert.equal(await run.exited, 0);
});

// The WebView2 window host of the real Korvelin.exe, on a stand-in for the runtime's client DLL registered
// where the installed Evergreen runtime registers itself. The stand-in logs every call it receives.
test('Korvelin.exe window host on a stand-in WebView2 runtime', async (t) => {
  assert.ok(fs.existsSync(fakeRuntime), `missing ${fakeRuntime}`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kv-runtime-'));
  // EdgeUpdate's client ids of the channels that carry the runtime.
  const channels = {
    stable: '{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}',
    beta: '{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}',
    dev: '{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}',
    canary: '{65C35B14-6C1D-4122-AC46-7148CC9D6497}',
  };
  const key = (channel) => `HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\${channels[channel]}`;
  const reg = (...args) => new Promise((resolve, reject) =>
    execFile(wineRun, [`--prefix=${winePrefix}`, 'reg', ...args], (err) => (err ? reject(err) : resolve())));
  // A runtime folder holding the stand-in.
  const folder = (name) => {
    const bin = path.join(dir, name, 'EBWebView', 'x64');
    fs.mkdirSync(bin, { recursive: true });
    fs.copyFileSync(fakeRuntime, path.join(bin, 'EmbeddedBrowserWebView.dll'));
    return windowsPath(path.join(dir, name));
  };
  // Registers a runtime folder of this version for the channel.
  const install = async (version, channel = 'stable') =>
    reg('add', key(channel), '/v', 'EBWebView', '/t', 'REG_SZ', '/d', folder(path.join(channel, version)), '/f');
  const uninstall = async () => {
    for (const channel of Object.keys(channels)) await reg('delete', key(channel), '/f').catch(() => {});
  };
  t.after(async () => {
    await uninstall();
    fs.rmSync(dir, { recursive: true, force: true });
  });
  const logFile = path.join(dir, 'calls.log');
  // The calls the stand-in received, and apart from them the DLL each environment creation ran in.
  const lines = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, 'utf8').split('\n').filter(Boolean) : []);
  const calls = () => lines().filter((l) => !l.startsWith('runtime '));
  const runtimes = () => lines().filter((l) => l.startsWith('runtime ')).map((l) => l.slice(8).toLowerCase());
  const dllIn = (name) => `${windowsPath(path.join(dir, name))}\\EBWebView\\x64\\EmbeddedBrowserWebView.dll`.toLowerCase();
  // The navigation, or the first sign that the start went wrong: a handler the runtime could not call.
  const navigation = async () => {
    const line = await until(() => calls().find((l) => l.startsWith('navigate ') || l.startsWith('handler ')),
      'navigation');
    assert.match(line, /^navigate /);
    return line.slice(9);
  };
  const start = (env = {}) => {
    fs.rmSync(logFile, { force: true });
    return new DesktopRun(korvelin, { KORVELIN_FAKE_WEBVIEW2_LOG: windowsPath(logFile), ...env });
  };
  const windowState = async () => {
    const [size, title] = (await probe('window', 'KorvelinWindow')).split('\n');
    const [ow, oh, cw, ch] = size.split(' ').map(Number);
    return { ow, oh, cw, ch, title };
  };

  await t.test('opens the page in the browser control and follows the window', async () => {
    await uninstall();
    await install('120.0.2210.91');
    const run = start();
    t.after(() => run.kill());
    const address = await navigation();
    const win = await windowState();
    assert.equal(win.title, '沃岚 · 远程控制');
    assert.equal(win.ow, 1130);
    // The height is 890 unless the screen is smaller; the system then limits it to the screen.
    assert.ok(win.oh === 890 || win.oh < 890, `height ${win.oh}`);
    const log = calls();
    assert.match(log[0], /^environment 1 0 no-options C:\\users\\[^\\]+\\AppData\\Roaming\\Korvelin\\WebView2$/);
    assert.deepEqual(log.slice(1, 5), [`controller ${win.title}`, 'devtools 0', 'contextmenus 0',
      `bounds 0 0 ${win.cw} ${win.ch}`]);
    // The address is this run's: its key opens the native bridge of the program behind the window.
    const m = /^http:\/\/127\.0\.0\.1:(\d+)\/desktop\/#([A-Za-z0-9_-]{43})$/.exec(address);
    assert.ok(m, address);
    const info = await request(Number(m[1]), 'POST', '/native/info',
      { Host: `127.0.0.1:${m[1]}`, Origin: `http://127.0.0.1:${m[1]}`, 'X-Desktop-Key': m[2] }, '{}');
    assert.equal(info.status, 200);

    // The content follows the window's size; the window keeps its minimum size.
    for (const [w, h] of [[800, 600], [100, 100]]) {
      const before = calls().length;
      await probe('resize', 'KorvelinWindow', String(w), String(h));
      const now = await windowState();
      assert.deepEqual([now.ow, now.oh], w === 100 ? [470, 480] : [w, h]);
      await until(() => (calls().slice(before).includes(`bounds 0 0 ${now.cw} ${now.ch}`) ? true : undefined),
        `bounds ${now.cw}x${now.ch}`);
    }
    // Activation hands the keyboard to the content.
    const before = calls().length;
    await probe('activate', 'KorvelinWindow');
    await until(() => (calls().slice(before).includes('focus 0') ? true : undefined), 'focus');

    // Activated while minimised, the window keeps the keyboard on its frame: the control is hidden. Restored,
    // the content takes it again.
    const mark = calls().length;
    await probe('minimize', 'KorvelinWindow');
    await probe('activate', 'KorvelinWindow');
    await probe('restore', 'KorvelinWindow');
    const after = await until(() => {
      const l = calls().slice(mark);
      const shown = l.indexOf('visible 1');
      return shown >= 0 && l.indexOf('focus 0', shown) > shown ? l : undefined;
    }, 'focus after restoring');
    const hidden = after.indexOf('visible 0');
    assert.ok(hidden >= 0 && hidden < after.indexOf('visible 1'), after.join(', '));
    assert.deepEqual(after.slice(hidden, after.indexOf('visible 1')).filter((l) => l.startsWith('focus')), [],
      'focus moved into the hidden control');

    await probe('close', 'KorvelinWindow');
    assert.equal(await run.exited, 0);
    assert.equal(calls().at(-1), 'close');
    assert.deepEqual(calls().filter((l) => l.startsWith('slot ')), [], 'calls through unexpected slots');
    assert.deepEqual(runtimes(), [dllIn('stable/120.0.2210.91')]);
  });

  // Without a usable stable runtime the Edge preview channels serve, most stable first; a folder named by
  // WEBVIEW2_BROWSER_EXECUTABLE_FOLDER replaces the search and is passed on as a fixed-version runtime.
  const fixedFolder = 'Microsoft.WebView2.FixedVersionRuntime.121.0.2277.83.x64';
  for (const [what, installs, env, loaded, kind] of [
    ['only Edge Beta', [['beta', '121.0.2277.4']], {}, 'beta/121.0.2277.4', 0],
    ['a stable runtime too old and Edge Dev', [['stable', '85.0.564.40'], ['dev', '122.0.2300.0']], {},
      'dev/122.0.2300.0', 0],
    ['Edge Canary and Edge Beta', [['canary', '123.0.2310.0'], ['beta', '121.0.2277.4']], {}, 'beta/121.0.2277.4', 0],
    ['a stable runtime and a folder named in the environment', [['stable', '120.0.2210.91']],
      { WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: folder(fixedFolder) + '\\' }, fixedFolder, 1],
  ]) {
    await t.test(`${what}: the window opens on ${loaded.split('/')[0]}`, async () => {
      await uninstall();
      for (const [channel, version] of installs) await install(version, channel);
      const run = start(env);
      t.after(() => run.kill());
      await navigation();
      assert.match(calls()[0], new RegExp(`^environment 1 ${kind} `));
      assert.deepEqual(runtimes(), [dllIn(loaded)]);
      await probe('close', 'KorvelinWindow');
      assert.equal(await run.exited, 0);
    });
  }

  // A failed environment creation is tried once more; the window opens when the second one succeeds.
  await t.test('an environment creation that fails once: the window opens at the second try', async () => {
    await uninstall();
    await install('120.0.2210.91');
    const run = start({ KORVELIN_FAKE_WEBVIEW2_FAIL: 'environment-once' });
    t.after(() => run.kill());
    await navigation();
    assert.deepEqual(calls().slice(0, 3).map((l) => l.split(' ')[0]), ['environment', 'environment', 'controller']);
    await probe('close', 'KorvelinWindow');
    assert.equal(await run.exited, 0);
  });

  // A runtime older than the loader accepts is not loaded; a controller that cannot be created ends the
  // start. Both show the window error box once.
  for (const [what, version, env, expected] of [
    ['a runtime too old', '85.0.564.40', {}, []],
    ['a failing browser control', '120.0.2210.91', { KORVELIN_FAKE_WEBVIEW2_FAIL: 'controller' }, ['environment', 'controller']],
    ['an environment that cannot be created', '120.0.2210.91', { KORVELIN_FAKE_WEBVIEW2_FAIL: 'environment' },
      ['environment', 'environment']],
    ['a named runtime folder without a runtime', '120.0.2210.91',
      { WEBVIEW2_BROWSER_EXECUTABLE_FOLDER: windowsPath(path.join(dir, 'empty')) }, []],
  ]) {
    await t.test(`${what}: the error box, then an orderly end`, async () => {
      await uninstall();
      await install(version);
      const run = start(env);
      t.after(() => run.kill());
      const text = await until(() => probe('dialog').catch(() => undefined), 'the error box');
      assert.equal(text, windowFailureText);
      assert.equal(await run.exited, 0);
      assert.deepEqual(calls().map((l) => l.split(' ')[0]), expected);
    });
  }
});
