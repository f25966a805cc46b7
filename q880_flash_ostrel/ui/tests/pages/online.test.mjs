// The online catalogue page against the fake host: loading, search, downloads with their byte
// channel, errors, and what happens across a tab change or a newer release.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  HOLD, pageSuite, showTab, sleep, waitFor,
} from './harness.mjs';

const SHA = (c) => c.repeat(64);
const image = (over) => ({
  app: 'desk_clock',
  label: '桌面时钟',
  file: 'rtos_q880s3_desk_clock.img',
  bytes: 1000,
  sha256: SHA('a'),
  preserves_data: true,
  partition_profile: null,
  downloaded: false,
  ...over,
});
const CLOCK = image({});
const RADIO = image({ app: 'net_radio', label: '网络收音机', file: 'rtos_q880s3_net_radio_v2.img', bytes: 16 * 1048576, sha256: SHA('b') });
const DONE = image({ app: 'photo_frame', label: '电子相册', file: 'rtos_q880s3_photo_frame.img', downloaded: true, sha256: SHA('c') });
const CATALOG = { release: '2024-05-01', firmwares: [CLOCK, RADIO, DONE] };

describe('online catalogue page', () => {
  const open = pageSuite();
  const labels = (page) => page.locator('[data-testid="online-card"] .online-card-title').allInnerTexts();
  const card = (page, app) => page.locator(`[data-testid="online-card"][data-app="${app}"]`);

  it('loads the catalogue on every show, searches and reports failures', async () => {
    const { page, host } = await open({ answers: { online_firmware_catalog: HOLD } });
    await showTab(page, 'online');
    const line = page.locator('[data-testid="catalog-line"]');
    assert.equal(await line.innerText(), 'Q880S3 4.3 英寸 V2 · ST7102 / ST7123 · 16 MB NOR');
    const check = page.locator('[data-action="check-latest"]');
    assert.equal((await check.innerText()).trim(), '正在检查…');
    assert.equal(await check.isDisabled(), true);

    // A failed first request: its text, no cards and no "no match" line.
    await host.reject('online_firmware_catalog', '无法读取发布目录：connection refused');
    await page.locator('[data-testid="online-error"]').waitFor();
    assert.equal(await page.locator('[data-testid="online-error"]').innerText(), '无法读取发布目录：connection refused');
    assert.equal(await page.locator('[data-testid="online-error"]').getAttribute('role'), 'alert');
    assert.equal(await page.locator('[data-testid="online-card"]').count(), 0);
    assert.equal(await page.locator('[data-testid="no-match"]').count(), 0);

    await host.answer('online_firmware_catalog', CATALOG);
    await check.click();
    await page.locator('[data-testid="online-card"]').first().waitFor();
    assert.equal(await page.locator('[data-testid="online-error"]').count(), 0);
    assert.equal(await line.innerText(), 'Q880S3 4.3 英寸 V2 · ST7102 / ST7123 · 16 MB NOR · 2024-05-01 · 3 个应用');
    assert.deepEqual(await labels(page), ['桌面时钟', '网络收音机', '电子相册']);
    assert.equal(await card(page, 'net_radio').locator('.online-card-size').innerText(), '16.00 MB');
    assert.equal(await card(page, 'desk_clock').locator('.online-card-size').innerText(), '1000 B');
    assert.equal((await card(page, 'photo_frame').locator('button.card-cta').innerText()).trim(), '已下载 · 打开本地固件库');
    assert.equal((await card(page, 'desk_clock').locator('button.card-cta').innerText()).trim(), '下载最新版');

    // Search: a part of the file name finds an image whose label does not match.
    const search = page.getByLabel('搜索在线固件');
    assert.equal(await search.getAttribute('placeholder'), '搜索应用或固件');
    await search.fill('  RADIO_V2 ');
    assert.deepEqual(await labels(page), ['网络收音机']);
    await search.fill('zzz');
    await page.getByText('没有找到匹配的固件').waitFor();
    await search.fill('');

    // A later failure keeps the catalogue listed under the error.
    await host.failOnce('online_firmware_catalog', '发布目录格式无效：expected value at line 1 column 1');
    await check.click();
    await page.locator('[data-testid="online-error"]').waitFor();
    assert.deepEqual(await labels(page), ['桌面时钟', '网络收音机', '电子相册']);

    // Every show asks again; "打开本地固件库" goes to the flash tab.
    const n = await host.count('online_firmware_catalog');
    await showTab(page, 'flash');
    await showTab(page, 'online');
    await host.waitCalls('online_firmware_catalog', n + 1);
    await card(page, 'photo_frame').locator('button.card-cta').click();
    await page.locator('[data-testid="page-flash"]').waitFor();
  });

  it('downloads with progress from the byte channel, verifies at 100 and marks the image', async () => {
    const { page, host } = await open({ answers: { online_firmware_catalog: CATALOG, download_online_firmware: HOLD } });
    await showTab(page, 'online');
    await card(page, 'desk_clock').waitFor();
    const lists = await host.count('list_firmwares');
    await card(page, 'desk_clock').locator('button.card-cta').click();
    const [call] = await host.waitCalls('download_online_firmware');
    assert.equal(call.args.release, '2024-05-01');
    assert.equal(call.args.appKey, 'desk_clock');
    assert.equal(call.args.sha256, SHA('a'));
    const channel = call.args.onProgress.__channel;
    assert.ok(Number.isInteger(channel), JSON.stringify(call.args));

    const button = card(page, 'desk_clock').locator('button.card-cta');
    const text = async () => (await button.innerText()).trim();
    assert.equal(await text(), '下载中 0%');
    // Every download button, and the check, wait while one runs.
    for (const app of ['desk_clock', 'net_radio', 'photo_frame']) {
      assert.equal(await card(page, app).locator('button.card-cta').isDisabled(), true, app);
    }
    assert.equal(await page.locator('[data-action="check-latest"]').isDisabled(), true);
    for (const [bytes, want] of [[5, '下载中 0%'], [999, '下载中 99%'], [1000, '正在校验…'], [5000, '正在校验…']]) {
      await host.channel(channel, bytes);
      await waitFor(async () => (await text()) === want, { what: want });
    }
    await host.release('download_online_firmware', null);
    await waitFor(async () => (await text()) === '已下载 · 打开本地固件库', { what: 'downloaded' });
    await host.waitCalls('list_firmwares', lists + 1);
    assert.equal(await button.isDisabled(), false);
    // Values that arrive after the command are ignored.
    await host.channel(channel, 10);
    await sleep(50);
    assert.equal(await text(), '已下载 · 打开本地固件库');

    // A failure: "label · text", the buttons come back, nothing marked.
    await card(page, 'net_radio').locator('button.card-cta').click();
    await host.reject('download_online_firmware', '固件文件头、大小或 SHA-256 校验失败');
    const error = page.locator('[data-testid="online-error"]');
    await error.waitFor();
    assert.equal(await error.innerText(), '网络收音机 · 固件文件头、大小或 SHA-256 校验失败');
    assert.equal((await card(page, 'net_radio').locator('button.card-cta').innerText()).trim(), '下载最新版');
    assert.equal(await card(page, 'net_radio').locator('button.card-cta').isDisabled(), false);
    // The next download clears the error.
    await card(page, 'net_radio').locator('button.card-cta').click();
    await waitFor(async () => (await error.count()) === 0, { what: 'the error to clear' });
    await host.release('download_online_firmware', null);
  });

  it('marks nothing in a newer release, and finishes a download after the tab was left', async () => {
    const { page, host } = await open({ answers: { online_firmware_catalog: CATALOG, download_online_firmware: HOLD } });
    await showTab(page, 'online');
    await card(page, 'desk_clock').waitFor();

    // A check that is still loading when a download starts brings a newer release.
    await host.holdOnce('online_firmware_catalog');
    await page.locator('[data-action="check-latest"]').click();
    await host.waitCalls('online_firmware_catalog', 2);
    await card(page, 'desk_clock').locator('button.card-cta').click();
    await host.waitCalls('download_online_firmware');
    const newer = { release: '2024-06-01', firmwares: [image({ sha256: SHA('d') }), RADIO] };
    await host.release('online_firmware_catalog', newer);
    await waitFor(async () => (await page.locator('[data-testid="catalog-line"]').innerText()).includes('2024-06-01'), { what: 'the new release' });
    const lists = await host.count('list_firmwares');
    await host.release('download_online_firmware', null);
    await host.waitCalls('list_firmwares', lists + 1);
    await sleep(50);
    assert.equal((await card(page, 'desk_clock').locator('button.card-cta').innerText()).trim(), '下载最新版');

    // Leave the tab during a download: the list is still reloaded when it ends, and the tab
    // shows the image as downloaded once the back end says so.
    await card(page, 'net_radio').locator('button.card-cta').click();
    await host.waitCalls('download_online_firmware', 2);
    await showTab(page, 'flash');
    const before = await host.count('list_firmwares');
    await host.answer('online_firmware_catalog', { ...newer, firmwares: [newer.firmwares[0], { ...RADIO, downloaded: true }] });
    await host.release('download_online_firmware', null);
    await host.waitCalls('list_firmwares', before + 1);
    await showTab(page, 'online');
    await waitFor(async () => (await card(page, 'net_radio').locator('button.card-cta').innerText()).trim() === '已下载 · 打开本地固件库',
      { what: 'downloaded after coming back' });
  });
});
