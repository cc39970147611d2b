// Checks a person runs before connecting: can this device reach the relay, and can it obtain a TURN
// relay line with the given credentials.
import { endpoint as relayOrigin, timeLimit, relayTurn, rtcServers, testRelay } from './transport.mjs?v=media4';
import { $, status } from './page.mjs?v=media4';

async function checkRelay() {
  const button = $('test-relay');
  button.disabled = true;
  const limit = timeLimit(null, 8000);
  try {
    const origin = relayOrigin($('endpoint').value);
    status('status', '正在从这台设备检测信令服务…');
    const response = await fetch(`${origin}/healthz`, {
      credentials: 'omit', cache: 'no-store', redirect: 'error', signal: limit.signal,
    });
    if (response.status === 204) status('status', '这台设备可以访问信令服务。请让共享方也检查服务地址，并重新开启等待。');
    else status('status', `服务返回 HTTP ${response.status}，请检查信令地址。`, true);
  } catch {
    status('status', '这台设备未能读取信令服务响应。可用手动交换连接信息，或向网络管理员确认此服务是否可访问。', true);
  } finally {
    limit.dispose();
    button.disabled = false;
  }
}

// `offered` (optional) gives the servers to test when the TURN address field is empty.
function bindTurnCheck(buttonId, field, resultId, offered) {
  const button = $(buttonId);
  button.addEventListener('click', async () => {
    button.disabled = true;
    try {
      const address = $(field).value.trim();
      let servers = rtcServers('', address, $(`${field}-user`).value.trim(), $(`${field}-secret`).value);
      status(resultId, '正在向中继申请临时线路…');
      if (!address && offered) servers = await offered();
      await testRelay(servers);
      status(resultId, '此电脑已取得 TURN 中继线路。两端实际互通以会话中的「TURN 中继」为准。');
    } catch (error) {
      status(resultId, error?.message || String(error), true);
    } finally {
      button.disabled = false;
    }
  });
}

// The relay check of the connect form, and the TURN checks of the support panel and of the host's
// network settings.
export function bindChecks() {
  $('test-relay').addEventListener('click', checkRelay);
  bindTurnCheck('probe-test-turn', 'probe-turn', 'probe-turn-result');
  // The host's check uses the short-lived credentials of the chosen relay while its own TURN fields are empty,
  // as a share would.
  bindTurnCheck('test-turn', 'turn', 'turn-result',
    () => relayTurn($('share-endpoint').value.trim(), { createKey: $('create-key').value.trim() }));
}
