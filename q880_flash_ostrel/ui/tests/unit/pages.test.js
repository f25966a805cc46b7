// The pages' rules as plain functions: preview matching, library filters, the local item, the
// log cap, the progress line, download percentages and the small text helpers.
import { describe, expect, it } from 'vitest';
import { cutText, secondsText } from '../../src/helpers.js';
import {
  CAPTION_DEFAULT, CAPTION_SCREEN, keyList, pickPreview, previewKey,
} from '../../src/previews.js';
import {
  appendLog, isHidden, localItem, progressBytesText, selectedItem, visibleItems,
} from '../../src/pages/flash.js';
import { downloadPercent } from '../../src/pages/online.js';
import { consoleText, mergeItem } from '../../src/pages/hwtest.js';
import { installLabel, toolFilters, withFolderAppended } from '../../src/pages/settings.js';

const TABLE = {
  desk_clock: '/assets/desk_clock-AAAAAAAA.png',
  world_clock: '/assets/world_clock-BBBBBBBB.png',
  usb_screen: '/assets/usb_screen-CCCCCCCC.png',
  clock_face: '/assets/clock_face-DDDDDDDD.png',
  net_radio: '/assets/net_radio-EEEEEEEE.png',
  desk_clock_pro: '/assets/desk_clock_pro-FFFFFFFF.png',
};
const KEYS = keyList(TABLE);

describe('preview pictures', () => {
  it('orders keys longest first, then alphabetically', () => {
    expect(KEYS).toEqual(['desk_clock_pro', 'world_clock', 'clock_face', 'desk_clock', 'usb_screen', 'net_radio']);
  });

  it.each([
    // A library entry shows its app's picture whatever its file name.
    [{ app: 'net_radio', filename: 'anything.img' }, 'net_radio'],
    [{ app: 'desk_clock', filename: 'rtos_q880s3_world_clock.img' }, 'desk_clock'],
    // A catalogue image picked as a local file: a whole run of underscore words.
    [{ app: 'custom', filename: 'rtos_q880s3_desk_clock_20240501.img' }, 'desk_clock'],
    [{ app: 'custom', filename: 'RTOS_Q880S3_Desk_Clock.IMG' }, 'desk_clock'],
    [{ app: 'custom', filename: 'rtos_q880_world_clock_face.img' }, 'world_clock'],
    [{ app: 'custom', filename: 'rtos_q880s3_net_radio' }, 'net_radio'],
    // The longer key wins over a shorter one it contains or overlaps.
    [{ app: 'custom', filename: 'rtos_q880s3_desk_clock_pro.img' }, 'desk_clock_pro'],
    [{ app: 'custom', filename: 'rtos_q880s3_clock_face.img' }, 'clock_face'],
    // No "rtos_q880" beginning, or the key glued into a longer word: nothing.
    [{ app: 'custom', filename: 'my_desk_clock.img' }, null],
    [{ app: 'custom', filename: 'rtos_q880s3_mydesk_clock.img' }, null],
    [{ app: 'custom', filename: 'rtos_q880s3_desk_clocks.img' }, null],
    [{ app: 'custom', filename: 'rtos_q880s3_deskclock.img' }, null],
  ])('%o -> %s', (item, key) => {
    const p = pickPreview(item, TABLE, KEYS, 'usb_screen');
    expect(p ? p.src : null).toBe(key ? TABLE[key] : null);
  });

  it('has no picture for keys the table lacks, and captions the extended screen apart', () => {
    expect(previewKey({ app: 'custom', filename: 'x.img' }, KEYS)).toBe('custom');
    expect(pickPreview({ app: 'custom', filename: 'x.img' }, TABLE, KEYS, 'usb_screen')).toBeNull();
    expect(pickPreview({ app: 'toString', filename: '' }, TABLE, KEYS, 'usb_screen')).toBeNull();
    expect(pickPreview({ app: 'usb_screen' }, TABLE, KEYS, 'usb_screen').caption).toBe(CAPTION_SCREEN);
    expect(pickPreview({ app: 'custom', filename: 'rtos_q880s3_usb_screen.img' }, TABLE, KEYS, 'usb_screen').caption).toBe(CAPTION_SCREEN);
    expect(pickPreview({ app: 'desk_clock' }, TABLE, KEYS, 'usb_screen').caption).toBe(CAPTION_DEFAULT);
  });
});

