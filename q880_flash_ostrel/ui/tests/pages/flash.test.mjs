// The flash page against the fake host: library filters and selection, local files, the request
// it sends, progress and log events, results and failures, cancel, the structure dialog.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  HOLD, adbScan, entry, felScan, pageSuite, pauseClock, scanOf, showTab, sleep, waitFor,
} from './harness.mjs';

const OLD_CLOCK = entry({
  id: 'desk_clock::old', filename: 'rtos_q880s3_desk_clock_20240101.img', modified_ts: 1704100000,
  is_latest: false, title: '桌面时钟 旧版',
});
const CLOCK = entry({ id: 'desk_clock::new', title: '桌面时钟' });
const RADIO = entry({
  id: 'net_radio::1', app: 'net_radio', title: '网络收音机', category: 'media', icon: 'radio',
  filename: 'rtos_q880s3_net_radio.img', source_dir: 'Downloads-Q880-archive-2024', recommended_mode: 'bootA',
  freetype_enabled: false, description: '收听网络电台',
});
const SELFTEST = entry({
  id: 'hw_selftest::1', app: 'hw_selftest', title: '硬件自检固件', category: 'tools', icon: 'wrench',
  filename: 'rtos_q880s3_hw_selftest.img', recommended_mode: 'partition_erase', description: '出厂检测',
});
const LIBRARY = [CLOCK, RADIO, OLD_CLOCK, SELFTEST];

