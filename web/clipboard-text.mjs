// The message of the shared clipboard, the same at both ends: one JSON text {"text": "..."} on the data
// channel "clipboard-v1", at most 262144 UTF-8 bytes long (the largest message browsers' data channels
// take). What a side receives is checked here before anything is written to a clipboard; a message that
// fails is refused with a note, never applied.
export const clipboardLimit = 262144;

export const clipboardNotes = Object.freeze({
  tooLong: '剪贴板内容超过 256 KB，未同步。',
  invalid: '收到无效的剪贴板内容，已忽略。',
  refused: '浏览器未允许访问剪贴板，剪贴板暂不同步。',
});

const encoder = new TextEncoder();

// UTF-8 bytes of a text; a lone surrogate counts as the three bytes of its replacement character.
export function utf8Length(text) {
  return encoder.encode(text).length;
}

// The message for a text, or null when it would be over the limit.
export function clipboardMessage(text) {
  const message = JSON.stringify({ text });
  return utf8Length(message) > clipboardLimit ? null : message;
}

// A received message: {text}, or {note} with the refusal to show. Every UTF-16 unit takes at least one
// UTF-8 byte, so a longer message is refused without encoding it.
export function readClipboardMessage(data) {
  if (typeof data !== 'string') return { note: clipboardNotes.invalid };
  if (data.length > clipboardLimit || utf8Length(data) > clipboardLimit) return { note: clipboardNotes.tooLong };
  let message;
  try {
    message = JSON.parse(data);
  } catch {
    return { note: clipboardNotes.invalid };
  }
  if (!message || typeof message !== 'object' || Array.isArray(message) || typeof message.text !== 'string') {
    return { note: clipboardNotes.invalid };
  }
  return { text: message.text };
}
