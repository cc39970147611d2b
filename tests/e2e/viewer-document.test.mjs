// The viewer page document: every element the modules drive, its texts and attributes, the content
// security policy in force, and the narrow, wide and desktop-window layouts (screenshots for a person).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHarness } from './viewer-harness.mjs';

const csp = "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self' https: http://127.0.0.1:* " +
  "http://localhost:*; img-src 'self'; media-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'";

// [id, exact text content, starts hidden]
const elements = [
  ['environment', '网页控制端', false],
  ['win-guide', 'Windows 下载与说明', true],
  ['back', '返回工具廊', true],
  ['intro-title', '远程控制', false],
  ['intro-text', '使用一次性邀请或长期配对码连接 Windows 电脑。', false],
  ['modes', null, true],
  ['mode-control', '控制电脑', false],
  ['mode-share', '共享本机', false],
  ['layout', null, false],
  ['connect-panel', null, false],
  ['connect-title', '建立连接', false],
  ['saved-peer', null, true],
  ['saved-address', '', false],
  ['saved-connect', '连接', false],
  ['forget-peer', '移除', false],
  ['connect', null, false],
  ['endpoint-hint', '这是本机测试地址。跨网时请填共享方提供的公网 HTTPS 信令地址。', true],
  ['test-relay', '检测信令服务', false],
  ['manual-control-row', '手动交换连接信息', false],
  ['reveal', '显示', false],
  ['device-password-row', null, true],
  ['remember-row', '连接后将配对码保存在此 Windows 账户', true],
  ['cancel', '取消连接', true],
  ['status', '等待连接', false],
  ['support', null, false],
  ['probe-test-turn', '测试媒体中继', false],
  ['probe-turn-result', '', false],
  ['share-panel', null, true],
  ['share-title', '共享此电脑', false],
  ['share-form', null, false],
  ['share-endpoint-hint', '本机测试地址。连接另一台电脑时，请换用两端都能访问的公网 HTTPS 信令地址。', true],
  ['pair-manage', null, true],
  ['pair-info', '首次开始长期等待时自动生成配对码。', false],
  ['device-info', '在首次 Windows 连接时，可以把对方登记为信任设备。', false],
  ['untrust-device', '撤销信任', true],
  ['reset-pair', '生成配对码', false],
  ['confirm-reset', null, true],
  ['confirm-reset-yes', '确认更换', false],
  ['confirm-reset-no', '取消', false],
  ['unattended-settings', null, true],
  ['network', null, false],
  ['test-turn', '测试媒体中继', false],
  ['turn-result', '', false],
  ['invite', null, true],
  ['invite-label', '一次性密钥 · 2 小时有效', false],
  ['reveal-invite', '显示', false],
  ['copy', '复制地址与密钥', false],
  ['copy-link', '复制邀请链接', false],
  ['bookmark-tools', null, true],
  ['make-bookmark', '生成设备链接', false],
  ['bookmark-output-row', null, true],
  ['copy-bookmark', '复制设备链接', false],
  ['approval', null, true],
  ['confirm-code', '', false],
  ['trust-row', null, true],
  ['trust-text', '登记这台 Windows 控制端为信任设备', false],
  ['approve', '同意并选择屏幕', false],
  ['unattended-banner', '', true],
  ['share-status', '准备共享', false],
  ['end-share', '停止共享 / 撤销邀请', true],
  ['share-support', null, true],
  ['hotkey-hint', '按 Ctrl + Alt + Shift + F12 可在本机立即撤销共享。', false],
  ['manual-panel', null, true],
  ['manual-title', '手动交换连接信息', false],
  ['manual-out', null, true],
  ['manual-export-label', '', false],
  ['manual-copy', '复制发给对方', false],
  ['manual-in', null, true],
  ['manual-submit', '接收这段信息', false],
  ['manual-status', '', false],
  ['session', null, true],
  ['session-status', '正在协商连接', false],
  ['stats', '', false],
  ['clipboard-note', '', true],
  ['share-clipboard-note', '', true],
  ['mute', '静音', true],
  ['fullscreen', '全屏', true],
  ['disconnect', '结束会话', false],
  ['screen', null, false],
  ['video', '', false],
  ['screen-tip', '正在等待共享画面', false],
  ['play-video', '播放画面', true],
  ['input-tip', '点击画面后使用键鼠。浏览器或本机系统可能拦截部分快捷键。同时按 Ctrl + Alt + Shift 可让键盘离开画面。', true],
  ['input-chord', '同时按 Ctrl + Alt + Shift 可让键盘离开画面。', false],
  ['viewer-code', null, true],
  ['viewer-code-label', '确认码', false],
  ['scale-mode', '原始大小', false],
  ['keys-menu', '特殊按键', true],
  ['phone-keyboard', '键盘', true],
  ['link-quality', null, true],
  ['ime-proxy', '', true],
  ['ime-preedit', '', true],
  ['bar-handle', '工具栏', true],
  ['screen-bar', null, true],
  ['bar-keys', '特殊按键', true],
  ['bar-exit', '退出全屏', false],
  ['bar-disconnect', '结束会话', false],
  ['special-keys', null, true],
  ['key-cad', 'Ctrl+Alt+Del', false],
  ['cad-note', 'Windows 只响应在本机键盘上按下的 Ctrl+Alt+Del，远程无法发送。需要任务管理器时请用 Ctrl+Shift+Esc。', true],
  ['text-form', null, true],
  ['files', null, true],
  ['files-title', '文件传输', false],
  ['send-file', '选择文件', false],
  ['file-picker', '', true],
  ['file-status', '单个文件最多 128 MiB。', false],
  ['file-progress', null, true],
  ['file-actions', null, true],
  ['file-accept', '接收', false],
  ['file-decline', '拒绝', false],
  ['file-download', '保存文件', true],
];

