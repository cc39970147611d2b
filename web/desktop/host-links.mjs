// The clipboard the links and keys the host hands out leave through.
import { status } from './page.mjs?v=media4';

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
