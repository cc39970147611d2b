// Device proofs on the host: the check of a request's signature, the offer to register its device as the
// one trusted device, and the check of the answer before that device is started or registered.
import { $ } from './page.mjs?v=media4';
import { publicSignal } from './transport.mjs?v=media4';
import { native } from './host-native.mjs';
import { setProfile } from './host-session.mjs';
import { words } from './host-words.mjs';

const trustLabel = '登记这台 Windows 控制端为信任设备';

export async function verifyRequest(session, proof) {
  const result = await native('device-verify', {
    invitation: session.invitation,
    nonce: session.nonce,
    phase: 'request',
    proof,
  });
  if (result?.valid === true) session.deviceKey = proof?.publicKey;
  return result;
}

export function prepareTrustRow(session, verification) {
  $('trust-device').checked = false;
  $('trust-row').hidden = session.address === publicSignal || !session.deviceKey || verification?.trusted === true;
  const label = verification?.label;
  $('trust-text').textContent = words(trustLabel) + (label ? '（' + label + '）' : '');
}

export function enrollChosen(session) {
  return Boolean(session.deviceKey) && !$('trust-row').hidden && $('trust-device').checked;
}

// The answer must come from the very device that signed the request; then it is started or registered.
export async function checkDevice(session, challenge) {
  if (challenge.proof?.publicKey !== session.deviceKey) throw new Error('控制端设备身份不匹配。');
  if (session.unattended) {
    await native('unattended-start', { id: session.id, control: true, ...challenge });
    if (session.ended) native('stop', { id: session.id }).catch(() => {});
    return;
  }
  setProfile(await native('device-trust', challenge));
}
