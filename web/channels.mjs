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

// The host's side: creates the channel of every row whose binder is given and hands it over.
export function openChannels(peer, binders) {
  for (const { label, kind } of channels) {
    const bind = binders[kind];
    if (bind) bind(peer.createDataChannel(label));
  }
}

// The viewer's side: binds each arriving channel once, by its label, and only while `signal` has not
// aborted; rows marked `whenOpen` are bound once the channel is open. Repeated, unknown and unbound labels
// are closed.
export function acceptChannels(peer, signal, binders) {
  const seen = new Set();
  peer.addEventListener('datachannel', ({ channel }) => {
    const row = channels.find((entry) => entry.label === channel.label);
    const bind = row && binders[row.kind];
    if (signal.aborted || seen.has(channel.label) || !bind) {
      channel.close();
      return;
    }
    seen.add(channel.label);
    if (!row.whenOpen || channel.readyState === 'open') bind(channel);
    else channel.addEventListener('open', () => { if (!signal.aborted) bind(channel); }, { once: true });
  });
}
