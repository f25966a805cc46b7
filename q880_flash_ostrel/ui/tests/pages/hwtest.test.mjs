// The self-test page against the fake host: the suite with its item events, the figures, the
// export (a failed one is shown), quick actions, rotations, the console and the reboot rescans.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  HOLD, SERIAL, adbScan, pageSuite, pauseClock, scanOf, showTab, sleep, syncToPoll, waitFor,
} from './harness.mjs';

const item = (over) => ({
  id: 'adb_link', name: 'USB/ADB 链路', status: 'pass', summary: 'ADB 在线', metrics: [], raw_output: '', duration_ms: 35, ...over,
});

describe('self-test page', () => {
  const open = pageSuite();
  const statuses = (page) => page.locator('[data-testid="hw-item"]').evaluateAll((els) => els.map((e) => [e.dataset.id, e.querySelector('[data-testid="hw-status"]').innerText]));

  it('needs a ready device: buttons and the amber box', async () => {
    const { page, host } = await open({
      answers: { scan_connected_devices: scanOf({ adb_devices: [{ serial: 'X1', state: 'unauthorized', detail: '' }] }) },
    });
    await showTab(page, 'hwtest');
    await page.locator('[data-testid="warn-noadb"]').waitFor();
    assert.match(await page.locator('[data-testid="warn-noadb"]').innerText(), /正常开机状态（ADB 在线）/);
    assert.equal(await page.locator('[data-action="run"]').isDisabled(), true);
    for (const b of await page.locator('[data-device-action], [data-rotation], [data-action="send"]').all()) {
      assert.equal(await b.isDisabled(), true, await b.innerText());
    }
    assert.equal(await page.locator('[data-action="export"]').count(), 0);
    assert.match(await page.locator('[data-testid="hw-empty"]').innerText(), /点击右上角「开始全自动检测」一键体检硬件/);
    assert.equal(await page.locator('[data-testid="device-console"]').innerText(), '快捷控制或命令输出将显示在这里...');

    // The console's Enter still sends, without a serial.
    await page.getByLabel('设备控制台命令').press('Enter');
    const [call] = await host.waitCalls('exec_device_action');
    assert.deepEqual(call.args, { serial: null, action: 'shell', arg: 'screen_standby status' });
  });

  it('runs the suite: items by event, replace by id, figures, report and export', async () => {
    const { page, host } = await open({ answers: { scan_connected_devices: adbScan(), run_hw_test_suite: HOLD } });
    await showTab(page, 'hwtest');
    const run = page.locator('[data-action="run"]');
    await waitFor(async () => !(await run.isDisabled()), { what: 'the run button' });
    await page.locator('[data-testid="factory"]').click();
    await run.click();
    const [call] = await host.waitCalls('run_hw_test_suite');
    assert.deepEqual(call.args, { options: { serial: SERIAL, run_standby_test: true, run_factory_diag: false } });
    assert.equal((await run.innerText()).trim(), '正在逐项检测...');
    assert.equal(await run.isDisabled(), true);

    await host.emit('hwtest:item', item({ id: 'lcd', name: 'LCD', status: 'warn', summary: '亮度偏低' }));
    await host.emit('hwtest:item', item({ id: 'psram', name: 'PSRAM', status: 'running', summary: '' }));
    await host.emit('hwtest:item', item({
      id: 'lcd', name: 'LCD', status: 'pass', summary: '<b>480x800</b> 正常', metrics: ['分辨率 480x800', 'fps 60'],
      raw_output: 'mgr0: 480x800 fps: 60\nbacklight(200)',
    }));
    await waitFor(async () => (await statuses(page)).length === 2, { what: 'two items' });
    assert.deepEqual(await statuses(page), [['lcd', '通过'], ['psram', '检测中']]);
    const lcd = page.locator('[data-testid="hw-item"][data-id="lcd"]');
    assert.equal(await lcd.locator('.item-summary').innerText(), '<b>480x800</b> 正常');
    assert.deepEqual(await lcd.locator('.metric-chip').allInnerTexts(), ['分辨率 480x800', 'fps 60']);
    assert.equal(await lcd.locator('.item-duration').innerText(), '35 ms');
    await lcd.locator('[data-action="toggle-raw"]').click();
    assert.equal(await lcd.locator('[data-testid="raw-output"]').innerText(), 'mgr0: 480x800 fps: 60\nbacklight(200)');
    assert.equal((await lcd.locator('[data-action="toggle-raw"]').innerText()).trim(), '收起原始输出');
    await lcd.locator('[data-action="toggle-raw"]').click();
    assert.equal(await lcd.locator('[data-testid="raw-output"]').count(), 0);
    assert.equal(await page.locator('[data-testid="hw-item"][data-id="psram"] [data-action="toggle-raw"]').count(), 0);

    const report = {
      timestamp: '2024-05-21 10:24:00',
      device_serial: 'Q880 S3/#1',
      passed: 3,
      warned: 1,
      failed: 1,
      skipped: 1,
      total_duration_ms: 12345,
      items: [
        item({ id: 'adb_link' }), item({ id: 'lcd', status: 'pass' }), item({ id: 'tf', status: 'warn' }),
        item({ id: 'keys', status: 'fail' }), item({ id: 'standby', status: 'skip' }), item({ id: 'psram', status: 'pass' }),
      ],
      markdown: '# Q880 硬件自检报告\n\n| a | b |\n',
    };
    await host.release('run_hw_test_suite', report);
    await page.locator('[data-testid="figures"]').waitFor();
    const figure = (k) => page.locator(`[data-figure="${k}"]`).innerText();
    assert.deepEqual([await figure('passed'), await figure('warned'), await figure('failed'), await figure('total')],
      ['3', '1', '1', '12.3s']);
    assert.deepEqual(await statuses(page), [['adb_link', '通过'], ['lcd', '通过'], ['tf', '注意'], ['keys', '失败'], ['standby', '跳过'], ['psram', '通过']]);
    assert.equal(await page.locator('[data-testid="hw-item"][data-id="standby"]').getAttribute('class'), 'item-card border-dim');
    assert.equal((await run.innerText()).trim(), '开始全自动检测');

    // Export: the default name carries the serial as given; the report goes out unchanged.
    await host.answerOnce('plugin:dialog|save', '/home/u/report.md');
    await host.answerOnce('save_text_file', null);
    await page.locator('[data-action="export"]').click();
    const [save] = await host.waitCalls('save_text_file');
    assert.deepEqual(save.args, { path: '/home/u/report.md', content: report.markdown });
    const [dialog] = await host.calls('plugin:dialog|save');
    assert.deepEqual(dialog.args.options, {
      title: '导出 Q880 硬件自检报告',
      defaultPath: 'Q880_HW_Report_Q880 S3/#1.md',
      filters: [{ name: 'Markdown 报告', extensions: ['md'] }],
    });
    await sleep(50);
    assert.equal(await page.locator('[data-testid="export-error"]').count(), 0);

    // A failed write is shown; a cancelled dialog writes nothing.
    await host.answerOnce('plugin:dialog|save', '/readonly/report.md');
    await host.failOnce('save_text_file', '无法写入文件: Permission denied');
    await page.locator('[data-action="export"]').click();
    await page.locator('[data-testid="export-error"]').waitFor();
    assert.equal(await page.locator('[data-testid="export-error"]').innerText(), '导出报告失败: 无法写入文件: Permission denied');
    await page.locator('[data-action="export"]').click();
    await host.waitCalls('plugin:dialog|save', 3);
    await sleep(100);
    assert.equal(await host.count('save_text_file'), 2);
    assert.equal(await page.locator('[data-testid="export-error"]').count(), 0);

    // A failing run: its text in red, the items that came before it stay; the report goes.
    await host.hold('run_hw_test_suite');
    await run.click();
    await host.waitCalls('run_hw_test_suite', 2);
    await waitFor(async () => (await statuses(page)).length === 0, { what: 'the items to clear' });
    assert.equal(await page.locator('[data-testid="figures"]').count(), 0);
    assert.equal(await page.locator('[data-action="export"]').count(), 0);
    await host.emit('hwtest:item', item({ id: 'adb_link', status: 'pass' }));
    await host.reject('run_hw_test_suite', '无法启动 adb: No such file or directory');
    await page.locator('[data-testid="hw-error"]').waitFor();
    assert.equal(await page.locator('[data-testid="hw-error"]').innerText(), '无法启动 adb: No such file or directory');
    assert.deepEqual(await statuses(page), [['adb_link', '通过']]);
  });

  it('runs device actions one at a time and rescans 2500 ms after a reboot', async () => {
    const { page, host } = await open({ clock: true, answers: { scan_connected_devices: adbScan() } });
    await pauseClock(page);
    await showTab(page, 'hwtest');
    const out = page.locator('[data-testid="device-console"]');
    const quick = (a) => page.locator(`[data-device-action="${a}"]`);
    await waitFor(async () => !(await quick('disp').isDisabled()), { what: 'enabled actions' });
    assert.deepEqual(
      await page.locator('[data-device-action]').evaluateAll((els) => els.map((e) => [e.dataset.deviceAction, e.innerText.trim()])),
      [['reboot_efex', '进入下载模式'], ['reboot', '重启设备'], ['standby_on', '手动息屏'], ['standby_off', '手动亮屏'], ['disp', '查屏幕参数'], ['logcat', '抓取 Logcat']],
    );
    assert.deepEqual(await page.locator('[data-rotation]').allInnerTexts(), ['0° 竖屏', '90° 横屏', '180°', '270°']);

    // While one action runs every action button waits.
    await host.holdOnce('exec_device_action');
    await quick('disp').click();
    await host.waitCalls('exec_device_action');
    for (const b of await page.locator('[data-device-action], [data-rotation], [data-action="send"]').all()) {
      assert.equal(await b.isDisabled(), true);
    }
    await host.release('exec_device_action', { ok: true, command: 'disp', output: 'mgr0: 480x800 <b>fps</b>: 60', duration_ms: 41 });
    await waitFor(async () => (await out.innerText()).startsWith('$ disp'), { what: 'the output' });
    assert.equal(await out.innerText(), '$ disp  (41 ms)\nmgr0: 480x800 <b>fps</b>: 60');

    // Empty output, a failed command on the device (ok not read), an error.
    await host.answerOnce('exec_device_action', { ok: false, command: 'screen_rotation 1', output: '', duration_ms: 7 });
    await page.locator('[data-rotation="1"]').click();
    await waitFor(async () => (await out.innerText()) === '$ screen_rotation 1  (7 ms)\n(无输出)', { what: '(无输出)' });
    assert.deepEqual((await host.calls('exec_device_action'))[1].args, { serial: SERIAL, action: 'rotation_set', arg: '1' });
    await host.failOnce('exec_device_action', '命令超时 (8s): logcat -d');
    await quick('logcat').click();
    await waitFor(async () => (await out.innerText()) === '执行失败: 命令超时 (8s): logcat -d', { what: 'the failure' });

    // The console: trimmed text, Enter or the button; an empty field cannot be sent.
    const field = page.getByLabel('设备控制台命令');
    assert.equal(await field.inputValue(), 'screen_standby status');
    assert.equal(await field.getAttribute('placeholder'), '例如: free / disp / mp4_ctl status');
    await host.answer('exec_device_action', { ok: true, command: 'free', output: 'Total Heap Size: 1', duration_ms: 3 });
    await field.fill('  free  ');
    await field.press('Enter');
    await host.waitCalls('exec_device_action', 4);
    assert.deepEqual((await host.calls('exec_device_action'))[3].args, { serial: SERIAL, action: 'shell', arg: 'free' });
    await waitFor(async () => !(await page.locator('[data-action="send"]').isDisabled()), { what: 'send' });
    await field.fill('   ');
    assert.equal(await page.locator('[data-action="send"]').isDisabled(), true);
    await field.press('Enter');
    await sleep(100);
    assert.equal(await host.count('exec_device_action'), 4);

    // Reboot actions: the top bar is rescanned 2500 ms after the answer, not before.
    for (const action of ['reboot', 'reboot_efex']) {
      await syncToPoll(page, host);
      const n = await host.count('exec_device_action');
      await quick(action).click();
      await host.waitCalls('exec_device_action', n + 1);
      await sleep(100);
      const scans = await host.count('scan_connected_devices');
      await page.clock.runFor(2499);
      await sleep(150);
      assert.equal(await host.count('scan_connected_devices'), scans, action);
      await page.clock.runFor(1);
      await host.waitCalls('scan_connected_devices', scans + 1);
    }
  });
});
