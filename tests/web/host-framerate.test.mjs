// The host's capture frame rate under load: the decision from the video sender's stats samples to the next
// rate, and the capture constraints it applies (the preset's size always kept); the hold of a still screen
// to one frame a second and the comparison of the small copy that lifts it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  captureConstraints, gatedRate, nextFrameRate, picturesDiffer, rateConstraints, rateSteps, senderSample, stillAfterMs, stillRate,
} from '../../web/desktop/host-framerate.mjs';

// Cumulative samples one second apart from per-second periods { captured, sent, busy, limitation }.
function samples(windows, start = 1000) {
  const out = [{ at: start, captured: 0, sent: 0, encodeSeconds: 0, limitation: 'none' }];
  for (const w of windows) {
    const last = out[out.length - 1];
    out.push({
      at: last.at + 1000,
      captured: last.captured + w.captured,
      sent: last.sent + (w.sent ?? w.captured),
      encodeSeconds: last.encodeSeconds + (w.busy ?? 0.2),
      limitation: w.limitation ?? 'none',
    });
  }
  return out;
}
const calm = (n, fps) => Array.from({ length: n }, () => ({ captured: fps, busy: 0.2 }));

test('rate steps run from the preset down to 15', () => {
  assert.deepEqual(rateSteps(60), [60, 45, 30, 24, 20, 15]);
  assert.deepEqual(rateSteps(30), [30, 24, 20, 15]);
  assert.deepEqual(rateSteps(15), [15]);
});

test('next frame rate', () => {
  const cases = [
    // [what, windows, rate, max, changedAt, expected]
    ['too few samples', [], 60, 60, 0, 60],
    ['calm at the preset stays', calm(8, 60), 60, 60, 0, 60],
    ['CPU limitation steps down one', [...calm(3, 60), { captured: 60, limitation: 'cpu' }], 60, 60, 0, 45],
    ['captured frames left unsent by a busy encoder step down', [{ captured: 58, sent: 30, busy: 0.6 }], 60, 60, 0, 45],
    // libvpx's own drops on a screen of new text: no limitation, the encoder mostly idle.
    ["the encoder's own drops with time to spare are not behind", [{ captured: 30, sent: 11, busy: 0.25 }], 30, 60, 0, 30],
    ['a saturated encoder steps down', [{ captured: 40, busy: 0.9 }], 45, 60, 0, 30],
    ['bandwidth-limited drops are not CPU', [{ captured: 58, sent: 30, limitation: 'bandwidth' }], 60, 60, 0, 60],
    ['a still screen is not behind', [{ captured: 2, sent: 0 }], 60, 60, 0, 60],
    ['the floor holds', [{ captured: 15, limitation: 'cpu' }], 15, 60, 0, 15],
    ['the floor of a 30 fps preset', [{ captured: 20, limitation: 'cpu' }], 20, 30, 0, 15],
    // After a change only the periods that began after it count.
    ['load before the change is forgotten', [{ captured: 60, limitation: 'cpu' }, ...calm(2, 45)], 45, 60, 3000, 45],
    ['room for six seconds steps up one', calm(7, 30), 30, 60, 1000, 45],
    ['room for only four seconds waits', calm(4, 30), 30, 60, 1000, 30],
    ['one CPU-limited second in the hold waits', [...calm(3, 30), { captured: 30, limitation: 'cpu' }, ...calm(3, 30)], 30, 60, 1000, 30],
    ['unsent frames of a busy encoder in the hold wait', [...calm(3, 30), { captured: 30, sent: 20, busy: 0.6 }, ...calm(3, 30)], 30, 60, 1000, 30],
    ["the encoder's own drops in the hold still step up", calm(7, 30).map((w) => ({ ...w, sent: 12 })), 30, 60, 1000, 45],
    ['a bandwidth-limited link still steps up', calm(7, 30).map((w) => ({ ...w, sent: 20, limitation: 'bandwidth' })), 30, 60, 1000, 45],
    ['a busy encoder leaves no room', calm(7, 30).map((w) => ({ ...w, busy: 0.4 })), 30, 60, 1000, 30],
    ['never above the preset', calm(8, 30), 30, 30, 0, 30],
  ];
  for (const [what, windows, rate, max, changedAt, expected] of cases) {
    assert.equal(nextFrameRate({ samples: samples(windows), rate, max, changedAt }), expected, what);
  }
});

