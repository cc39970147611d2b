// Runs the built korvelin-desktop for a browser test: on a private Xvfb, with a private home folder, and
// with one of two windows:
//   window: 'launcher' — a stand-in browser that records the window address it is handed and stays up until
//            the window is closed; the test opens the address in a browser of its own (openIn).
//   window: 'chromium' — the real window: Debian's Chromium started by the program itself through
//            KORVELIN_BROWSER, with a remote-debugging port that Playwright attaches to, and the screen
//            picker answering itself with the entire screen.
// stop() ends every process it started (the program, the browser and its helpers, Xvfb) and removes the
// folders, also when a test failed half-way.
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { baseFlags, chromiumPath } from './browser.mjs';
import { alive, forget, killAtExit, killGroup, startProcess, token, waitFor } from './process.mjs';
import { freePort } from './signal.mjs';

export const desktopPath = process.env.KORVELIN_DESKTOP ||
    fileURLToPath(new URL('../../build/linux/src/desktop/korvelin-desktop', import.meta.url));

export { waitFor };

// Skips test `t` while the host page offers no sharing (`ready`, as the test found it); answers whether it did.
export function skipUnlessReady(t, ready) {
  if (!ready) t.skip('the host page offers no sharing yet');
  return !ready;
}

// Runs a command against the display and returns its standard output; throws on failure.
export function x(display, command, args = [], { input } = {}) {
  const r = spawnSync(command, args, { env: { ...process.env, DISPLAY: display }, input, encoding: 'utf8' });
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error(`${command} ${args.join(' ')}: ${r.status} ${r.stderr}`);
  return r.stdout;
}

// A private Xvfb of the given size. -noreset keeps keymap changes when the last client leaves; WM_STATE
// is interned at once because there is no window manager to create it and Chromium expects it.
export async function startXvfb({ width = 1600, height = 1000 } = {}) {
  const server = startProcess('Xvfb', ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-screen', '0',
    `${width}x${height}x24`], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'], group: true });
  const number = await new Promise((resolve, reject) => {
    let text = '';
    server.child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    server.exited.then((code) => reject(new Error(`Xvfb ended (${code}): ${server.log}`)));
  });
  const display = `:${number}`;
  x(display, 'xprop', ['-root', 'WM_STATE']);
  return {
    display,
    width,
    height,
    stop: () => server.stop(),
  };
}

// The stand-in browser: records its arguments, its pid and the window address from the launch page (which
// the program then deletes), and stays up until the file "close" appears in its folder.
const launcherScript = (out) => `#!/bin/sh
out='${out}'
echo $$ > "$out/launcher.pid"
printf '%s\\n' "$@" > "$out/args"
for a; do case "$a" in --app=file://*) page="\${a#--app=file://}";; esac; done
sed -n 's/.*location.replace("\\([^"]*\\)").*/\\1/p' "$page" > "$out/address.tmp"
mv "$out/address.tmp" "$out/address"
while [ ! -e "$out/close" ]; do sleep 0.05; done
`;

// The real window. The program splits KORVELIN_BROWSER on spaces, and the picker's answer contains one,
// so the flags live in this script. Chromium takes over the script's pid.
const chromiumScript = (out, cdpPort, extra) => `#!/bin/sh
echo $$ > '${out}/launcher.pid'
exec '${chromiumPath}' --remote-debugging-port=${cdpPort} --remote-debugging-address=127.0.0.1 \\
  '--auto-select-desktop-capture-source=Entire screen' ${baseFlags.map((f) => `'${f}'`).join(' ')} \\
  --no-default-browser-check --password-store=basic ${extra.map((f) => `'${f}'`).join(' ')} "$@"
`;

