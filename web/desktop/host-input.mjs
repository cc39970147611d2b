// The host end of the input channel: checks each viewer message, queues it (consecutive moves collapse)
// and hands the queue to the desktop program in batches of at most 8, one call at a time: over the
// program's input channel when it offers one and it is open, otherwise through the native "input" call.
import { peerState } from './peer.mjs?v=media4';
import { native } from './host-native.mjs';
import { openInputSocket } from './host-input-socket.mjs';
import { errorText } from './host-session.mjs';

const kinds = new Set(['move', 'button', 'wheel', 'key', 'text', 'release']);
const messageLimit = 6600;
const queueLimit = 48;
const batchLimit = 8;

export function bindInput(channel, session) {
  const queue = [];
  let flushing = false;
  // Opened with the first input, when the native session exists for attended and unattended shares alike;
  // batches take "input" until it is open.
  let socket = null;
  let opening = false;
  const openSocket = () => {
    opening = true;
    openInputSocket(session.id).then((opened) => {
      if (!session.ended) socket = opened;
      else opened?.close();
    });
  };
  session.abortSignal.addEventListener('abort', () => socket?.close(), { once: true });

  const flush = async () => {
    flushing = true;
    if (!opening) openSocket();
    try {
      while (queue.length > 0 && !session.ended) {
        const events = queue.splice(0, batchLimit);
        await (socket?.send(events) ?? native('input', { id: session.id, events }));
      }
    } catch (error) {
      session.close(errorText(error), true);
    } finally {
      flushing = false;
    }
  };

  // The path dropped: queued input is dropped too, and held keys and buttons are let go at once (input
  // that arrives meanwhile is ignored until the peer is connected again).
  session.releaseInput = () => {
    queue.splice(0, queue.length, { kind: 'release' });
    if (!flushing) flush();
  };

  channel.addEventListener('close', () => {
    session.close('控制方已断开。', false, true);
  });
  channel.addEventListener('message', ({ data }) => {
    if (session.ended || !session.peer || peerState(session.peer) !== 'connected') return;
    if (typeof data !== 'string' || data.length > messageLimit || queue.length >= queueLimit) {
      session.close('控制输入超出会话限制。', true);
      return;
    }
    let event;
    try {
      event = JSON.parse(data);
    } catch {
      event = null;
    }
    if (!event || typeof event !== 'object' || !kinds.has(event.kind)) {
      session.close('收到无效控制输入。', true);
      return;
    }
    if (event.kind === 'move' && queue.length > 0 && queue[queue.length - 1].kind === 'move') {
      queue[queue.length - 1] = event;
    } else {
      queue.push(event);
    }
    if (!flushing) flush();
  });
}
