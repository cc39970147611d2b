// Keeps the shared screen's delay bounded when the machine is short of CPU. Captured frames that the
// encoder cannot keep up with wait in the browser's queues, and every waiting frame is latency. So while the
// sender reports CPU limitation, keeps its encoder busy nearly all the time or leaves captured frames unsent
// while it is busy, the capture frame rate steps down; after some calm seconds with room to spare it steps back up,
// never above the preset. The resolution is never touched: text stays sharp and only motion gets coarser.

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
// applies the next rate to the track. A refused constraint keeps the current rate.
export function adaptFrameRate(track, sender, preset, signal) {
  const samples = [];
  let rate = preset.fps, changedAt = 0, pending = false;
  const timer = setInterval(async () => {
    if (pending) return;
    pending = true;
    try {
      const sample = senderSample(await sender.getStats());
      if (!sample || signal.aborted) return;
      samples.push(sample);
      if (samples.length > 16) samples.shift();
      const next = nextFrameRate({ samples, rate, max: preset.fps, changedAt });
      if (next === rate) return;
      await track.applyConstraints(rateConstraints(preset, track.getSettings(), next));
      rate = next;
      changedAt = sample.at;
    } catch {
      // stats or constraints unavailable: the capture keeps its rate
    } finally {
      pending = false;
    }
  }, sampleMs);
  signal.addEventListener('abort', () => clearInterval(timer), { once: true });
}
