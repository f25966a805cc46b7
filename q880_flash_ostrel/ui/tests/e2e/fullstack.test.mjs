// The pages the way a user works them, against the real back end behind the loopback test host:
// the firmware library read from folders on disk, and the pictures served from the program's own
// asset table.
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { inflateSync } from 'node:zlib';
import { after, before, describe, it } from 'node:test';
import {
  launchBrowser, makeSandbox, recordCalls, startTestHost, waitFor,
} from './support.mjs';

// Width, height and colour type from a PNG's IHDR, which must be its first chunk.
function ihdr(png) {
  assert.equal(png.subarray(1, 4).toString('ascii'), 'PNG');
  assert.equal(png.toString('ascii', 12, 16), 'IHDR');
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20), depth: png[24], colour: png[25] };
}

describe('full stack', () => {
  let sandbox;
  let host;
  let context = null;
  let firmwares;

  before(async () => {
    sandbox = makeSandbox();
    firmwares = path.join(sandbox.root, 'my firmwares');
    mkdirSync(firmwares);
    writeFileSync(path.join(firmwares, 'rtos_q880s3_desk_clock_20240501.img'), Buffer.alloc(4096, 1));
    writeFileSync(path.join(firmwares, 'Bench_Build_S4.img'), Buffer.alloc(1536, 2));
    host = await startTestHost(sandbox.env());
  });

  after(async () => {
    await context?.close();
    await host?.stop();
    sandbox?.remove();
  });

  async function openPage() {
    await context?.close();
    const dir = path.join(sandbox.profile, String(Date.now()));
    mkdirSync(dir);
    context = await launchBrowser(dir);
    const page = context.pages()[0] ?? await context.newPage();
    const calls = recordCalls(page);
    await page.goto(host.url);
    await page.locator('.sidebar').waitFor();
    return { page, calls };
  }

  async function setDialogAnswers(page, answers) {
    const status = await page.evaluate(async (body) => {
      const token = new URLSearchParams(window.location.search).get('token');
      const r = await fetch('/__q880/test/dialogs', {
        method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Q880-Token': token }, body: JSON.stringify(body),
      });
      return r.status;
    }, { answers });
    assert.equal(status, 200);
  }

  it('adds a firmware folder on the settings page and lists its images with their pictures', async () => {
    const { page, calls } = await openPage();
    await page.locator('.nav-item[data-tab="settings"]').click();
    await setDialogAnswers(page, [firmwares]);
    await page.locator('[data-action="add-dir"]').click();
    await page.locator('[data-testid="dir-row"]', { hasText: firmwares }).waitFor();
    const save = page.locator('[data-action="save"]');
    await save.click();
    await waitFor(async () => (await save.innerText()).trim() === '已保存！', { what: 'the saved label' });
    const saved = await waitFor(() => calls.of('save_settings').find((c) => c.done), { what: 'the save answer' });
    assert.equal(saved.answer?.ok, true, JSON.stringify(saved.answer));

    await page.locator('.nav-item[data-tab="flash"]').click();
    const clock = page.locator('[data-testid="fw-card"]', { hasText: '桌面时钟' });
    await clock.waitFor();
    assert.equal(await clock.locator('.fw-card-source').innerText(), '4.0 KB · my firmwares');
    const custom = page.locator('[data-testid="fw-card"]', { hasText: 'Bench_Build_S4' });
    await custom.waitFor();
    assert.equal(await custom.locator('[data-testid="preview"]').count(), 0);
    assert.equal(await page.locator('.engine-row', { hasText: '本地固件库' }).locator('.engine-value').innerText(), '2 个');

    // The picture comes from the program's asset table.
    const img = clock.locator('[data-testid="preview"] img');
    await img.scrollIntoViewIfNeeded();
    await waitFor(() => img.evaluate((e) => e.complete && e.naturalWidth > 0), { what: 'the picture' });
    assert.deepEqual(await img.evaluate((e) => [e.naturalWidth, e.naturalHeight]), [800, 480]);
  });

  it('serves every preview picture the bundle names from the asset table', async () => {
    const { page } = await openPage();
    const pictures = await page.evaluate(async () => {
      const script = document.querySelector('script[type="module"]').getAttribute('src');
      const js = await (await fetch(script)).text();
      const paths = [...new Set(js.match(/\/assets\/[a-z0-9_]+-[A-Za-z0-9_-]{8}\.png/g))];
      return Promise.all(paths.map(async (p) => {
        const r = await fetch(p);
        return { path: p, status: r.status, type: r.headers.get('content-type'), bytes: [...new Uint8Array(await r.arrayBuffer())] };
      }));
    });
    assert.equal(pictures.length, 40);
    for (const p of pictures) {
      assert.equal(p.status, 200, p.path);
      assert.equal(p.type, 'image/png', p.path);
      const png = Buffer.from(p.bytes);
      assert.deepEqual(ihdr(png), { width: 800, height: 480, depth: 8, colour: 2 }, p.path);
      // The whole stream is there: the image data inflates to 480 rows of 2,401 bytes.
      let o = 8;
      const idat = [];
      while (o < png.length) {
        const len = png.readUInt32BE(o);
        if (png.toString('ascii', o + 4, o + 8) === 'IDAT') idat.push(png.subarray(o + 8, o + 8 + len));
        o += 12 + len;
      }
      assert.equal(inflateSync(Buffer.concat(idat)).length, 480 * 2401, p.path);
    }
  });
});
