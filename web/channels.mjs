// The data channels of a session, one row a label. The host creates, in this order, those its person
// allowed for the session; the viewer binds each one as it arrives. Each side brings its binders keyed by
// `kind`. A label a side does not bind (an older page, a channel not allowed) is closed by that side and
// the session goes on without it, so a new channel is a new row here and a binder on each side.
export const channels = Object.freeze([
  { label: 'session-v1', kind: 'session', whenOpen: false },
  { label: 'input-v1', kind: 'input', whenOpen: true },
  { label: 'files-v1', kind: 'files', whenOpen: false },
  { label: 'clipboard-v1', kind: 'clipboard', whenOpen: true },
  { label: 'screen-v1', kind: 'screen', whenOpen: false },
].map(Object.freeze));

// The host's side: creates the channel of every row whose binder is given and hands it over. Answers the
// channels made, by kind.
export function openChannels(peer, binders) {
  const made = new Map();
  for (const { label, kind } of channels) {
    const bind = binders[kind];
    if (!bind) continue;
    const channel = peer.createDataChannel(label);
    made.set(kind, channel);
    bind(channel);
  }
  return made;
}

// The viewer's side: binds each arriving channel once, by its label, and only while `signal` has not
// aborted; rows marked `whenOpen` are bound once the channel is open. Repeated, unknown and unbound labels
// are closed. Answers the channels taken so far, by kind (filled in as they arrive).
export function acceptChannels(peer, signal, binders) {
  const taken = new Map();
  peer.addEventListener('datachannel', ({ channel }) => {
    const row = channels.find((entry) => entry.label === channel.label);
    const bind = row && binders[row.kind];
    if (signal.aborted || taken.has(row?.kind) || !bind) {
      channel.close();
      return;
    }
    taken.set(row.kind, channel);
    if (!row.whenOpen || channel.readyState === 'open') bind(channel);
    else channel.addEventListener('open', () => { if (!signal.aborted) bind(channel); }, { once: true });
  });
  return taken;
}
