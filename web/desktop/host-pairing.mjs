// Long-term pairing on the host: the pair-code controls, preparing a pairing share, the pair ticket of each
// wait cycle, and password-protected device links for the public relay service. Device proofs live in
// host-devices.mjs, unattended waiting in host-unattended.mjs.
import { $, status } from './page.mjs?v=media4';
import { PairTicket, endpoint, publicPairCode, publicSignal, sealBookmark } from './transport.mjs?v=media4';
import { native } from './host-native.mjs';
import { errorText, host, onProfileChange } from './host-session.mjs';
import { publicViewer } from './service.mjs?v=media4';
import { copyText } from './host-links.mjs';
import { words } from './host-words.mjs';

const refreshAfter = 225000;   // a ticket nobody asked for is replaced by the next cycle's

export function isPublicRelay(value) {
  try {
    return endpoint(value) === publicSignal;
  } catch {
    return false;
  }
}

export function refreshPairControls() {
  const pair = $('pair-mode').checked;
  const profile = host.profile;
  $('pair-manage').hidden = !pair;
  $('share-form').querySelector('button[type="submit"]').textContent = pair ? '开始等待配对电脑'
    : $('manual-host').checked ? '生成手动连接邀请' : '生成一次性邀请';
  $('pair-info').textContent = profile.hostKey
    ? '已生成长期配对码。开始等待后可查看或复制。' : '首次开始长期等待时自动生成配对码。';
  $('reset-pair').textContent = profile.hostKey ? '更换配对码' : '生成配对码';
  const publicRelay = isPublicRelay($('share-endpoint').value);
  $('device-info').textContent = publicRelay
    ? '公共配对每次都由本机确认。开始等待后，可为这台电脑创建带密码的收藏链接。'
    : words(profile.trustedPeer ? '本机已登记一台 Windows 信任设备。' : '在首次 Windows 连接时，可以把对方登记为信任设备。');
  $('untrust-device').hidden = !profile.trustedPeer;
  const offerUnattended = pair && !publicRelay && Boolean(profile.trustedPeer) && host.info.hotkey === true;
  $('unattended-settings').hidden = !offerUnattended;
  if (!offerUnattended) $('allow-unattended').checked = false;
}

// ---- Pair-code management ----

function askReset() {
  if (!host.profile.hostKey) {
    resetPair();
    return;
  }
  $('confirm-reset').hidden = false;
}

async function resetPair() {
  if (host.waiting || host.current) return;
  $('reset-pair').disabled = true;
  $('confirm-reset').hidden = true;
  try {
    host.profile = await native('pair-reset', { phrase: $('pair-phrase').value.trim() });
    $('pair-phrase').value = '';
    status('share-status', '已生成配对码，开始等待后可复制给另一台电脑。');
    refreshPairControls();
  } catch (error) {
    status('share-status', errorText(error), true);
  } finally {
    $('reset-pair').disabled = false;
  }
}

async function untrustDevice() {
  if (host.waiting || host.current) return;
  try {
    host.profile = await native('pair-untrust');
    refreshPairControls();
    status('share-status', '信任已撤销。之后的连接需要本机确认。');
  } catch (error) {
    status('share-status', errorText(error), true);
  }
}

// ---- Device links ----

async function makeBookmark() {
  const session = host.current;
  if (!session?.pairKey || session.address !== publicSignal) return;
  $('make-bookmark').disabled = true;
  $('bookmark-output-row').hidden = true;
  try {
    const bookmark = await session.guard(sealBookmark(session.pairKey, $('bookmark-password').value));
    $('bookmark-password').value = '';
    $('bookmark-output').value = publicViewer + '#device=' + bookmark;
    $('bookmark-output-row').hidden = false;
    status('share-status', '设备链接已生成。在另一台电脑收藏此链接，连接时输入刚设置的密码。');
  } catch (error) {
    if (!session.ended) status('share-status', errorText(error), true);
  } finally {
    $('make-bookmark').disabled = false;
  }
}

onProfileChange(refreshPairControls);

export function bindPairing() {
  $('reset-pair').addEventListener('click', askReset);
  $('confirm-reset-yes').addEventListener('click', resetPair);
  $('confirm-reset-no').addEventListener('click', () => {
    $('confirm-reset').hidden = true;
  });
  $('untrust-device').addEventListener('click', untrustDevice);
  $('make-bookmark').addEventListener('click', makeBookmark);
  $('copy-bookmark').addEventListener('click', () => copyText($('bookmark-output').value));
}

// ---- A pairing share ----

// Fills the pairing fields of a share's settings; false when the share was stopped meanwhile.
export async function preparePairing(settings) {
  const running = () => host.waiting === settings;
  if (!host.profile.hostKey || !host.profile.hostOwner) {
    host.profile = await native('pair-reset', { phrase: $('pair-phrase').value.trim() });
    $('pair-phrase').value = '';
    if (!running()) return false;
  }
  // The window's own loopback relay is stored as the empty address.
  const address = settings.address === location.origin ? '' : settings.address;
  if (address !== (host.profile.hostAddress || '')) {
    host.profile = await native('pair-address', { address });
    if (!running()) return false;
  }
  const publicRelay = settings.address === publicSignal;
  const pairKey = publicRelay ? await publicPairCode(host.profile.hostKey, host.profile.hostOwner) : host.profile.hostKey;
  if (!running()) return false;
  settings.pairKey = pairKey;
  settings.pairOwner = host.profile.hostOwner;
  settings.unattended = !publicRelay && $('allow-unattended').checked && !$('unattended-settings').hidden;
  if (settings.unattended) {
    await native('device-arm');
    if (!running()) {
      native('device-disarm').catch(() => {});
      return false;
    }
  }
  refreshPairControls();
  return true;
}

// Publishes this cycle's invitation under the pair code (guarded: it rejects once the cycle has ended).
export async function publishTicket(session) {
  session.directory = await session.guard(PairTicket.open(session.address, session.pairKey));
  await session.guard(session.directory.publish(session.invitation, session.pairOwner, session.createKey, session.handshake),
    () => session.directory.remove().catch(() => {}));
  session.refresh = setTimeout(() => {
    if (!session.nonce) session.close('正在刷新配对等待…', false, true);
  }, refreshAfter);
  session.abortSignal.addEventListener('abort', () => clearTimeout(session.refresh), { once: true });
}

// A request arrived: nobody else needs the ticket of this cycle.
export function withdrawTicket(session) {
  clearTimeout(session.refresh);
  session.directory?.remove().catch(() => {});
}