describe('flash page', () => {
  const open = pageSuite();

  const cardTitles = (page) => page.locator('[data-testid="fw-card"] .fw-card-title').allInnerTexts();
  const selectedId = (page) => page.locator('[data-testid="fw-card"].selected').getAttribute('data-id');

  it('filters by category, latest-only and search, and keeps a selection', async () => {
    const { page, host } = await open({ answers: { list_firmwares: LIBRARY, scan_connected_devices: felScan() } });
    await page.locator('[data-testid="fw-card"]').first().waitFor();

    // Latest only: the old clock is hidden and no card carries "最新".
    assert.deepEqual(await cardTitles(page), ['桌面时钟', '网络收音机', '硬件自检固件']);
    assert.equal(await page.locator('[data-testid="visible-count"]').innerText(), '3');
    assert.equal(await page.locator('[data-tag="latest"]').count(), 0);
    // The first visible item is selected with its recommended mode.
    assert.equal(await selectedId(page), CLOCK.id);
    assert.equal(await page.locator('[data-mode="keep_data"]').getAttribute('aria-pressed'), 'true');

    // All versions: the newest of each app carries the tag, the old one does not.
    await page.locator('[data-testid="latest-only"]').click();
    assert.deepEqual(await cardTitles(page), ['桌面时钟', '网络收音机', '桌面时钟 旧版', '硬件自检固件']);
    const latestOf = async (id) => page.locator(`[data-testid="fw-card"][data-id="${id}"] [data-tag="latest"]`).count();
    assert.equal(await latestOf(CLOCK.id), 1);
    assert.equal(await latestOf(OLD_CLOCK.id), 0);
    assert.equal(await page.locator(`[data-id="${RADIO.id}"] [data-tag="freetype"]`).count(), 0);
    assert.equal(await page.locator(`[data-id="${CLOCK.id}"] [data-tag="freetype"]`).innerText(), '中文字库');

    // Categories.
    await page.locator('[data-category="media"]').click();
    assert.deepEqual(await cardTitles(page), ['网络收音机']);
    await page.locator('[data-category="fun"]').click();
    await page.getByText('当前筛选条件下没有找到固件文件').waitFor();
    assert.equal(await page.locator('[data-testid="visible-count"]').innerText(), '0');
    await page.locator('[data-category="all"]').click();

    // Search: trimmed, any case, and the folder name counts.
    await page.getByPlaceholder('搜索固件...').fill('  downloads-q880  ');
    assert.deepEqual(await cardTitles(page), ['网络收音机']);
    // The selected card is hidden but stays selected (its summary stays).
    assert.equal(await page.locator('[data-testid="summary"] .summary-title').innerText(), '桌面时钟');
    await page.getByPlaceholder('搜索固件...').fill('');

    // Choosing a card selects it and takes its mode; partition_erase is never a button, but a
    // library entry that recommends it sends it as it is.
    await page.locator(`[data-id="${SELFTEST.id}"] .fw-card-title`).click();
    assert.equal(await selectedId(page), SELFTEST.id);
    assert.equal(await page.locator('.modes > button.active').count(), 0);
    assert.equal(await page.locator('[data-mode]').count(), 3);
    assert.match(await page.locator('[data-testid="mode-explain"]').innerText(), /只更新应用程序/);
    await host.answer('start_flash_firmware', { ok: true, exit_code: 0, duration_ms: 10, summary: '完成' });
    await page.locator('[data-action="start"]').click();
    const [call] = await host.waitCalls('start_flash_firmware');
    assert.deepEqual(call.args.request, {
      firmware_path: SELFTEST.path,
      mode: 'partition_erase',
      verify: true,
      post_action: 'reboot',
      auto_enter_efex: true,
      backend: 'auto',
      bus: 3,
      port: 7,
    });

    // A rescan that drops the selected entry moves the selection; the mode stays as it was.
    await page.locator('[data-action="start"]').waitFor();
    await page.locator(`[data-id="${RADIO.id}"] .fw-card-title`).click();
    await page.locator('[data-mode="full_erase"]').click();
    await host.answer('list_firmwares', [CLOCK, SELFTEST]);
    await page.locator('[data-action="reload"]').click();
    await waitFor(async () => (await cardTitles(page)).length === 2, { what: 'the reloaded list' });
    assert.equal(await selectedId(page), CLOCK.id);
    assert.equal(await page.locator('[data-mode="full_erase"]').getAttribute('aria-pressed'), 'true');
  });

  it('adds a local image, folders and shows back-end text as text', async () => {
    const evil = entry({
      id: 'x::1', app: 'custom', category: 'custom', title: '<img src=x onerror="window.__xss=1">',
      description: '<b>not bold</b>', source_dir: '<i>folder</i>', filename: '<u>x</u>.img',
    });
    const { page, host } = await open({ answers: { list_firmwares: [evil], scan_connected_devices: scanOf() } });
    await page.locator('[data-testid="fw-card"]').first().waitFor();
    const card = page.locator('[data-testid="fw-card"]').first();
    assert.equal(await card.locator('.fw-card-title').innerText(), evil.title);
    assert.equal(await card.locator('.fw-card-desc').innerText(), '<b>not bold</b>');
    assert.equal(await page.locator('#root b, #root u, #root i, #root img[src="x"]').count(), 0);

    // A local file: size from get_file_size, board from the name, under "all" only.
    await page.locator('[data-category="media"]').click();
    await host.answerOnce('plugin:dialog|open', 'C:\\Q880\\Images\\MyBuild_S4_test.IMG');
    await host.answerOnce('get_file_size', 3 * 1024 * 1024 + 512);
    await page.locator('[data-action="browse-local"]').click();
    await waitFor(async () => (await cardTitles(page)).includes('MyBuild_S4_test'), { what: 'the local card' });
    const [dialog] = await host.calls('plugin:dialog|open');
    assert.deepEqual(dialog.args.options.filters, [{ name: 'Allwinner 固件镜像', extensions: ['img'] }]);
    assert.equal(dialog.args.options.title, '选择 Q880 固件镜像文件 (.img)');
    assert.equal(await page.locator('[data-category="all"]').getAttribute('aria-pressed'), 'true');
    assert.deepEqual((await host.calls('get_file_size'))[0].args, { path: 'C:\\Q880\\Images\\MyBuild_S4_test.IMG' });
    const local = page.locator('[data-testid="fw-card"][data-id="local::C:\\\\Q880\\\\Images\\\\MyBuild_S4_test.IMG"]');
    assert.equal(await local.getAttribute('class'), 'card fw-card selected');
    assert.equal(await local.locator('[data-tag="board"]').innerText(), 'Q880S4');
    assert.match(await local.locator('.fw-card-source').innerText(), /^3\.00 MB · 本地选择/);
    assert.equal(await page.locator('[data-mode="keep_data"]').getAttribute('aria-pressed'), 'true');
    assert.equal(await page.locator('[data-testid="tip"]').innerText(), '可点击「镜像结构」先确认内嵌分区与大小后再烧录');
    assert.equal(await page.locator('[data-chip="boota"]').count(), 0);
    for (const cat of ['media', 'screen', 'tools', 'fun']) {
      await page.locator(`[data-category="${cat}"]`).click();
      assert.equal(await local.count(), 0, cat);
    }
    await page.locator('[data-category="all"]').click();
    await page.locator('[data-testid="latest-only"]').click();
    assert.equal(await local.count(), 1);

    // A failing size query still lists the file, as "本地文件" with the size "解析中".
    await host.answerOnce('plugin:dialog|open', '/home/u/q880/plain.img');
    await host.failOnce('get_file_size', '无法读取文件');
    await page.locator('[data-action="local"]').click();
    const plain = page.locator('[data-testid="fw-card"][data-id="local::/home/u/q880/plain.img"]');
    await plain.waitFor();
    assert.match(await plain.locator('.fw-card-source').innerText(), /^本地文件 · 本地选择/);
    assert.equal(await plain.locator('[data-tag="board"]').innerText(), 'Q880S3');
    assert.equal(await page.locator('[data-chip="size"]').innerText(), '镜像 解析中');
    assert.equal(await page.locator('[data-testid="fw-card"][data-id^="local::C:"]').count(), 0, 'replaced');

    // A cancelled dialog changes nothing.
    await page.locator('[data-action="local"]').click();
    await host.waitCalls('plugin:dialog|open', 3);
    await sleep(100);
    assert.equal(await selectedId(page), 'local::/home/u/q880/plain.img');

    // Adding a folder saves it first in the settings, reloads the list and scans.
    await host.answer('get_tool_status', { kaldurcli: '/k', adb: '/a', default_firmware_dirs: [] });
    await host.answerOnce('plugin:dialog|open', '/srv/more firmwares');
    await host.answer('save_settings', { kaldurcli: '/k', adb: '/a', default_firmware_dirs: [] });
    const lists = await host.count('list_firmwares');
    await page.locator('[data-action="add-folder"]').click();
    const [save] = await host.waitCalls('save_settings');
    assert.deepEqual(save.args.settings, { kaldurcli_path: '', adb_path: '', extra_firmware_dirs: ['/srv/more firmwares'] });
    await host.waitCalls('list_firmwares', lists + 1);
    const folderDialog = (await host.calls('plugin:dialog|open')).at(-1);
    assert.equal(folderDialog.args.options.title, '选择包含固件的目录');
    assert.equal(folderDialog.args.options.directory, true);
  });

  it('shows the summary, the bootA warning at 4 MiB + 1 and the start button rules', async () => {
    const exact = entry({ id: 'a::1', title: 'A', bootpkg_bytes: 4194304, filename: 'rtos_q880s3_a_very_long_file_name_here.img' });
    const over = entry({ id: 'b::1', app: 'net_radio', title: 'B', bootpkg_bytes: 4194305 });
    // Before the first scan answer the start button is disabled.
    const { page, host } = await open({
      answers: { list_firmwares: [exact, over], scan_connected_devices: HOLD },
    });
    await page.locator(`[data-id="${exact.id}"]`).waitFor();
    assert.equal(await page.locator('[data-chip="boota"]').innerText(), 'bootA 4.00 MB');
    assert.equal(await page.locator('[data-testid="boota-warning"]').count(), 0);
    const fname = page.locator('[data-chip="filename"]');
    assert.equal(await fname.innerText(), 'rtos_q880s3_a_very_lon\u2026');
    assert.equal(await fname.getAttribute('title'), exact.filename);
    await page.locator(`[data-id="${over.id}"] .fw-card-title`).click();
    await page.locator('[data-testid="boota-warning"]').waitFor();

    const start = page.locator('[data-action="start"]');
    const states = async () => ({
      label: (await start.innerText()).trim(),
      disabled: await start.isDisabled(),
      paused: await page.locator('[data-testid="warn-paused"]').count(),
      nodevice: await page.locator('[data-testid="warn-nodevice"]').count(),
    });
    // A standing answer, so a device poll that comes in between says the same.
    async function scanWith(value) {
      await host.answer('scan_connected_devices', value);
      const n = await host.count('scan_connected_devices');
      await page.locator('[data-action="refresh"]').click();
      await host.waitCalls('scan_connected_devices', n + 1);
      await page.locator('[data-action="refresh"]', { hasText: '刷新设备' }).waitFor();
      await sleep(50);
    }
    // The first scan is the held one: nothing known yet.
    assert.deepEqual(await states(), { label: '开始烧录（自动检测设备）', disabled: true, paused: 0, nodevice: 1 });
    assert.match(await page.locator('[data-testid="warn-nodevice"]').innerText(), /按住 BOOT 再按复位/);
    await host.answer('scan_connected_devices', scanOf());
    await host.release('scan_connected_devices', scanOf());
    await waitFor(async () => !(await start.isDisabled()), { what: 'the start button' });
    assert.deepEqual(await states(), { label: '开始烧录（自动检测设备）', disabled: false, paused: 0, nodevice: 1 });

    await scanWith(adbScan());
    assert.deepEqual(await states(), { label: '一键进下载模式并烧录', disabled: false, paused: 0, nodevice: 0 });
    await page.locator('[data-testid="auto-enter"]').click();
    assert.equal((await states()).label, '开始烧录（自动检测设备）');
    await page.locator('[data-testid="auto-enter"]').click();
    await scanWith(felScan({ adb_devices: adbScan().adb_devices }));
    assert.deepEqual(await states(), { label: '立即开始烧录', disabled: false, paused: 0, nodevice: 0 });
    await scanWith(scanOf({ kaldurcli_available: false }));
    assert.equal((await states()).disabled, true);
    await scanWith(scanOf({ scan_status: 'paused', skip_reason: '检测到外部烧录', raw_fel: '检测到外部烧录' }));
    assert.deepEqual(await states(), { label: '开始烧录（自动检测设备）', disabled: true, paused: 1, nodevice: 0 });
    assert.equal(await page.locator('[data-testid="warn-paused"]').innerText(),
      '检测到外部烧录，设备扫描已暂停，结束后自动恢复。期间请勿插拔数据线或再次烧录。');
  });

  it('runs a flash: request, events, log cap, progress box, result and the rescan 1500 ms later', async () => {
    const { page, host } = await open({
      clock: true,
      answers: { list_firmwares: [RADIO, CLOCK], scan_connected_devices: felScan() },
    });
    await pauseClock(page);
    await page.locator(`[data-id="${RADIO.id}"].selected`).waitFor();
    await waitFor(async () => !(await page.locator('[data-action="start"]').isDisabled()), { what: 'a ready start button' });
    await page.locator('[data-mode="full_erase"]').click();
    await page.locator('[data-testid="verify"]').click();
    await page.getByLabel('烧录完成后').selectOption('poweroff');

    await host.hold('start_flash_firmware');
    await page.locator('[data-action="start"]').click();
    const [call] = await host.waitCalls('start_flash_firmware');
    assert.deepEqual(call.args.request, {
      firmware_path: RADIO.path, mode: 'full_erase', verify: false, post_action: 'poweroff',
      auto_enter_efex: true, backend: 'auto', bus: 3, port: 7,
    });

    // Running: the first progress is the page's own; everything is locked but the dialog.
    const box = page.locator('[data-testid="progress"]');
    assert.match(await box.innerText(), /准备开始烧录\.\.\.[\s\S]*2%/);
    assert.equal(await page.locator('[data-testid="progress-bytes"]').innerText(), '镜像: 5.00 MB');
    assert.equal((await page.locator('[data-action="cancel"]').innerText()).trim(), '中止烧录');
    for (const sel of ['[data-action="local"]', '[data-action="add-folder"]', '[data-action="reload"]',
      '[data-mode="bootA"]', '[data-testid="verify"]', '[data-testid="auto-enter"]', '[data-testid="post-action"]']) {
      assert.equal(await page.locator(sel).isDisabled(), true, sel);
    }
    assert.equal(await page.locator('[data-action="structure"]').isDisabled(), false);
    await page.locator(`[data-id="${CLOCK.id}"] .fw-card-title`).click();
    assert.equal(await selectedId(page), RADIO.id, 'no selection while running');
    assert.equal(await page.locator('[data-testid="warn-nodevice"]').count(), 0);

    // Scans stop while flashing.
    const scans = await host.count('scan_connected_devices');
    await page.clock.runFor(10000);
    await sleep(100);
    assert.equal(await host.count('scan_connected_devices'), scans);

    // Events: the last progress wins whole; the log keeps its last 301 lines.
    await host.emit('flash:progress', {
      stage: 'write', stage_label: '正在写入分区', percent: 57, active: true, success: null,
      message: 'x', firmware_bytes: RADIO.size_bytes, partition_name: 'rootfs', partition_bytes: 2 * 1048576,
      transferred_bytes: 1280, elapsed_text: '00:00:12',
    });
    await waitFor(async () => (await page.locator('[data-testid="progress-pct"]').innerText()) === '57%', { what: '57%' });
    assert.equal(await page.locator('[data-testid="progress-bytes"]').innerText(), 'rootfs: 1.3 KB / 2.00 MB');
    assert.equal(await page.locator('[data-testid="progress-elapsed"]').innerText(), '用时 00:00:12');
    assert.equal(await box.getAttribute('data-tone'), 'accent');
    await page.evaluate(() => {
      for (let i = 1; i <= 500; i += 1) {
        window.__fakeHost.emit('flash:log', { level: ['info', 'ok', 'warn', 'error'][i % 4], line: `[INFO] line ${i} <b>x</b>` });
      }
    });
    const logLines = page.locator('[data-testid="flash-log"] .log-line');
    await waitFor(async () => (await logLines.count()) === 301, { what: '301 log lines' });
    assert.equal(await logLines.first().innerText(), '[INFO] line 200 <b>x</b>');
    assert.equal(await logLines.last().innerText(), '[INFO] line 500 <b>x</b>');
    assert.equal(await logLines.last().getAttribute('class'), 'log-line log-info');
    assert.equal(await logLines.nth(1).getAttribute('class'), 'log-line log-ok');
    assert.equal((await page.locator('[data-action="toggle-log"]').innerText()).trim(), '实时烧录日志（301 行）');
    const atBottom = await page.locator('[data-testid="flash-log"]').evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 2);
    assert.ok(atBottom, 'the log follows its last line');
    await page.locator('[data-action="toggle-log"]').click();
    assert.equal(await page.locator('[data-testid="flash-log"]').count(), 0);
    await page.locator('[data-action="toggle-log"]').click();

    // A progress without partition falls back to the image size; success colours it green.
    await host.emit('flash:progress', {
      stage: 'done', stage_label: '烧录完成', percent: 100, active: false, success: true, message: '',
      firmware_bytes: 0, partition_name: '', partition_bytes: 0, transferred_bytes: null, elapsed_text: null,
    });
    await waitFor(async () => (await box.getAttribute('data-tone')) === 'green', { what: 'green' });
    assert.equal(await page.locator('[data-testid="progress-bytes"]').innerText(), '镜像: 5.00 MB');
    assert.equal(await page.locator('[data-testid="progress-elapsed"]').count(), 0);

    // Cancel is sent, its answer not read; the run ends only when the start command returns.
    await page.locator('[data-action="cancel"]').click();
    await host.waitCalls('cancel_flash_firmware');
    assert.equal(await page.locator('[data-action="cancel"]').count(), 1);
    await host.release('start_flash_firmware', { ok: true, exit_code: 0, duration_ms: 4000, summary: '烧录成功，设备已重启' });
    const result = page.locator('[data-testid="result"]');
    await result.waitFor();
    assert.equal(await result.getAttribute('data-ok'), 'true');
    assert.equal(await result.innerText(), '烧录成功，设备已重启');
    await page.locator('[data-action="start"]').waitFor();

    // The frame rescans at once (flashing ended) and once more 1500 ms after the command returned.
    await host.waitCalls('scan_connected_devices', scans + 1);
    await sleep(100);
    const afterEnd = await host.count('scan_connected_devices');
    await page.clock.runFor(1499);
    await sleep(150);
    assert.equal(await host.count('scan_connected_devices'), afterEnd);
    await page.clock.runFor(1);
    await host.waitCalls('scan_connected_devices', afterEnd + 1);

    // The next start empties the log and drops the result at once.
    await host.failOnce('start_flash_firmware', '烧录或更新正在进行，请等待当前任务结束');
    await page.locator('[data-action="start"]').click();
    await waitFor(async () => (await result.count()) === 1 && (await result.getAttribute('data-ok')) === 'false', { what: 'the refusal' });
    assert.equal(await result.innerText(), '烧录或更新正在进行，请等待当前任务结束');
    assert.equal(await logLines.count(), 1);
    assert.equal(await logLines.first().getAttribute('class'), 'log-line log-error');
    assert.equal(await logLines.first().innerText(), '烧录或更新正在进行，请等待当前任务结束');
    assert.equal(await box.getAttribute('data-tone'), 'accent');
  });

  it('keeps a running flash across a change of tab, and the result that came while away', async () => {
    const { page, host } = await open({ answers: { list_firmwares: [RADIO, CLOCK], scan_connected_devices: felScan() } });
    await page.locator(`[data-id="${RADIO.id}"].selected`).waitFor();
    await waitFor(async () => !(await page.locator('[data-action="start"]').isDisabled()), { what: 'a ready start button' });
    const pct = page.locator('[data-testid="progress-pct"]');
    const logLines = page.locator('[data-testid="flash-log"] .log-line');
    const result = page.locator('[data-testid="result"]');
    const progress = (percent, label) => ({
      stage: 'write', stage_label: label, percent, active: true, success: null, message: '',
      firmware_bytes: CLOCK.size_bytes, partition_name: 'rootfs', partition_bytes: 2 * 1048576,
      transferred_bytes: 1048576, elapsed_text: '00:00:12',
    });
    // What the right pane shows of the run and of what it was started with.
    const pane = async () => ({
      selected: await selectedId(page),
      cancel: await page.locator('[data-action="cancel"]').count(),
      start: await page.locator('[data-action="start"]').count(),
      locked: await page.locator('[data-mode="bootA"]').isDisabled(),
      mode: await page.locator('.modes > button.active').getAttribute('data-mode'),
      verify: await page.locator('[data-testid="verify"]').getAttribute('aria-checked'),
      post: await page.getByLabel('烧录完成后').inputValue(),
      pct: await pct.innerText(),
      log: await logLines.allInnerTexts(),
      result: await result.count(),
    });

    // A run of a library item that is not the first card, with options of its own.
    await page.locator(`[data-id="${CLOCK.id}"] .fw-card-title`).click();
    await page.locator('[data-mode="full_erase"]').click();
    await page.locator('[data-testid="verify"]').click();
    await page.getByLabel('烧录完成后').selectOption('shutdown');
    await host.hold('start_flash_firmware');
    await page.locator('[data-action="start"]').click();
    await host.waitCalls('start_flash_firmware');
    await host.emit('flash:progress', progress(31, '正在写入分区'));
    await host.emit('flash:log', { level: 'info', line: 'before leaving' });
    await waitFor(async () => (await pct.innerText()) === '31%', { what: '31%' });

    // Away on another tab the run goes on: its events still count, scans stay stopped.
    await showTab(page, 'settings');
    await host.emit('flash:log', { level: 'ok', line: 'while away' });
    await host.emit('flash:progress', progress(64, '正在校验分区'));
    await showTab(page, 'flash');
    await waitFor(async () => (await logLines.count()) === 2, { what: 'the kept log' });
    assert.deepEqual(await pane(), {
      selected: CLOCK.id, cancel: 1, start: 0, locked: true, mode: 'full_erase', verify: 'false',
      post: 'shutdown', pct: '64%', log: ['before leaving', 'while away'], result: 0,
    });
    assert.match(await page.locator('[data-testid="progress"]').innerText(), /正在校验分区/);
    assert.equal(await page.locator('[data-action="refresh"]').isDisabled(), true, 'the frame still flashes');

    // The abort still reaches the back end; the run ends when the start command returns, here
    // while another tab is shown.
    await page.locator('[data-action="cancel"]').click();
    await host.waitCalls('cancel_flash_firmware');
    await showTab(page, 'online');
    await host.release('start_flash_firmware', { ok: false, exit_code: 1, duration_ms: 9000, summary: '烧录已被用户中止' });
    await waitFor(async () => !(await page.locator('[data-action="refresh"]').isDisabled()), { what: 'the flash to end' });
    await showTab(page, 'flash');
    await result.waitFor();
    assert.equal(await result.getAttribute('data-ok'), 'false');
    assert.equal(await result.innerText(), '烧录已被用户中止');
    assert.deepEqual(await pane(), {
      selected: CLOCK.id, cancel: 0, start: 1, locked: false, mode: 'full_erase', verify: 'false',
      post: 'shutdown', pct: '64%', log: ['before leaving', 'while away'], result: 1,
    });

    // Once seen, the finished run goes with the page as the page's own state does.
    await showTab(page, 'hwtest');
    await showTab(page, 'flash');
    await page.locator(`[data-id="${RADIO.id}"].selected`).waitFor();
    assert.equal(await page.locator('[data-testid="progress"]').count(), 0);
    assert.equal(await page.locator('[data-action="toggle-log"]').count(), 0);

    // A local image keeps its card while away, and a success shows as it would have on the page.
    await host.answerOnce('plugin:dialog|open', '/home/u/q880/my_build.img');
    await host.answerOnce('get_file_size', 3 * 1048576);
    await page.locator('[data-action="local"]').click();
    const localId = 'local::/home/u/q880/my_build.img';
    await page.locator(`[data-testid="fw-card"][data-id="${localId}"].selected`).waitFor();
    await page.locator('[data-action="start"]').click();
    await host.waitCalls('start_flash_firmware', 2);
    await showTab(page, 'hwtest');
    await host.release('start_flash_firmware', { ok: true, exit_code: 0, duration_ms: 4000, summary: '固件烧录并校验成功！' });
    await waitFor(async () => !(await page.locator('[data-action="refresh"]').isDisabled()), { what: 'the flash to end' });
    await host.emit('flash:log', { level: 'info', line: 'after the answer' });
    await showTab(page, 'flash');
    await result.waitFor();
    assert.equal(await result.getAttribute('data-ok'), 'true');
    assert.equal(await result.innerText(), '固件烧录并校验成功！');
    assert.equal(await selectedId(page), localId);
    assert.equal(await page.locator('.modes > button.active').getAttribute('data-mode'), 'keep_data');
    assert.deepEqual(await logLines.allInnerTexts(), ['after the answer']);
    assert.equal(await page.locator('[data-testid="progress-bytes"]').innerText(), '镜像: 3.00 MB');
  });

  it('starts with the library in its first frame, or without it when the list is slow', async () => {
    // What the first drawn frame holds: its library count and cards.
    const firstFrame = () => {
      new MutationObserver((_, observer) => {
        const row = [...document.querySelectorAll('.engine-row')].find((r) => r.textContent.includes('本地固件库'));
        if (!row) return;
        observer.disconnect();
        window.__firstFrame = {
          count: row.querySelector('.engine-value').textContent,
          cards: document.querySelectorAll('[data-testid="fw-card"]').length,
          selected: document.querySelectorAll('[data-testid="fw-card"].selected').length,
        };
      }).observe(document, { childList: true, subtree: true });
    };
    let { page, host } = await open({ answers: { list_firmwares: [CLOCK, RADIO] }, init: firstFrame });
    assert.deepEqual(await page.evaluate(() => window.__firstFrame), { count: '2 个', cards: 2, selected: 1 });
    assert.equal(await host.count('list_firmwares'), 1);

    // A list that does not come is not waited for: the frame shows, and the list fills in later.
    ({ page, host } = await open({ answers: { list_firmwares: HOLD }, init: firstFrame }));
    assert.deepEqual(await page.evaluate(() => window.__firstFrame), { count: '0 个', cards: 0, selected: 0 });
    await host.release('list_firmwares', [CLOCK, RADIO]);
    await page.locator(`[data-id="${CLOCK.id}"].selected`).waitFor();
    assert.equal(await page.locator('[data-testid="fw-card"]').count(), 2);
    assert.equal(await host.count('list_firmwares'), 1);
  });

  it('puts a large library on the page a part at a time as it scrolls', async () => {
    const many = Array.from({ length: 130 }, (_, i) => entry({
      id: `m::${i}`, app: 'custom', category: 'custom', title: `镜像 ${i}`, filename: `build_${i}.img`,
    }));
    const { page } = await open({ answers: { list_firmwares: many } });
    const cards = page.locator('[data-testid="fw-card"]');
    await cards.first().waitFor();
    assert.equal(await page.locator('[data-testid="visible-count"]').innerText(), '130');
    // Parts of 8; a second one follows at once when the first ends near the view.
    const firstPart = async () => [8, 16].includes(await cards.count());
    await sleep(300);
    assert.ok(await firstPart(), `${await cards.count()} cards at first`);
    const body = page.locator('[data-testid="page-flash"] .pane').first().locator('.pane-body');
    for (let i = 0; i < 20 && (await cards.count()) < 130; i += 1) {
      await body.evaluate((el) => { el.scrollTop = el.scrollHeight; });
      await sleep(100);
    }
    assert.equal(await cards.count(), 130);
    assert.equal(await cards.last().locator('.fw-card-title').innerText(), '镜像 129');
    // A new filter starts again from the first part.
    await page.getByPlaceholder('搜索固件...').fill('镜像');
    await waitFor(firstPart, { what: 'the first part again' });
  });

  it('inspects an image in the structure dialog', async () => {
    const { page, host } = await open({ answers: { list_firmwares: [CLOCK, RADIO] } });
    await page.locator(`[data-id="${CLOCK.id}"].selected`).waitFor();
    const dialog = page.locator('[data-testid="inspect-dialog"]');

    // "详情" on another card inspects that card without selecting it; the dialog stays while busy.
    await host.holdOnce('inspect_firmware_file');
    await page.locator(`[data-id="${RADIO.id}"] [data-action="details"]`).click();
    await page.getByText('正在调用 kaldurcli 解析镜像头与分区...').waitFor();
    assert.deepEqual((await host.calls('inspect_firmware_file'))[0].args, { path: RADIO.path });
    assert.equal(await selectedId(page), CLOCK.id);
    await dialog.click({ position: { x: 5, y: 5 } });
    await page.locator('[data-action="close-inspect"]').click();
    assert.equal(await dialog.count(), 1);
    await host.release('inspect_firmware_file', {
      path: RADIO.path, magic: 'IMAGEWTY', header_version: '0x300', image_size: '5.00 MB (5242880 bytes)',
      embedded_count: 3, version: '0x100234', encrypted: false, bootpkg_size_text: '1.00 MB',
      entries: [
        { filename: 'sys_config.fex', file_type: 'COMMON', size: '12.0 KB', offset: '0x00004000' },
        { filename: 'rtos_pkg_nor.fex', file_type: '12345678', size: '1.00 MB', offset: '0x00008000' },
        { filename: '<script>x</script>', file_type: 'RFSFAT16', size: '3.90 MB', offset: '0x00108000' },
      ],
      raw: '...',
    });
    const chips = page.locator('[data-testid="inspect-chips"] .metric-chip');
    await chips.first().waitFor();
    assert.deepEqual(await chips.allInnerTexts(), [
      'Magic: IMAGEWTY', '镜像大小: 5.00 MB (5242880 bytes)', '内嵌文件: 3', 'bootA/rtos_pkg: 1.00 MB', '加密: 否',
    ]);
    const rows = await page.locator('[data-testid="inspect-table"] tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.innerText)));
    assert.deepEqual(rows[2], ['<script>x</script>', 'RFSFAT16', '3.90 MB', '0x00108000']);
    assert.deepEqual(await page.locator('[data-testid="inspect-table"] th').allInnerTexts(), ['内嵌文件名', '类型', '大小', '偏移']);
    // A click on the backdrop closes it.
    await dialog.click({ position: { x: 5, y: 5 } });
    assert.equal(await dialog.count(), 0);

    // Empty magic and size show "-", no boot package chip; an encrypted image says so.
    await host.answerOnce('inspect_firmware_file', {
      path: CLOCK.path, magic: '', header_version: '', image_size: '', embedded_count: 0, version: '',
      encrypted: true, bootpkg_size_text: null, entries: [], raw: '',
    });
    await page.locator('[data-action="structure"]').click();
    await chips.first().waitFor();
    assert.deepEqual(await chips.allInnerTexts(), ['Magic: -', '镜像大小: -', '内嵌文件: 0', '加密: 是']);
    await page.locator('[data-action="close-inspect"]').click();
    assert.equal(await dialog.count(), 0);

    // A failure shows the back end's text, line breaks kept.
    await host.failOnce('inspect_firmware_file', '镜像解析失败:\nError: Invalid image magic');
    await page.locator('[data-action="structure"]').click();
    const err = page.locator('[data-testid="inspect-error"]');
    await err.waitFor();
    assert.equal(await err.innerText(), '镜像解析失败:\nError: Invalid image magic');
    await page.locator('[data-action="close-inspect"]').click();
    assert.equal(await dialog.count(), 0);
  });
});
