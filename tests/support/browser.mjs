// Starts Debian's Chromium through Playwright with the flags every page test needs. Never downloads a
// browser: the executable is the system's.
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const chromiumPath = process.env.KORVELIN_CHROMIUM || '/usr/bin/chromium';

export const baseFlags = [
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
  '--disable-gpu',
  // Host candidates carry the real address (no mDNS names: nothing resolves them inside the test namespace).
  '--disable-features=WebRtcHideLocalIpsWithMdns',
  ...(process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : []),
];

// A persistent context in a fresh profile folder, removed again by close().
export async function launch({ headless = true, args = [], ...options } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'kv-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless,
    args: [...baseFlags, ...args],
    ...options,
  });
  const close = context.close.bind(context);
  context.close = async () => {
    await close().catch(() => {});
    rmSync(profile, { recursive: true, force: true });
  };
  return context;
}

// Launch options for a headed Chromium filling an X display (an Xvfb from startXvfb), where keys pressed
// through XTest take the browser's real keyboard path, shortcuts and full screen included.
export function onDisplay({ display, width, height }) {
  return {
    headless: false,
    viewport: null,
    env: { ...process.env, DISPLAY: display },
    args: ['--window-position=0,0', `--window-size=${width},${height}`],
  };
}

// Run in a page (as an init script or evaluated): keeps every peer connection it makes in window.kvPeers,
// each with the configuration it was made with (still readable once the page has closed it), and every
// data channel it creates in window.kvChannels, so a test or bench can read their statistics and states.
// The pages build their connections with the global constructor at the time of the call, so replacing it
// is enough.
export function keepPeers() {
  if (window.kvPeers) return;
  window.kvPeers = [];
  window.kvChannels = [];
  const Native = window.RTCPeerConnection;
  window.RTCPeerConnection = class extends Native {
    constructor(...args) {
      super(...args);
      this.kvConfiguration = args[0];
      window.kvPeers.push(this);
    }
    createDataChannel(...args) {
      const channel = super.createDataChannel(...args);
      window.kvChannels.push(channel);
      return channel;
    }
  };
}
