import { describe, expect, it } from 'vitest';
import {
  busPortText, felCount, formatBytes, isPaused, readTheme, readyAdbDevice, shortSerial,
  toggledTheme, withFolderFirst, writeTheme, THEME_KEY,
} from '../../src/helpers.js';

describe('formatBytes', () => {
  it.each([
    [undefined, '0 B'],
    [null, '0 B'],
    [0, '0 B'],
    [-5, '0 B'],
    [Number.NaN, '0 B'],
    ['2048', '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1280, '1.3 KB'], // exact tie rounds upwards
    [1126, '1.1 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.00 MB'],
    [1048576 * 1.125, '1.13 MB'], // exact tie at two decimals
    [4194305, '4.00 MB'],
    [16 * 1048576, '16.00 MB'],
  ])('%s -> %s', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });
});

describe('shortSerial', () => {
  it.each([
    ['', ''],
    ['ABCDEFGHIJKLMN', 'ABCDEFGHIJKLMN'], // 14 characters stay whole
    ['ABCDEFGHIJKLMNO', 'ABCDEF\u2026KLMNO'], // 15 characters are cut
    ['0123456789abcdefghij', '012345\u2026fghij'],
  ])('%s -> %s', (serial, text) => {
    expect(shortSerial(serial)).toBe(text);
  });

  it('uses a single ellipsis character', () => {
    expect(Array.from(shortSerial('x'.repeat(30)))).toHaveLength(12);
  });
});

describe('scan views', () => {
  const scan = {
    fel_devices: [{ mode: 'FEL', bus: 1, port: 4 }, { mode: 'FES', bus: 2, port: 1 }],
    adb_devices: [
      { serial: 'unauth1', state: 'unauthorized' },
      { serial: 'off1', state: 'offline' },
      { serial: 'good1', state: 'device' },
      { serial: 'good2', state: 'device' },
    ],
    scan_status: 'ok',
  };

  it('counts download-mode devices and picks the first authorised adb device', () => {
    expect(felCount(scan)).toBe(2);
    expect(readyAdbDevice(scan).serial).toBe('good1');
    expect(isPaused(scan)).toBe(false);
  });

  it('treats no scan, or a scan without ready devices, as empty', () => {
    for (const s of [null, undefined, {}, { fel_devices: [], adb_devices: [{ serial: 'a', state: 'Device' }] }]) {
      expect(felCount(s)).toBe(0);
      expect(readyAdbDevice(s)).toBeNull();
      expect(isPaused(s)).toBe(false);
    }
    expect(isPaused({ scan_status: 'paused' })).toBe(true);
    expect(isPaused({ scan_status: 'busy' })).toBe(false);
  });

  it.each([
    [{ mode: 'FEL', bus: 3, port: 7 }, 'Bus 3 / Port 7'],
    [{ mode: 'FEL', bus: 0, port: 0 }, 'Bus 0 / Port 0'],
    [{ mode: 'FEL', bus: 3, port: null }, 'Bus 3 / Port -'],
    [{ mode: 'FEL', bus: 3 }, 'Bus 3 / Port -'],
    [{ mode: 'FEL', bus: null, port: 2 }, ''],
    [{ mode: 'FEL' }, ''],
  ])('bus and port of %j', (dev, text) => {
    expect(busPortText(dev)).toBe(text);
  });
});

describe('theme', () => {
  const store = (value) => {
    const data = new Map(value === undefined ? [] : [[THEME_KEY, value]]);
    return { getItem: (k) => (data.has(k) ? data.get(k) : null), setItem: (k, v) => data.set(k, v), data };
  };
  const broken = {
    getItem() { throw new Error('denied'); },
    setItem() { throw new Error('quota'); },
  };

  it.each([
    ['dark', 'dark'],
    ['Dark', 'light'],
    ['DARK', 'light'],
    [' dark', 'light'],
    ['light', 'light'],
    ['', 'light'],
    [undefined, 'light'],
  ])('stored %j gives %s', (stored, theme) => {
    expect(readTheme(store(stored))).toBe(theme);
  });

  it('falls back to light when storage cannot be read and ignores a failing write', () => {
    expect(readTheme(broken)).toBe('light');
    expect(readTheme(null)).toBe('light');
    expect(() => writeTheme(broken, 'dark')).not.toThrow();
  });

  it('writes under q880_theme and toggles anything but light to light', () => {
    const s = store();
    writeTheme(s, 'dark');
    expect(s.data.get('q880_theme')).toBe('dark');
    expect(toggledTheme('light')).toBe('dark');
    expect(toggledTheme('dark')).toBe('light');
    expect(toggledTheme('sepia')).toBe('light');
  });
});

describe('withFolderFirst', () => {
  const base = { kaldurcli_path: 'k', adb_path: 'a', extra_firmware_dirs: ['/b', '/c'] };

  it('puts a new folder first and keeps the other fields', () => {
    expect(withFolderFirst(base, '/a')).toEqual({ ...base, extra_firmware_dirs: ['/a', '/b', '/c'] });
  });

  it('leaves the list unchanged for an exact duplicate, but not for a near one', () => {
    expect(withFolderFirst(base, '/c').extra_firmware_dirs).toEqual(['/b', '/c']);
    expect(withFolderFirst(base, '/C').extra_firmware_dirs).toEqual(['/C', '/b', '/c']);
  });

  it('does not modify the settings it was given', () => {
    withFolderFirst(base, '/z');
    expect(base.extra_firmware_dirs).toEqual(['/b', '/c']);
  });
});
