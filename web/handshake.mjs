// The exchange through the room that starts every session: the viewer's "request" with a fresh nonce,
// the host's "offer" with its description and servers, the viewer's "answer". Both later messages must
// carry the request's nonce, so an offer or answer of another attempt is refused. A paired viewer signs
// the request and the answer; the host checks those proofs with the desktop program (host-devices.mjs).
// Each side's steps are small functions here; the flows around them (host-share.mjs, host-connect.mjs,
// connect.mjs) decide what happens between them.
import { base64, hasTurn, rtcServers } from './transport.mjs?v=media4';

export const mismatch = '连接响应与当前请求不匹配。';
export const incompatible = '双方客户端版本不兼容。';
export const turnMissing = '共享端选择了只用中继，但没有提供 TURN 配置。';

export function newNonce() {
  return base64(crypto.getRandomValues(new Uint8Array(16)));
}

const isDescription = (description, type) =>
  Boolean(description) && typeof description === 'object' && description.type === type && typeof description.sdp === 'string';

// ---- The viewer's steps ----

// Sends the request; `sign`, where given, signs it. `reconnect`, where given, is the recovery version
// the page offers; `screen`, the version of the screen stream it takes, and `screenEncodings` the
// stream's encodings beyond that version's it decodes. Answers the nonce and the proof (null unsigned).
export async function sendRequest(room, { invitation, sign = null, reconnect = 0, screen = 0, screenEncodings = [] }) {
  const nonce = newNonce();
  const proof = sign ? await sign({ invitation, nonce, phase: 'request' }) : null;
  const request = proof ? { version: 1, nonce, proof } : { version: 1, nonce };
  if (reconnect) request.reconnect = reconnect;
  if (screen) request.screen = screen;
  if (screen && screenEncodings.length) request.screenEncodings = [...screenEncodings];
  await room.send('request', request);
  return { nonce, proof };
}

// The ICE servers an offer names: its first STUN and its first TURN entry.
export function offerServers(offer) {
  const list = Array.isArray(offer.ice) ? offer.ice : [];
  const first = (scheme) => list.find((entry) => entry && typeof entry.urls === 'string' && entry.urls.startsWith(scheme));
  const stun = first('stun');
  const turn = first('turn');
  return rtcServers(stun ? stun.urls : '', turn ? turn.urls : '', turn?.username ?? '', turn?.credential ?? '');
}

// Checks an offer against the request's nonce: answers the offer, its SDP, its servers and whether the
// host asked for relayed paths only.
export function checkOffer(offer, nonce) {
  const description = offer && typeof offer === 'object' ? offer.description : null;
  if (offer?.nonce !== nonce || !isDescription(description, 'offer')) throw new Error(mismatch);
  const servers = offerServers(offer);
  const relayOnly = offer.relayOnly === true;
  if (relayOnly && !hasTurn(servers)) throw new Error(turnMissing);
  return { offer, sdp: description.sdp, servers, relayOnly };
}

export async function readOffer(room, nonce) {
  return checkOffer(await room.next('offer'), nonce);
}

// Sends the answer; a signed request is followed by a signed answer over the answer's own SDP.
export async function sendAnswer(room, { invitation, nonce, description, sign = null }) {
  const proof = sign ? await sign({ invitation, nonce, phase: 'answer', sdp: description.sdp }) : null;
  await room.send('answer', proof ? { nonce, description, proof } : { nonce, description });
}

// ---- The host's steps ----

// A request is answered only in the version this page speaks.
export function checkRequest(request) {
  if (request?.version !== 1) throw new Error(incompatible);
  return request;
}

export async function readRequest(room) {
  return checkRequest(await room.next('request'));
}

// Sends the offer; `reconnect`, where given, says the host recovers from network blips; `ctrlAltDel`,
// where given, whether the host can inject Ctrl+Alt+Del (the viewer offers the key only then); `screen`,
// that the picture comes as the screen stream of that version instead of a video track.
export async function sendOffer(room, {
  description, ice, relayOnly, nonce, unattended, reconnect = 0, ctrlAltDel, screen = 0,
}) {
  const offer = { description, ice, relayOnly, nonce, unattended };
  if (reconnect) offer.reconnect = reconnect;
  if (typeof ctrlAltDel === 'boolean') offer.ctrlAltDel = ctrlAltDel;
  if (screen) offer.screen = screen;
  await room.send('offer', offer);
}

// Checks an answer against the request's nonce; answers its SDP and the device proof it carries.
export function checkAnswer(answer, nonce) {
  if (answer?.nonce !== nonce || !isDescription(answer?.description, 'answer')) throw new Error(mismatch);
  return { sdp: answer.description.sdp, proof: answer.proof };
}

export async function readAnswer(room, nonce) {
  return checkAnswer(await room.next('answer'), nonce);
}

// What the device proof of an answer signs, as the desktop program checks it.
export function answerChallenge(invitation, nonce, { sdp, proof }) {
  return { invitation, nonce, phase: 'answer', sdp, proof };
}
