// Shared pieces of the end-to-end tests: a fake adb on PATH, the loopback test host and a
// headless Chromium with a fresh profile.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.Q880_CHROMIUM || '/usr/bin/chromium';
export const OUT_DIR = process.env.Q880_E2E_OUT || path.join(tmpdir(), 'q880-page-e2e');

// adb stand-in: answers "version" and "devices -l" from files in its folder, so a test can change
// the attached devices and how long a listing takes; every call is appended to adb.log.
const FAKE_ADB = `#!/bin/sh
dir="$(dirname "$0")"
echo "$*" >> "$dir/adb.log"
case "$1" in
  version)
    echo "Android Debug Bridge version 1.0.41"
    echo "Version 35.0.0-q880-e2e"
    ;;
  devices)
    if [ -s "$dir/adb.delay" ]; then sleep "$(cat "$dir/adb.delay")"; fi
    echo "List of devices attached"
    if [ -f "$dir/adb.devices" ]; then cat "$dir/adb.devices"; fi
    echo
    ;;
esac
exit 0
`;

export function makeSandbox() {
  const root = mkdtempSync(path.join(tmpdir(), 'q880-page-e2e-'));
  const bin = path.join(root, 'bin');
  mkdirSync(bin);
  const adb = path.join(bin, 'adb');
  writeFileSync(adb, FAKE_ADB);
  chmodSync(adb, 0o755);
  for (const d of ['home', 'cache', 'config', 'data', 'profile']) mkdirSync(path.join(root, d));
  return {
    root,
    bin,
    profile: path.join(root, 'profile'),
    setDevices(lines) {
      writeFileSync(path.join(bin, 'adb.devices'), lines.map((l) => `${l}\n`).join(''));
    },
    setScanDelay(seconds) {
      writeFileSync(path.join(bin, 'adb.delay'), seconds ? String(seconds) : '');
    },
    env() {
      return {
        ...process.env,
        PATH: `${bin}:${process.env.PATH ?? '/usr/bin:/bin'}`,
        HOME: path.join(root, 'home'),
        XDG_CACHE_HOME: path.join(root, 'cache'),
        XDG_CONFIG_HOME: path.join(root, 'config'),
        XDG_DATA_HOME: path.join(root, 'data'),
      };
    },
    remove() {
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// Starts the scripted HTTPS server with a routes file and resolves with what it prints when it is
// ready: {url, port, ca}.
export function startHttpsServer(routesFile, { timeoutMs = 20000 } = {}) {
  const exe = process.env.Q880_HTTPS_TEST_SERVER;
  if (!exe) throw new Error('Q880_HTTPS_TEST_SERVER is not set: run this test through ctest (q880_page_e2e)');
  const child = spawn(exe, ['--routes', routesFile], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`https-test-server not ready within ${timeoutMs} ms\n${stderr}`)), timeoutMs);
    child.stdout.on('data', (d) => {
      out += d;
      const line = out.split('\n').find((l) => l.startsWith('{'));
      if (!line) return;
      clearTimeout(timer);
      resolve({
        ...JSON.parse(line),
        async stop() {
          if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
          await exited;
        },
      });
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`https-test-server ended early (${code})\n${stderr}`));
    });
  });
}

const URL_PATTERN = /https?:\/\/127\.0\.0\.1:\d+\/index\.html\?token=[^\s"']+/;

// Starts the test host and resolves with the page address it prints on standard output. `wrap`
// runs it under another program (the USB emulator: its argument list before the "--").
export function startTestHost(env, { timeoutMs = 20000, wrap = null, args: hostArgs = [] } = {}) {
  const exe = process.env.Q880_TESTHOST;
  if (!exe) {
    throw new Error('Q880_TESTHOST is not set: run this test through ctest (q880_page_e2e)');
  }
  const [program, args] = wrap ? [wrap[0], [...wrap.slice(1), '--', exe, ...hostArgs]] : [exe, hostArgs];
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const url = new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`test host printed no address within ${timeoutMs} ms\n${stderr}`)), timeoutMs);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(URL_PATTERN);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    });
    child.once('error', (e) => { clearTimeout(timer); reject(e); });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      reject(new Error(`test host ended early (${code ?? signal})\n${stderr}`));
    });
  });
  return url.then((address) => ({
    url: address,
    pid: child.pid,
    origin: new URL(address).origin,
    stderr: () => stderr,
    exited,
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGTERM');
      const hard = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(hard);
    },
  }), (e) => {
    child.kill('SIGKILL');
    throw e;
  });
}

