// How long Chromium's own screen capture of an X screen takes to hand over a frame showing a change, without
// the desktop program, WebRTC or a viewer: a plain page in Debian's Chromium on a private Xvfb calls
// getDisplayMedia (entire screen, the same constraints as the host page) and watches the captured track
// twice: through a video element (requestVideoFrameCallback) and through a MediaStreamTrackProcessor (every
// VideoFrame as it leaves the capturer, no compositor). korvelin-xbench paints a colour and prints the wall
// clock once the server has it. Prints figures; not a test.
//
//   node bench/desktop/capture-lag.mjs [samples, default 20]
// Settings (environment), so that runs can be compared side by side:
//   CAPTURE_SCREEN=1920x1080   the Xvfb screen            CAPTURE_FPS=60          frameRate ideal/max
//   CAPTURE_SIZE=1920x1080     width/height ideal/max     CAPTURE_HEADLESS=1      headless instead of headed
//   CAPTURE_DAMAGE=0           Xvfb without DAMAGE        CAPTURE_FLAGS="..."     more Chromium flags
//   CAPTURE_GPU=1              without --disable-gpu      CAPTURE_LOAD=N          N busy loops beside the run
//   CAPTURE_PROCESSOR=0        without the track processor (only the video element)
//   CAPTURE_PEER=1             also send the track through a VP8 peer connection inside the page (the
//                              host's encoder caps), to see what encoding beside the capture does; run it
//                              under tests/support/netns.sh
//   CAPTURE_VIDEO=0            without the video element (only the track processor). A video element of
//                              the capture on the captured screen is a mirror: every frame it shows is a
//                              change on the screen, so the capturer never rests.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumPath } from '../../tests/support/browser.mjs';
import { installColourCheck, ms, pageOffset, percentile, sessionCpuSeconds, startXbench } from './desktop-session.mjs';
import { sleep } from '../../tests/support/process.mjs';

const samples = Number(process.argv[2] || 20);
const env = process.env;
const size = (s) => s.split('x').map(Number);
const [screenW, screenH] = size(env.CAPTURE_SCREEN || '1920x1080');
const [wantW, wantH] = size(env.CAPTURE_SIZE || `${screenW}x${screenH}`);
const fps = Number(env.CAPTURE_FPS || 60);
const headless = env.CAPTURE_HEADLESS === '1';
const damage = env.CAPTURE_DAMAGE !== '0';
const processor = env.CAPTURE_PROCESSOR !== '0';
const showVideo = env.CAPTURE_VIDEO !== '0';
const peer = env.CAPTURE_PEER === '1';
const extraFlags = (env.CAPTURE_FLAGS || '').split(' ').filter(Boolean);
const area = { x: Math.round(screenW * 0.73), y: Math.round(screenH * 0.11), width: Math.round(screenW * 0.2), height: Math.round(screenH * 0.28) };
const colours = ['ff0000', '0000ff', '00ff00', 'ffffff', '000000'];
const rgb = (hex) => [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));

async function startX() {
  const args = ['-displayfd', '3', '-noreset', '-nolisten', 'tcp', '-screen', '0', `${screenW}x${screenH}x24`];
  if (!damage) args.push('-extension', 'DAMAGE');
  const child = spawn('Xvfb', args, { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (d) => { text += d; if (text.includes('\n')) resolve(':' + text.trim()); });
    child.once('exit', (code) => reject(new Error(`Xvfb ended (${code})`)));
  });
  return { display, stop: () => child.kill('SIGTERM') };
}

// Runs in the page: captures the screen and records, for the colour in window.want, when each path first
// had a frame showing it.
async function capture({ area, screenW, screenH, wantW, wantH, fps, processor, showVideo, peer }) {
  const bound = (v) => ({ ideal: v, max: v });
  const stream = await navigator.mediaDevices.getDisplayMedia({
    video: { displaySurface: 'monitor', width: bound(wantW), height: bound(wantH), frameRate: bound(fps) },
    audio: false, surfaceSwitching: 'exclude', selfBrowserSurface: 'exclude',
  });
  const [track] = stream.getVideoTracks();
  track.contentHint = 'detail';
  window.want = null;
  window.seen = {};
  window.frames = { video: 0, processor: 0 };
  const region = { ...area, screenWidth: screenW, screenHeight: screenH };
  const matches = (source, width, height) => window.showsColour(source, width, height, region, window.want.rgb);
  const note = (path, fields) => {
    const key = `${window.want.id}/${path}`;
    if (!window.seen[key]) window.seen[key] = { at: performance.now(), ...fields };
  };
  const video = document.createElement('video');
  const onFrame = (now, meta) => {
    window.frames.video++;
    if (window.want && matches(video, video.videoWidth, video.videoHeight)) {
      note('video', { shown: meta.expectedDisplayTime, captured: meta.captureTime });
    }
    video.requestVideoFrameCallback(onFrame);
  };
  if (showVideo) {
    video.muted = true;
    video.srcObject = new MediaStream([track]);
    document.body.append(video);
    await video.play();
    video.requestVideoFrameCallback(onFrame);
  }
  if (processor) {
    const reader = new MediaStreamTrackProcessor({ track: track.clone() }).readable.getReader();
    (async () => {
      for (;;) {
        const { value: frame, done } = await reader.read();
        if (done) return;
        window.frames.processor++;
        if (window.want) {
          const arrived = performance.now();
          if (matches(frame, frame.displayWidth, frame.displayHeight)) note('processor', { arrived });
        }
        frame.close();
      }
    })();
  }
  if (peer) {
    const a = new RTCPeerConnection(), b = new RTCPeerConnection();
    a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
    b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
    b.ontrack = (e) => { window.received = e.track; };
    const sender = a.addTransceiver(track, { direction: 'sendonly' }).sender;
    const vp8 = RTCRtpSender.getCapabilities('video').codecs.filter((c) => /vp8/i.test(c.mimeType));
    a.getTransceivers()[0].setCodecPreferences(vp8);
    await a.setLocalDescription();
    await b.setRemoteDescription(a.localDescription);
    await b.setLocalDescription();
    await a.setRemoteDescription(b.localDescription);
    const parameters = sender.getParameters();
    parameters.encodings[0].maxFramerate = fps;
    parameters.encodings[0].maxBitrate = 12000000;
    parameters.degradationPreference = 'balanced';
    await sender.setParameters(parameters);
    window.peerSender = sender;
  }
  const settings = track.getSettings();
  return { width: settings.width, height: settings.height, frameRate: settings.frameRate };
}

