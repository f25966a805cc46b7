#!/usr/bin/env node
// The page's weight and its first render with a large library.
//   node bench/desktop/page_bench.mjs [BUILD_DIR] [RUNS]
// - bundle: bytes of the script bundle and of the stylesheet, raw and gzip -9;
// - first render: in headless Chromium, from the start of navigation (performance.timeOrigin)
//   to the frame that shows the flash page's first library cards and its selection, laid out
//   (its painting follows), with list_firmwares answering 1,000 entries (N=… in the environment
//   for another count). The back end is the page tests' fake host answering the list as the
//   window host does (below), so the figure is the page's own work (start, reading the answer,
//   render, layout) plus the back end's listing time. Chromium is started once before the runs
//   and each run opens a fresh context and page first, so neither the browser's nor a
//   renderer's start-up is in the figure. Every entry is its own app's latest, so all of them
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

const COUNT = Number(process.env.N ?? 1000);
const HOST_LIST_MS = 30;

// The library: every entry its own app's latest, so all of them are visible (the worst case for
// the card list).
const APPS = ['desk_clock', 'weather_panel', 'photo_frame', 'net_radio', 'car_dash', 'pixel_pet', 'sys_monitor', 'usb_screen', 'custom'];
const CATS = ['screen', 'screen', 'media', 'media', 'tools', 'fun', 'screen', 'screen', 'custom'];
const library = Array.from({ length: COUNT }, (_, i) => {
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

const LIBRARY_TEXT = JSON.stringify(library);

// The pages are served from memory over loopback, as the program serves them from its table.
const files = new Map();
for (const rel of ['index.html', ...assets.map((n) => `assets/${n}`)]) files.set(`/${rel}`, readFileSync(path.join(DIST, rel)));
files.set('/empty.html', Buffer.from('<!doctype html><title>bench</title>'));
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.png': 'image/png' };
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
      window.__fakeHostConfig = { answers: { list_firmwares: { hold: true } } };
      window.__firstRender = new Promise((resolve) => {
        const seen = () => document.querySelector('[data-testid="fw-card"]') && document.querySelector('[data-testid="summary"]');
        const observer = new MutationObserver(() => {
          if (seen()) {
            observer.disconnect();
            // The frame that shows them, once its style and layout are done. Read inside the
            // frame: a task after it would also count whatever the page runs once it has
            // rendered (its effects, and what their answers redraw).
            requestAnimationFrame(() => {
              document.body.getBoundingClientRect();
              resolve(performance.now());
            });
          }
        });
        observer.observe(document, { childList: true, subtree: true });
      });
    });
    await page.addInitScript({ content: FAKE_HOST });
    // The list is held when the page asks for it and answered as the window host answers: on a
    // task of its own, HOST_LIST_MS after the question (what the back end takes to list such a
    // library: bench_desktop's BM_ListFirmwares), with the list read from its JSON text on the
    // page's main thread, as the host's answer is a script carrying it as a JSON literal. The
    // text waits in the tab's session storage, put there from an empty page of the origin first:
    // handed to the page as a script literal, a list of this size cost more than its start-up.
    await page.goto(`${origin}/empty.html`);
    await page.evaluate((text) => sessionStorage.setItem('bench-library', text), LIBRARY_TEXT);
    await page.addInitScript((delay) => {
      const handler = window.webkit.messageHandlers.q880;
      const post = handler.postMessage;
      handler.postMessage = (message) => {
        post(message);
        if (JSON.parse(message).cmd !== 'list_firmwares') return;
        setTimeout(() => {
          const list = JSON.parse(sessionStorage.getItem('bench-library'));
          window.__fakeHost.release('list_firmwares', true, list);
        }, delay);
      };
    }, HOST_LIST_MS);
    await page.goto(`${origin}/index.html`);
    const ms = await page.evaluate(() => window.__firstRender);
    // CPU time of the page's main thread so far: what the page cost, whatever else the machine
    // is doing (read just after the first render, and the empty page before it is in it too, so
    // it includes a few milliseconds more).
    const { metrics } = await cdp.send('Performance.getMetrics');
    const cpu = metrics.find((m) => m.name === 'ThreadTime').value * 1000;
    const cards = await page.locator('[data-testid="fw-card"]').count();
    // The first run warms Chromium's caches; a single run is all there is and counts.
    const warmUp = run === 0 && runs > 1;
    if (!warmUp) {
      times.push(ms);
      cpuTimes.push(cpu);
    }
    console.log(`run ${run + 1}: first render ${ms.toFixed(1)} ms, main-thread CPU ${cpu.toFixed(1)} ms (${cards} cards)${warmUp ? ' [warm-up]' : ''}`);
    await context.close();
  }
} finally {
  await browser.close();
  server.close();
}
const middle = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const median = middle(times);
console.log(`median first render with ${COUNT} library entries: ${median.toFixed(1)} ms (target < ${TARGET_MS} ms)`);
console.log(`median main-thread CPU time to first render: ${middle(cpuTimes).toFixed(1)} ms`);
// Wall-clock figures: on a shared machine they grow with its load; the CPU time hardly does.
console.log(`load average ${loadavg().map((l) => l.toFixed(1)).join(' ')} on ${cpus().length} cores`);
process.exitCode = median < TARGET_MS ? 0 : 1;
