// What the end-to-end tests see of the host's X server: a known picture with an input receiver
// (korvelin-xprobe), the pointer position, keys pressed through XTest, extra monitors, and the pixels of the
// picture as a viewer shows it (its <video>, or the canvas of the screen stream where that carries it).
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { waitFor, x } from './desktop.mjs';

export const probePath = process.env.KORVELIN_XPROBE ||
    fileURLToPath(new URL('../../build/linux/tests/korvelin-xprobe', import.meta.url));

// The quadrant colours the probe paints: top left, top right, bottom left, bottom right.
export const quadrants = [[255, 0, 0], [0, 255, 0], [0, 0, 255], [255, 255, 255]];

// Runs one of the tests' own X clients on the display until it prints "ready". lines collects every line
// it prints; stop() closes its standard input (which ends it) and waits for it to exit.
export async function startXClient(path, args, display, { name = path, buildHint = '' } = {}) {
  if (!existsSync(path)) throw new Error(`${name} not found at ${path}; ${buildHint}`);
  const child = spawn(path, args.map(String), { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = [];
  let rest = '', log = '', ended = false;
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    rest += chunk;
    const parts = rest.split('\n');
    rest = parts.pop();
    lines.push(...parts);
  });
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.once('exit', () => { ended = true; resolve(); }));
  await waitFor(() => {
    if (ended) throw new Error(`${name} ended: ${log}`);
    return lines.includes('ready');
  }, { limitMs: 10000, what: name, everyMs: 10 });
  return {
    lines,
    send(line) { child.stdin.write(line + '\n'); },
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
      return lines;
    },
  };
}

// Maps the probe's window at the given place of the display. events holds every line it printed since
// ("text 中", "button 1 640 400"); texts() joins the typed text.
export async function startProbe(display, { x: left, y: top, width, height }) {
  const client = await startXClient(probePath, [left, top, width, height], display,
    { name: 'korvelin-xprobe', buildHint: 'build it or set KORVELIN_XPROBE' });
  const events = client.lines;
  const probe = {
    rect: { x: left, y: top, width, height },
    events,
    texts: () => events.filter((e) => e.startsWith('text ')).map((e) => e.slice(5)).join(''),
    buttons: () => events.filter((e) => e.startsWith('button ')).map((e) => e.split(' ').slice(1).map(Number)),
    async waitText(expected, limitMs = 20000) {
      await waitFor(() => probe.texts().includes(expected), { limitMs, what: () => `text ${JSON.stringify(expected)} in the probe (got ${JSON.stringify(probe.texts())})` });
    },
    // Sends one drawing or reading line (see xprobe.cc) and answers its reply, once the server has done it.
    async ask(line) {
      const from = events.length;
      client.send(line);
      let got;
      await waitFor(() => (got = events.slice(from).find((e) => /^(drawn|cursor|pixels)/.test(e))),
        { limitMs: 10000, everyMs: 5, what: `the probe's answer to ${line.split(' ')[0]}` });
      return got;
    },
    // The root window's pixels of a rectangle as R, G, B bytes, row by row.
    async pixels(px, py, w, h) {
      return Buffer.from((await probe.ask(`pixels ${px} ${py} ${w} ${h}`)).slice('pixels '.length), 'hex');
    },
    stop: () => client.stop(),
  };
  return probe;
}

// The X pointer position on the root window.
export function pointer(display) {
  const out = x(display, 'xdotool', ['getmouselocation', '--shell']);
  const value = (name) => Number(out.match(new RegExp(`^${name}=(-?\\d+)`, 'm'))[1]);
  return { x: value('X'), y: value('Y') };
}

// Presses a key combination through XTest, e.g. 'ctrl+alt+shift+F12'.
export function pressKeys(display, combo) {
  x(display, 'xdotool', ['key', '--clearmodifiers', combo]);
}

// Moves the X pointer (used to prove that input stopped reaching X: the viewer cannot move it back).
export function movePointer(display, px, py) {
  x(display, 'xdotool', ['mousemove', String(px), String(py)]);
}

