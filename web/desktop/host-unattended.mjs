// Unattended waiting: a cycle runs only while the native side stays armed (watched once a second), and a
// request from the trusted device is connected without asking; any other is denied.
import { $ } from './page.mjs?v=media4';
import { native } from './host-native.mjs';
import { close, isCurrent, sleep } from './host-session.mjs';
import { captureCanvas, connectSession } from './host-connect.mjs';

const denialDelay = 500;

// An unattended cycle starts only while the native side is armed, and ends as soon as it is not.
export async function superviseUnattended(session) {
  const info = await native('info');
  if (!isCurrent(session)) return false;
  if (!info?.armed) {
    close('免确认等待已停止。请在本机解锁并重新开启。');
    return false;
  }
  $('unattended-banner').textContent = '免确认等待已开启 · 仅限已登记的设备';
  $('unattended-banner').hidden = false;
  let checking = false;
  const timer = setInterval(async () => {
    if (checking) return;
    checking = true;
    try {
      const now = await native('info');
      if (isCurrent(session) && !now?.armed) close('免确认等待已在本机停止。');
    } catch {
      if (isCurrent(session)) close('本机共享权限已撤销。');
    } finally {
      checking = false;
    }
  }, 1000);
  session.abort.signal.addEventListener('abort', () => clearInterval(timer), { once: true });
  return true;
}

export async function unattendedDecision(session, info, verification) {
  if (!info?.armed || info.monitors !== 1) {
    close('免确认等待已在本机停止。');
    return;
  }
  if (!session.deviceKey || verification?.trusted !== true) {
    await session.signal.send('denied', {});
    await sleep(denialDelay);
    if (isCurrent(session)) close('已拒绝未登记的设备。', false, true);
    return;
  }
  session.unattended = true;
  session.control = true;
  session.files = false;
  connectSession(session, Promise.resolve().then(() => captureCanvas(session)));
}
