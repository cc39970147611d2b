// Keeps the shared screen's delay bounded when the machine is short of CPU. Captured frames that the
// encoder cannot keep up with wait in the browser's queues, and every waiting frame is latency. So while the
// sender reports CPU limitation, keeps its encoder busy nearly all the time or leaves captured frames unsent
// while it is busy, the capture frame rate steps down; after some calm seconds with room to spare it steps back up,
// never above the preset. The resolution is never touched: text stays sharp and only motion gets coarser.
//
// A still screen is not encoded over and over: the browser's X11 screen capture reports every frame as a
// change of the whole screen (it does not use X damage), so its own skipping of unchanged frames never
// engages and each unchanged frame would be encoded, at a cost of cores. A small copy of the capture
// (a tenth of its size) is compared frame by frame; once nothing has changed for a moment the capture is
// held to one frame a second, and the first frame that differs lifts the hold at once, so a change waits
// at most one captured frame more.

// Frame rates tried in turn below the preset's; 15 is the floor, where scrolling still reads as motion.
const ladder = [45, 30, 24, 20, 15];
const sampleMs = 1000;
// Calm needed before a step up, so that a rate that was too high is not retried at once.
const upHoldMs = 6000;
// The encoder's share of wall time above which frames queue, and below which a step up still fits.
const busyDown = 0.75;
const busyUp = 0.5;
// Captured frames that must leave a busy encoder; fewer means frames are waiting for it.
const sentDown = 0.75;

// The rates from the preset's maximum down to the floor.
export function rateSteps(max) {
  return [max, ...ladder.filter((rate) => rate < max)];
}

// What happened between two stats samples: frames per second captured and sent, the encoder's busy share of
// the time, and the sender's limitation at the end.
export function statsPeriod(a, b) {
  const seconds = (b.at - a.at) / 1000;
  const per = (key) => (seconds > 0 ? (b[key] - a[key]) / seconds : 0);
  return {
    seconds,
    captured: per('captured'),
    sent: per('sent'),
    encodeBusy: per('encodeSeconds'),
    limitation: b.limitation,
  };
}

function behind(period) {
  if (period.limitation === 'cpu') return true;
  if (period.encodeBusy > busyDown) return true;
  // Frames handed to the encoder and not sent. libvpx drops frames of its own to keep to its bitrate after a
  // large one (a screen of new text), with no limitation reported and time to spare: those drops are not the
  // machine falling behind, only drops while the encoder is kept busy are. A bandwidth-limited encoder
  // drops frames by design.
  return period.limitation !== 'bandwidth' && period.captured >= 5 && period.sent < sentDown * period.captured &&
    period.encodeBusy >= busyUp;
}

// Room for the next rate up: no CPU limitation, and the encoder's busy share scaled to that rate stays low.
// Frames the encoder dropped while it had that much room were its own rate control's (see behind).
function roomy(period, rate, next) {
  return period.limitation !== 'cpu' && period.encodeBusy * (next / rate) < busyUp;
}

// The capture frame rate to use next. samples: stats samples, oldest first, each { at (ms), captured
// (frames the capture handed to the sender), sent, encodeSeconds (total encode time), limitation }.
// rate: the current rate; max: the preset's; changedAt: the sample time of the last change (0 for none).
// Only periods that began after the last change count: earlier ones show the old rate's load.
export function nextFrameRate({ samples, rate, max, changedAt = 0 }) {
  const steps = rateSteps(max);
  const index = steps.indexOf(rate);
  if (index < 0) return steps.find((step) => step <= rate) ?? steps[steps.length - 1];
  const periods = [];
  for (let i = 1; i < samples.length; i++) {
    if (samples[i - 1].at >= changedAt) periods.push(statsPeriod(samples[i - 1], samples[i]));
  }
  if (periods.length === 0) return rate;
  if (behind(periods[periods.length - 1])) return steps[Math.min(index + 1, steps.length - 1)];
  if (index === 0) return rate;
  const last = samples[samples.length - 1].at;
  if (last - Math.max(changedAt, samples[0].at) < upHoldMs) return rate;
  const recent = periods.slice(-Math.round(upHoldMs / sampleMs));
  return recent.every((period) => roomy(period, rate, steps[index - 1])) ? steps[index - 1] : rate;
}

// The capture rate while the screen is still, and how long it must have been still first: the encoder's
// refinement of the last change (a lossy first picture sharpening over the next frames) keeps the full rate
// that long. Short enough to fit between two ticks of a clock on the screen (the host window's own session
// clock changes it once a second).
export const stillRate = 1;
export const stillAfterMs = 400;

// The rate to apply: the adapted rate, or the still rate once nothing has changed for stillAfterMs.
export function gatedRate({ rate, now, changedAt }) {
  return now - changedAt >= stillAfterMs ? Math.min(stillRate, rate) : rate;
}

// Whether two frames' bytes (the small copy, I420) differ anywhere.
export function picturesDiffer(a, b) {
  if (!a || !b || a.length !== b.length) return true;
  if ((a.byteOffset | b.byteOffset) & 3) return a.some((v, i) => v !== b[i]);
  const wa = new Uint32Array(a.buffer, a.byteOffset, a.length >> 2), wb = new Uint32Array(b.buffer, b.byteOffset, b.length >> 2);
  for (let i = 0; i < wa.length; i++) if (wa[i] !== wb[i]) return true;
  for (let i = wa.length << 2; i < a.length; i++) if (a[i] !== b[i]) return true;
  return false;
}