// Declares a second RandR monitor over the right half of the screen (the screen's own monitor stays), and
// removes it again.
export function addMonitor(display, { width, height }) {
  const half = Math.floor(width / 2);
  x(display, 'xrandr', ['--setmonitor', 'kv-second', `${width - half}/300x${height}/200+${half}+0`, 'none']);
}

export function removeMonitor(display) {
  try { x(display, 'xrandr', ['--delmonitor', 'kv-second']); } catch { /* not declared */ }
}

// Each of these runs in the viewer, whose policy allows no evaluation of strings: each finds the element
// that shows the picture itself (the stream's canvas once it is shown, else the video).

// Waits until the viewer shows a picture (a video frame, or the stream's first update).
export async function waitForPicture(page, timeout = 30000) {
  await page.waitForFunction(() => {
    const canvas = document.getElementById('screen-picture');
    return canvas && !canvas.hidden ? canvas.width > 0 : document.getElementById('video').videoWidth > 0;
  }, null, { timeout });
}

// The content rectangle of the viewer's picture in page coordinates: the picture is letter-boxed inside
// the element (object-fit: contain), and screen positions map onto that rectangle only.
export async function videoPicture(page) {
  return page.evaluate(() => {
    const canvas = document.getElementById('screen-picture');
    const element = canvas && !canvas.hidden ? canvas : document.getElementById('video');
    const w = element === canvas ? canvas.width : element.videoWidth;
    const h = element === canvas ? canvas.height : element.videoHeight;
    const box = element.getBoundingClientRect();
    const scale = Math.min(box.width / w, box.height / h);
    const width = w * scale;
    const height = h * scale;
    return { left: box.left + (box.width - width) / 2, top: box.top + (box.height - height) / 2, width, height,
      videoWidth: w, videoHeight: h, box: { left: box.left, top: box.top, width: box.width, height: box.height } };
  });
}

// Page coordinates in a viewer's picture (as videoPicture answers it) of the middle of the pixel (sx, sy) on
// an X screen of `screen`'s size.
export function viewerPoint(picture, screen, sx, sy) {
  return [picture.left + ((sx + 0.5) / screen.width) * picture.width, picture.top + ((sy + 0.5) / screen.height) * picture.height];
}

// The colour of the shown picture at the given fractions of it, as [r, g, b].
export async function videoPixel(page, fx, fy) {
  return page.evaluate(([fx, fy]) => {
    const shown = document.getElementById('screen-picture');
    const element = shown && !shown.hidden ? shown : document.getElementById('video');
    const canvas = document.createElement('canvas');
    canvas.width = element === shown ? shown.width : element.videoWidth;
    canvas.height = element === shown ? shown.height : element.videoHeight;
    const context = canvas.getContext('2d', { willReadFrequently: true });
    context.drawImage(element, 0, 0);
    const px = Math.min(canvas.width - 1, Math.floor(fx * canvas.width));
    const py = Math.min(canvas.height - 1, Math.floor(fy * canvas.height));
    return [...context.getImageData(px, py, 1, 1).data.slice(0, 3)];
  }, [fx, fy]);
}

export const closeTo = (rgb, want, tolerance = 60) => rgb.every((v, i) => Math.abs(v - want[i]) <= tolerance);

// Waits until the viewer's video shows each quadrant of the probe in its colour. screen: the X screen size.
export async function waitForProbePicture(page, probe, screen, limitMs = 30000) {
  const { x: left, y: top, width, height } = probe.rect;
  const points = [[0.25, 0.25], [0.75, 0.25], [0.25, 0.75], [0.75, 0.75]].map(([qx, qy]) =>
    [(left + qx * width) / screen.width, (top + qy * height) / screen.height]);
  let seen = [];
  await waitFor(async () => {
    seen = [];
    for (const [fx, fy] of points) seen.push(await videoPixel(page, fx, fy));
    return seen.every((rgb, i) => closeTo(rgb, quadrants[i]));
  }, { limitMs, everyMs: 250, what: () => `the probe picture in the viewer (saw ${JSON.stringify(seen)})` });
}
