// The screen stream on the host page: the desktop program pushes its screen changes over a kept-open
// WebSocket ("screen-channel" offers it; a program without it answers 404 and the page keeps to the video
// track), and this page passes each message on to the viewer's "screen-v1" channel untouched, cut into
// pieces, and the viewer's acknowledgements and refresh requests back to the program unchanged. Nothing is
// decoded here: the program's acknowledgement window is the flow control.
import { native, nativeSocket, refusal } from './host-native.mjs';
import { nativeBox } from './host-frames.mjs';
import { commonEncodings, cutPieces, kind, screenVersion, viewerMessage } from './screen-wire.mjs';

const helloLimit = 5000;

// Beyond this much unsent on the channel (a link far slower than even the acknowledgement window allows
// for), an update is dropped instead of queued: the program is told it was drawn and asked for a whole one.
const backlogLimit = 16 * 1024 * 1024;
// Cursor positions wait while this much is unsent; only the newest is kept meanwhile.
const positionLimit = 1024 * 1024;

// The program's offer of the stream, or null where it has none (an older program) or refuses it. Its
// `encodings` become those beyond the first version's that both the program (its offer's `encodings`) and
// the viewer (`wanted`, its request's `screenEncodings`) name; none where either is older.
export async function screenOffer(wanted) {
  let offer;
  try {
    offer = await native('screen-channel');
  } catch {
    return null;
  }
  if (offer?.version !== screenVersion || typeof offer.path !== 'string' || !offer.path.startsWith('/native/')) return null;
  return { path: offer.path, version: offer.version, encodings: commonEncodings(offer.encodings, wanted) };
}

// Opens the stream of native session `id` fitted into width × height, asking for the offer's further
// encodings (the hello is the first version's, byte for byte, without any). Resolves to the open socket,
// or null when the program refuses it (the socket then is closed).
export async function openScreenSocket(offer, id, width, height) {
  let socket;
  try {
    const encodings = offer.encodings ?? [];
    socket = nativeSocket(offer.path, encodings.length ? { id, width, height, encodings } : { id, width, height });
  } catch {
    return null;
  }
  socket.binaryType = 'arraybuffer';
  const accepted = await new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), helloLimit);
    const settle = (value) => {
      clearTimeout(timer);
      socket.removeEventListener('message', answer);
      socket.removeEventListener('close', closed);
      resolve(value);
    };
    const answer = ({ data }) => {
      let status = 0;
      try {
        status = typeof data === 'string' ? JSON.parse(data).status : 0;
      } catch {
        // not an answer: a refusal
      }
      settle(status === 204);
    };
    const closed = () => settle(false);
    socket.addEventListener('message', answer);
    socket.addEventListener('close', closed);
  });
  if (!accepted) {
    socket.close();
    return null;
  }
  return socket;
}

// Forwards between the program's `socket` and the viewer's `channel` until `abort`; `ended()` is called
// once when the program closes the stream (its session has ended) while the session still runs.
export function forwardScreen(socket, channel, abort, ended) {
  let position = null;    // the newest cursor position held back while the channel is full

  const sendPieces = (bytes) => {
    for (const piece of cutPieces(bytes)) channel.send(piece);
  };
  const fromProgram = ({ data }) => {
    if (typeof data === 'string' || channel.readyState !== 'open') return;
    const bytes = new Uint8Array(data);
    try {
      if (bytes[0] === kind.position && channel.bufferedAmount > positionLimit) {
        position = bytes;
        return;
      }
      if (bytes[0] === kind.update && bytes.length >= 6 && channel.bufferedAmount > backlogLimit) {
        const sequence = new DataView(data).getUint32(2, true);
        socket.send(JSON.stringify({ refresh: true }));
        socket.send(JSON.stringify({ ack: sequence }));
        return;
      }
      sendPieces(bytes);
    } catch {
      // a channel that closes meanwhile ends the session through its own close
    }
  };
  const drained = () => {
    if (!position || channel.readyState !== 'open') return;
    const held = position;
    position = null;
    try {
      sendPieces(held);
    } catch {
      // as above
    }
  };
  const fromViewer = ({ data }) => {
    if (viewerMessage(data) && socket.readyState === WebSocket.OPEN) socket.send(data);
  };
  const closed = () => {
    if (!abort.aborted) ended();
  };
  // A viewer that could not read the stream closes the channel: the program's side goes with it.
  const channelClosed = () => socket.close();

  channel.bufferedAmountLowThreshold = positionLimit / 2;
  socket.addEventListener('message', fromProgram);
  socket.addEventListener('close', closed);
  channel.addEventListener('message', fromViewer);
  channel.addEventListener('bufferedamountlow', drained);
  channel.addEventListener('close', channelClosed);
  abort.addEventListener('abort', () => {
    channel.removeEventListener('close', channelClosed);
    socket.removeEventListener('close', closed);
    socket.removeEventListener('message', fromProgram);
    channel.removeEventListener('message', fromViewer);
    channel.removeEventListener('bufferedamountlow', drained);
    socket.close();
  }, { once: true });
}

// The screen as the program's stream of changes, from the moment the viewer's channel opens (the native
// session runs by then in both kinds of session) until the session ends. No browser capture, and so no
// sharing bar of the browser's, is involved: the window's own title and presence line say who is watching.
export function streamScreen(channel, session) {
  channel.addEventListener('open', async () => {
    if (session.ended) return;
    const { width, height } = nativeBox(session.quality);
    const socket = await openScreenSocket(session.screenOffer, session.id, width, height);
    if (session.ended) {
      socket?.close();
      return;
    }
    if (!socket) {
      session.close(session.unattended ? '本机桌面不可共享，免确认会话已停止。' : refusal('screen'), true);
      return;
    }
    forwardScreen(socket, channel, session.abortSignal, () => session.close('本次共享已结束。', false, session.unattended, 0));
  }, { once: true });
}