test('capture constraints: the preset bounds the capture; a rate change keeps the size captured', () => {
  const preset = { width: 2560, height: 1600, fps: 60, bitrate: 22000000 };
  assert.deepEqual(captureConstraints(preset), {
    width: { ideal: 2560, max: 2560 }, height: { ideal: 1600, max: 1600 }, frameRate: { ideal: 60, max: 60 },
  });
  const cases = [
    // [settings of the running capture, rate, expected constraints]
    [{ width: 1280, height: 800 }, 30, { width: { ideal: 1280, max: 2560 }, height: { ideal: 800, max: 1600 }, frameRate: { ideal: 30, max: 30 } }],
    [{ width: 2560, height: 1600 }, 15, { width: { ideal: 2560, max: 2560 }, height: { ideal: 1600, max: 1600 }, frameRate: { ideal: 15, max: 15 } }],
    [{}, 45, { width: { ideal: 2560, max: 2560 }, height: { ideal: 1600, max: 1600 }, frameRate: { ideal: 45, max: 45 } }],
  ];
  for (const [settings, rate, expected] of cases) assert.deepEqual(rateConstraints(preset, settings, rate), expected);
});

test('a sender sample reads the video entries of a stats report', () => {
  const report = new Map([
    ['a', { type: 'outbound-rtp', kind: 'audio', timestamp: 5, framesSent: undefined }],
    ['v', { type: 'outbound-rtp', kind: 'video', timestamp: 9000, framesSent: 40, totalEncodeTime: 0.5,
      qualityLimitationReason: 'cpu' }],
    ['s', { type: 'media-source', kind: 'video', frames: 55 }],
  ]);
  assert.deepEqual(senderSample(report), { at: 9000, captured: 55, sent: 40, encodeSeconds: 0.5, limitation: 'cpu' });
  assert.equal(senderSample(new Map([['a', { type: 'outbound-rtp', kind: 'audio' }]])), null);
});

test('a still screen is held to the still rate, a change lifts the hold', () => {
  const cases = [
    // [what, rate, ms since the last change, expected]
    ['a change just now keeps the adapted rate', 30, 0, 30],
    ['the encoder refines the last change at the full rate first', 60, stillAfterMs - 1, 60],
    ['still for long enough: the still rate', 60, stillAfterMs, stillRate],
    ['still for a minute: the still rate', 24, 60000, stillRate],
  ];
  for (const [what, rate, since, expected] of cases) {
    assert.equal(gatedRate({ rate, now: 100000, changedAt: 100000 - since }), expected, what);
  }
});

test('the small copy differs at any byte, in the words and in the tail', () => {
  const picture = (length, at) => {
    const bytes = new Uint8Array(length).fill(7);
    if (at !== undefined) bytes[at] = 8;
    return bytes;
  };
  // 31 104 bytes: a 192 × 108 I420 frame; 31 106 leaves a tail of two bytes after the last whole word.
  const cases = [
    ['the same picture', picture(31104), picture(31104), false],
    ['one byte in the middle', picture(31104), picture(31104, 15000), true],
    ['the first byte', picture(31104), picture(31104, 0), true],
    ['the last byte of a tail', picture(31106), picture(31106, 31105), true],
    ['the same with a tail', picture(31106), picture(31106), false],
    ['another size', picture(31104), picture(31106), true],
    ['no picture before', picture(31104), null, true],
  ];
  for (const [what, a, b, expected] of cases) assert.equal(picturesDiffer(a, b), expected, what);
  // A view that does not start at its buffer's beginning compares its own bytes.
  const shared = new Uint8Array(31108).fill(7);
  assert.equal(picturesDiffer(new Uint8Array(shared.buffer, 4, 31104), picture(31104)), false);
  assert.equal(picturesDiffer(new Uint8Array(shared.buffer, 3, 31104), picture(31104, 9)), true);
});
