// Soak of one desktop session (started by bench/soak/soak-desktop.sh, inside a network namespace of its own):
// the real korvelin-desktop on Xvfb with its real Chromium window as host, a korvelin-signal as relay, and
// a viewer in another Chromium that watches the screen and sends input without pause for the whole run —
// clicks on a probe window, pointer moves across the screen, typed keys, and CJK/emoji text through the
// text box. The root window changes colour every second so the picture keeps changing.
//
//   node bench/soak/soak-desktop.mjs [--minutes N | --seconds N] [--every S]
//
// Prints RSS and descriptors of korvelin-desktop and korvelin-signal every 30 s, and at the end their
// first/last/max, the frames the viewer decoded, and how much of the input reached the X server: button
// presses and text seen by the probe window (korvelin-xprobe), and pointer positions read back from X.
// Exits 1 when the session dropped, input was lost or a process ended.
import { spawn } from 'node:child_process';
import { keepPeers, launch } from '../../tests/support/browser.mjs';
import { startDesktop, waitFor } from '../../tests/support/desktop.mjs';
import { startSignal } from '../../tests/support/signal.mjs';
import { pointer, startProbe, videoPicture, waitForProbePicture } from '../../tests/support/x11.mjs';
import {
  approve, connected, copiedLink, hostCanShare, startShare, textOf, viewerRequests,
} from '../../tests/e2e/desktop-support.mjs';
import { Sampler, options } from './soak-common.mjs';
import { sleep } from '../../tests/support/process.mjs';

const opts = options();
const screen = { width: 1600, height: 1000 };
const probeRect = { x: 1180, y: 100, width: 400, height: 300 };
const random = (lo, hi) => lo + Math.floor(Math.random() * (hi - lo));

let signal, desktop, probe, viewers, colours;
async function stopAll() {
  clearInterval(colours);
  await viewers?.close();
  await probe?.stop();
  await desktop?.stop();
  await signal?.stop();
}

async function videoStats(page) {
  return page.evaluate(async () => {
    let framesDecoded = 0, framesDropped = 0, width = 0, height = 0;
    for (const pc of window.kvPeers || []) {
      for (const s of (await pc.getStats()).values()) {
        if (s.type === 'inbound-rtp' && s.kind === 'video') {
          framesDecoded += s.framesDecoded || 0;
          framesDropped += s.framesDropped || 0;
          width = s.frameWidth || width;
          height = s.frameHeight || height;
        }
      }
    }
    return { framesDecoded, framesDropped, width, height };
  }).catch(() => null);
}

