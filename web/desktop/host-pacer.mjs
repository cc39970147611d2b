// Waits that keep their length while the window is hidden. The browser wakes a hidden page's own timers at
// most once a second, and, without a live peer connection, once a minute after a few minutes: that held a
// minimised window's unattended picture to a few frames a second and its unattended watch to a check a
// minute. A dedicated worker's timers are not held back, so the waits run there; where the worker cannot
// start, the page's own timers serve.
let worker = null;  // null: not started yet; false: unavailable
let lastId = 0;
const waiting = new Map();  // id -> resolve

function startWorker() {
  try {
    worker = new Worker(new URL('./host-pacer-worker.mjs', import.meta.url), { type: 'module' });
  } catch {
    worker = false;
    return;
  }
  worker.addEventListener('message', ({ data }) => {
    waiting.get(data)?.();
    waiting.delete(data);
  });
  // A worker that failed to load: the waits in progress end now (a frame loop then merely asks early once),
  // later ones use the page's timers.
  worker.addEventListener('error', () => {
    worker = false;
    for (const resolve of waiting.values()) resolve();
    waiting.clear();
  });
}

// Resolves after `ms` milliseconds.
export function pace(ms) {
  if (worker === null) startWorker();
  const wait = Math.max(0, ms);
  if (!worker) return new Promise((resolve) => setTimeout(resolve, wait));
  return new Promise((resolve) => {
    const id = ++lastId;
    waiting.set(id, resolve);
    worker.postMessage([id, wait]);
  });
}