// Fields and their labels: [id, label text].
const labels = [
  ['endpoint', '信令服务地址'], ['key', '邀请或配对码'], ['device-password', '设备链接密码'],
  ['probe-turn', 'TURN 地址'], ['probe-turn-user', 'TURN 用户名'], ['probe-turn-secret', 'TURN 密码'],
  ['share-endpoint', '信令服务地址'], ['quality', '画质档位'], ['pair-phrase', '配对码生成短语（可选）'],
  ['create-key', '信令建房口令'], ['stun', 'STUN 地址'], ['turn', 'TURN 地址'], ['turn-user', 'TURN 用户名'],
  ['turn-secret', 'TURN 密码'], ['bookmark-password', '设置设备链接密码'], ['invite-key', '一次性密钥 · 2 小时有效'],
  ['bookmark-output', '可重复使用的设备链接'], ['send-text', '发送文字'], ['manual-export', ''], ['manual-import', ''],
];

// Check boxes in their rows: [id, row text].
const checks = [
  ['manual-control', '手动交换连接信息'], ['remember-peer', '连接后将配对码保存在此 Windows 账户'],
  ['allow-unattended', '本次等待允许信任设备免确认控制'], ['relay-only', '本次只用中继传输'],
  ['allow-input', '允许鼠标与键盘控制'], ['allow-files', '允许传输文件'], ['allow-audio', '尝试共享系统音频'],
  ['allow-clipboard', '允许同步剪贴板'], ['trust-device', '登记这台 Windows 控制端为信任设备'],
];

