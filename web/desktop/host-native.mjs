// The desktop program's native bridge as the host page calls it: one POST per operation, authenticated by
// the desktop key of this window. Refusals become the one user-facing text of their kind.
let desktopKey = '';

export function useDesktopKey(key) {
  desktopKey = String(key);
}

export function refusal(operation) {
  return operation === 'profile' || operation.startsWith('pair-')
    ? '无法读写本机加密配对记录。'
    : '本机权限已撤销、屏幕配置改变，或当前窗口无法接受远程输入。';
}

// The bare answer of one operation, whatever its status.
export function nativeResponse(operation, body = {}, keepalive = false, abort = undefined) {
  return fetch(`/native/${operation}`, {
    method: 'POST',
    credentials: 'omit',
    headers: { 'Content-Type': 'application/json', 'X-Desktop-Key': desktopKey },
    body: JSON.stringify(body),
    keepalive,
    signal: abort,
  });
}

// Answers the parsed JSON of a 200 ("frame": the JPEG as a blob), nothing for any other success status.
export async function native(operation, body = {}, keepalive = false, abort = undefined) {
  const response = await nativeResponse(operation, body, keepalive, abort);
  if (!response.ok) {
    await response.body?.cancel().catch(() => {});
    throw new Error(refusal(operation));
  }
  if (response.status !== 200) return undefined;
  return operation === 'frame' ? response.blob() : response.json();
}

// Opens a WebSocket at `path` of this program's server. Its first message carries the desktop key and
// `fields`: the key never goes into an address, where it could be recorded.
export function nativeSocket(path, fields) {
  const socket = new WebSocket(`ws://${location.host}${path}`);
  socket.addEventListener('open', () => socket.send(JSON.stringify({ key: desktopKey, ...fields })), { once: true });
  return socket;
}
