// Each page in both themes at the usual window size and at the smallest one, filled with data
// that stretches it (long names, a running flash, a full report). The pictures go to the build
// folder; the test fails when text is clipped or sticks out of its pane, card or panel.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  HOLD, OUT_DIR, entry, openApp, overflowingElements, scanOf, showTab, sleep, startBrowser, waitFor,
} from './harness.mjs';

const LIBRARY = [
  entry({ id: '1', app: 'desk_clock', title: '桌面时钟', bootpkg_bytes: 5 * 1048576 }),
  entry({
    id: '2', app: 'usb_screen', title: 'USB 扩展副屏（带触摸与多显示器支持的长标题版本）', icon: 'monitor',
    filename: 'rtos_q880s3_usb_screen_touch_multi_monitor_20240521.img', source_dir: 'Q880-Release-Archive-2024-05-21',
    description: '用 USB 数据线把 Q880 变成电脑的第二块小屏幕，可放置任意窗口，支持触摸回传与多显示器排列，说明文字很长很长。',
  }),
  entry({ id: '3', app: 'net_radio', title: '网络收音机', category: 'media', icon: 'radio', freetype_enabled: false }),
  entry({ id: '4', app: 'car_dash', title: '车载仪表', category: 'tools', icon: 'car' }),
  entry({ id: '5', app: 'pixel_pet', title: '像素宠物', category: 'fun', icon: 'sparkles' }),
  entry({ id: '6', app: 'custom', category: 'custom', title: 'my_build_without_picture', icon: 'package', filename: 'my_build_without_picture.img' }),
];
const SCAN = scanOf({
  fel_devices: [{ index: 0, mode: 'FEL', bus: 1, port: 4, summary: '' }],
  adb_devices: [{ serial: 'Q880S3A1B2C3D4E5F6G7', state: 'device', detail: '' }],
});
const CATALOG = {
  release: '2024-05-21',
  firmwares: [
    ['desk_clock', '桌面时钟', false], ['usb_screen', 'USB 扩展副屏（带触摸回传的长标题）', true], ['net_radio', '网络收音机', false],
    ['weather_panel', '天气面板', false], ['photo_frame', '电子相册', true], ['music_visual', '音乐律动屏', false],
  ].map(([app, label, downloaded], i) => ({
    app, label, file: `rtos_q880s3_${app}.img`, bytes: 3 * 1048576 + i * 77777, sha256: String(i).repeat(64),
    preserves_data: true, partition_profile: null, downloaded,
  })),
};
const ITEMS = [
  ['adb_link', 'USB/ADB 链路', 'pass', 'ADB 在线，设备序列号 Q880S3A1B2C3D4E5F6G7', ['serial Q880S3A1B2C3D4E5F6G7', 'state device']],
  ['psram', '16MB PSRAM 堆内存', 'pass', '可用堆内存 12.4 MB，最小剩余 10.1 MB', ['Total 16.0 MB', 'Free 12.4 MB', 'Min Free 10.1 MB']],
  ['lcd', 'ST7102 LCD 显示与背光', 'warn', '背光亮度 40 偏低，建议在设置中调高', ['480x800', 'fps 60', 'backlight 40']],
  ['standby', '息屏/唤醒响应', 'fail', '唤醒后屏幕未恢复（screen=asleep）', []],
  ['tf', 'TF 存储卡', 'skip', '未插入 TF 卡，跳过', []],
].map(([id, name, status, summary, metrics], i) => ({
  id, name, status, summary, metrics, raw_output: i === 1 ? 'Total Heap Size: 16777216\nFree: 13002342' : '', duration_ms: 120 + i * 311,
}));

const SIZES = [[1260, 820], [1000, 680]];
const THEMES = ['light', 'dark'];

