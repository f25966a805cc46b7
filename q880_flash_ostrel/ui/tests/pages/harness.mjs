// Page tests: the built page in headless Chromium, with its back end played by the fake host
// (fake-host.js) so every answer, event, channel value and timer is in the test's hands.
import { readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { CHROMIUM, scanOf, sleep, waitFor } from '../e2e/support.mjs';

export { scanOf, sleep, waitFor };

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const DIST = process.env.Q880_PAGE_DIST || path.resolve(HERE, '../../../../build/q880_flash_ostrel/ui/dist');
export const OUT_DIR = process.env.Q880_PAGES_OUT || path.join(tmpdir(), 'q880-page-tests');
export const ORIGIN = 'http://q880.test';
const FAKE_HOST = readFileSync(path.join(HERE, 'fake-host.js'), 'utf8');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

export async function startBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}

// One browser for a test file and a fresh page for each test: returns open(options), which
// closes the previous test's page and opens the app again.
export function pageSuite() {
  let browser = null;
  let app = null;
  before(async () => { browser = await startBrowser(); });
  after(async () => {
    await app?.close();
    await browser?.close();
  });
  return async (options) => {
    await app?.close();
    app = await openApp(browser, options);
    return app;
  };
}

// Standing answers that hold every call (answered by release/reject) or fail it.
export const HOLD = Object.freeze({ hold: true });
export class Failure {
  constructor(text) { this.text = text; }
}
export const failure = (text) => new Failure(text);

// Opens the page in a fresh context. `answers` are the fake host's standing answers from the
// first call on; `clock` installs Playwright's clock before the page runs; `init` is a script run
// in the page before its own.
export async function openApp(browser, {
  answers = {}, clock = false, viewport = { width: 1260, height: 820 }, theme = null,
  userAgent = undefined, init = null,
} = {}) {
  const context = await browser.newContext({ viewport, locale: 'zh-CN', userAgent });
  const foreign = [];
  await context.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      foreign.push(url.href);
      await route.abort();
      return;
    }
    const rel = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname.slice(1));
    const file = path.join(DIST, rel);
    if (!file.startsWith(DIST + path.sep)) {
      await route.fulfill({ status: 404, body: '' });
      return;
    }
    try {
      await route.fulfill({
        status: 200,
        contentType: TYPES[path.extname(file)] ?? 'application/octet-stream',
        body: readFileSync(file),
      });
    } catch {
      await route.fulfill({ status: 404, body: '' });
    }
  });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const wrapped = {};
  for (const [cmd, v] of Object.entries(answers)) {
    if (v === HOLD) wrapped[cmd] = { hold: true };
    else if (v instanceof Failure) wrapped[cmd] = { ok: false, value: v.text };
    else wrapped[cmd] = { ok: true, value: v };
  }
  await page.addInitScript(({ cfg, themeValue }) => {
    window.__fakeHostConfig = cfg;
    if (themeValue) localStorage.setItem('q880_theme', themeValue);
  }, { cfg: { answers: wrapped }, themeValue: theme });
  await page.addInitScript({ content: FAKE_HOST });
  if (init) await page.addInitScript(init);
  if (clock) await page.clock.install();
  await page.goto(`${ORIGIN}/index.html`);
  await page.locator('.sidebar').waitFor();
  const host = fakeHost(page);
  return { context, page, host, errors, foreign, close: () => context.close() };
}

// The test's side of the fake host.
export function fakeHost(page) {
  const run = (fn, ...args) => page.evaluate(({ f, a }) => {
    const h = window.__fakeHost;
    return h[f](...a);
  }, { f: fn, a: args });
  const calls = async (cmd) => page.evaluate((c) => window.__fakeHost.calls
    .filter((x) => !c || x.cmd === c)
    .map(({ cmd: name, args, answered }) => ({ cmd: name, args, answered })), cmd ?? null);
  return {
    calls,
    count: async (cmd) => (await calls(cmd)).length,
    async waitCalls(cmd, n = 1, opts = {}) {
      return waitFor(async () => {
        const list = await calls(cmd);
        return list.length >= n ? list : null;
      }, { what: `${n} call(s) of ${cmd}`, ...opts });
    },
    answer: (cmd, value) => run('answer', cmd, value),
    fail: (cmd, error) => run('fail', cmd, error),
    hold: (cmd) => run('hold', cmd),
    answerOnce: (cmd, value) => run('answerOnce', cmd, value),
    failOnce: (cmd, error) => run('failOnce', cmd, error),
    holdOnce: (cmd) => run('holdOnce', cmd),
    async release(cmd, value) {
      await waitFor(() => run('heldCount', cmd), { what: `a held call of ${cmd}` });
      return run('release', cmd, true, value);
    },
    async reject(cmd, error) {
      await waitFor(() => run('heldCount', cmd), { what: `a held call of ${cmd}` });
      return run('release', cmd, false, error);
    },
    heldCount: (cmd) => run('heldCount', cmd),
    listening: (event) => run('listening', event),
    emit: (event, payload) => run('emit', event, payload),
    channel: (id, payload) => run('channel', id, payload),
  };
}

