// The window's own words for the system it runs on. The pages were written for Windows and name it; where
// native "info" gives another platform's name, the texts that speak of this computer name that platform,
// and those that speak of the other computer (whose system this end does not know) name none. Without a
// name, as on Windows, every text stays exactly as written.
import { $ } from './page.mjs?v=media4';

const plainName = /^[A-Za-z][A-Za-z0-9 ._-]{0,31}$/;
let platform = '';

// Each Windows text with its form for another platform, given that platform's name.
const texts = new Map([
  ['Windows 客户端', (p) => p + ' 客户端'],
  ['连接后将配对码保存在此 Windows 账户', (p) => '连接后将配对码保存在此 ' + p + ' 账户'],
  ['允许查看和操作当前 Windows 桌面。需要单显示器、桌面已解锁、电脑保持唤醒。',
    (p) => '允许查看和操作当前 ' + p + ' 桌面。需要单显示器、桌面已解锁、电脑保持唤醒。'],
  ['使用一次性邀请或长期配对码连接 Windows 电脑。', () => '使用一次性邀请或长期配对码连接远程电脑。'],
  ['登记这台 Windows 控制端为信任设备', () => '登记这台控制端为信任设备'],
  ['本机已登记一台 Windows 信任设备。', () => '本机已登记一台信任设备。'],
  ['在首次 Windows 连接时，可以把对方登记为信任设备。', () => '在对方首次从桌面客户端连接时，可以把它登记为信任设备。'],
  ['在被控电脑的 Windows 客户端中选择「共享本机」。', () => '在被控电脑的沃岚客户端中选择「共享本机」。'],
]);

// The text as this platform says it.
export function words(text) {
  const form = platform && texts.get(text);
  return form ? form(platform) : text;
}

// Takes the platform from the "info" answer and rewrites the document's fixed texts that name Windows.
export function usePlatform(info) {
  const name = info?.platform;
  platform = typeof name === 'string' && plainName.test(name) && name !== 'Windows' ? name : '';
  if (!platform) return;
  const fixed = [
    $('remember-row')?.querySelector('span'),
    $('unattended-settings')?.querySelector('.field-hint'),
    ...document.querySelectorAll('#support .steps li'),
  ];
  for (const node of fixed) if (node) node.textContent = words(node.textContent);
}