describe('screenshots', () => {
  let browser;
  before(async () => {
    mkdirSync(OUT_DIR, { recursive: true });
    browser = await startBrowser();
  });
  after(async () => { await browser?.close(); });

  for (const [width, height] of SIZES) {
    for (const theme of THEMES) {
      it(`every page at ${width} x ${height}, ${theme}`, async () => {
        const app = await openApp(browser, {
          viewport: { width, height },
          theme,
          answers: {
            list_firmwares: LIBRARY,
            scan_connected_devices: SCAN,
            start_flash_firmware: HOLD,
            online_firmware_catalog: CATALOG,
            download_online_firmware: HOLD,
            check_ostrel_update: { current: '1.1.0', available: '1.2.0', notes: '修复扫描偶发卡顿；改进下载校验提示。' },
            get_settings: { kaldurcli_path: '', adb_path: '', extra_firmware_dirs: ['/home/maker/Q880/firmwares/community-builds-with-a-rather-long-folder-name', '/srv/q880'] },
            get_tool_status: {
              kaldurcli: '/opt/q880-flash-ostrel/bin/kaldurcli', kaldurcli_version: 'kaldurcli 0.2.4',
              adb: '/usr/lib/android-sdk/platform-tools/adb', adb_version: 'Android Debug Bridge version 1.0.41',
              default_firmware_dirs: ['/opt/q880-flash-ostrel/firmwares'],
            },
          },
        });
        const { page, host, errors } = app;
        const problems = [];
        const shoot = async (name) => {
          await sleep(150);
          await page.evaluate(() => Promise.all([...document.images].filter((i) => !i.complete)
            .map((i) => new Promise((r) => { i.onload = r; i.onerror = r; }))));
          const file = path.join(OUT_DIR, `${name}-${theme}-${width}x${height}.png`);
          await page.screenshot({ path: file });
          for (const p of await overflowingElements(page)) problems.push(`${name}: ${p}`);
        };
        try {
          assert.equal(await page.locator('html').getAttribute('data-theme'), theme);

          // Flash page in the middle of a run.
          await page.locator('[data-testid="fw-card"]').first().waitFor();
          await waitFor(async () => !(await page.locator('[data-action="start"]').isDisabled()), { what: 'start' });
          await page.locator('[data-action="start"]').click();
          await host.waitCalls('start_flash_firmware');
          await host.emit('flash:progress', {
            stage: 'write', stage_label: '正在写入分区 rootfs（校验开启）', percent: 63, active: true, success: null, message: '',
            firmware_bytes: 5 * 1048576, partition_name: 'rootfs', partition_bytes: 3 * 1048576, transferred_bytes: 1887436, elapsed_text: '00:00:21',
          });
          const lines = [
            ['info', '[Q880 Ostrel] 检测到 FEL 设备 Bus 1 / Port 4，开始烧录'],
            ['info', '[CMD] kaldurcli flash -b 1 -P 4 -m partition -p bootA -V true -a reboot /data/firmwares/rtos_q880s3_desk_clock_20240501.img'],
            ['ok', '[OKAY] DRAM initialised'],
            ['warn', '[WARN] Partition UDISK skipped (keep data)'],
            ['info', '[INFO] Writing rootfs 1.80 MB / 3.00 MB'],
            ['error', '[ERRO] example error line that is long enough to wrap onto a second line in the console box'],
          ];
          for (const [level, line] of lines) await host.emit('flash:log', { level, line });
          await page.locator('[data-testid="flash-log"] .log-line').nth(lines.length - 1).waitFor();
          await shoot('flash');

          await showTab(page, 'online');
          await page.locator('[data-testid="online-card"]').first().waitFor();
          await page.locator('[data-testid="online-card"][data-app="desk_clock"] button.card-cta').click();
          const [dl] = await host.waitCalls('download_online_firmware');
          await host.channel(dl.args.onProgress.__channel, 1048576);
          await page.getByText('下载中 33%').waitFor();
          await shoot('online');

          await showTab(page, 'hwtest');
          await host.answer('run_hw_test_suite', {
            timestamp: '2024-05-21 10:24:00', device_serial: SCAN.adb_devices[0].serial, passed: 2, warned: 1, failed: 1, skipped: 1,
            total_duration_ms: 12345, items: ITEMS, markdown: '# report\n',
          });
          await page.locator('[data-action="run"]').click();
          await page.locator('[data-testid="figures"]').waitFor();
          await page.locator('[data-testid="hw-item"][data-id="psram"] [data-action="toggle-raw"]').click();
          await host.answer('exec_device_action', { ok: true, command: 'disp', output: 'mgr0: 480x800 fmt=8888 fps: 60\nbacklight(40)\nBUF enable ch[0] lyr[0]', duration_ms: 85 });
          await page.locator('[data-device-action="disp"]').click();
          await page.getByText('$ disp  (85 ms)').waitFor();
          await shoot('hwtest');

          await showTab(page, 'settings');
          await page.locator('[data-action="check-update"]').click();
          await page.locator('[data-testid="update-offer"]').waitFor();
          await shoot('settings');

          // The dialogs over the flash page.
          await showTab(page, 'flash');
          await page.locator('[data-testid="fw-card"] [data-testid="preview"]').first().click();
          await page.locator('[data-testid="preview-viewer"] img').waitFor();
          await shoot('viewer');
          await page.keyboard.press('Escape');
          await host.answer('inspect_firmware_file', {
            path: '/x.img', magic: 'IMAGEWTY', header_version: '0x0300', image_size: '5.00 MB (5242880 bytes)', embedded_count: 4,
            version: '0x100234', encrypted: false, bootpkg_size_text: '1.00 MB',
            entries: [
              { filename: 'sys_config.fex', file_type: 'COMMON  ', size: '12.0 KB', offset: '0x00004000' },
              { filename: 'boot0_spinor.fex', file_type: 'BOOT    ', size: '48.0 KB', offset: '0x00007000' },
              { filename: 'rtos_pkg_nor.fex', file_type: '12345678', size: '1.00 MB', offset: '0x00013000' },
              { filename: 'rootfs.fex', file_type: 'RFSFAT16', size: '3.90 MB', offset: '0x00113000' },
            ],
            raw: '',
          });
          await page.locator('[data-action="structure"]').click();
          await page.locator('[data-testid="inspect-table"]').waitFor();
          await shoot('structure');
        } finally {
          await app.close();
        }
        assert.deepEqual(problems, []);
        assert.deepEqual(errors, []);
      });
    }
  }
});