export async function showTab(page, key) {
  await page.locator(`.nav-item[data-tab="${key}"]`).click();
  await page.locator(`[data-testid="page-${key}"]`).waitFor();
}

// Stops the page's clock just ahead of its present time; timers then run only through runFor.
export async function pauseClock(page) {
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 100);
}

// Runs the virtual clock in small steps until the frame's device poll has fired, so the next
// poll is about 3000 ms away and a shorter timer under test has its window to itself.
export async function syncToPoll(page, host) {
  const start = await host.count('scan_connected_devices');
  for (let i = 0; i < 40; i += 1) {
    await page.clock.runFor(100);
    await sleep(20);
    if ((await host.count('scan_connected_devices')) > start) {
      await sleep(50);
      return;
    }
  }
  throw new Error('no device poll within 4000 ms');
}

export const SERIAL = 'Q880S3A1B2C3';
export const adbScan = (serial = SERIAL, over = {}) => scanOf({
  adb_devices: [{ serial, state: 'device', detail: 'usb:1-1 product:q880 model:Q880S3' }],
  ...over,
});
export const felScan = (over = {}) => scanOf({
  fel_devices: [{ index: 0, mode: 'FEL', bus: 3, port: 7, summary: 'FEL device' }],
  ...over,
});

// A library entry as the back end sends it.
export function entry(over = {}) {
  const app = over.app ?? 'desk_clock';
  const filename = over.filename ?? `rtos_q880s3_${app}_20240501.img`;
  return {
    id: `${app}::${filename}`,
    app,
    title: '桌面时钟',
    description: '大字体显示时间、日期与农历，支持整点提醒',
    category: 'screen',
    icon: 'home',
    board: 'Q880S3',
    path: `/data/firmwares/${filename}`,
    filename,
    source_dir: 'firmwares',
    size_bytes: 5 * 1024 * 1024,
    bootpkg_bytes: 1024 * 1024,
    sha256: null,
    freetype_enabled: true,
    recommended_mode: 'keep_data',
    beginner_tip: '联网后自动校时',
    modified_ts: 1714600000,
    is_latest: true,
    ...over,
  };
}

// Elements whose content is wider or taller than their box where the box clips it, or that stick
// out of the pane, card or panel holding them. Scrolling boxes and deliberate one-line ellipses
// are fine.
export async function overflowingElements(page) {
  return page.evaluate(() => {
    const found = [];
    const describe = (el) => {
      const id = el.dataset.testid ? `[data-testid=${el.dataset.testid}]` : '';
      const cls = typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
      const text = (el.innerText || '').trim().slice(0, 40).replace(/\s+/g, ' ');
      return `${el.tagName.toLowerCase()}${id}${cls} "${text}"`;
    };
    const containers = '.pane, .card, .panel, .chip, .btn, .modal, .viewer, .item-card, .figure, .progress-box, .guide-card, .topbar, .sidebar';
    for (const el of document.querySelectorAll('#root *')) {
      const style = getComputedStyle(el);
      if (style.display === 'none' || style.visibility === 'hidden') continue;
      const rect = el.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0) continue;
      const clipsX = style.overflowX === 'hidden' || style.overflowX === 'clip';
      const clipsY = style.overflowY === 'hidden' || style.overflowY === 'clip';
      const ellipsis = style.textOverflow === 'ellipsis' || style.webkitLineClamp !== 'none';
      if (clipsX && !ellipsis && el.scrollWidth > el.clientWidth + 1 && el.children.length === 0) {
        found.push(`clipped horizontally: ${describe(el)}`);
      }
      if (clipsY && !ellipsis && el.scrollHeight > el.clientHeight + 1 && el.children.length === 0) {
        found.push(`clipped vertically: ${describe(el)}`);
      }
      const box = el.parentElement?.closest(containers);
      if (box) {
        const outer = box.getBoundingClientRect();
        const scrolls = (n) => {
          for (let p = n.parentElement; p && p !== box; p = p.parentElement) {
            const s = getComputedStyle(p);
            if (['auto', 'scroll'].includes(s.overflowX) || ['auto', 'scroll'].includes(s.overflowY)) return true;
          }
          return false;
        };
        if (!scrolls(el) && (rect.left < outer.left - 1 || rect.right > outer.right + 1)) {
          found.push(`outside its ${box.className.split(' ')[0]} horizontally: ${describe(el)}`);
        }
      }
    }
    return found;
  });
}
