// The settings page against the fake host: the update panel, the guide, and the tool form with
// its dialogs, save ("已保存！" only once the save succeeded), reset and backend choice.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  HOLD, entry, pageSuite, pauseClock, showTab, sleep, waitFor,
} from './harness.mjs';

const STATUS = {
  kaldurcli: '/opt/q880/bin/kaldurcli',
  kaldurcli_version: 'kaldurcli 0.2.4',
  adb: null,
  adb_version: null,
  default_firmware_dirs: [],
};

describe('settings page', () => {
  const open = pageSuite();

  it('checks for and installs an update', async () => {
    const { page, host } = await open({
      answers: { list_firmwares: [entry()], check_ostrel_update: HOLD, start_flash_firmware: HOLD },
    });
    await showTab(page, 'settings');
    const title = page.locator('[data-testid="update-title"]');
    await waitFor(async () => (await title.textContent()) === 'Ostrel 软件更新 · v1.1.0', { what: 'the version' });
    const check = page.locator('[data-action="check-update"]');
    await check.click();
    assert.equal((await check.innerText()).trim(), '正在检查…');
    assert.equal(await check.isDisabled(), true);

    // Nothing offered.
    await host.release('check_ostrel_update', { current: '1.1.0', available: null, notes: null });
    await page.locator('[data-testid="update-latest"]').waitFor();
    assert.equal(await page.locator('[data-testid="update-latest"]').innerText(), '当前已是最新版');
    // A failed check: its text, neither "latest" nor an offer.
    await check.click();
    await host.reject('check_ostrel_update', '无法检查 Ostrel 更新：Could not fetch a valid release JSON from the remote');
    await page.locator('[data-testid="update-error"]').waitFor();
    assert.equal(await page.locator('[data-testid="update-latest"]').count(), 0);
    assert.equal(await page.locator('[data-testid="update-offer"]').count(), 0);
    assert.equal(await page.locator('[data-testid="update-error"]').innerText(),
      '无法检查 Ostrel 更新：Could not fetch a valid release JSON from the remote');

    // An offer, with notes shown as text.
    await check.click();
    await host.release('check_ostrel_update', { current: '1.1.0', available: '1.2.0', notes: '修复<b>若干</b>问题\n第二行' });
    const offer = page.locator('[data-testid="update-offer"]');
    await offer.waitFor();
    assert.equal(await page.locator('[data-testid="update-error"]').count(), 0);
    assert.equal(await offer.getAttribute('aria-live'), 'polite');
    assert.equal(await offer.locator('.update-offer-text > div').innerText(), '可更新到 v1.2.0');
    assert.equal(await offer.locator('strong').innerText(), '1.2.0');
    assert.equal(await offer.locator('.update-notes').innerText(), '修复<b>若干</b>问题\n第二行');
    const install = page.locator('[data-action="install-update"]');
    assert.equal((await install.innerText()).trim(), '下载并安装');

    // A flash in progress (started on the flash page) disables install, not check.
    await showTab(page, 'flash');
    await waitFor(async () => !(await page.locator('[data-action="start"]').isDisabled()), { what: 'start' });
    await page.locator('[data-action="start"]').click();
    await host.waitCalls('start_flash_firmware');
    await showTab(page, 'settings');
    await host.answerOnce('check_ostrel_update', { current: '1.1.0', available: '1.2.0', notes: null });
    await check.click();
    await offer.waitFor();
    assert.equal(await install.isDisabled(), true);
    assert.equal(await check.isDisabled(), false);
    await host.release('start_flash_firmware', { ok: true, exit_code: 0, duration_ms: 1, summary: 'ok' });
    await waitFor(async () => !(await install.isDisabled()), { what: 'install after the flash' });

    // Install: null values read "正在下载…", then the percentage, and at 100 the check.
    await host.hold('install_ostrel_update');
    await install.click();
    const [call] = await host.waitCalls('install_ostrel_update');
    assert.equal(call.args.version, '1.2.0');
    const channel = call.args.onProgress.__channel;
    const label = async () => (await install.innerText()).trim();
    assert.equal(await label(), '正在下载…');
    assert.equal(await check.isDisabled(), true);
    for (const [value, want] of [[null, '正在下载…'], [0, '正在下载 0%'], [37, '正在下载 37%'], [null, '正在下载…'], [100, '正在校验和安装…']]) {
      await host.channel(channel, value);
      await waitFor(async () => (await label()) === want, { what: want });
    }
    // A refusal shows its text and gives the buttons back.
    await host.reject('install_ostrel_update', '下载或校验 Ostrel 更新失败：signature mismatch');
    await page.locator('[data-testid="update-error"]').waitFor();
    assert.equal(await page.locator('[data-testid="update-error"]').innerText(), '下载或校验 Ostrel 更新失败：signature mismatch');
    assert.equal(await label(), '下载并安装');
    assert.equal(await install.isDisabled(), false);
    await host.channel(channel, 50);
    await sleep(50);
    assert.equal(await label(), '下载并安装');
  });

  it('shows the guide and the tool status', async () => {
    const { page } = await open({ answers: { get_tool_status: STATUS } });
    await showTab(page, 'settings');
    const cards = page.locator('[data-testid="guide"] .guide-card h3');
    assert.deepEqual(await cards.allInnerTexts(), ['第 1 步 · 连接数据线', '第 2 步 · 选固件与模式', '第 3 步 · 救砖/驱动说明']);
    // The texts as written, spaces around the bold parts included.
    assert.deepEqual(await page.locator('[data-testid="guide"] .guide-card p').allTextContents(), [
      '使用带数据传输功能的 USB-C 线连接 Q880 开发板和电脑。如果板子已经正常开机，顶部会显示绿色「ADB 已连接」，无需手动按键！',
      '在「固件烧录」页点选你想体验的功能卡片。日常切换应用用默认的快速更新 bootA 即可保留中文字库；新板首刷或救砖选全盘擦除。',
      '若黑屏无法识别 ADB，请按住 BOOT 键不放 → 短按复位键（或重新插线）进入 FEL 模式。若 Windows 提示未知 USB 设备，可用 Zadig 将 1F3A:EFE8 安装为 WinUSB 驱动。',
    ]);
    assert.deepEqual(await page.locator('[data-testid="guide"] strong').allTextContents(), ['快速更新 bootA', '全盘擦除', '按住 BOOT 键不放 → 短按复位键（或重新插线）']);
    assert.equal(await page.locator('[data-testid="guide"] code').innerText(), '1F3A:EFE8');
    // Three cards side by side at this width.
    const tops = await page.locator('.guide-card').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().top)));
    assert.equal(new Set(tops).size, 1);

    const k = page.locator('[data-testid="kaldurcli-path"]');
    await waitFor(async () => (await k.locator('input').getAttribute('placeholder')) === STATUS.kaldurcli, { what: 'the status' });
    assert.equal(await page.locator('[data-testid="kaldurcli-path-effective"]').innerText(), '当前生效：/opt/q880/bin/kaldurcli (kaldurcli 0.2.4)');
    assert.equal(await page.locator('[data-testid="adb-path"] input').getAttribute('placeholder'), '自动检测中...');
    assert.equal(await page.locator('[data-testid="adb-path-effective"]').innerText(), '当前生效：未找到');
    assert.equal(await page.locator('[data-testid="default-dirs"]').innerText(), '默认已自动扫描：程序同级 firmwares 目录');
    assert.deepEqual(await page.locator('[data-testid="backend"] option').allInnerTexts(),
      ['auto（Windows 默认 WinUSB，推荐）', 'winusb（强制 WinUSB）', 'libusb（强制 libusb）']);

    // At the minimum width the cards stack.
    await page.setViewportSize({ width: 1000, height: 680 });
    await sleep(50);
    const lefts = await page.locator('.guide-card').evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().left)));
    assert.equal(new Set(lefts).size, 1);
  });

  it('edits, saves (label only on success), resets and changes the backend', async () => {
    const { page, host } = await open({
      clock: true,
      answers: {
        get_settings: { kaldurcli_path: '', adb_path: '', extra_firmware_dirs: ['/srv/a'] },
        get_tool_status: STATUS,
        save_settings: HOLD,
      },
    });
    await pauseClock(page);
    await showTab(page, 'settings');
    const rows = page.locator('[data-testid="dir-row"] .dir-path');
    assert.deepEqual(await rows.allInnerTexts(), ['/srv/a']);

    // Tool paths through the file dialog: on Linux an "all files" filter comes first.
    await host.answerOnce('plugin:dialog|open', '/usr/local/bin/kaldurcli');
    await page.locator('[data-testid="kaldurcli-path"] [data-action="browse"]').click();
    await waitFor(async () => (await page.locator('[data-testid="kaldurcli-path"] input').inputValue()) === '/usr/local/bin/kaldurcli', { what: 'the path' });
    const [pick] = await host.calls('plugin:dialog|open');
    assert.equal(pick.args.options.title, '选择 kaldurcli.exe');
    assert.deepEqual(pick.args.options.filters, [{ name: '所有文件', extensions: ['*'] }, { name: '可执行文件', extensions: ['exe'] }]);
    await page.locator('[data-testid="adb-path"] [data-action="browse"]').click(); // cancelled
    await host.waitCalls('plugin:dialog|open', 2);
    assert.equal((await host.calls('plugin:dialog|open'))[1].args.options.title, '选择 adb.exe');
    assert.equal(await page.locator('[data-testid="adb-path"] input').inputValue(), '');
    await page.locator('[data-testid="adb-path"] input').fill('/opt/adb');

    // Folders: appended, an exact repeat ignored, removed by its button; nothing saved yet.
    for (const dir of ['/srv/b', '/srv/a', '/srv/b']) {
      await host.answerOnce('plugin:dialog|open', dir);
      await page.locator('[data-action="add-dir"]').click();
      await sleep(50);
    }
    assert.deepEqual(await rows.allInnerTexts(), ['/srv/a', '/srv/b']);
    const folderDialog = (await host.calls('plugin:dialog|open')).at(-1);
    assert.deepEqual({ title: folderDialog.args.options.title, directory: folderDialog.args.options.directory },
      { title: '添加自定义固件扫描目录', directory: true });
    await page.locator('[data-testid="dir-row"]').first().locator('[data-action="remove-dir"]').click();
    assert.deepEqual(await rows.allInnerTexts(), ['/srv/b']);
    assert.equal(await host.count('save_settings'), 0);

    // Save: the label waits for the answer; a refusal shows its text and no label.
    const save = page.locator('[data-action="save"]');
    await save.click();
    const [call] = await host.waitCalls('save_settings');
    assert.deepEqual(call.args.settings, { kaldurcli_path: '/usr/local/bin/kaldurcli', adb_path: '/opt/adb', extra_firmware_dirs: ['/srv/b'] });
    await sleep(100);
    assert.equal((await save.innerText()).trim(), '保存配置');
    await host.reject('save_settings', 'invalid args `settings` for command `save_settings`: path contains NUL');
    const err = page.locator('[data-testid="save-error"]');
    await err.waitFor();
    assert.equal(await err.innerText(), 'invalid args `settings` for command `save_settings`: path contains NUL');
    assert.equal((await save.innerText()).trim(), '保存配置');

    // A successful save: "已保存！" for 2000 ms, the new status shown, list and scan reloaded.
    const saved = { ...STATUS, adb: '/opt/adb', adb_version: 'Android Debug Bridge version 1.0.41', default_firmware_dirs: ['/opt/q880/firmwares', '/srv/q880'] };
    const lists = await host.count('list_firmwares');
    await save.click();
    await host.release('save_settings', saved);
    await waitFor(async () => (await save.innerText()).trim() === '已保存！', { what: '已保存！' });
    assert.equal(await err.count(), 0);
    assert.equal(await page.locator('[data-testid="adb-path-effective"]').innerText(), '当前生效：/opt/adb (Android Debug Bridge version 1.0.41)');
    assert.equal(await page.locator('[data-testid="default-dirs"]').innerText(), '默认已自动扫描：/opt/q880/firmwares ; /srv/q880');
    await host.waitCalls('list_firmwares', lists + 1);
    await page.clock.runFor(1999);
    await sleep(50);
    assert.equal((await save.innerText()).trim(), '已保存！');
    await page.clock.runFor(1);
    await waitFor(async () => (await save.innerText()).trim() === '保存配置', { what: 'the label to go' });

    // Reset: empty form, saved at once, no label; the discovered paths are shown after it.
    const discovered = { ...STATUS, adb: '/usr/bin/adb', adb_version: 'Android Debug Bridge version 1.0.41' };
    await page.locator('[data-action="reset"]').click();
    await host.release('save_settings', discovered);
    const calls = await host.calls('save_settings');
    assert.deepEqual(calls.at(-1).args.settings, { kaldurcli_path: '', adb_path: '', extra_firmware_dirs: [] });
    await waitFor(async () => (await page.locator('[data-testid="adb-path-effective"]').innerText()) === '当前生效：/usr/bin/adb (Android Debug Bridge version 1.0.41)', { what: 'discovered adb' });
    assert.equal(await page.locator('[data-testid="kaldurcli-path"] input').inputValue(), '');
    assert.equal(await rows.count(), 0);
    assert.equal((await save.innerText()).trim(), '保存配置');

    // The backend: libusb scans at once with it, saves nothing, and survives a tab change.
    const scans = await host.count('scan_connected_devices');
    await page.locator('[data-testid="backend"]').selectOption('libusb');
    const list = await host.waitCalls('scan_connected_devices', scans + 1);
    assert.deepEqual(list.at(-1).args, { backend: 'libusb' });
    assert.equal((await host.calls('save_settings')).length, calls.length);
    await showTab(page, 'flash');
    await showTab(page, 'settings');
    assert.equal(await page.locator('[data-testid="backend"]').inputValue(), 'libusb');
  });

  it('offers only the exe filter on Windows', async () => {
    const { page, host } = await open({ userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120.0 Safari/537.36' });
    await showTab(page, 'settings');
    await page.locator('[data-testid="adb-path"] [data-action="browse"]').click();
    const [pick] = await host.waitCalls('plugin:dialog|open');
    assert.deepEqual(pick.args.options.filters, [{ name: '可执行文件', extensions: ['exe'] }]);
  });
});