// Answers the next file and folder dialogs of the test host in this order.
export async function setDialogAnswers(page, answers) {
  const status = await page.evaluate(async (body) => {
    const token = new URLSearchParams(window.location.search).get('token');
    const r = await fetch('/__q880/test/dialogs', {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'X-Q880-Token': token }, body: JSON.stringify(body),
    });
    return r.status;
  }, { answers });
  if (status !== 200) throw new Error(`the test host refused the dialog answers (${status})`);
}

export async function launchBrowser(profileDir) {
  return chromium.launchPersistentContext(profileDir, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1260, height: 820 },
    locale: 'zh-CN',
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
}

// Keeps every back-end call the page makes, with the times it went out and came back.
export function recordCalls(page) {
  const calls = [];
  const byRequest = new Map();
  page.on('request', (req) => {
    if (!req.url().includes('/__q880/invoke')) return;
    let body = {};
    try { body = req.postDataJSON() ?? {}; } catch { /* not JSON */ }
    const call = { cmd: body.cmd, args: body.args, sent: Date.now(), done: null, answer: undefined };
    calls.push(call);
    byRequest.set(req, call);
  });
  page.on('requestfinished', async (req) => {
    const call = byRequest.get(req);
    if (!call) return;
    const done = Date.now();
    try {
      call.answer = await (await req.response()).json();
    } catch {
      call.answer = null;
    }
    call.done = done;
  });
  page.on('requestfailed', (req) => {
    const call = byRequest.get(req);
    if (call) {
      call.answer = null;
      call.done = Date.now();
    }
  });
  return {
    all: () => calls,
    of: (cmd) => calls.filter((c) => c.cmd === cmd),
  };
}

// Stands between the page and the host for chosen commands: answers queued for a command are
// served instead of the host's, and every call of a command can be held back for a while first.
export async function interceptCalls(page) {
  const queued = new Map();
  const delays = new Map();
  await page.route('**/__q880/invoke', async (route) => {
    let cmd;
    try { cmd = route.request().postDataJSON()?.cmd; } catch { cmd = undefined; }
    const delay = delays.get(cmd) ?? 0;
    if (delay > 0) await new Promise((r) => setTimeout(r, delay));
    const list = queued.get(cmd);
    if (list && list.length > 0) {
      await route.fulfill({ contentType: 'application/json', body: JSON.stringify(list.shift()) });
    } else {
      await route.continue();
    }
  });
  return {
    answer(cmd, value) {
      if (!queued.has(cmd)) queued.set(cmd, []);
      queued.get(cmd).push({ ok: true, value });
    },
    fail(cmd, error) {
      if (!queued.has(cmd)) queued.set(cmd, []);
      queued.get(cmd).push({ ok: false, error });
    },
    delay(cmd, ms) {
      delays.set(cmd, ms);
    },
  };
}

export async function waitFor(predicate, { timeoutMs = 10000, stepMs = 25, what = 'condition' } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await predicate();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A DeviceScan answer as the back end sends it.
export const scanOf = (over = {}) => ({
  fel_devices: [],
  adb_devices: [],
  kaldurcli_available: true,
  adb_available: true,
  raw_fel: '',
  raw_adb: '',
  scan_status: 'ok',
  skip_reason: null,
  ...over,
});