// Starts the desktop program. Options:
//   window: 'launcher' | 'chromium' (see above)
//   xvfb: an Xvfb from startXvfb to share (e.g. a second program on the same screen); otherwise one of its own
//   screen: {width, height} for its own Xvfb
//   home: a home folder to use (kept by stop()); otherwise a fresh one
//   browserArgs: further Chromium flags for the real window
//   env: further environment of the program
//   prefix: a command that runs the program (and so its window) elsewhere, e.g. topology.prefix('viewer');
//           reach(cdpPort) then makes the window's debugging port, on that namespace's loopback, reachable
//           on this one's (answers something with stop())
export async function startDesktop({ window = 'chromium', xvfb, screen, home, browserArgs = [], env = {}, prefix = [], reach } = {}) {
  if (!existsSync(desktopPath)) throw new Error(`korvelin-desktop not found at ${desktopPath}; build it or set KORVELIN_DESKTOP`);
  const dir = mkdtempSync(join(tmpdir(), 'kv-desktop-'));
  const ownX = !xvfb;
  const server = xvfb || await startXvfb(screen);
  const homeDir = home || join(dir, 'home');
  mkdirSync(homeDir, { recursive: true });
  const runtimeDir = join(dir, 'run');
  mkdirSync(runtimeDir, { mode: 0o700 });

  let cdpPort = 0;
  const script = join(dir, 'browser.sh');
  if (window === 'chromium') {
    cdpPort = await freePort();
    writeFileSync(script, chromiumScript(dir, cdpPort, browserArgs));
  } else {
    writeFileSync(script, launcherScript(dir));
  }
  chmodSync(script, 0o755);

  const childEnv = { ...process.env, ...env, DISPLAY: server.display, HOME: homeDir, XDG_RUNTIME_DIR: runtimeDir,
    KORVELIN_BROWSER: script };
  for (const name of ['XDG_DATA_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME']) delete childEnv[name];
  const program = prefix.length ? startProcess(prefix[0], [...prefix.slice(1), desktopPath], { env: childEnv })
    : startProcess(desktopPath, [], { env: childEnv });
  let reached = null;
  const browserPid = () => {
    try { return Number(readFileSync(join(dir, 'launcher.pid'), 'utf8')) || 0; } catch { return 0; }
  };
  const killBrowser = () => {
    const pid = browserPid();
    if (pid) killGroup(pid, 'SIGKILL');
  };
  killAtExit(killBrowser);

  const result = {
    xDisplay: server.display,
    xvfb: server,
    home: homeDir,
    dir,
    pid: program.pid,
    cdpPort,
    get log() { return program.log; },
    get exitCode() { return program.exitCode; },
    exited: program.exited,
    port: 0,
    origin: '',
    address: '',
    key: '',
    browser: null,
    page: null,
    // Opens the window address (launcher window) in a context of the test's own browser.
    async openIn(context) {
      const page = await context.newPage();
      await page.goto(result.address);
      return page;
    },
    // Closes the window as a person would: the browser goes away, the program sees it and ends.
    async closeWindow() {
      if (window === 'chromium') {
        const pid = browserPid();
        if (result.browser) {
          const session = await result.browser.newBrowserCDPSession().catch(() => null);
          await session?.send('Browser.close').catch(() => {});
        } else if (pid) {
          killGroup(pid, 'SIGTERM');
        }
      } else {
        writeFileSync(join(dir, 'close'), '1');
      }
    },
    // Native call with the window's credentials (launcher window only: the real window keeps its key).
    async native(operation, body = {}) {
      return fetch(`${result.origin}/native/${operation}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'X-Desktop-Key': result.key, Origin: result.origin },
        body: JSON.stringify(body),
      });
    },
    async stop() {
      if (result.browser) await result.browser.close().catch(() => {});
      if (program.exitCode === null) {
        if (window !== 'chromium') writeFileSync(join(dir, 'close'), '1');
        await program.stop({ graceMs: 8000 });
      }
      const pid = browserPid();
      if (pid) {
        killGroup(pid, 'SIGTERM');
        await waitFor(() => !alive(pid), { limitMs: 5000 }).catch(() => killGroup(pid, 'SIGKILL'));
      }
      forget(killBrowser);
      await reached?.stop();
      if (ownX) await server.stop();
      rmSync(dir, { recursive: true, force: true });
    },
  };

  try {
    if (window === 'chromium') {
      // The program's window: the page on the program's own origin under /desktop/.
      if (reach) reached = await reach(cdpPort);
      const endpoint = `http://127.0.0.1:${cdpPort}`;
      result.browser = await waitFor(async () => {
        if (program.exitCode !== null) throw new Error(`korvelin-desktop ended (${program.exitCode}): ${program.log}`);
        try { return await chromium.connectOverCDP(endpoint, { timeout: 2000, isLocal: true }); } catch { return null; }
      }, { limitMs: 30000, what: 'the Chromium window' });
      result.page = await waitFor(() => {
        for (const context of result.browser.contexts()) {
          for (const page of context.pages()) {
            if (/^http:\/\/127\.0\.0\.1:\d+\/desktop\//.test(page.url())) return page;
          }
        }
        return null;
      }, { limitMs: 30000, what: 'the desktop page in the window' });
      const url = new URL(result.page.url());
      result.origin = url.origin;
      result.port = Number(url.port);
    } else {
      result.address = await waitFor(() => {
        if (program.exitCode !== null) throw new Error(`korvelin-desktop ended (${program.exitCode}): ${program.log}`);
        try { return readFileSync(join(dir, 'address'), 'utf8').trim(); } catch { return ''; }
      }, { limitMs: 15000, what: 'the window address' });
      const url = new URL(result.address);
      result.origin = url.origin;
      result.port = Number(url.port);
      result.key = url.hash.slice(1);
    }
  } catch (error) {
    await result.stop();
    throw error;
  }
  return result;
}

// An unattended session of a trusted device on `desktop`, set up through the native bridge the way the host
// page's would be after the device checks, renewed every 500 ms until stop(). Answers { id, stop }.
export async function unattendedSession(desktop) {
  const call = async (operation, body) => {
    const response = await desktop.native(operation, body);
    if (!response.ok) throw new Error(`native ${operation}: ${response.status}`);
    return response.status === 200 ? response.json() : null;
  };
  await call('pair-reset', {});
  const challenge = { invitation: 'RD1.' + token(32), nonce: token(16), phase: 'answer', sdp: 'v=0\r\n' };
  challenge.proof = await call('device-sign', challenge);
  await call('device-trust', challenge);
  await call('device-arm', {});
  const id = token(16);
  await call('unattended-start', { ...challenge, id, control: false });
  const renewing = setInterval(() => desktop.native('renew', { id }).catch(() => {}), 500);
  return { id, stop: async () => clearInterval(renewing) };
}
