// Unattended waiting: a cycle runs only while the native side stays armed (watched once a second), and a
// request from the trusted device is connected without asking; any other is denied.
import { $ } from './page.mjs?v=media4';
import { native } from './host-native.mjs';
import { sleep } from './host-session.mjs';
import { connectSession } from './host-connect.mjs';
import { captureCanvas } from './host-frames.mjs';
import { pace } from './host-pacer.mjs';

const denialDelay = 500;

// An unattended cycle starts only while the native side is armed, and ends as soon as it is not.
export async function superviseUnattended(session) {
  const info = await session.guard(native('info'));
  if (!info?.armed) {
    session.close('免确认等待已停止。请在本机解锁并重新开启。');
    return false;
  }
  $('unattended-banner').textContent = '免确认等待已开启 · 仅限已登记的设备';
  $('unattended-banner').hidden = false;
  // Paced by the worker: a minimised window's own timers would, after a few minutes without a connection,
  // wake only once a minute.
  (async () => {
    const abort = session.abortSignal;
    while (!abort.aborted) {
      await pace(1000);
      if (abort.aborted) return;
      try {
        const now = await native('info');
        if (!now?.armed) session.close('免确认等待已在本机停止。');
      } catch {
        session.close('本机共享权限已撤销。');
      }
    }
  })();
  return true;
}

export async function unattendedDecision(session, info, verification) {
  if (!info?.armed || info.monitors !== 1) {
    session.close('免确认等待已在本机停止。');
    return;
  }
  if (!session.deviceKey || verification?.trusted !== true) {
    await session.signal.send('denied', {});
    await sleep(denialDelay);
    session.close('已拒绝未登记的设备。', false, true);
    return;
  }
  session.unattended = true;
  session.control = true;
  session.files = false;
  session.screen = Boolean(session.screenOffer);
  connectSession(session, Promise.resolve().then(() => (session.screen ? null : captureCanvas(session))));
}
