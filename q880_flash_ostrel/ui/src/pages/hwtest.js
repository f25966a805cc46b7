// The self-test page's rules.

export const STATUS_WORDS = {
  pass: '通过', warn: '注意', fail: '失败', skip: '跳过',
};

export function statusWord(status) {
  return Object.prototype.hasOwnProperty.call(STATUS_WORDS, status) ? STATUS_WORDS[status] : '检测中';
}

export function statusTone(status) {
  return {
    pass: 'green', warn: 'amber', fail: 'red', skip: 'dim',
  }[status] ?? 'muted';
}

export const QUICK_ACTIONS = [
  { label: '进入下载模式', action: 'reboot_efex', icon: 'zap' },
  { label: '重启设备', action: 'reboot', icon: 'rotate' },
  { label: '手动息屏', action: 'standby_on', icon: 'moon' },
  { label: '手动亮屏', action: 'standby_off', icon: 'sun' },
  { label: '查屏幕参数', action: 'disp', icon: 'monitor' },
  { label: '抓取 Logcat', action: 'logcat', icon: 'terminal' },
];

export const ROTATIONS = [
  { label: '0° 竖屏', arg: '0' },
  { label: '90° 横屏', arg: '1' },
  { label: '180°', arg: '2' },
  { label: '270°', arg: '3' },
];

// Actions after which the device restarts and the frame looks for it again.
export const REBOOT_ACTIONS = new Set(['reboot', 'reboot_efex']);
export const REBOOT_RESCAN_MS = 2500;

// An item that arrives again (same id) replaces the one held; a new one is appended.
export function mergeItem(items, item) {
  const i = items.findIndex((x) => x.id === item.id);
  if (i < 0) return [...items, item];
  const next = items.slice();
  next[i] = item;
  return next;
}

export function consoleText(answer) {
  const output = answer?.output == null ? '' : String(answer.output);
  return `$ ${answer?.command ?? ''}  (${answer?.duration_ms ?? 0} ms)\n${output === '' ? '(无输出)' : output}`;
}

export function reportFileName(report) {
  return `Q880_HW_Report_${report?.device_serial ?? ''}.md`;
}