// [id, attribute, value]; a RegExp value must match.
const attributes = [
  ['endpoint', 'type', 'text'], ['endpoint', 'inputmode', 'url'], ['endpoint', 'required', ''],
  ['endpoint', 'spellcheck', 'false'], ['endpoint', 'autocapitalize', 'off'],
  ['endpoint', 'aria-describedby', 'endpoint-hint'], ['endpoint', 'placeholder', /^https:\/\/[a-z0-9.-]+$/],
  ['endpoint-hint', 'class', 'field-hint'], ['test-relay', 'class', 'quiet'], ['manual-control-row', 'class', 'check'],
  ['key', 'type', 'password'], ['key', 'required', ''], ['key', 'spellcheck', 'false'], ['key', 'maxlength', '70'],
  ['key', 'placeholder', 'RD1.… 或 RD2.…'], ['reveal', 'class', 'quiet'], ['reveal', 'aria-label', '显示密钥'],
  ['device-password', 'type', 'password'], ['device-password', 'maxlength', '128'],
  ['device-password', 'autocomplete', 'current-password'], ['remember-row', 'class', 'check remember'],
  ['cancel', 'class', 'subtle wide'], ['connect', 'autocomplete', 'off'], ['status', 'class', 'status'],
  ['status', 'aria-live', 'polite'], ['saved-peer', 'class', 'saved'], ['forget-peer', 'class', 'quiet'],
  ['support', 'class', 'panel support'], ['connect-panel', 'class', 'panel'], ['layout', 'class', 'layout'],
  ['modes', 'class', 'modes'], ['modes', 'aria-label', '工作模式'], ['mode-control', 'aria-pressed', 'true'],
  ['mode-share', 'aria-pressed', 'false'], ['environment', 'class', 'environment'], ['win-guide', 'class', 'back'],
  ['win-guide', 'href', '/windows/'], ['back', 'class', 'back'], ['back', 'href', '../'],
  ['probe-turn', 'type', 'text'], ['probe-turn', 'spellcheck', 'false'], ['probe-turn', 'autocomplete', 'off'],
  ['probe-turn-user', 'autocomplete', 'off'], ['probe-turn-secret', 'type', 'password'],
  ['probe-turn-secret', 'autocomplete', 'off'], ['probe-turn-result', 'class', 'status'],
  ['probe-turn-result', 'role', 'status'], ['share-panel', 'class', 'panel'], ['share-support', 'class', 'panel support'],
  ['share-form', 'autocomplete', 'off'], ['invite-mode', 'checked', ''], ['invite-mode', 'value', 'invite'],
  ['pair-mode', 'value', 'pair'], ['manual-host', 'value', 'manual'], ['invite-mode', 'name', 'share-kind'],
  ['pair-mode', 'name', 'share-kind'], ['manual-host', 'name', 'share-kind'],
  ['share-endpoint', 'inputmode', 'url'], ['share-endpoint', 'maxlength', '300'], ['share-endpoint', 'spellcheck', 'false'],
  ['share-endpoint', 'aria-describedby', 'share-endpoint-hint'], ['untrust-device', 'class', 'danger'],
  ['pair-phrase', 'type', 'password'], ['pair-phrase', 'maxlength', '64'], ['pair-phrase', 'placeholder', '参与生成完整配对码'],
  ['pair-phrase', 'autocomplete', 'new-password'], ['confirm-reset', 'class', 'actions'],
  ['confirm-reset-yes', 'class', 'danger'], ['create-key', 'type', 'password'], ['create-key', 'maxlength', '200'],
  ['create-key', 'placeholder', '信令管理员提供，未启用时留空'], ['stun', 'maxlength', '240'], ['stun', 'spellcheck', 'false'],
  ['stun', 'value', /^stun:[a-z0-9.-]+:3478$/], ['stun', 'placeholder', /^stun:[a-z0-9.-]+:3478$/],
  ['turn', 'maxlength', '240'], ['turn', 'placeholder', /^turns:[a-z0-9.-]+:5349$/], ['turn-user', 'maxlength', '150'],
  ['turn-secret', 'type', 'password'], ['turn-secret', 'maxlength', '200'], ['turn-result', 'class', 'status'],
  ['turn-result', 'role', 'status'], ['relay-only', 'type', 'checkbox'], ['invite', 'class', 'invite'],
  ['invite-key', 'type', 'password'], ['invite-key', 'readonly', ''], ['reveal-invite', 'class', 'quiet'],
  ['bookmark-password', 'type', 'password'], ['bookmark-password', 'maxlength', '128'],
  ['bookmark-password', 'autocomplete', 'new-password'], ['bookmark-password', 'placeholder', '至少 12 个字符，可以是一句长句'],
  ['bookmark-output', 'readonly', ''], ['approval', 'class', 'approval'], ['approve', 'class', 'primary wide'],
  ['unattended-banner', 'class', 'unattended-banner'], ['unattended-banner', 'role', 'status'],
  ['share-status', 'class', 'status'], ['share-status', 'aria-live', 'polite'], ['end-share', 'class', 'danger wide'],
  ['manual-panel', 'class', 'panel'], ['manual-export', 'readonly', ''], ['manual-import', 'maxlength', '82000'],
  ['manual-import', 'spellcheck', 'false'], ['manual-import', 'autocomplete', 'off'], ['manual-status', 'aria-live', 'polite'],
  ['session', 'class', 'session'], ['session-status', 'role', 'status'], ['stats', 'class', 'stats'],
  ['disconnect', 'class', 'danger'], ['screen', 'class', 'screen'], ['screen', 'tabindex', '0'],
  ['screen', 'aria-label', '远程桌面'], ['screen', 'role', 'application'], ['ime-proxy', 'aria-label', '远程桌面键盘输入'],
  ['key-cad', 'data-keys', 'ControlLeft AltLeft Delete'], ['keys-menu', 'aria-controls', 'special-keys'], ['video', 'autoplay', ''], ['video', 'playsinline', ''],
  ['text-form', 'class', 'text-form'], ['text-form', 'autocomplete', 'off'], ['send-text', 'maxlength', '1000'],
  ['send-text', 'placeholder', '可粘贴中文或其他文字'], ['files', 'class', 'panel transfers'],
  ['file-picker', 'type', 'file'], ['file-picker', 'multiple', ''], ['file-status', 'aria-live', 'polite'],
  ['file-progress', 'max', '1'], ['file-progress', 'value', '0'],
  ['file-actions', 'class', 'actions'], ['file-download', 'class', 'download'],
];

