// Small pure helpers shared by the frame and the four pages.

const MIB = 1024 * 1024;

// Sizes are shown in base 1024. n / 1024 and n / 1048576 are exact in binary for any byte count,
// so toFixed sees a true tie when there is one and rounds it upwards (1280 B -> "1.3 KB").
export function formatBytes(n) {
  if (typeof n !== 'number' || !Number.isFinite(n) || !(n > 0)) return '0 B';
  if (n >= MIB) return `${(n / MIB).toFixed(2)} MB`;
  if (n >= 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${n} B`;
}

// Long adb serials keep their head and tail so two devices still look different.
export function shortSerial(serial) {
  const text = serial == null ? '' : String(serial);
  const chars = Array.from(text);
  if (chars.length <= 14) return text;
  return `${chars.slice(0, 6).join('')}\u2026${chars.slice(-5).join('')}`;
}

// The first running, authorised device of a scan, or null.
export function readyAdbDevice(scan) {
  const list = scan && Array.isArray(scan.adb_devices) ? scan.adb_devices : [];
  return list.find((d) => d && d.state === 'device') ?? null;
}

export function felCount(scan) {
  return scan && Array.isArray(scan.fel_devices) ? scan.fel_devices.length : 0;
}

export function firstFelDevice(scan) {
  return felCount(scan) > 0 ? scan.fel_devices[0] : null;
}

export function isPaused(scan) {
  return !!scan && scan.scan_status === 'paused';
}

// "Bus 1 / Port 3" for a download-mode device that reports its bus; "-" stands for a missing port.
export function busPortText(dev) {
  if (!dev || dev.bus === null || dev.bus === undefined) return '';
  const port = dev.port === null || dev.port === undefined ? '-' : dev.port;
  return `Bus ${dev.bus} / Port ${port}`;
}

export const THEME_KEY = 'q880_theme';

// The page's local storage, or null where the browser refuses it.
export function webStorage(win = window) {
  try {
    return win.localStorage;
  } catch {
    return null;
  }
}

export function readTheme(storage) {
  try {
    return storage && storage.getItem(THEME_KEY) === 'dark' ? 'dark' : 'light';
  } catch {
    return 'light';
  }
}

export function writeTheme(storage, theme) {
  try {
    storage.setItem(THEME_KEY, theme);
  } catch {
    // A storage that refuses the write only costs the choice at the next start.
  }
}

export function toggledTheme(theme) {
  return theme === 'light' ? 'dark' : 'light';
}

// The flash page's "add a folder": the new folder goes first, an exact duplicate changes nothing.
export function withFolderFirst(settings, dir) {
  const dirs = Array.isArray(settings.extra_firmware_dirs) ? settings.extra_firmware_dirs : [];
  if (dirs.includes(dir)) return { ...settings, extra_firmware_dirs: [...dirs] };
  return { ...settings, extra_firmware_dirs: [dir, ...dirs] };
}

export const EMPTY_SETTINGS = Object.freeze({
  kaldurcli_path: '',
  adb_path: '',
  extra_firmware_dirs: [],
});

export function toolReady(path) {
  return typeof path === 'string' && path.length > 0;
}

// The first n characters of a text and "…" when it is longer (file names, folders on cards).
export function cutText(value, n) {
  const chars = Array.from(value == null ? '' : String(value));
  return chars.length > n ? `${chars.slice(0, n).join('')}\u2026` : chars.join('');
}

// Milliseconds as seconds with one decimal, an exact tie rounded upwards (12,350 ms -> "12.4").
export function secondsText(ms) {
  const n = typeof ms === 'number' && Number.isFinite(ms) && ms > 0 ? ms : 0;
  const tenths = Math.floor((n + 50) / 100);
  return `${Math.floor(tenths / 10)}.${tenths % 10}`;
}
