// Small helpers every page module uses: element lookup, status lines, the loopback hint of an address
// field, and the check that this browser can run the pages at all.
import { isLoopback } from './transport.mjs?v=media4';

export const $ = (id) => document.getElementById(id);

export function status(id, message, error = false) {
  const element = $(id);
  element.textContent = message;
  element.dataset.error = error ? 'true' : 'false';
}

export function trackLocalAddress(field, hint) {
  const update = () => {
    hint.hidden = !isLoopback(field.value.trim());
  };
  field.addEventListener('input', update);
  return update;
}

export function compatibilityIssue() {
  if (!window.isSecureContext) return '请通过 HTTPS 页面或本机测试链接打开沃岚。';
  if (!globalThis.crypto?.subtle || typeof RTCPeerConnection !== 'function' ||
      typeof MediaStream !== 'function' || typeof AbortController !== 'function') {
    return '当前浏览器缺少加密连接或 WebRTC 支持。请使用更新版 Edge 或 Chrome。';
  }
  return '';
}