// Texts that are not tied to an id: [selector, index, text].
const texts = [
  ['.brand', 0, '沃岚'], ['#support h2', 0, '连接前的三个步骤'],
  ['.steps li', 0, '在被控电脑的 Windows 客户端中选择「共享本机」。'],
  ['.steps li', 1, '复制信令地址和密钥，在这里粘贴。'],
  ['.steps li', 2, '与对方核对六位确认码，由对方开始共享。'],
  ['#support summary', 0, '在这台电脑上测试媒体中继'],
  ['#support details > p:not(.status)', 0, '填入获准使用的 TURN 凭据，检查当前网络能否取得中继线路。此处的设置仅用于测试，连接时使用共享端发送的配置。'],
  ['#support summary', 1, '关于跨网连接'],
  ['#support details > p:not(.status)', 1, '一次性邀请和长期配对都可以使用预填的云栈服务。长期配对支持收藏设备链接和自设密码。共享端须开机并开启等待，每次连接由本机确认。若双方已配对却一直没有画面，可以由共享方配置获准使用的 TURN 媒体中继。'],
  ['#device-password-row .field-hint', 0, '可收藏本页。每次连接时输入同一个密码，由共享方确认。若信令服务不可达，可与对方改用一次性手动连接。'],
  ['#connect button[type=submit]', 0, '发起连接'], ['#share-form button[type=submit]', 0, '生成一次性邀请'],
  ['#share-support h2', 0, '共享权限'],
  ['#share-support p', 0, '使用云栈公共服务时，每次连接都由本机确认。你可以为每次共享单独选择屏幕和操作权限。'],
  ['#share-support p', 2, '共享端需保持应用运行、电脑处于唤醒状态并开启等待接入。'],
  ['#hotkey-hint kbd', 0, 'Ctrl'], ['#hotkey-hint kbd', 1, 'Alt'], ['#hotkey-hint kbd', 2, 'Shift'], ['#hotkey-hint kbd', 3, 'F12'],
  ['.share-kinds legend', 0, '接入方式'],
  ['.share-kinds strong', 0, '一次性邀请'], ['.share-kinds small', 0, '适合临时协助 · 最长 2 小时'],
  ['.share-kinds strong', 1, '长期配对'], ['.share-kinds small', 1, '适合自己的常用电脑'],
  ['.share-kinds strong', 2, '手动交换连接信息'], ['.share-kinds small', 2, '两端能直连，但信令服务不可达时使用'],
  ['#quality option', 0, '节省带宽 · 720p / 30 FPS'], ['#quality option', 1, '清晰流畅 · 1080p / 60 FPS'],
  ['#quality option', 2, 'QHD · 2560 宽 / 60 FPS'], ['#quality option', 3, '超高清 · 4K / 60 FPS'],
  ['#quality option', 4, '极致细节 · 8K / 60 FPS'],
  ['#pair-manage summary', 0, '管理本机长期配对码'], ['#confirm-reset span', 0, '更换后，之前的配对码将失效。'],
  ['#unattended-settings .field-hint', 0, '允许查看和操作当前 Windows 桌面。需要单显示器、桌面已解锁、电脑保持唤醒。'],
  ['#network summary', 0, '网络设置 · 信令与媒体中继'], ['#bookmark-tools summary', 0, '创建带密码的设备链接'],
  ['#approval h3', 0, '收到连接请求'], ['#approval p', 0, '请与对方核对确认码 ，然后选择屏幕。'],
  ['#manual-panel > p', 0, '双方按提示私发文本，每个步骤各复制一次。只有共享方同意并选屏后才能看到画面。'],
  ['#text-form button[type=submit]', 0, '输入到远程电脑'],
  ['noscript', 0, '请启用 JavaScript，并使用支持 WebRTC 的浏览器打开沃岚。'],
];

