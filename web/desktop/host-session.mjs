// The state every host flow shares: the running share, the current wait cycle, the pairing profile and the
// start-up info, and the one way out of a cycle, `close`. Each flow holds its own cycle record and goes on
// after a wait only while that record is still the current one.
import { $, status } from './page.mjs?v=media4';
import { native } from './host-native.mjs';

export const host = {
  waiting: null,                       // settings of the running share
  current: null,                       // record of the current wait cycle
  profile: {},                         // the pairing profile last returned by the native bridge
  info: {},                            // start-up answer of native "info"
  clipboard: false,                    // whether the program offers the clipboard operations
  cleanupPending: Promise.resolve(),   // settles once every earlier clean-up call has settled
};

let startCycle = null;

// The share flow registers how a pairing share starts its next cycle.
export function onNextCycle(start) {
  startCycle = start;
}

export function isCurrent(session) {
  return session != null && host.current === session;
}

export function errorText(error) {
  return error?.message || String(error);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function close(message, error = false, resume = false, retryDelay = 0) {
  const session = host.current;
  const settings = host.waiting;
  if (!session && !settings) return;
  host.current = null;

  const calls = [];
  if (session) {
    try {
      session.controlChannel?.close();
    } catch {
      // already closed
    }
    session.abort.abort();
    if (session.directory) calls.push(session.directory.remove());
    // A room kept for recovering from network blips goes with the session.
    if (session.signal?.closeKey && (!session.used || session.roomKept)) calls.push(session.signal.remove());
    if (session.id) calls.push(native('stop', { id: session.id }, true));
    for (const track of session.stream?.getTracks() ?? []) track.stop();
  }

  $('invite').hidden = true;
  $('approval').hidden = true;
  $('bookmark-password').value = '';
  $('bookmark-output').value = '';
  $('bookmark-output-row').hidden = true;
  $('unattended-banner').hidden = true;
  $('invite-key').value = '';
  $('approve').disabled = false;
  status('share-status', message, error);

  if (!resume && settings?.unattended) calls.push(native('device-disarm', {}, true));
  host.cleanupPending = Promise.allSettled([host.cleanupPending, ...calls]).then(() => {});

  if (resume && settings?.pairKey) {
    host.cleanupPending.then(() => sleep(retryDelay)).then(() => {
      if (host.waiting === settings && !host.current) startCycle(settings);
    });
    return;
  }
  host.waiting = null;
  $('end-share').hidden = true;
  $('share-form').hidden = false;
  $('mode-control').disabled = false;
}
