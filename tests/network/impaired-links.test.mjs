// Sessions between the real korvelin-desktop window and a viewer in its own namespace over impaired links:
// 2 % loss with an 80 ms round trip, a 300 ms round trip, 4 Mbit/s behind a 50 ms queue, and a 3-second
// outage during a session. Each scene asserts what must hold whatever the link (the session connects or
// survives, every input event reaches the X server in order, a file each way arrives byte for byte, the
// emergency stop ends the session) and prints the picture's figures. Files are 2 MiB here to keep the run
// short (KORVELIN_SCENE_FILE_MIB sets another size); bench/network/impaired-links.mjs moves 20 MiB and sets each
// scene beside a plain link. Run under tests/support/netns.sh (as root).
import { after, before, test } from 'node:test';
import { describeFigures, runScene, scenes, startScenes } from './impaired-scenes.mjs';

const fileBytes = Math.round(Number(process.env.KORVELIN_SCENE_FILE_MIB || 2) * 1048576);
// KORVELIN_SCENES=rtt300,outage3s runs only those.
const only = process.env.KORVELIN_SCENES?.split(',');
let env;

before(async () => {
  env = await startScenes();
});

after(async () => {
  await env?.stop();
});

for (const scene of scenes.filter((s) => !only || only.includes(s.name))) {
  test(`${scene.title}: connects, keeps input in order, moves a file each way intact, stops at once`, async () => {
    const figures = await runScene(env, scene, { fileBytes, glassSamples: 6, fpsSeconds: 3 });
    console.log(describeFigures(figures, scene));
  });
}
