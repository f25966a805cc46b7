#!/usr/bin/env node
// The page's weight and its first render with a large library.
//   node bench/desktop/page_bench.mjs [BUILD_DIR] [RUNS]
// - bundle: bytes of the script bundle and of the stylesheet, raw and gzip -9;
// - first render: in headless Chromium, from the start of navigation (performance.timeOrigin)
//   to the frame after the flash page shows its first library cards and its selection, with
//   list_firmwares answering 1,000 entries at once (N=… in the environment for another count).
//   The back end is the page tests' fake host, so the figure is the page's own work (parse,
//   render, layout), not the back end's. Chromium is started once before the runs and each run
//   opens a fresh context and page first, so neither the browser's nor a renderer's start-up is
//   in the figure; what precedes the page's first byte of work is the navigation's own commit
//   (some 30 ms on an idle machine). Every entry is its own app's latest, so all of them
//   are visible: the worst case for the card list.
import { readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { cpus, loadavg } from 'node:os';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const UI = path.join(ROOT, 'q880_flash_ostrel/ui');
const build = path.resolve(process.argv[2] ?? path.join(ROOT, 'build'));
const runs = Number(process.argv[3] ?? 7);
const DIST = path.join(build, 'q880_flash_ostrel/ui/dist');
const { chromium } = createRequire(path.join(UI, 'package.json'))('playwright-core');
const FAKE_HOST = readFileSync(path.join(UI, 'tests/pages/fake-host.js'), 'utf8');
const TARGET_MS = 300;

const assets = readdirSync(path.join(DIST, 'assets'));
for (const ext of ['.js', '.css']) {
  const name = assets.find((n) => n.endsWith(ext));
  const bytes = readFileSync(path.join(DIST, 'assets', name));
  console.log(`${name.padEnd(26)} ${String(bytes.length).padStart(8)} B   gzip -9 ${String(gzipSync(bytes, { level: 9 }).length).padStart(7)} B`);
}

const APPS = ['desk_clock', 'weather_panel', 'photo_frame', 'net_radio', 'car_dash', 'pixel_pet', 'sys_monitor', 'usb_screen', 'custom'];
const CATS = ['screen', 'screen', 'media', 'media', 'tools', 'fun', 'screen', 'screen', 'custom'];
const library = Array.from({ length: Number(process.env.N ?? 1000) }, (_, i) => {
  const app = APPS[i % APPS.length];
  const filename = `rtos_q880s3_${app}_${String(20240000 + i)}.img`;
  return {
    id: `${String(i).padStart(64, '0')}::${filename}`,
    app,
    title: `${app} build ${i}`,
    description: '用于性能测试的固件条目，描述文字与真实条目长度相近，显示两行。',
    category: CATS[i % CATS.length],
    icon: 'sparkles',
    board: 'Q880S3',
    path: `/data/firmwares/${filename}`,
    filename,
    source_dir: `folder-${i % 10}`,
    size_bytes: 4 * 1048576 + i,
    bootpkg_bytes: 1048576,
    sha256: null,
    freetype_enabled: true,
    recommended_mode: 'keep_data',
    beginner_tip: 'tip',
    modified_ts: 1714600000 - i,
    is_latest: true,
  };
});

// The pages are served from memory over loopback, as the program serves them from its table.
const files = new Map();
for (const rel of ['index.html', ...assets.map((n) => `assets/${n}`)]) files.set(`/${rel}`, readFileSync(path.join(DIST, rel)));
files.set('/library.json', Buffer.from(JSON.stringify(library)));
const TYPES = { '.json': 'application/json', '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
const server = createServer((req, res) => {
  const body = files.get(new URL(req.url, 'http://x').pathname);
  if (!body) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'Content-Type': TYPES[path.extname(req.url)] ?? 'application/octet-stream' }).end(body);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: process.env.Q880_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
});
const times = [];
const cpuTimes = [];
try {
  for (let run = 0; run < runs; run += 1) {
    const context = await browser.newContext({ viewport: { width: 1260, height: 820 } });
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Performance.enable', { timeDomain: 'threadTicks' });
    await page.addInitScript(() => {
      // The library is fetched and parsed when the page asks for it, as the host's answer
      // arrives then: the page's timeline pays for reading 1,000 entries. Compiled into this
      // start-up script as a literal instead, it cost 100-200 ms before the page even began.
      const library = () => {
        const request = new XMLHttpRequest();
        request.open('GET', '/library.json', false);
        request.send();
        return JSON.parse(request.responseText);
      };
      window.__fakeHostConfig = { answers: { list_firmwares: { ok: true, get value() { return library(); } } } };
      window.__firstRender = new Promise((resolve) => {
        const seen = () => document.querySelector('[data-testid="fw-card"]') && document.querySelector('[data-testid="summary"]');
        const observer = new MutationObserver(() => {
          if (seen()) {
            observer.disconnect();
            // The frame after the cards went in, once they are laid out and painted.
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0));
          }
        });
        observer.observe(document, { childList: true, subtree: true });
      });
    });
    await page.addInitScript({ content: FAKE_HOST });
    await page.goto(`${origin}/index.html`);
    const ms = await page.evaluate(() => window.__firstRender);
    // CPU time of the page's main thread so far: what the page cost, whatever else the machine
    // is doing (read just after the first render, so it includes a few milliseconds more).
    const { metrics } = await cdp.send('Performance.getMetrics');
    const cpu = metrics.find((m) => m.name === 'ThreadTime').value * 1000;
    const cards = await page.locator('[data-testid="fw-card"]').count();
    if (run > 0) { // the first run warms Chromium's caches
      times.push(ms);
      cpuTimes.push(cpu);
    }
    console.log(`run ${run + 1}: first render ${ms.toFixed(1)} ms, main-thread CPU ${cpu.toFixed(1)} ms (${cards} cards)${run === 0 ? ' [warm-up]' : ''}`);
    await context.close();
  }
} finally {
  await browser.close();
  server.close();
}
const middle = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const median = middle(times);
console.log(`median first render with ${library.length} library entries: ${median.toFixed(1)} ms (target < ${TARGET_MS} ms)`);
console.log(`median main-thread CPU time to first render: ${middle(cpuTimes).toFixed(1)} ms`);
// Wall-clock figures: on a shared machine they grow with its load; the CPU time hardly does.
console.log(`load average ${loadavg().map((l) => l.toFixed(1)).join(' ')} on ${cpus().length} cores`);
process.exitCode = median < TARGET_MS ? 0 : 1;
