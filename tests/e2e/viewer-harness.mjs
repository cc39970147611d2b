// Shared set-up of the viewer page tests: a real korvelin-signal serving the pages (with the public
// relay service's routes), Chromium, the scripted host page, and the public relay address routed to the
// local relay so device links and pair codes on the public service can be exercised offline.
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { launch } from '../support/browser.mjs';
import { startSignal } from '../support/signal.mjs';

export const publicSignal = 'https://signal.korvelin.net';
const fixtures = fileURLToPath(new URL('./fixtures/', import.meta.url));
const types = { '.html': 'text/html; charset=utf-8', '.mjs': 'text/javascript; charset=utf-8' };

// browser: further options of the Chromium launch (a headed browser on an X display, say).
export async function startHarness({ viewport = { width: 1280, height: 800 }, routePublic = true, browser = {} } = {}) {
  const signal = await startSignal({ args: ['-attended'] });
  const context = await launch({ viewport, ...browser });
  const { origin } = signal;
  await context.route(`${origin}/__fixture/**`, async (route) => {
    const name = new URL(route.request().url()).pathname.replace('/__fixture/', '');
    const ext = name.slice(name.lastIndexOf('.'));
    await route.fulfill({ status: 200, contentType: types[ext], body: readFileSync(fixtures + name) });
  });
  const forwarded = [];
  if (routePublic) {
    await context.route(`${publicSignal}/**`, async (route) => {
      const url = route.request().url().replace(publicSignal, origin);
      forwarded.push(`${route.request().method()} ${new URL(url).pathname}`);
      try {
        const response = await route.fetch({ url, timeout: 60000 });
        await route.fulfill({ response });
      } catch {
        await route.abort().catch(() => {});
      }
    });
  }
  const pages = [];
  return {
    signal,
    origin,
    context,
    forwarded,
    async host() {
      const page = await context.newPage();
      pages.push(page);
      await page.goto(`${origin}/__fixture/host.html`);
      await page.waitForFunction(() => window.hostReady === true);
      return page;
    },
    // init: a script to run in the page before its own (to take a browser feature away, say).
    async viewer(path = '/', { init } = {}) {
      const page = await context.newPage();
      pages.push(page);
      if (init) await page.addInitScript(init);
      const errors = [];
      page.on('pageerror', (error) => errors.push(error.message));
      page.errors = errors;
      await page.goto(origin + path);
      await page.waitForFunction(() => document.getElementById('endpoint').value !== '' ||
        document.getElementById('status').dataset.error === 'true');
      return page;
    },
    async stop() {
      await context.close();
      await signal.stop();
    },
  };
}

export const text = (page, id) => page.locator(`#${id}`).textContent();
export const isHidden = (page, id) => page.evaluate((i) => document.getElementById(i).hidden, id);

// Waits until the element's text satisfies the test (a string or a RegExp).
export async function waitText(page, id, expected, timeout = 30000) {
  try {
    await page.waitForFunction(([i, source, isRegex]) => {
      const value = document.getElementById(i).textContent;
      return isRegex ? new RegExp(source).test(value) : value === source;
    }, [id, expected instanceof RegExp ? expected.source : expected, expected instanceof RegExp], { timeout });
  } catch (error) {
    // Say what the element held instead, so a failure tells where the flow stopped.
    const seen = await page.evaluate((i) => document.getElementById(i)?.textContent, id).catch(() => '(page gone)');
    error.message += ` (#${id} waited for ${expected}, holds ${JSON.stringify(seen)})`;
    throw error;
  }
}

// Runs the handshake from an invitation link up to the host having applied the answer.
// What take() yields from now on, taken until done(all so far) holds (a generous limit: a loaded machine
// delivers late, it does not lose messages) and once more after `settle`, so that an extra one still shows.
// A count for done means "at least that many".
export async function takeUntil(take, done = 0, { settle = 300, limitMs = 15000 } = {}) {
  const enough = typeof done === 'number' ? (all) => all.length >= done : done;
  const all = [];
  for (const end = Date.now() + limitMs; ;) {
    all.push(...await take());
    if (enough(all) || Date.now() > end) break;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  await new Promise((resolve) => setTimeout(resolve, settle));
  all.push(...await take());
  return all;
}

export async function connectByLink(harness, { offer = {}, init } = {}) {
  const host = await harness.host();
  const invitation = await host.evaluate((relay) => window.host.openRoom(relay), harness.origin);
  const fragment = new URLSearchParams({ relay: harness.origin, key: invitation }).toString();
  const viewer = await harness.viewer(`/#${fragment}`, { init });
  await viewer.click('button[type=submit]');
  const { code } = await host.evaluate(() => window.host.awaitRequest());
  await host.evaluate((options) => window.host.offer(options), offer);
  await host.evaluate(() => window.host.awaitAnswer());
  return { host, viewer, code, invitation };
}
