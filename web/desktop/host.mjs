// The desktop window's host side: start-up against the native bridge, the switch between the control view
// and the share view, and the wiring of the share page's controls to their flows.
import { $, status, trackLocalAddress } from './page.mjs?v=media4';
import { configureSavedPeer } from './saved.mjs?v=media4';
import { publicSignal } from './transport.mjs?v=media4';
import { native, useDesktopKey } from './host-native.mjs';
import { close, host } from './host-session.mjs';
import { approve, decline, copyInvite, copyInviteLink, refreshClipboardRow, revealInvite, startShare } from './host-share.mjs';
import { bindPairing, refreshPairControls } from './host-pairing.mjs';
import { clipboardOffered } from './host-clipboard.mjs';
import { usePlatform, words } from './host-words.mjs';

function showView(share) {
  $('mode-control').setAttribute('aria-pressed', share ? 'false' : 'true');
  $('mode-share').setAttribute('aria-pressed', share ? 'true' : 'false');
  $('share-panel').hidden = !share;
  $('share-support').hidden = !share;
  $('connect-panel').hidden = share;
  $('support').hidden = share;
  $('intro-title').textContent = share ? '共享本机' : '远程控制';
  $('intro-text').textContent = share ? '创建邀请或等待已配对的电脑接入。' : words('使用一次性邀请或长期配对码连接 Windows 电脑。');
}

export async function startDesktop(secret) {
  useDesktopKey(secret);
  host.info = (await native('info')) ?? {};
  usePlatform(host.info);
  host.clipboard = await clipboardOffered();

  document.body.dataset.desktop = 'true';
  $('environment').textContent = words('Windows 客户端');
  $('intro-text').textContent = words($('intro-text').textContent);
  $('modes').hidden = false;

  try {
    host.profile = (await native('profile')) ?? {};
    configureSavedPeer(async (address, key) => {
      host.profile = await native('pair-peer', { address, key });
      return host.profile;
    }, host.profile, async (challenge) => {
      const { publicKey, signature } = await native('device-sign', challenge);
      return { publicKey, signature };
    });
  } catch (error) {
    status('status', error?.message || String(error), true);
    host.profile = {};
  }

  $('share-endpoint').value = host.profile.hostAddress || publicSignal;
  trackLocalAddress($('share-endpoint'), $('share-endpoint-hint'))();
  $('copy-link').title = '链接包含邀请密钥，请私下发给协助者。';
  if (host.info.hotkey === false) $('hotkey-hint').textContent = '快捷键已被占用，请在本机点击「停止共享」。';

  $('mode-control').addEventListener('click', () => showView(false));
  $('mode-share').addEventListener('click', () => showView(true));
  bindPairing();
  for (const id of ['invite-mode', 'pair-mode', 'manual-host']) $(id).addEventListener('change', refreshPairControls);
  $('share-endpoint').addEventListener('input', refreshPairControls);
  $('share-form').addEventListener('submit', startShare);
  $('reveal-invite').addEventListener('click', revealInvite);
  $('copy').addEventListener('click', copyInvite);
  $('copy-link').addEventListener('click', copyInviteLink);
  $('approve').addEventListener('click', approve);
  $('decline').addEventListener('click', decline);
  $('allow-input').addEventListener('change', refreshClipboardRow);
  $('end-share').addEventListener('click', () => close('共享已停止。'));
  window.addEventListener('pagehide', () => close('共享已停止。'));
  if (host.profile.hostKey) $('pair-mode').checked = true;
  refreshPairControls();
}
