// The page frame in headless Chromium, served by the loopback test host with the real back end.
// adb is a stand-in on PATH, so what the back end reports about it is known. Where a test needs a
// particular device state or timing, the scan answers are served or held back on their way from
// the host to the page; everything else goes to the back end.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  OUT_DIR, interceptCalls, launchBrowser, makeSandbox, recordCalls, scanOf, sleep, startTestHost,
  waitFor,
} from './support.mjs';

const SERIAL = 'Q880S3A1B2C3D4E5F6G7'; // 20 characters: shown shortened
const ADB_LINE = `${SERIAL}\tdevice usb:1-1 product:q880 model:Q880S3 device:q880 transport_id:1`;
const SCAN = 'scan_connected_devices';

const adbScan = (serial = SERIAL) => scanOf({ adb_devices: [{ serial, state: 'device', detail: '' }] });

describe('page frame', () => {
  let sandbox;
  let host;
  let context = null;
  let profiles = 0;

  before(async () => {
    mkdirSync(OUT_DIR, { recursive: true });
    sandbox = makeSandbox();
    sandbox.setDevices([ADB_LINE]);
    host = await startTestHost(sandbox.env());
  });

  after(async () => {
    await context?.close();
    await host?.stop();
    sandbox?.remove();
  });

  // Each test gets a browser of its own: a fresh profile, and a page clock no other test touched.
  async function newPage() {
    await context?.close();
    profiles += 1;
    const dir = path.join(sandbox.profile, String(profiles));
    mkdirSync(dir);
    context = await launchBrowser(dir);
    return context.pages()[0] ?? context.newPage();
  }

  async function openPage({ clock = false, setup } = {}) {
    const page = await newPage();
    const calls = recordCalls(page);
    const foreign = [];
    const errors = [];
    const consoleErrors = [];
    page.on('request', (req) => {
      if (!req.url().startsWith(`${host.origin}/`)) foreign.push(req.url());
    });
    page.on('pageerror', (e) => errors.push(String(e)));
    page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
    const intercept = await interceptCalls(page);
    if (setup) setup(intercept);
    if (clock) await page.clock.install();
    await page.goto(host.url);
    await waitFor(() => calls.of(SCAN).some((c) => c.done), { what: 'the first scan' });
    return { page, calls, intercept, foreign, errors, consoleErrors };
  }

  // Stops the page's clock a moment ahead of its present time; timers then run only through runFor.
  async function pauseClock(page) {
    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 250);
  }

  async function lastScanDone(calls) {
    await waitFor(() => {
      const scans = calls.of(SCAN);
      return scans.length > 0 && scans.at(-1).done !== null;
    }, { what: 'the scan to finish' });
    await sleep(100); // let the page take the answer in
  }

  const chipKinds = (page) => page.locator('[data-chip]').evaluateAll((els) => els.map((e) => e.dataset.chip));

  it('renders the frame from the back end and switches tabs', async () => {
    const { page, calls, foreign, errors, consoleErrors } = await openPage();
    assert.equal(await page.title(), 'Q880 Flash Ostrel — 固件烧录与硬件测试工具');
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');

    const sidebar = page.locator('aside.sidebar');
    await sidebar.getByText('Q880 Ostrel', { exact: true }).waitFor();
    await sidebar.getByText('烧录 · 硬件自检工作台', { exact: true }).waitFor();
    const tabs = await page.locator('.nav-item').allInnerTexts();
    assert.deepEqual(tabs.map((t) => t.trim()), ['固件一键烧录', '在线固件', '硬件自动自检', '设置与新手指南']);
    assert.equal(await page.locator('.nav-item.active').getAttribute('data-tab'), 'flash');

    // Start-up asks for settings, status, the firmware list and a scan with the default backend.
    await waitFor(() => ['get_settings', 'get_tool_status', 'list_firmwares'].every((c) => calls.of(c).some((x) => x.done)),
      { what: 'the start-up loads' });
    assert.deepEqual(calls.of('list_firmwares')[0].args, { customDir: null });
    assert.deepEqual(calls.of(SCAN)[0].args, { backend: 'auto' });

    // Engine status: the adb stand-in on PATH is what the back end found.
    const status = calls.of('get_tool_status')[0].answer;
    assert.equal(status.ok, true, JSON.stringify(status));
    assert.equal(status.value.adb, path.join(sandbox.bin, 'adb'));
    const engine = page.locator('.engine');
    await engine.getByText('引擎状态').waitFor();
    const rowValue = async (label) => (await engine.locator('.engine-row', { hasText: label })
      .locator('.engine-value').innerText()).trim();
    await waitFor(async () => (await rowValue('ADB 调试桥')) === '就绪', { what: 'ADB 就绪' });
    assert.equal(await rowValue('kaldurcli'), status.value.kaldurcli ? '就绪' : '缺失');
    const list = calls.of('list_firmwares')[0].answer;
    const count = list?.ok ? list.value.length : 0;
    assert.equal(await rowValue('本地固件库'), `${count} 个`);

    // Device bar: whatever the back end's scan answered. With the adb stand-in listing one running
    // device that is its chip; a failed scan leaves the bar empty and only reaches the console.
    const scan = calls.of(SCAN)[0].answer;
    if (scan?.ok) {
      const adbChip = page.locator('[data-chip="adb"]');
      await adbChip.waitFor();
      assert.match(await adbChip.innerText(), /ADB 已连接/);
      assert.equal(await adbChip.locator('.mono').innerText(), 'Q880S3\u20265F6G7');
      assert.equal(await adbChip.getAttribute('title'), `ADB 设备序列号: ${SERIAL}`);
    } else {
      await page.locator('[data-chip="none"]').waitFor();
      assert.deepEqual(await chipKinds(page), ['none']);
      await waitFor(() => consoleErrors.some((t) => t.startsWith('scan_connected_devices error:')),
        { what: 'the scan failure on the console' });
    }
    await page.locator('[data-action="refresh"]', { hasText: '刷新设备' }).waitFor();

    await page.screenshot({ path: path.join(OUT_DIR, 'frame-light.png') });

    for (const key of ['online', 'hwtest', 'settings', 'flash']) {
      await page.locator(`.nav-item[data-tab="${key}"]`).click();
      await page.locator(`main[data-page="${key}"] [data-testid="page-${key}"]`).waitFor();
      assert.equal(await page.locator('.nav-item.active').getAttribute('data-tab'), key);
    }
    // The settings page sits in a scrolling container; the document itself never scrolls.
    await page.locator('.nav-item[data-tab="settings"]').click();
    await page.locator('main .scroll-area [data-testid="page-settings"]').waitFor();
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflow), 'hidden');

    assert.deepEqual(foreign, [], 'the page loads nothing from outside the host');
    assert.deepEqual(errors, []);
  });

  it('toggles the theme and keeps it across a reload', async () => {
    const { page } = await openPage({ setup: (i) => { i.answer(SCAN, adbScan()); } });
    const html = page.locator('html');
    const toggle = page.locator('[data-action="theme"]');
    assert.equal(await html.getAttribute('data-theme'), 'light');
    assert.equal(await toggle.getAttribute('title'), '切换深色模式');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(243, 245, 249)');

    await toggle.click();
    assert.equal(await html.getAttribute('data-theme'), 'dark');
    assert.equal(await toggle.getAttribute('title'), '切换浅色模式');
    assert.equal(await page.evaluate(() => localStorage.getItem('q880_theme')), 'dark');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(15, 16, 20)');
    await page.locator('[data-chip="adb"]').waitFor();
    await page.screenshot({ path: path.join(OUT_DIR, 'frame-dark.png') });

    await page.reload();
    await page.locator('.sidebar').waitFor();
    assert.equal(await html.getAttribute('data-theme'), 'dark');
    assert.equal(await toggle.getAttribute('title'), '切换浅色模式');

    // Only the exact word "dark" selects the dark theme.
    await page.evaluate(() => localStorage.setItem('q880_theme', 'Dark'));
    await page.reload();
    await page.locator('.sidebar').waitFor();
    assert.equal(await html.getAttribute('data-theme'), 'light');
    assert.equal(await page.evaluate(() => localStorage.getItem('q880_theme')), 'light');
  });

  it('polls 3000 ms after the previous scan has ended, never during one (virtual clock)', async () => {
    const { page, calls, intercept } = await openPage({ clock: true });
    await pauseClock(page);
    await lastScanDone(calls);

    // Fire the first poll; from its end on, the next one is due exactly 3000 ms later.
    await page.clock.runFor(3000);
    await waitFor(() => calls.of(SCAN).length >= 2, { what: 'the first poll' });
    await lastScanDone(calls);
    let count = calls.of(SCAN).length;
    await page.clock.runFor(2999);
    await sleep(300);
    assert.equal(calls.of(SCAN).length, count, 'no scan before 3000 ms');
    await page.clock.runFor(1);
    await waitFor(() => calls.of(SCAN).length === count + 1, { what: 'the poll at 3000 ms' });
    await lastScanDone(calls);

    // A slow scan: however far the clock runs meanwhile, nothing else starts until it has ended.
    intercept.delay(SCAN, 1500);
    await page.clock.runFor(3000);
    await waitFor(() => calls.of(SCAN).length === count + 2, { what: 'a slow scan to start' });
    await page.clock.runFor(10000);
    await sleep(300);
    assert.equal(calls.of(SCAN).at(-1).done, null, 'the slow scan is still under way');
    assert.equal(calls.of(SCAN).length, count + 2, 'no scan while one is under way');
    intercept.delay(SCAN, 0);
    await lastScanDone(calls);

    count = calls.of(SCAN).length;
    await page.clock.runFor(2999);
    await sleep(300);
    assert.equal(calls.of(SCAN).length, count, 'no scan before 3000 ms after the slow one');
    await page.clock.runFor(1);
    await waitFor(() => calls.of(SCAN).length === count + 1, { what: 'the poll after the slow scan' });
  });

  it('polls 3000 ms after a slow scan has ended (real time)', async () => {
    const { calls } = await openPage({ setup: (i) => { i.delay(SCAN, 500); } });
    // The first poll is armed at start; from then on each one is armed when the previous ends.
    await waitFor(() => calls.of(SCAN).length >= 3, { timeoutMs: 15000, what: 'a third scan' });
    const [, second, third] = calls.of(SCAN);
    assert.ok(second.done - second.sent >= 450, `the second scan took ${second.done - second.sent} ms`);
    const gap = third.sent - second.done;
    // A poll armed when the scan started would come 500 ms sooner; a loaded machine may be late.
    assert.ok(gap >= 2800 && gap <= 3800, `poll gap after a finished scan: ${gap} ms`);
  });

  it('shows each scan answer in the device bar and ignores busy ones', async () => {
    const { page, calls, intercept } = await openPage({
      clock: true,
      setup: (i) => { i.answer(SCAN, adbScan()); },
    });
    await pauseClock(page);
    await page.locator('[data-chip="adb"]').waitFor();
    await lastScanDone(calls);
    // A running device alone offers the one-click switch.
    await page.locator('[data-action="switch"]', { hasText: '一键进下载模式' }).waitFor();

    const refresh = page.locator('[data-action="refresh"]');
    async function answer(value) {
      intercept.answer(SCAN, value);
      const n = calls.of(SCAN).length;
      await refresh.click();
      await waitFor(() => calls.of(SCAN).length === n + 1, { what: 'the refresh scan' });
      await lastScanDone(calls);
      await refresh.getByText('刷新设备').waitFor();
    }

    // A download-mode device and a running one together: both chips, no one-click button.
    await answer(scanOf({
      fel_devices: [{ index: 0, mode: 'FEL', bus: 1, port: 4, summary: '' }],
      adb_devices: [{ serial: 'ABCDEFGHIJKLMN', state: 'device', detail: '' }],
    }));
    assert.deepEqual(await chipKinds(page), ['fel', 'adb']);
    assert.match(await page.locator('[data-chip="fel"]').innerText(), /下载模式就绪 · FEL/);
    assert.equal(await page.locator('[data-chip="fel"] .mono').innerText(), 'Bus 1 / Port 4');
    assert.equal(await page.locator('[data-chip="adb"] .mono').innerText(), 'ABCDEFGHIJKLMN');
    assert.equal(await page.locator('[data-action="switch"]').count(), 0);
    await page.screenshot({ path: path.join(OUT_DIR, 'device-bar.png'), clip: { x: 0, y: 0, width: 1260, height: 62 } });

    // A busy answer changes nothing.
    await answer(scanOf({ scan_status: 'busy', skip_reason: '上一次设备扫描仍在进行', raw_fel: '上一次设备扫描仍在进行' }));
    assert.deepEqual(await chipKinds(page), ['fel', 'adb']);

    // A bus without a port shows "-"; without a bus nothing. A device that is not authorised
    // does not count as ready.
    await answer(scanOf({
      fel_devices: [{ index: 0, mode: 'FES', bus: 2, port: null, summary: '' }],
      adb_devices: [{ serial: 'X1', state: 'unauthorized', detail: '' }],
    }));
    assert.deepEqual(await chipKinds(page), ['fel']);
    assert.equal(await page.locator('[data-chip="fel"] .mono').innerText(), 'Bus 2 / Port -');
    await answer(scanOf({ fel_devices: [{ index: 0, mode: 'FEL', bus: null, port: null, summary: '' }] }));
    assert.equal(await page.locator('[data-chip="fel"] .mono').count(), 0);
    assert.match(await page.locator('[data-chip="fel"]').innerText(), /下载模式就绪 · FEL/);

    // Paused: only the paused chip, with the scan's raw text as tooltip.
    await answer(scanOf({ scan_status: 'paused', skip_reason: '本机正在烧录', raw_fel: '本机正在烧录' }));
    assert.deepEqual(await chipKinds(page), ['paused']);
    assert.match(await page.locator('[data-chip="paused"]').innerText(), /本机正在烧录[\s\S]*已暂停设备扫描/);
    assert.equal(await page.locator('[data-chip="paused"]').getAttribute('title'), '本机正在烧录');

    // Nothing at all.
    await answer(scanOf());
    assert.deepEqual(await chipKinds(page), ['none']);
    assert.match(await page.locator('[data-chip="none"]').innerText(), /未检测到设备 · 请连接 USB-C 数据线/);
  });

  it('switches a running device into download mode and rescans 2200 ms later', async () => {
    const { page, calls, intercept } = await openPage({
      clock: true,
      setup: (i) => { i.answer(SCAN, adbScan()); },
    });
    await pauseClock(page);
    await page.locator('[data-chip="adb"]').waitFor();
    await lastScanDone(calls);
    // Bring the poll cycle to a known phase: the next poll is due 3000 ms after this one ends.
    await page.clock.runFor(3000);
    await waitFor(() => calls.of(SCAN).length >= 2, { what: 'the first poll' });
    await lastScanDone(calls);
    const button = page.locator('[data-action="switch"]');

    // A failing switch gives the button back at once, shows nothing and scans nothing.
    intercept.fail('exec_device_action', '未找到 adb.exe');
    let scans = calls.of(SCAN).length;
    await button.click();
    await waitFor(() => calls.of('exec_device_action').some((c) => c.done), { what: 'the failing switch' });
    await waitFor(async () => (await button.innerText()).trim() === '一键进下载模式' && !(await button.isDisabled()),
      { what: 'the button to come back' });
    await page.clock.runFor(2500);
    await sleep(300);
    assert.equal(calls.of(SCAN).length, scans);
    await lastScanDone(calls);

    // A successful one: the button waits, and 2200 ms after the answer the bar is rescanned.
    await page.clock.runFor(1000); // let the poll cycle come round, so it does not land in the window
    await lastScanDone(calls);
    intercept.answer('exec_device_action', { ok: true, command: 'reboot efex', output: '', duration_ms: 12 });
    intercept.answer(SCAN, adbScan());
    intercept.answer(SCAN, adbScan());
    await button.click();
    await waitFor(() => calls.of('exec_device_action').filter((c) => c.done).length === 2, { what: 'the switch command' });
    assert.deepEqual(calls.of('exec_device_action')[1].args, { serial: SERIAL, action: 'reboot_efex', arg: null });
    assert.equal((await button.innerText()).trim(), '正在切换...');
    assert.equal(await button.isDisabled(), true);

    await sleep(150);
    scans = calls.of(SCAN).length;
    await page.clock.runFor(2199);
    await sleep(300);
    assert.equal(calls.of(SCAN).length, scans);
    assert.equal((await button.innerText()).trim(), '正在切换...');
    await page.clock.runFor(1);
    await waitFor(() => calls.of(SCAN).length === scans + 1, { what: 'the rescan after the switch' });
    await waitFor(async () => (await button.innerText()).trim() === '一键进下载模式', { what: 'the button to come back' });
  });
});