let harness;
before(async () => { harness = await startHarness({ routePublic: false }); });
after(async () => { await harness?.stop(); });

test('the served document holds every element, text and attribute the modules rely on', async () => {
  const page = await harness.viewer('/');
  const problems = await page.evaluate(async ({ elements, labels, checks, attributes, texts }) => {
    const html = await (await fetch('/', { cache: 'no-store' })).text();
    const doc = new DOMParser().parseFromString(html, 'text/html');
    const out = [];
    const norm = (s) => s.replace(/\s+/g, ' ').trim();
    const ids = new Set();
    for (const el of doc.querySelectorAll('[id]')) {
      if (ids.has(el.id)) out.push(`duplicate id ${el.id}`);
      ids.add(el.id);
    }
    for (const [id, text, hidden] of elements) {
      const el = doc.getElementById(id);
      if (!el) { out.push(`missing #${id}`); continue; }
      if (text !== null && norm(el.textContent) !== text) out.push(`#${id} text ${JSON.stringify(norm(el.textContent))}`);
      if (el.hasAttribute('hidden') !== hidden) out.push(`#${id} hidden=${el.hasAttribute('hidden')}`);
    }
    for (const [id, text] of labels) {
      const label = doc.querySelector(`label[for="${id}"]`);
      if (!doc.getElementById(id)) out.push(`missing field #${id}`);
      else if (!label) out.push(`no label for #${id}`);
      else if (norm(label.textContent) !== text) out.push(`label of #${id}: ${norm(label.textContent)}`);
    }
    for (const [id, text] of checks) {
      const box = doc.getElementById(id);
      const row = box?.closest('label');
      if (!box || box.type !== 'checkbox') out.push(`#${id} is not a check box`);
      else if (!row || !row.classList.contains('check') || norm(row.textContent) !== text) out.push(`row of #${id}`);
    }
    for (const [id, name, value] of attributes) {
      const el = doc.getElementById(id);
      const actual = el?.getAttribute(name);
      const ok = value instanceof Object ? actual !== null && new RegExp(value.source).test(actual) : actual === value;
      if (!ok) out.push(`#${id} [${name}] = ${JSON.stringify(actual)}`);
    }
    for (const [selector, index, text] of texts) {
      const el = doc.querySelectorAll(selector)[index];
      if (!el) out.push(`missing ${selector}[${index}]`);
      else if (norm(el.textContent) !== text) out.push(`${selector}[${index}] text ${JSON.stringify(norm(el.textContent))}`);
    }
    // The device link hint links to a one-time manual connection on this page.
    const link = doc.querySelector('#device-password-row .field-hint a');
    if (link?.getAttribute('href') !== './' || link.textContent !== '一次性手动连接') out.push('device hint link');
    const brand = doc.querySelector('.top .top-content a.brand');
    if (brand?.getAttribute('href') !== './') out.push('brand link');
    const marks = [...doc.querySelectorAll('img[src="./mark.svg"]')].map((i) => `${i.width}x${i.height}:${i.alt}`);
    if (marks.join() !== '38x38:,104x104:') out.push(`marks ${marks}`);
    if (!doc.querySelector('.hero-art[aria-hidden="true"] .orbit.orbit-outer + .orbit.orbit-inner')) out.push('hero art');
    if (doc.documentElement.lang !== 'zh-CN') out.push('lang');
    if (doc.querySelector('[style], style')) out.push('inline style');
    if ([...doc.scripts].some((s) => !s.src)) out.push('inline script');
    return out;
  }, { elements, labels, checks, attributes: attributes.map(([a, b, c]) => [a, b, c instanceof RegExp ? { source: c.source } : c]), texts });
  assert.deepEqual(problems, []);
});

