// The settings page's rules.

export const BACKENDS = [
  { key: 'auto', label: 'auto（Windows 默认 WinUSB，推荐）' },
  { key: 'winusb', label: 'winusb（强制 WinUSB）' },
  { key: 'libusb', label: 'libusb（强制 libusb）' },
];

export const SAVED_LABEL_MS = 2000;

// The tool dialogs ask for a Windows program; elsewhere a program has no extension, so an "all
// files" filter comes first and the program shows without changing the filter.
export function toolFilters(userAgent) {
  const exe = { name: '可执行文件', extensions: ['exe'] };
  if (/Windows/i.test(String(userAgent ?? ''))) return [exe];
  return [{ name: '所有文件', extensions: ['*'] }, exe];
}

// The folder goes at the end unless that exact text is already listed.
export function withFolderAppended(dirs, dir) {
  const list = Array.isArray(dirs) ? dirs : [];
  return list.includes(dir) ? list : [...list, dir];
}

export function defaultDirsText(status) {
  const dirs = Array.isArray(status?.default_firmware_dirs) ? status.default_firmware_dirs : [];
  return dirs.length > 0 ? dirs.join(' ; ') : '程序同级 firmwares 目录';
}

export function effectiveText(path, version) {
  const where = typeof path === 'string' && path !== '' ? path : '未找到';
  return typeof version === 'string' && version !== '' ? `${where} (${version})` : where;
}

export function installLabel(busy, progress) {
  if (busy !== 'install') return '下载并安装';
  if (typeof progress !== 'number') return '正在下载…';
  if (progress >= 100) return '正在校验和安装…';
  return `正在下载 ${progress}%`;
}

export function copySettings(s) {
  return {
    kaldurcli_path: typeof s?.kaldurcli_path === 'string' ? s.kaldurcli_path : '',
    adb_path: typeof s?.adb_path === 'string' ? s.adb_path : '',
    extra_firmware_dirs: Array.isArray(s?.extra_firmware_dirs) ? [...s.extra_firmware_dirs] : [],
  };
}
