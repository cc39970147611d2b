// Supervision of one peer connection: negotiation and connection time-outs, short drops, and the failure
// text that best explains why no picture arrived.
import { hasTurn, hasRelay } from './transport.mjs?v=media4';

export function peerState(peer) {
  const state = peer.connectionState || peer.iceConnectionState;
  return state === 'completed' ? 'connected' : state;
}

// `update(text, state)` gets the progress text to show and the peer state it stands for ("connected" or
// "disconnected"), so callers decide on the state, never on the wording; `fail(text)` gets the failure text.
// `recover(state, giveUp)`, where given, may take over the drop of an established connection: when it
// answers true, the drop neither fails nor counts down here, and `giveUp()` later reports the failure.
export function watchPeer(peer, abort, update, fail, negotiationTimeout = 35000, recover = null) {
  let connected = false;
  let negotiated = false;
  let negotiationTimer = 0;
  let dropTimer = 0;

  const failure = () => {
    if (connected) return '已建立的画面通道中断。请确认两端仍在共享并保持联网。';
    const local = peer.localDescription;
    const remote = peer.remoteDescription;
    if (!local || !remote) return '双方尚未完成画面协商。请确认共享端已选屏，手动模式下还需传回连接回执。';
    const localRelay = hasRelay(local);
    const remoteRelay = hasRelay(remote);
    if (localRelay || remoteRelay) {
      return `媒体通道未能建立。中继线路：本机${localRelay ? '有' : '无'}，对端${remoteRelay ? '有' : '无'}。` +
        '请在两端分别测试 TURN，并确认双方网络均允许使用该中继。';
    }
    let servers = [];
    try {
      servers = peer.getConfiguration().iceServers || [];
    } catch {
      // a closed peer keeps no configuration
    }
    if (hasTurn(servers)) return '媒体通道未能建立。两端都未提供可用的中继线路。请测试 TURN 的地址、用户名和密码。';
    return '双方已交换画面连接信息，但本次未能直连，也未配置媒体中继。请在共享端的「网络设置」中填写并测试 TURN，再生成新邀请。';
  };
  const startNegotiation = (ms) => {
    clearTimeout(negotiationTimer);
    negotiationTimer = setTimeout(() => fail(failure()), ms);
  };

  const stop = () => {
    clearTimeout(negotiationTimer);
    clearTimeout(dropTimer);
    peer.close();
  };
  if (abort.aborted) {
    stop();
    return;
  }
  abort.addEventListener('abort', stop, { once: true });
  startNegotiation(Math.max(65000, negotiationTimeout));

  peer.addEventListener('signalingstatechange', () => {
    if (abort.aborted || connected || negotiated) return;
    if (peer.localDescription && peer.remoteDescription && peer.signalingState === 'stable') {
      negotiated = true;
      startNegotiation(negotiationTimeout);
    }
  });

  const changed = () => {
    if (abort.aborted) return;
    clearTimeout(dropTimer);
    const state = peerState(peer);
    if (connected && (state === 'disconnected' || state === 'failed') &&
        recover?.(state, () => fail(failure()))) return;
    switch (state) {
      case 'connected':
        connected = true;
        clearTimeout(negotiationTimer);
        update('已连接', state);
        break;
      case 'disconnected':
        update('连接中断，正在恢复', state);
        dropTimer = setTimeout(() => fail(failure()), 12000);
        break;
      case 'failed':
        fail(failure());
        break;
      case 'closed':
        fail('本次画面连接已关闭。如需继续，请重新发起连接。');
        break;
      default:
        break;
    }
  };
  if ('connectionState' in peer) peer.addEventListener('connectionstatechange', changed);
  else peer.addEventListener('iceconnectionstatechange', changed);
}
