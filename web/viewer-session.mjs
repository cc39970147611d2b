// The viewer's connection record: one attempt from the connect button to the end of its session, in the
// same shape as the host's HostSession (desktop/host-session.mjs). Every field the connect flow fills in
// is declared here, and the object is sealed.
import { Session } from './session.mjs';

export class ViewerSession extends Session {
  // Settings of the attempt: how it connects and with what.
  manual = false;
  address = '';
  credential = '';
  kind = '';              // "invite" or "pair"
  remember = false;       // a pair code to store once the session is up
  invitation = '';

  // The room: its client (`signal`), the attempt's overall time limit and its abort signal (`handshake`),
  // the request's nonce.
  signal = null;
  limit = null;
  handshake = null;
  nonce = '';

  // The peer: the connection, the offer it was made from, its channels by kind (channels.mjs), the
  // recovery hook.
  peer = null;
  offer = null;
  channels = new Map();
  recovery = null;

  constructor() {
    super();
    Object.seal(this);
  }
}