const x = await startX();
const load = [];
for (let i = 0; i < Number(env.CAPTURE_LOAD || 0); i++) {
  load.push(spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' }));
}
const profile = mkdtempSync(join(tmpdir(), 'kv-capture-'));
const server = createServer((req, res) => { res.writeHead(200, { 'content-type': 'text/html' }); res.end('<!doctype html><title>capture</title>'); });
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
let context, pattern;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless,
    env: { ...process.env, DISPLAY: x.display },
    viewport: null,
    args: ['--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ...(env.CAPTURE_GPU === '1' ? [] : ['--disable-gpu']),
      ...(process.getuid?.() === 0 ? ['--no-sandbox'] : []),
      '--auto-select-desktop-capture-source=Entire screen', '--window-size=900,700', '--window-position=0,0',
      ...extraFlags],
  });
  const page = context.pages()[0] || await context.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  pattern = await startXbench(x.display, ['pattern', area.x, area.y, area.width, area.height]);
  await installColourCheck(page);
  const settings = await page.evaluate(capture, { area, screenW, screenH, wantW, wantH, fps, processor, showVideo, peer });

  const paths = [...(showVideo ? ['video'] : []), ...(processor ? ['processor'] : [])];
  const settle = async (id, colour) => {
    await page.evaluate(([id, c]) => { window.want = { id, rgb: c }; }, [id, rgb(colour)]);
    pattern.send(`fill ${colour}`);
    const painted = Number(await pattern.next('filled'));
    const ok = await page.waitForFunction((keys) => keys.every((k) => window.seen[k]), paths.map((p) => `${id}/${p}`),
      { timeout: 5000 }).then(() => true, () => false);
    return { painted, ok };
  };
  await settle(-1, '808080');
  const f0 = await page.evaluate(() => ({ ...window.frames, at: performance.now() }));
  const cpu0 = sessionCpuSeconds();
  const lag = { video: [], processor: [], captured: [] };
  let missed = 0;
  for (let i = 0; i < samples; i++) {
    const { painted, ok } = await settle(i, colours[i % colours.length]);
    if (!ok) { missed++; continue; }
    const offset = await pageOffset(page);
    const seen = await page.evaluate((id) => [window.seen[`${id}/video`], window.seen[`${id}/processor`]], i);
    if (seen[0]) lag.video.push(seen[0].at + offset - painted);
    if (seen[0]?.captured !== undefined) lag.captured.push(seen[0].captured + offset - painted);
    if (seen[1]) lag.processor.push(seen[1].arrived + offset - painted);
    await sleep(150 + Math.random() * 250);
  }
  const f1 = await page.evaluate(() => ({ ...window.frames, at: performance.now() }));
  const cpu1 = sessionCpuSeconds();
  const seconds = (f1.at - f0.at) / 1000;
  const figure = (v) => (v.length ? `p50 ${ms(percentile(v, 50)).padStart(8)} p95 ${ms(percentile(v, 95)).padStart(8)}` : 'n/a');
  console.log(`screen ${screenW}x${screenH} ${headless ? 'headless' : 'headed'} damage=${damage ? 'on' : 'off'} ` +
    `gpu=${env.CAPTURE_GPU === '1' ? 'on' : 'off'} peer=${peer ? 'vp8' : 'none'} video=${showVideo ? 'shown' : 'none'} load=${load.length} asked ${wantW}x${wantH}@${fps} got ` +
    `${settings.width}x${settings.height}@${settings.frameRate} flags=[${extraFlags.join(' ')}] ` +
    `${samples - missed}/${samples} seen`);
  if (showVideo) console.log(`  paint -> video element callback  ${figure(lag.video)}   (${(( f1.video - f0.video) / seconds).toFixed(1)} fps)`);
  if (lag.captured.length) console.log(`  paint -> captureTime (metadata)  ${figure(lag.captured)}`);
  console.log(`  CPU of Chromium, Xvfb and the X client meanwhile: ${((cpu1 - cpu0) / seconds).toFixed(2)} s per s`);
  if (processor) console.log(`  paint -> track processor frame   ${figure(lag.processor)}   (${((f1.processor - f0.processor) / seconds).toFixed(1)} fps)`);
  if (peer) {
    const sent = await page.evaluate(async () => {
      for (const s of (await window.peerSender.getStats()).values()) {
        if (s.type === 'outbound-rtp') return { frames: s.framesEncoded, fps: s.framesPerSecond, encoder: s.encoderImplementation };
      }
      return null;
    });
    console.log(`  encoder: ${JSON.stringify(sent)}`);
  }
} finally {
  await pattern?.stop();
  await context?.close().catch(() => {});
  server.close();
  for (const p of load) p.kill('SIGKILL');
  x.stop();
  rmSync(profile, { recursive: true, force: true });
}
