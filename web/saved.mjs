// The paired computer the desktop window's control view remembers, and its device identity. The host page
// installs both callbacks through `configureSavedPeer`; in a browser neither exists.
import { credentialKind } from './transport.mjs?v=media4';
import { $, status } from './page.mjs?v=media4';

// Live bindings: importers always see the callbacks installed last, or null in a browser.
export let savePairedDevice = null;   // (address, key) → stores a paired computer and redraws its row
export let signPairedDevice = null;   // (challenge) → device proof
let saveProfile = null;               // the raw save callback, for "forget"
let savedProfile = {};

function drawSaved(profile) {
  savedProfile = profile && typeof profile === 'object' ? profile : {};
  $('saved-peer').hidden = !savedProfile.peerKey;
  $('saved-address').textContent = savedProfile.peerAddress || '';
}

export function configureSavedPeer(save, profile, sign) {
  signPairedDevice = sign;
  saveProfile = save;
  savePairedDevice = async (address, key) => drawSaved(await save(address, key));
  drawSaved(profile);
  updateRemember();
}

// The remember option is offered only where a pair code can be saved, and only for a pair code.
export function updateRemember() {
  const show = Boolean(savePairedDevice) && credentialKind($('key').value.trim()) === 'pair';
  $('remember-row').hidden = !show;
  if (!show) $('remember-peer').checked = false;
}

// `form.busy()` tells whether an attempt runs; `form.connectTo(address, key)` starts one.
export function bindSavedPeer(form) {
  $('saved-connect').addEventListener('click', () => {
    if (form.busy() || !savedProfile.peerKey) return;
    form.connectTo(savedProfile.peerAddress || '', savedProfile.peerKey);
  });
  $('forget-peer').addEventListener('click', async () => {
    if (form.busy() || !saveProfile) return;
    try {
      drawSaved(await saveProfile('', ''));
      status('status', '已从本机移除配对记录。');
    } catch {
      status('status', '无法移除配对记录。', true);
    }
  });
}
