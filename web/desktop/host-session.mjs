// The state every host flow shares: the running share, its current wait cycle (a HostSession), the pairing
// profile and the start-up info, and the one way out of a cycle, `close`. Each flow holds its own session
// and goes on after a step only while that session runs (`session.guard`).
import { $, status } from './page.mjs?v=media4';
import { native } from './host-native.mjs';
import { Session } from './session.mjs';

export const host = {
  waiting: null,                       // settings of the running share
  current: null,                       // the HostSession of the current wait cycle
  profile: {},                         // the pairing profile last returned by the native bridge
  info: {},                            // start-up answer of native "info"
  clipboard: false,                    // whether the program offers the clipboard operations
  cleanupPending: Promise.resolve(),   // settles once every earlier clean-up call has settled
};

// One wait cycle of a share and, once a request was approved, its session. Every field any flow fills in
// is declared here, and the object is sealed: a flow cannot hang anything else on it.
export class HostSession extends Session {
  // Settings of the share, as they were when the cycle started; `ice` is refreshed per connection.
  settings;
  manual = false;
  address = '';
  ice = [];
  relayOnly = false;
  quality = null;
  createKey = '';
  relayTurn = false;
  pairKey = '';
  pairOwner = '';

  // The room: its client (`signal`), the time limit of the invitation and its abort signal (`handshake`),
  // the request's nonce, whether both sides recover through the room, and the pair ticket of the cycle.
  invitation = '';
  signal = null;
  limit = null;
  handshake = null;
  nonce = '';
  reconnect = false;
  used = false;           // the exchange went through; the room goes unless it is kept for recovery
  roomKept = false;
  directory = null;
  refresh = 0;            // timer of a pair ticket nobody asked for

  // What the person (or, unattended, the trusted device) allowed.
  deviceKey = '';
  control = false;
  files = false;
  clipboard = false;
  enroll = false;
  unattended = false;     // this connection runs without asking (the share's own wish is in `settings`)

  // The peer: the connection, its channels by kind (web/channels.mjs), the recovery hook, and the
  // input's release on a drop.
  peer = null;
  channels = new Map();
  recovery = null;
  releaseInput = null;

  // The native remote-control session.
  id = '';

  // The picture: the captured stream or, unattended, the canvas fed with native frames; or, where the
  // program offers its stream of screen changes (`screenOffer`) and it is used (`screen`), neither.
  screenOffer = null;
  screen = false;
  stream = null;
  canvas = null;
  captureWidth = 0;
  captureHeight = 0;
  captureFPS = 0;

  constructor(settings = {}) {
    super();
    this.settings = settings;
    for (const name of ['manual', 'address', 'ice', 'relayOnly', 'quality', 'createKey', 'relayTurn', 'pairKey', 'pairOwner']) {
      if (settings[name] !== undefined) this[name] = settings[name];
    }
    Object.seal(this);
  }

  // Starts the share's next cycle as the current one.
  static begin(settings) {
    const session = new HostSession(settings);
    host.current = session;
    return session;
  }

  // Ends the share's cycle when this session is still its current one (see `close` below).
  close(message, error = false, resume = false, retryDelay = 0) {
    if (host.current === this) close(message, error, resume, retryDelay);
  }

  // Lets go of what the session holds; answers the calls still under way.
  release() {
    const calls = [];
    // The viewer learns of the end from its session channel, before the peer goes with the abort.
    try {
      this.channels.get('session')?.close();
    } catch {
      // already closed
    }
    this.end();
    if (this.directory) calls.push(this.directory.remove());
    // A room kept for recovering from network blips goes with the session.
    if (this.signal?.closeKey && (!this.used || this.roomKept)) calls.push(this.signal.remove());
    if (this.id) calls.push(native('stop', { id: this.id }, true));
    for (const track of this.stream?.getTracks() ?? []) track.stop();
    return calls;
  }
}

let startCycle = null;
let profileChanged = () => {};

// The share flow registers how a pairing share starts its next cycle.
export function onNextCycle(start) {
  startCycle = start;
}

// The pairing controls register how they follow a new pairing profile (a device registered as trusted
// during a session changes it).
export function onProfileChange(listener) {
  profileChanged = listener;
}

export function setProfile(profile) {
  host.profile = profile;
  profileChanged();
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

  const calls = session ? session.release() : [];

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
