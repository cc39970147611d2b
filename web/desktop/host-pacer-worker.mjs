// The host page's pacing timers (host-pacer.mjs): a dedicated worker's timers keep time while the page is
// hidden. Each message [id, ms] is answered with id after ms milliseconds.
self.addEventListener('message', ({ data: [id, ms] }) => setTimeout(() => self.postMessage(id), ms));
