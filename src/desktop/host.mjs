// Host page module of the desktop window.
//
// Placeholder: the sharing, pairing and unattended-waiting flows of the host page are not written yet.
// startDesktop(key) only records the desktop key and tells the page that hosting is unavailable, so the
// rest of the window can be exercised against the native bridge.
let desktopKey = '';

export async function nativeCall(operation, body = {}) {
  const response = await fetch(`/native/${operation}`, {
    method: 'POST',
    credentials: 'omit',
    headers: { 'Content-Type': 'application/json', 'X-Desktop-Key': desktopKey },
    body: JSON.stringify(body),
  });
  if (response.status < 200 || response.status > 299) throw new Error(`native ${operation}: ${response.status}`);
  return response.status === 200 ? response : null;
}

export async function startDesktop(key) {
  desktopKey = String(key || '');
  const status = document.getElementById('share-status');
  if (status) status.textContent = '此版本尚未提供共享功能。';
}
