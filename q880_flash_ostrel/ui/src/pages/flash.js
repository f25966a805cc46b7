// The flash page's rules, kept apart from its drawing so they read (and test) as plain functions.
import { firstFelDevice, formatBytes } from '../helpers.js';

export const CATEGORIES = [
  { key: 'all', label: '全部' },
  { key: 'media', label: '影音播放' },
  { key: 'screen', label: '无线副屏' },
  { key: 'tools', label: '检测工具' },
  { key: 'fun', label: '趣味桌摆' },
];

export const MODES = [
  {
    key: 'bootA',
    label: '快速更新',
    sub: '仅 bootA · 10秒',
    explain: '只更新应用程序，保留中文字库（UDISK）和 Wi-Fi / 旋转偏好设置，日常切换固件首选。',
  },
  {
    key: 'keep_data',
    label: '保留数据',
    sub: 'keep_data',
    explain: '更新完整引导与系统分区，同时保留 UDISK 分区里的中文字库与用户数据。',
  },
  {
    key: 'full_erase',
    label: '全盘擦除',
    sub: '首刷 / 救砖',
    explain: '清空并重写 16MB NOR 全部分区；新板首次刷机、更换大容量固件或救砖时选择。',
  },
];

export const POST_ACTIONS = [
  { key: 'reboot', label: '自动重启开机' },
  { key: 'poweroff', label: '断电关机' },
  { key: 'shutdown', label: '停机不重启' },
];

export const LOG_LIMIT = 301;
export const BOOTA_WARN_BYTES = 4 * 1024 * 1024;

// An unknown mode (a library entry may recommend one the page does not offer) is sent as it is,
// and explained as bootA.
export function modeExplanation(mode) {
  return (MODES.find((m) => m.key === mode) ?? MODES[0]).explain;
}

export function recommendedMode(item) {
  return item && typeof item.recommended_mode === 'string' && item.recommended_mode !== ''
    ? item.recommended_mode
    : 'bootA';
}

export function isHidden(item, { category, search, latestOnly }) {
  if (latestOnly && !item.is_latest && item.app !== 'custom') return true;
  if (category !== 'all' && category !== item.category) return true;
  const q = String(search ?? '').trim().toLowerCase();
  if (q !== '') {
    const hay = [item.title, item.description, item.filename, item.source_dir]
      .map((v) => (v == null ? '' : String(v))).join(' ').toLowerCase();
    if (!hay.includes(q)) return true;
  }
  return false;
}

export function visibleItems(items, filters) {
  return items.filter((item) => !isHidden(item, filters));
}

// The item with the selected id wherever it is, else the first visible one.
export function selectedItem(items, visible, selectedId) {
  return (selectedId !== null && items.find((i) => i.id === selectedId)) || visible[0] || null;
}

export function fileNameOf(path) {
  const text = String(path);
  return text.slice(Math.max(text.lastIndexOf('\\'), text.lastIndexOf('/')) + 1);
}

// A library entry for a file the user picked by hand.
export function localItem(path, size, nowSeconds) {
  const filename = fileNameOf(path);
  return {
    id: `local::${path}`,
    app: 'custom',
    title: filename.replace(/\.img$/i, ''),
    description: `手动选择的本地固件镜像：${path}`,
    category: 'custom',
    icon: 'package',
    board: filename.toLowerCase().includes('s4') ? 'Q880S4' : 'Q880S3',
    path,
    filename,
    source_dir: '本地选择',
    size_bytes: typeof size === 'number' && Number.isFinite(size) && size > 0 ? size : 0,
    bootpkg_bytes: null,
    sha256: null,
    freetype_enabled: true,
    recommended_mode: 'keep_data',
    beginner_tip: '可点击「镜像结构」先确认内嵌分区与大小后再烧录',
    modified_ts: nowSeconds,
    is_latest: true,
  };
}

// The log keeps the last 300 lines before the new one.
export function appendLog(log, line) {
  return [...log.slice(-(LOG_LIMIT - 1)), line];
}

export function startLabel(felCount, adbDevice, autoEnter) {
  if (felCount > 0) return '立即开始烧录';
  if (adbDevice && autoEnter) return '一键进下载模式并烧录';
  return '开始烧录（自动检测设备）';
}

export function initialProgress(item) {
  return {
    stage: 'prepare',
    stage_label: '准备开始烧录...',
    percent: 2,
    active: true,
    success: null,
    message: item.filename,
    firmware_bytes: item.size_bytes,
    partition_name: null,
    partition_bytes: item.bootpkg_bytes ?? null,
    transferred_bytes: 0,
    elapsed_text: null,
  };
}

export function flashRequest(item, { mode, verify, postAction, autoEnter, backend, scan }) {
  const fel = firstFelDevice(scan);
  return {
    firmware_path: item.path,
    mode,
    verify,
    post_action: postAction,
    auto_enter_efex: autoEnter,
    backend,
    bus: fel && Number.isInteger(fel.bus) ? fel.bus : null,
    port: fel && Number.isInteger(fel.port) ? fel.port : null,
  };
}

// The monospace line under the progress bar: the partition being written, else the image size.
export function progressBytesText(progress, item) {
  const name = progress.partition_name;
  const total = progress.partition_bytes;
  if (typeof name === 'string' && name !== '' && typeof total === 'number' && total !== 0) {
    return `${name}: ${formatBytes(progress.transferred_bytes ?? 0)} / ${formatBytes(total)}`;
  }
  const fw = progress.firmware_bytes;
  return `镜像: ${formatBytes(typeof fw === 'number' && fw > 0 ? fw : item?.size_bytes)}`;
}

export function percentOf(progress) {
  const p = Number(progress?.percent);
  return Number.isFinite(p) ? Math.max(0, Math.min(100, p)) : 0;
}

export function toneOf(success) {
  if (success === true) return 'green';
  if (success === false) return 'red';
  return 'accent';
}