try {
  signal = await startSignal();
  desktop = await startDesktop({ window: 'chromium', screen });
  const host = desktop.page;
  await desktop.browser.contexts()[0].grantPermissions(['clipboard-read', 'clipboard-write'], { origin: desktop.origin });
  probe = await startProbe(desktop.xDisplay, probeRect);
  viewers = await launch({ viewport: { width: 1400, height: 700 } });
  await viewers.addInitScript(keepPeers);
  if (!await hostCanShare(host)) throw new Error('the host page offers no sharing');

  await startShare(host, { kind: 'invite-mode', relay: signal.origin });
  const viewer = await viewers.newPage();
  const code = await viewerRequests(viewer, await copiedLink(host));
  await approve(host, code, { control: true, files: false });
  await connected(host, viewer);
  await waitForProbePicture(viewer, probe, screen);
  console.log(`session connected: korvelin-desktop pid ${desktop.pid}, korvelin-signal pid ${signal.pid} (relay of the handshake)`);

  // A picture that keeps changing besides the pointer: the root window's colour, once a second.
  let shade = 0;
  colours = setInterval(() => {
    shade = (shade + 1) % 6;
    spawn('xsetroot', ['-solid', ['#203040', '#402030', '#304020', '#506070', '#705060', '#607050'][shade]],
      { env: { ...process.env, DISPLAY: desktop.xDisplay }, stdio: 'ignore' });
  }, 1000);

  // Page coordinates of an X screen position; read again every round, since using the text box can scroll
  // the page.
  let picture = await videoPicture(viewer);
  const at = (sx, sy) => [picture.left + (sx / screen.width) * picture.width, picture.top + (sy / screen.height) * picture.height];
  const tolerance = 2 * screen.width / picture.width + 2;
  const sent = { clicks: 0, moves: 0, keys: 0, texts: 0 };
  const checks = { pointerOk: 0, pointerMissed: 0 };
  let expected = '';
  let video = { framesDecoded: 0 };
  const clicksSeen = () => probe.buttons().length;
  const line = () => ` | frames ${video.framesDecoded}, clicks ${sent.clicks}/${clicksSeen()} seen, ` +
    `chars ${expected.length}/${probe.texts().length} seen, pointer ${checks.pointerOk} ok ${checks.pointerMissed} missed`;
  const sampler = new Sampler([{ name: 'korvelin-desktop', pid: desktop.pid }, { name: 'korvelin-signal', pid: signal.pid }],
    { every: opts.every, line });
  const statsTimer = setInterval(async () => { video = (await videoStats(viewer)) || video; }, 5000);
  const framesAtStart = (await videoStats(viewer))?.framesDecoded ?? 0;
  sampler.begin();

  const end = Date.now() + opts.seconds * 1000;
  let dropped = '';
  for (let round = 1; Date.now() < end; round++) {
    picture = await videoPicture(viewer);
    // A click on the probe gives it the keyboard focus (and the viewer's screen area the page focus).
    await viewer.mouse.click(...at(random(probeRect.x + 10, probeRect.x + probeRect.width - 10),
      random(probeRect.y + 10, probeRect.y + probeRect.height - 10)));
    sent.clicks++;
    let target = [0, 0];
    for (let i = 0; i < 20; i++) {
      target = [random(5, screen.width - 5), random(5, screen.height - 5)];
      await viewer.mouse.move(...at(...target));
      sent.moves++;
      await sleep(20);
    }
    // The last position must reach X (the pointer stays there until the next click).
    const reached = await waitFor(() => {
      const p = pointer(desktop.xDisplay);
      return Math.abs(p.x - target[0]) <= tolerance && Math.abs(p.y - target[1]) <= tolerance;
    }, { limitMs: 10000 }).then(() => true, () => false);
    checks[reached ? 'pointerOk' : 'pointerMissed']++;
    // Keys go to the probe, which has the focus since the click.
    await viewer.mouse.click(...at(probeRect.x + probeRect.width / 2, probeRect.y + probeRect.height / 2));
    sent.clicks++;
    const word = Array.from({ length: 8 }, () => 'abcdefghijklmnopqrstuvwxyz0123456789'[random(0, 36)]).join('');
    await viewer.keyboard.type(word);
    sent.keys += word.length;
    expected += word;
    if (round % 5 === 0) {
      await viewer.fill('#send-text', '你好，世界😀');
      await viewer.click('#text-form button[type=submit]');
      sent.texts++;
      expected += '你好，世界😀';
    }
    if (round % 10 === 0) {
      const status = await textOf(host, 'share-status');
      if (status !== '会话已连接 · 正在共享屏幕') { dropped = status; break; }
    }
  }

  // Let the last input arrive, then read what reached X.
  await waitFor(() => probe.texts().length >= expected.length && clicksSeen() >= sent.clicks, { limitMs: 30000 }).catch(() => {});
  video = (await videoStats(viewer)) || video;
  sampler.end();
  clearInterval(statsTimer);
  const seconds = Math.round((Date.now() - sampler.start) / 1000);
  const got = probe.texts();
  const textSame = got === expected;
  let firstDiff = -1;
  if (!textSame) for (firstDiff = 0; got[firstDiff] === expected[firstDiff]; firstDiff++);
  const hostStatus = dropped || await textOf(host, 'share-status');
  const viewerStatus = await textOf(viewer, 'session-status');

  console.log(`\nsoak-desktop: ${seconds} s of input and video in one session`);
  for (const l of sampler.summary()) console.log(l);
  const frames = video.framesDecoded - framesAtStart;
  console.log(`viewer video: ${frames} frames decoded during the run (${(frames / seconds).toFixed(1)} per s), ` +
    `${video.framesDropped ?? 0} dropped in all, ${video.width}x${video.height}`);
  console.log(`input sent: ${sent.clicks} clicks, ${sent.moves} pointer moves, ${sent.keys} keys, ${sent.texts} texts ` +
    `(${expected.length} characters in all)`);
  console.log(`reached X: ${clicksSeen()} button presses on the probe, ${got.length} characters typed into it ` +
    `(${textSame ? 'identical to what was sent' : `DIFFERS from what was sent at character ${firstDiff}`}), ` +
    `pointer at its last target ${checks.pointerOk} times, missed ${checks.pointerMissed}`);
  if (!textSame) {
    const around = (t) => JSON.stringify(t.slice(Math.max(0, firstDiff - 12), firstDiff + 24));
    console.log(`  sent around it:      ${around(expected)}\n  reached X around it: ${around(got)}`);
  }
  const otherKeys = probe.events.filter((e) => e.startsWith('key '));
  if (otherKeys.length) console.log(`  key presses without a character on the probe: ${otherKeys.length} (${otherKeys.slice(0, 5).join(', ')})`);
  console.log(`at the end: host "${hostStatus}", viewer "${viewerStatus}"`);
  const failed = [];
  if (dropped || hostStatus !== '会话已连接 · 正在共享屏幕') failed.push('the session dropped');
  if (!textSame) failed.push('text differs');
  if (clicksSeen() !== sent.clicks) failed.push('clicks lost');
  if (checks.pointerMissed) failed.push('pointer positions missed');
  if (sampler.gone.length) failed.push('a process ended');
  console.log(failed.length ? `FAILED: ${failed.join(', ')}` : 'no input lost, session up to the end');
  await stopAll();
  process.exit(failed.length ? 1 : 0);
} catch (error) {
  console.error(error);
  if (desktop) console.error(`korvelin-desktop log: ${desktop.log}`);
  await stopAll();
  process.exit(1);
}
