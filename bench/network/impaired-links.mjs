// Sessions over impaired links against the same session on a plain link, interleaved in the same run: for
// each scene of tests/network/impaired-scenes.mjs (2 % loss with an 80 ms round trip, a 300 ms round trip,
// 4 Mbit/s behind a 50 ms queue, a 3-second outage) the scene on its impaired link and, as the baseline,
// the same steps on the plain link, the order alternating from scene to scene. Each run checks what the
// scenes test checks (input in order, files intact, the emergency stop) and measures glass to glass, the
// frame rate shown while text scrolls, a file each way and the stop. Prints the figures, the load and one
// result line per figure; not a test.
//
//   bench/network/impaired-links.sh [MiB per file, default 20] [glass samples, default 10] [scene names, comma-separated]
//
// Needs build/linux with korvelin-desktop, korvelin-signal, korvelin-xprobe, korvelin-xbench and
// korvelin-linkem, and Debian's Chromium; run as root inside tests/support/netns.sh (the .sh does that).
import { describeFigures, load, rate, runScene, scenes, startScenes } from '../../tests/network/impaired-scenes.mjs';

const mib = Number(process.argv[2] || 20);
const samples = Number(process.argv[3] || 10);
const only = process.argv[4] ? process.argv[4].split(',') : null;
const fileBytes = Math.round(mib * 1048576);
const chosen = scenes.filter((s) => !only || only.includes(s.name));

const env = await startScenes();
const lines = [];
try {
  console.log(`impaired links: ${chosen.map((s) => s.name).join(', ')}; ${mib} MiB each way, ${samples} colour changes, ` +
    `viewer 1280x800, screen 1600x1000; load ${load()} (1, 5, 15 min; 2 cores)`);
  for (const [i, scene] of chosen.entries()) {
    const result = {};
    for (const impaired of i % 2 ? [false, true] : [true, false]) {
      try {
        result[impaired ? 'ours' : 'baseline'] = await runScene(env, scene, { impaired, fileBytes, glassSamples: samples, fpsSeconds: 5 });
        console.log(describeFigures(result[impaired ? 'ours' : 'baseline'], scene));
      } catch (error) {
        // A failed check is reported and the next run goes on; its scene gets no result lines.
        console.log(`FAILED ${scene.name} (${impaired ? 'impaired' : 'plain link'}): ${error.message}`);
      }
    }
    const { ours, baseline } = result;
    if (!ours || !baseline) continue;
    const oneWay = scene.link?.delayMs ?? 0;
    const figure = (name, o, b, target) =>
      lines.push(`result impaired.${scene.name}.${name} ours=${o.toFixed(2)} baseline=${b.toFixed(2)} ratio=${(o / b).toFixed(2)} target=${target}`);
    figure('glass.p50', ours.glassP50, baseline.glassP50, `≤baseline+${oneWay + 100}ms`);
    figure('fps', ours.fps, baseline.fps, '≥0.5x baseline');
    figure('file.to-host', rate(fileBytes, ours.toHostMs), rate(fileBytes, baseline.toHostMs), '-');
    figure('file.to-viewer', rate(fileBytes, ours.toViewerMs), rate(fileBytes, baseline.toViewerMs), '-');
    figure('stop', ours.hostEndedMs, baseline.hostEndedMs, '≤1000ms');
  }
  console.log(`load at the end ${load()}`);
  for (const line of lines) console.log(line);
} finally {
  await env.stop();
}
