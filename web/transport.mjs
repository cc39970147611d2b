// Transport library shared by the viewer page and the host page: credential texts, the password-sealed
// bookmark, the encrypted room and pair-ticket clients, and the WebRTC helpers. It uses only the browser
// platform (Web Crypto, fetch, URL, abort signals, RTCPeerConnection) and shows the relay nothing readable.

// Its three parts live in their own modules; this one gathers their public names, so that every page
// imports the library by one URL.
export { publicSignal } from './service.mjs?v=media4';
export {
  base64, confirmationCode, credentialKind, newInvitation, publicPairCode, sealBookmark, unlockBookmark,
} from './sealing.mjs?v=media4';
export {
  PairTicket, Signal, endpoint, invitationLimit, isLoopback, relayTurn, timeLimit,
} from './relay-clients.mjs?v=media4';
export { hasRelay, hasTurn, localDescription, rtcServers, testRelay } from './rtc.mjs?v=media4';
