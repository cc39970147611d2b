// Stand-ins for RTCPeerConnection and RTCDataChannel, for page logic run under node: just the surface the
// pages use, with the states driven by the test. Two peers made by `peerPair` are linked: a channel the
// offerer creates arrives at the answerer as a "datachannel" event once `connect()` runs, and a message sent
// on one end is delivered on the other.
class FakeEvent extends Event {
  constructor(type, fields = {}) {
    super(type);
    Object.assign(this, fields);
  }
}

export class FakeDataChannel extends EventTarget {
  constructor(label, peer) {
    super();
    this.label = label;
    this.peer = peer;
    this.readyState = 'connecting';
    this.other = null;      // the remote end, once linked
    this.sent = [];
  }

  open() {
    if (this.readyState !== 'connecting') return;
    this.readyState = 'open';
    this.dispatchEvent(new FakeEvent('open'));
  }

  send(data) {
    if (this.readyState !== 'open') throw new DOMException('not open', 'InvalidStateError');
    this.sent.push(data);
    this.other?.dispatchEvent(new FakeEvent('message', { data }));
  }

  close() {
    if (this.readyState === 'closed') return;
    this.readyState = 'closed';
    this.dispatchEvent(new FakeEvent('close'));
    this.other?.close();
  }
}

let descriptions = 0;

export class FakePeerConnection extends EventTarget {
  constructor(configuration = {}) {
    super();
    this.configuration = configuration;
    this.connectionState = 'new';
    this.signalingState = 'stable';
    this.iceGatheringState = 'complete';
    this.localDescription = null;
    this.remoteDescription = null;
    this.channels = [];     // created here, in order
    this.received = [];     // delivered by the remote side
    this.tracks = [];
    this.remote = null;     // the linked peer
    this.closed = false;
  }

  getConfiguration() {
    if (this.closed) throw new DOMException('closed', 'InvalidStateError');
    return this.configuration;
  }

  createDataChannel(label) {
    const channel = new FakeDataChannel(label, this);
    this.channels.push(channel);
    return channel;
  }

  addTrack(track) {
    this.tracks.push(track);
    return { track };
  }

  async getStats() {
    return new Map();
  }

  getSenders() {
    return this.tracks.map((track) => ({ track, getParameters: () => ({ encodings: [{}] }), setParameters: async () => {} }));
  }

  async createOffer() {
    return { type: 'offer', sdp: `v=0 offer ${++descriptions}` };
  }

  async createAnswer() {
    return { type: 'answer', sdp: `v=0 answer ${++descriptions}` };
  }

  async setLocalDescription(description) {
    this.localDescription = { type: description.type, sdp: description.sdp };
    this.signalingState = description.type === 'offer' ? 'have-local-offer' : 'stable';
    this.dispatchEvent(new FakeEvent('signalingstatechange'));
  }

  async setRemoteDescription(description) {
    if (this.closed) throw new DOMException('closed', 'InvalidStateError');
    if (typeof description?.sdp !== 'string') throw new TypeError('no sdp');
    this.remoteDescription = { type: description.type, sdp: description.sdp };
    this.signalingState = description.type === 'offer' ? 'have-remote-offer' : 'stable';
    this.dispatchEvent(new FakeEvent('signalingstatechange'));
  }

  // Moves the connection to `state` ("connected", "disconnected", "failed") and tells its listeners.
  setState(state) {
    this.connectionState = state;
    this.dispatchEvent(new FakeEvent('connectionstatechange'));
  }

  // Delivers a channel of the remote side as the browser does: a "datachannel" event with its own end.
  deliver(label) {
    const channel = new FakeDataChannel(label, this);
    this.received.push(channel);
    this.dispatchEvent(new FakeEvent('datachannel', { channel }));
    return channel;
  }

  close() {
    if (this.closed) return;
    this.closed = true;
    this.connectionState = 'closed';
    this.signalingState = 'closed';
    // Closing the connection closes every channel on it, either side's.
    for (const channel of [...this.channels, ...this.received]) channel.close();
  }
}

// An offerer and an answerer; `connect()` delivers the offerer's channels to the answerer, links both ends
// of each, opens them and marks both peers connected.
export function peerPair() {
  const offerer = new FakePeerConnection();
  const answerer = new FakePeerConnection();
  offerer.remote = answerer;
  answerer.remote = offerer;
  const connect = () => {
    for (const local of offerer.channels) {
      const remote = answerer.deliver(local.label);
      local.other = remote;
      remote.other = local;
      local.open();
      remote.open();
    }
    offerer.setState('connected');
    answerer.setState('connected');
  };
  return { offerer, answerer, connect };
}