// The size of the small copy that tells a change: a tenth of the picture, so even one typed character
// moves some of its pixels.
export const watchSize = { width: 192, height: 108 };

// Reads the small copy of `track` until the signal aborts and calls changed() at each frame that differs
// from the one before. False where the browser cannot read frames (the gate then stays open).
function watchChanges(track, signal, changed) {
  if (typeof MediaStreamTrackProcessor !== 'function') return false;
  const clone = track.clone();
  signal.addEventListener('abort', () => clone.stop(), { once: true });
  (async () => {
    try {
      await clone.applyConstraints({ width: { max: watchSize.width }, height: { max: watchSize.height }, resizeMode: 'crop-and-scale' });
      const reader = new MediaStreamTrackProcessor({ track: clone }).readable.getReader();
      let previous = null, spare = null;
      while (!signal.aborted) {
        const { value: frame, done } = await reader.read();
        if (done) return;
        try {
          const size = frame.allocationSize();
          const bytes = spare?.length === size ? spare : new Uint8Array(size);
          await frame.copyTo(bytes);
          if (picturesDiffer(bytes, previous)) changed();
          spare = previous;
          previous = bytes;
        } finally {
          frame.close();
        }
      }
    } catch {
      // the copy cannot be read: the capture keeps its full rate
      changed();
    } finally {
      clone.stop();
    }
  })();
  return true;
}

// The video constraints of a capture of this preset: its size and frame rate are each both the ideal and
// the maximum.
export function captureConstraints(preset) {
  const bound = (value) => ({ ideal: value, max: value });
  return { width: bound(preset.width), height: bound(preset.height), frameRate: bound(preset.fps) };
}

// The constraints that change a running capture's frame rate only. The size the capture has is asked for
// as the ideal: asking for the preset's size again would make the browser scale a smaller screen up.
export function rateConstraints(preset, settings, rate) {
  const size = (value, max) => ({ ideal: Math.min(value || max, max), max });
  return {
    width: size(settings.width, preset.width),
    height: size(settings.height, preset.height),
    frameRate: { ideal: rate, max: rate },
  };
}

// One stats sample of the video sender, or null before it has sent anything.
export function senderSample(report) {
  let outbound = null, source = null;
  for (const entry of report.values()) {
    if (entry.kind !== 'video') continue;
    if (entry.type === 'outbound-rtp' && (!outbound || entry.framesSent > outbound.framesSent)) outbound = entry;
    if (entry.type === 'media-source') source = entry;
  }
  if (!outbound || outbound.framesSent === undefined) return null;
  return {
    at: outbound.timestamp,
    captured: source?.frames ?? outbound.framesSent,
    sent: outbound.framesSent,
    encodeSeconds: outbound.totalEncodeTime ?? 0,
    limitation: outbound.qualityLimitationReason ?? 'none',
  };
}

// Runs the adaptation for a display capture until the signal aborts: samples the sender every second and
// applies the next rate to the track, held to the still rate while the screen does not change. A refused
// constraint keeps the current rate.
export function adaptFrameRate(track, sender, preset, signal) {
  const samples = [];
  let rate = preset.fps, changedAt = 0, applied = preset.fps, pending = false, again = false;
  let lastChange = performance.now();
  const gating = watchChanges(track, signal, () => {
    lastChange = performance.now();
    if (applied < rate) apply();
  });
  // Applies the rate due now; a call while a change is under way applies again once it is done.
  const apply = async () => {
    if (pending) {
      again = true;
      return;
    }
    pending = true;
    try {
      do {
        again = false;
        const want = gating ? gatedRate({ rate, now: performance.now(), changedAt: lastChange }) : rate;
        if (want === applied || signal.aborted) continue;
        await track.applyConstraints(rateConstraints(preset, track.getSettings(), want));
        applied = want;
      } while (again);
    } catch {
      // constraints refused: the capture keeps its rate
    } finally {
      pending = false;
    }
  };
  // The hold is checked ten times a sample, so a still screen is held soon after stillAfterMs.
  let sampling = false, ticks = 0;
  const timer = setInterval(async () => {
    apply();
    if (sampling || ticks++ % 10) return;
    sampling = true;
    try {
      const sample = senderSample(await sender.getStats());
      if (!sample || signal.aborted) return;
      // Held to the still rate, the sender's periods say nothing about the load at the adapted rate.
      if (applied < rate) {
        samples.length = 0;
        return;
      }
      samples.push(sample);
      if (samples.length > 16) samples.shift();
      const next = nextFrameRate({ samples, rate, max: preset.fps, changedAt });
      if (next === rate) return;
      rate = next;
      changedAt = sample.at;
      apply();
    } catch {
      // stats unavailable: the capture keeps its rate
    } finally {
      sampling = false;
    }
  }, sampleMs / 10);
  signal.addEventListener('abort', () => clearInterval(timer), { once: true });
}
