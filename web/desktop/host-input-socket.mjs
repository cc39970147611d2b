// The desktop program's input channel, where it offers one: input batches over a kept-open WebSocket,
// each answered in order with the status the native "input" call would give, without an HTTP exchange
// per batch. The program closes the channel when the session ends. A program that does not offer it
// answers "input-channel" with a refusal, and the page keeps to "input".
import { native, nativeSocket, refusal } from './host-native.mjs';

const version = 1;
const helloLimit = 3000;

// Resolves to the open channel of session `id`, or null when the program offers none or refuses it.
// The channel's send(events) answers like native('input', …), or returns null once the channel is closed.
export async function openInputSocket(id) {
  let offer;
  try {
    offer = await native('input-channel');
  } catch {
    return null;
  }
  if (offer?.version !== version || typeof offer.path !== 'string' || !offer.path.startsWith('/native/')) return null;
  let socket;
  try {
    socket = nativeSocket(offer.path, { id });
  } catch {
    return null;
  }
  const pending = [];
  let open = false;
  const ready = new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), helloLimit);
    socket.addEventListener('message', ({ data }) => {
      let status = 0;
      try {
        status = JSON.parse(data).status;
      } catch {
        // not an answer: treated as a refusal
      }
      if (!open) {
        clearTimeout(timer);
        open = status === 204;
        resolve(open);
        return;
      }
      const call = pending.shift();
      if (!call) return;
      if (status === 204) call.resolve(undefined);
      else call.reject(new Error(refusal('input')));
    });
    socket.addEventListener('close', () => {
      clearTimeout(timer);
      open = false;
      resolve(false);
      // A batch without its answer may or may not have been injected: as with a failed "input" call.
      for (const call of pending.splice(0)) call.reject(new Error(refusal('input')));
    });
  });
  if (!(await ready)) {
    socket.close();
    return null;
  }
  return {
    send(events) {
      if (!open) return null;
      return new Promise((resolve, reject) => {
        pending.push({ resolve, reject });
        socket.send(JSON.stringify({ id, events }));
      });
    },
    close() {
      open = false;
      socket.close();
    },
  };
}