test('the head carries the fixed metadata and the content security policy', async () => {
  const page = await harness.viewer('/');
  const head = await page.evaluate(async () => {
    const html = await (await fetch('/', { cache: 'no-store' })).text();
    const doc = new DOMParser().parseFromString(html, 'text/html');
    const meta = (sel) => doc.querySelector(sel)?.getAttribute('content');
    return {
      charset: doc.querySelector('meta[charset]')?.getAttribute('charset'),
      viewport: meta('meta[name=viewport]'),
      referrer: meta('meta[name=referrer]'),
      csp: meta('meta[http-equiv="Content-Security-Policy"]'),
      description: meta('meta[name=description]'),
      title: doc.title,
      icon: [doc.querySelector('link[rel=icon]')?.getAttribute('href'), doc.querySelector('link[rel=icon]')?.getAttribute('type')],
      style: doc.querySelector('link[rel=stylesheet]')?.getAttribute('href'),
      scripts: [...doc.scripts].map((s) => [s.type, s.getAttribute('src')]),
    };
  });
  assert.deepEqual(head, {
    charset: 'utf-8',
    viewport: 'width=device-width, initial-scale=1',
    referrer: 'no-referrer',
    csp,
    description: '通过长期配对或一次性邀请连接 Windows 桌面。',
    title: '沃岚 · 远程控制',
    icon: ['./mark.svg', 'image/svg+xml'],
    style: './style.css',
    scripts: [['module', './app.mjs?v=media4']],
  });
});

test('the policy is in force: inline scripts and styles do not run, the page module does', async () => {
  const page = await harness.viewer('/');
  const result = await page.evaluate(async () => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
    const script = document.createElement('script');
    script.textContent = 'window.inlineRan = true;';
    document.body.append(script);
    const style = document.createElement('style');
    style.textContent = '#status { color: rgb(1, 2, 3) !important; }';
    document.head.append(style);
    await new Promise((r) => setTimeout(r, 200));
    return {
      inlineRan: window.inlineRan === true,
      color: getComputedStyle(document.getElementById('status')).color,
      violations: violations.sort(),
      // the module ran: it filled the relay address with this page's own origin
      endpoint: document.getElementById('endpoint').value,
      origin: location.origin,
    };
  });
  assert.equal(result.inlineRan, false);
  assert.notEqual(result.color, 'rgb(1, 2, 3)');
  assert.ok(result.violations.some((d) => d.startsWith('script-src')), result.violations.join());
  assert.ok(result.violations.some((d) => d.startsWith('style-src')), result.violations.join());
  assert.equal(result.endpoint, result.origin);
  assert.deepEqual(page.errors, []);
});

test('layouts: wide, narrow and the desktop window render (screenshots for review)', async () => {
  const dir = join(process.env.KORVELIN_SHOTS || join(tmpdir(), 'korvelin-shots'));
  mkdirSync(dir, { recursive: true });
  const page = await harness.viewer('/');
  const columns = async () => page.evaluate(() => getComputedStyle(document.getElementById('layout')).gridTemplateColumns.split(' ').length);
  await page.setViewportSize({ width: 1280, height: 900 });
  assert.equal(await columns(), 2);
  await page.screenshot({ path: join(dir, 'wide.png'), fullPage: true });
  await page.setViewportSize({ width: 375, height: 800 });
  assert.equal(await columns(), 1);
  const narrow = await page.evaluate(() => ({
    mark: document.querySelector('.hero-art img').offsetWidth,
    art: getComputedStyle(document.querySelector('.hero-art')).opacity,
    scroll: document.documentElement.scrollWidth,
  }));
  assert.deepEqual(narrow, { mark: 67, art: '0.48', scroll: 375 });
  await page.screenshot({ path: join(dir, 'narrow.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });
  // The desktop window: compact header and banner, the share view shown as the host page shows it.
  const desktop = await page.evaluate(() => {
    document.body.dataset.desktop = '';
    for (const id of ['modes', 'share-panel', 'share-support', 'invite', 'approval']) document.getElementById(id).hidden = false;
    for (const id of ['connect-panel', 'support']) document.getElementById(id).hidden = true;
    return {
      header: document.querySelector('.top-content').getBoundingClientRect().height,
      mark: document.querySelector('.hero-art img').offsetWidth,
      banner: document.querySelector('.intro').getBoundingClientRect().height,
    };
  });
  assert.equal(desktop.header, 62);
  assert.equal(desktop.mark, 88);
  assert.ok(desktop.banner >= 145 && desktop.banner < 186, String(desktop.banner));
  await page.screenshot({ path: join(dir, 'desktop.png'), fullPage: true });
  // Hidden wins over every display rule.
  const hiddenWins = await page.evaluate(() => {
    const row = document.getElementById('remember-row');
    row.hidden = true;
    return getComputedStyle(row).display;
  });
  assert.equal(hiddenWins, 'none');
});
