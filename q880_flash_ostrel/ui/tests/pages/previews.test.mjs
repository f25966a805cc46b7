// Preview pictures on the cards and the viewer, in the browser with the built pictures.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import {
  entry, felScan, pageSuite, showTab, sleep, waitFor,
} from './harness.mjs';

const SCREEN = entry({ id: 's::1', app: 'usb_screen', title: 'USB 扩展副屏', icon: 'monitor' });
const CLOCK = entry({ id: 'c::1', title: '桌面时钟' });
const LOCAL_LIKE = entry({
  id: 'l::1', app: 'custom', category: 'custom', title: '下载的时钟', icon: 'package',
  filename: 'rtos_q880s3_world_clock_2024-05-01.img',
});
const GLUED = entry({ id: 'g::1', app: 'custom', category: 'custom', title: '无图', filename: 'rtos_q880s3_worldclock.img' });
const UNKNOWN = entry({ id: 'u::1', app: 'not_in_table', title: '未知应用' });

describe('preview pictures', () => {
  const open = pageSuite();

  it('shows the matching picture on each card and enlarges it in the viewer', async () => {
    const { page, host } = await open({
      answers: { list_firmwares: [CLOCK, SCREEN, LOCAL_LIKE, GLUED, UNKNOWN], scan_connected_devices: felScan() },
    });
    const card = (id) => page.locator(`[data-testid="fw-card"][data-id="${id}"]`);
    await card(CLOCK.id).waitFor();

    const src = async (id) => card(id).locator('[data-testid="preview"] img').getAttribute('src');
    assert.match(await src(CLOCK.id), /^\/assets\/desk_clock-[A-Za-z0-9_-]{8}\.png$/);
    assert.match(await src(SCREEN.id), /^\/assets\/usb_screen-[A-Za-z0-9_-]{8}\.png$/);
    assert.match(await src(LOCAL_LIKE.id), /^\/assets\/world_clock-[A-Za-z0-9_-]{8}\.png$/);
    // No picture, and no room for one.
    for (const id of [GLUED.id, UNKNOWN.id]) assert.equal(await card(id).locator('[data-testid="preview"]').count(), 0);

    // The button: 5:3, whole picture letterboxed, lazy and asynchronous, labelled with the caption.
    const button = card(CLOCK.id).locator('[data-testid="preview"]');
    assert.equal(await button.getAttribute('title'), '模拟运行截图');
    assert.equal(await button.getAttribute('aria-label'), '放大桌面时钟的模拟运行截图');
    assert.equal(await card(SCREEN.id).locator('[data-testid="preview"]').getAttribute('title'), '扩展屏画面示例');
    const box = await button.boundingBox();
    assert.ok(Math.abs(box.width / box.height - 5 / 3) < 0.02, `${box.width} x ${box.height}`);
    const img = button.locator('img');
    assert.equal(await img.getAttribute('loading'), 'lazy');
    assert.equal(await img.getAttribute('decoding'), 'async');
    assert.equal(await img.evaluate((e) => getComputedStyle(e).objectFit), 'contain');
    await waitFor(() => img.evaluate((e) => e.complete && e.naturalWidth > 0), { what: 'the picture to load' });
    assert.deepEqual(await img.evaluate((e) => [e.naturalWidth, e.naturalHeight]), [800, 480]);
    const cardBox = await card(CLOCK.id).boundingBox();
    assert.ok(Math.abs(box.width - (cardBox.width - 28 - 2)) <= 1, 'as wide as the card inside its padding');
    const zoom = await button.locator('.preview-zoom').boundingBox();
    assert.deepEqual([Math.round(zoom.width), Math.round(zoom.height)], [24, 24]);

    // Opening the viewer of the second card selects nothing and starts nothing.
    assert.equal(await page.locator('[data-testid="fw-card"].selected').getAttribute('data-id'), CLOCK.id);
    await card(SCREEN.id).locator('[data-testid="preview"]').click();
    const viewer = page.getByRole('dialog', { name: 'USB 扩展副屏 扩展屏画面示例' });
    await viewer.waitFor();
    assert.equal(await viewer.locator('.viewer-title').innerText(), 'USB 扩展副屏');
    assert.equal(await viewer.locator('.viewer-caption').innerText(), '扩展屏画面示例');
    const big = viewer.locator('img');
    await waitFor(() => big.evaluate((e) => e.complete && e.naturalWidth > 0), { what: 'the large picture' });
    const bigBox = await big.boundingBox();
    assert.ok(bigBox.width <= 920 + 0.5 && bigBox.width <= 1260 * 0.92 + 0.5, `width ${bigBox.width}`);
    assert.ok(bigBox.height <= Math.min(820 * 0.74, 820 * 0.92 - 100) + 0.5, `height ${bigBox.height}`);
    await viewer.locator('.viewer-title').click();
    await big.click();
    assert.equal(await viewer.count(), 1);
    assert.equal(await page.locator('[data-testid="fw-card"].selected').getAttribute('data-id'), CLOCK.id);

    // Escape, the backdrop and the close button each close it.
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('[data-testid="preview-viewer"]').count(), 0);
    await card(SCREEN.id).locator('[data-testid="preview"]').click();
    await page.locator('[data-testid="preview-viewer"]').click({ position: { x: 4, y: 4 } });
    assert.equal(await page.locator('[data-testid="preview-viewer"]').count(), 0);
    await card(SCREEN.id).locator('[data-testid="preview"]').click();
    await page.getByRole('button', { name: '关闭运行截图' }).click();
    assert.equal(await page.locator('[data-testid="preview-viewer"]').count(), 0);
    assert.equal(await page.locator('[data-testid="fw-card"].selected').getAttribute('data-id'), CLOCK.id);
    await sleep(50);
    assert.equal(await host.count('start_flash_firmware'), 0);

    // The catalogue's cards look their pictures up by app key and file name the same way.
    await host.answer('online_firmware_catalog', {
      release: '2024-05-01',
      firmwares: [
        { app: 'net_radio', label: '网络收音机', file: 'rtos_q880s3_net_radio.img', bytes: 100, sha256: 'a'.repeat(64), preserves_data: true, partition_profile: null, downloaded: false },
        { app: 'zz_other', label: '其他', file: 'rtos_q880s3_zz_other.img', bytes: 100, sha256: 'b'.repeat(64), preserves_data: true, partition_profile: null, downloaded: false },
      ],
    });
    await showTab(page, 'online');
    const online = (a) => page.locator(`[data-testid="online-card"][data-app="${a}"]`);
    await online('net_radio').waitFor();
    assert.match(await online('net_radio').locator('[data-testid="preview"] img').getAttribute('src'), /\/assets\/net_radio-/);
    assert.equal(await online('net_radio').locator('[data-testid="preview"]').getAttribute('aria-label'), '放大网络收音机的模拟运行截图');
    assert.equal(await online('zz_other').locator('[data-testid="preview"]').count(), 0);
    await online('net_radio').locator('[data-testid="preview"]').click();
    await page.getByRole('dialog', { name: '网络收音机 模拟运行截图' }).waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await host.count('download_online_firmware'), 0);
  });
});