describe('flash page rules', () => {
  const item = (over) => ({
    id: 'a', app: 'desk_clock', title: 'T', description: 'D', filename: 'f.img', source_dir: 'S',
    category: 'screen', is_latest: true, ...over,
  });

  it.each([
    [item({ is_latest: false }), { category: 'all', search: '', latestOnly: true }, true],
    [item({ is_latest: false }), { category: 'all', search: '', latestOnly: false }, false],
    [item({ is_latest: false, app: 'custom', category: 'custom' }), { category: 'all', search: '', latestOnly: true }, false],
    [item({ app: 'custom', category: 'custom' }), { category: 'media', search: '', latestOnly: false }, true],
    [item({}), { category: 'screen', search: '', latestOnly: true }, false],
    [item({ source_dir: 'My Folder' }), { category: 'all', search: '  my FOLDER ', latestOnly: true }, false],
    [item({ title: 'ab', description: 'cd' }), { category: 'all', search: 'b c', latestOnly: true }, false],
    [item({}), { category: 'all', search: 'zz', latestOnly: true }, true],
    [item({ description: null }), { category: 'all', search: 'null', latestOnly: true }, true],
  ])('isHidden %#', (it_, filters, hidden) => {
    expect(isHidden(it_, filters)).toBe(hidden);
  });

  it('selects by id even when hidden, else the first visible item', () => {
    const items = [item({ id: 'x', is_latest: false }), item({ id: 'y' })];
    const visible = visibleItems(items, { category: 'all', search: '', latestOnly: true });
    expect(selectedItem(items, visible, 'x').id).toBe('x');
    expect(selectedItem(items, visible, 'gone').id).toBe('y');
    expect(selectedItem(items, [], 'gone')).toBeNull();
  });

  it('builds the local item from the chosen path', () => {
    expect(localItem('D:\\fw\\Build_S4.Img', 1024, 1700000000)).toMatchObject({
      id: 'local::D:\\fw\\Build_S4.Img', app: 'custom', category: 'custom', icon: 'package',
      title: 'Build_S4', filename: 'Build_S4.Img', board: 'Q880S4', size_bytes: 1024, source_dir: '本地选择',
      bootpkg_bytes: null, sha256: null, recommended_mode: 'keep_data', modified_ts: 1700000000, is_latest: true,
      description: '手动选择的本地固件镜像：D:\\fw\\Build_S4.Img',
    });
    expect(localItem('/a/b.img.img', 'x', 1)).toMatchObject({ title: 'b.img', board: 'Q880S3', size_bytes: 0 });
  });

  it('keeps the last 301 log lines', () => {
    let log = [];
    for (let i = 1; i <= 500; i += 1) log = appendLog(log, { level: 'info', line: String(i) });
    expect(log).toHaveLength(301);
    expect(log[0].line).toBe('200');
    expect(log[300].line).toBe('500');
  });

  it.each([
    [{ partition_name: 'boot', partition_bytes: 2048, transferred_bytes: 1280, firmware_bytes: 9 }, 'boot: 1.3 KB / 2.0 KB'],
    [{ partition_name: 'boot', partition_bytes: 2048, transferred_bytes: null, firmware_bytes: 9 }, 'boot: 0 B / 2.0 KB'],
    [{ partition_name: '', partition_bytes: 2048, firmware_bytes: 1048576 }, '镜像: 1.00 MB'],
    [{ partition_name: 'boot', partition_bytes: 0, firmware_bytes: 0 }, '镜像: 3.0 KB'],
    [{ partition_name: null, partition_bytes: null, firmware_bytes: null }, '镜像: 3.0 KB'],
  ])('progress line %#', (progress, text) => {
    expect(progressBytesText(progress, { size_bytes: 3072 })).toBe(text);
  });
});

describe('other page rules', () => {
  it.each([[0, 1000, 0], [999, 1000, 99], [1000, 1000, 100], [1e6, 1000, 100], [1, 3, 33], [5, 0, 0], [null, 10, 0]])(
    'downloadPercent(%s, %s) = %s', (got, total, pct) => expect(downloadPercent(got, total)).toBe(pct),
  );

  it.each([[12345, '12.3'], [12350, '12.4'], [0, '0.0'], [49, '0.0'], [50, '0.1'], [undefined, '0.0'], [999950, '1000.0']])(
    'secondsText(%s) = %s', (ms, text) => expect(secondsText(ms)).toBe(text),
  );

  it('cuts texts by characters', () => {
    expect(cutText('0123456789abcdefXYZ', 16)).toBe('0123456789abcdef\u2026');
    expect(cutText('0123456789abcdef', 16)).toBe('0123456789abcdef');
    expect(cutText('固件目录固件目录固件目录固件目录固', 16)).toBe('固件目录固件目录固件目录固件目录\u2026');
    expect(cutText(null, 3)).toBe('');
  });

  it('replaces self-test items by id, else appends', () => {
    const a = { id: 'a', status: 'warn' };
    const b = { id: 'b', status: 'pass' };
    expect(mergeItem(mergeItem(mergeItem([], a), b), { id: 'a', status: 'pass' })).toEqual([{ id: 'a', status: 'pass' }, b]);
  });

  it('prints an action answer', () => {
    expect(consoleText({ command: 'free', output: '', duration_ms: 5 })).toBe('$ free  (5 ms)\n(无输出)');
    expect(consoleText({ command: 'disp', output: 'x\ny', duration_ms: 12 })).toBe('$ disp  (12 ms)\nx\ny');
  });

  it('labels the install button from the channel', () => {
    expect([installLabel(null, null), installLabel('check', 5), installLabel('install', null),
      installLabel('install', 0), installLabel('install', 99), installLabel('install', 100)])
      .toEqual(['下载并安装', '下载并安装', '正在下载…', '正在下载 0%', '正在下载 99%', '正在校验和安装…']);
  });

  it('offers Linux programs in the tool dialog', () => {
    expect(toolFilters('Mozilla/5.0 (X11; Linux x86_64)')[0]).toEqual({ name: '所有文件', extensions: ['*'] });
    expect(toolFilters('Mozilla/5.0 (Windows NT 10.0; Win64; x64)')).toEqual([{ name: '可执行文件', extensions: ['exe'] }]);
  });

  it('appends a folder unless that exact text is listed', () => {
    expect(withFolderAppended(['/a'], '/b')).toEqual(['/a', '/b']);
    expect(withFolderAppended(['/a', '/b'], '/a')).toEqual(['/a', '/b']);
    expect(withFolderAppended(['/a'], '/A')).toEqual(['/a', '/A']);
  });
});
