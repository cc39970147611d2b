// WebRTC helpers: ICE server lists from the form's fields, the checks for TURN servers and relayed
// candidates, the proof that a relayed address can be obtained, and a complete local description.

const failures = Object.freeze({
  stun: 'STUN 地址格式有误。',
  turn: '请检查 TURN 地址、用户名和密码。',
  noTurn: '请填写媒体中继的 TURN 地址、用户名和密码。',
  noRelay: '这台电脑没有取得中继线路。请核对 TURN 凭据、有效期和本网络是否允许访问该地址。',
  cancelled: '连接已取消。',
});

const stunShape = /^stuns?:[A-Za-z0-9.:[\]-]+$/;
const turnShape = /^turns?:[A-Za-z0-9.:[\]-]+(\?transport=(udp|tcp))?$/;

export function rtcServers(stun, turn, username, credential) {
  const servers = [];
  if (stun) {
    if (typeof stun !== 'string' || !stunShape.test(stun)) throw new Error(failures.stun);
    servers.push({ urls: stun });
  }
  if (turn) {
    if (typeof turn !== 'string' || !turnShape.test(turn) || !username || !credential) throw new Error(failures.turn);
    servers.push({ urls: turn, username, credential });
  }
  return servers;
}

export function hasTurn(servers) {
  if (!Array.isArray(servers)) return false;
  return servers.some((entry) => [].concat(entry?.urls ?? []).some((url) => typeof url === 'string' &&
                                                                              /^turns?:/i.test(url)));
}

export function hasRelay(description) {
  const sdp = description?.sdp;
  if (typeof sdp !== 'string') return false;
  return sdp.split('\n').some((line) => line.startsWith('a=candidate:') && /\styp relay(\s|$)/.test(line));
}

// Proves that a relayed address can be obtained through these servers.
export async function testRelay(servers) {
  if (!hasTurn(servers)) throw new Error(failures.noTurn);
  let peer = null;
  let relayed = false;
  try {
    peer = new RTCPeerConnection({ iceServers: servers, iceTransportPolicy: 'relay' });
    peer.createDataChannel('relay-check');
    const offer = await peer.createOffer();
    relayed = await new Promise((resolve) => {
      let timer = null;
      const finish = (result) => {
        clearTimeout(timer);
        peer.removeEventListener('icecandidate', onCandidate);
        peer.removeEventListener('icegatheringstatechange', onState);
        resolve(result);
      };
      const onCandidate = (event) => {
        const candidate = event.candidate;
        if (candidate && (candidate.type === 'relay' || / typ relay( |$)/.test(candidate.candidate))) finish(true);
      };
      const onState = () => {
        if (peer.iceGatheringState === 'complete') finish(hasRelay(peer.localDescription));
      };
      peer.addEventListener('icecandidate', onCandidate);
      peer.addEventListener('icegatheringstatechange', onState);
      timer = setTimeout(() => finish(false), 22000);
      peer.setLocalDescription(offer).catch(() => finish(false));
    });
  } catch {
    relayed = false;
  } finally {
    if (peer) peer.close();
  }
  if (!relayed) throw new Error(failures.noRelay);
}

// Sets the local description and waits for candidate gathering, so one complete description can be sent.
export async function localDescription(peer, description, abort) {
  await peer.setLocalDescription(description);
  if (peer.iceGatheringState !== 'complete') {
    const limit = hasTurn(peer.getConfiguration().iceServers) ? 22000 : 8500;
    await new Promise((resolve, reject) => {
      let timer = null;
      const done = (error) => {
        clearTimeout(timer);
        peer.removeEventListener('icegatheringstatechange', onState);
        if (abort) abort.removeEventListener('abort', onAbort);
        if (error) reject(error);
        else resolve();
      };
      const onState = () => {
        if (peer.iceGatheringState === 'complete') done();
      };
      const onAbort = () => done(new DOMException(failures.cancelled, 'AbortError'));
      if (abort && abort.aborted) {
        onAbort();
        return;
      }
      timer = setTimeout(() => done(), limit);  // send what has been gathered so far
      peer.addEventListener('icegatheringstatechange', onState);
      if (abort) abort.addEventListener('abort', onAbort);
      onState();
    });
  }
  const { type, sdp } = peer.localDescription;
  return { type, sdp };
}
