// Links the host hands out and the clipboard they leave through. The public viewer address is a build
// setting, substituted into the compiled copy just like the viewer page's own.
import { status } from './page.mjs?v=media4';

export const publicViewer = 'https://korvelin.net/';

// Writes text to the clipboard and reports the outcome on the share status line.
export async function copyText(text) {
  try {
    if (!navigator.clipboard?.writeText) throw new Error('no clipboard');
    await navigator.clipboard.writeText(text);
    status('share-status', '已复制，请通过可信渠道发送。');
  } catch {
    status('share-status', '剪贴板不可用，可手动选中密钥复制。', true);
  }
}
