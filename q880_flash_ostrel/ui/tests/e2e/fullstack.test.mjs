// The pages the way a user works them, against the real back end behind the loopback test host:
// the firmware library read from folders on disk, the online catalogue on the scripted HTTPS
// server, and the pictures served from the program's own asset table.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { inflateSync } from 'node:zlib';
import { after, before, describe, it } from 'node:test';
import {
  launchBrowser, makeSandbox, recordCalls, setDialogAnswers, startHttpsServer, startTestHost, waitFor,
} from './support.mjs';

const RELEASE = '2024-05-21';
const CLOCK_FILE = `rtos_q880s3_desk_clock_${RELEASE.replace(/-/g, '')}.img`;
const WEATHER_FILE = 'rtos_q880s3_weather_panel.img';

// Width, height and colour type from a PNG's IHDR, which must be its first chunk.
function ihdr(png) {
  assert.equal(png.subarray(1, 4).toString('ascii'), 'PNG');
  assert.equal(png.toString('ascii', 12, 16), 'IHDR');
  return { width: png.readUInt32BE(16), height: png.readUInt32BE(20), depth: png[24], colour: png[25] };
}

describe('full stack', () => {
  let sandbox;
  let host;
  let catalog;
  let context = null;
  let firmwares;
  let pkg;

  before(async () => {
    sandbox = makeSandbox();
    firmwares = path.join(sandbox.root, 'my firmwares');
    mkdirSync(firmwares);
    writeFileSync(path.join(firmwares, 'rtos_q880s3_desk_clock_20240501.img'), Buffer.alloc(4096, 1));
    writeFileSync(path.join(firmwares, 'Bench_Build_S4.img'), Buffer.alloc(1536, 2));

    // The catalogue: a real package as the desk clock image, sent in small pieces so the download
    // takes a moment; the weather image announces a digest its bytes do not have.
    pkg = path.join(sandbox.root, 'package.img');
    execFileSync(process.env.Q880_TEST_PACKAGE_TOOL, [pkg, path.join(sandbox.root, 'expected')]);
    const bytes = readFileSync(pkg);
    const sha = createHash('sha256').update(bytes).digest('hex');
    const image = (app, label, file, digest) => ({
      app, label, file, bytes: bytes.length, sha256: digest, preserves_data: true, partition_profile: null,
    });
    const manifest = {
      release: RELEASE,
      board: 'TALVO Q880S3 4.3-inch V2',
      panel: 'ST7102 480x800 / ST7123',
      flash: 'SPI NOR 16 MB',
      total_requested: 2,
      firmwares: [image('desk_clock', '桌面时钟', CLOCK_FILE, sha), image('weather_panel', '天气面板', WEATHER_FILE, 'f'.repeat(64))],
    };
    const routes = {
      '/q880/ostrel/firmware-latest.json': { body: JSON.stringify({ release: RELEASE }) },
      [`/q880/releases/${RELEASE}/manifest.json`]: { body: JSON.stringify(manifest) },
      [`/q880/releases/${RELEASE}/images/${CLOCK_FILE}`]: { body_file: pkg, pieces: [16384], piece_delay_ms: 40 },
      [`/q880/releases/${RELEASE}/images/${WEATHER_FILE}`]: { body_file: pkg },
    };
    const routesFile = path.join(sandbox.root, 'routes.json');
    writeFileSync(routesFile, JSON.stringify(routes));
    catalog = await startHttpsServer(routesFile);
    host = await startTestHost(sandbox.env(), { args: ['--catalog-base', `${catalog.url}/q880`, '--catalog-ca', catalog.ca] });
  });

  after(async () => {
    await context?.close();
    await host?.stop();
    await catalog?.stop();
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

  it('downloads a catalogue image and finds it in the library', async () => {
    const { page, calls } = await openPage();
    const libraryCount = async () => page.locator('.engine-row', { hasText: '本地固件库' }).locator('.engine-value').innerText();
    await waitFor(() => calls.of('list_firmwares').some((c) => c.done), { what: 'the first library list' });
    await page.waitForTimeout(100);
    const before = Number.parseInt(await libraryCount(), 10);
    await page.locator('.nav-item[data-tab="online"]').click();
    const clock = page.locator('[data-testid="online-card"][data-app="desk_clock"]');
    await clock.waitFor();
    assert.match(await page.locator('[data-testid="catalog-line"]').innerText(), new RegExp(` · ${RELEASE} · 2 个应用$`));
    assert.match(await clock.locator('[data-testid="preview"] img').getAttribute('src'), /\/assets\/desk_clock-/);

    // The download shows its progress from the byte channel, then the image is in the library.
    const button = clock.locator('button.card-cta');
    await button.click();
    const seen = new Set();
    await waitFor(async () => {
      const text = (await button.innerText()).trim();
      seen.add(text);
      return text === '已下载 · 打开本地固件库';
    }, { timeoutMs: 30000, stepMs: 30, what: 'the download to finish' });
    assert.ok([...seen].some((t) => /^下载中 ([1-9]|[1-9][0-9])%$/.test(t)), [...seen].join(' | '));
    await waitFor(async () => Number.parseInt(await libraryCount(), 10) === before + 1, { what: 'the library to grow' });

    // A digest that does not match: the label and the back end's text, and nothing is marked.
    const weather = page.locator('[data-testid="online-card"][data-app="weather_panel"] button.card-cta');
    await weather.click();
    const error = page.locator('[data-testid="online-error"]');
    await error.waitFor({ timeout: 30000 });
    assert.equal(await error.innerText(), '天气面板 · 固件文件头、大小或 SHA-256 校验失败');
    assert.equal((await weather.innerText()).trim(), '下载最新版');

    // "打开本地固件库" leads to the flash page, where the downloaded image is a card.
    await button.click();
    await page.locator('[data-testid="page-flash"]').waitFor();
    // The copy in the folder of the first test is newer on disk, so this one is an older version.
    await page.locator('[data-testid="latest-only"]').click();
    const sha = createHash('sha256').update(readFileSync(pkg)).digest('hex');
    const card = page.locator(`[data-testid="fw-card"][data-id="${sha}::${CLOCK_FILE}"]`);
    await card.waitFor();
    assert.match(await card.locator('.fw-card-source').innerText(), new RegExp(`^702\\.0 KB · `));
    assert.match(await card.locator('[data-testid="preview"] img').getAttribute('src'), /\/assets\/desk_clock-/);

    // Opened again, the tab shows it as downloaded from the back end's own answer.
    await page.locator('.nav-item[data-tab="online"]').click();
    await waitFor(async () => (await clock.locator('button.card-cta').innerText()).trim() === '已下载 · 打开本地固件库',
      { what: 'downloaded after reopening' });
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
