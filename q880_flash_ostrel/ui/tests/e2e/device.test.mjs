// The device pages the way a user works them: the test host under usb-emulator with the real
// kaldurcli flashing the emulated device, and Debian's real adb client against the scripted adb
// server for the self-test. Each test starts its own host, so each has a fresh device.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { after, describe, it } from 'node:test';
import {
  launchBrowser, makeSandbox, recordCalls, setDialogAnswers, startTestHost, waitFor,
} from './support.mjs';

const TOOLS = ['Q880_USB_EMULATOR', 'Q880_KALDURCLI', 'Q880_TEST_PACKAGE_TOOL'];
const missingTools = TOOLS.filter((v) => !process.env[v]);
const ADB_SERVER = process.env.Q880_ADB_TEST_SERVER;
const UNSHARE = '/usr/bin/unshare';

// The host looks for other flashers among all processes; in a PID namespace of its own it sees
// only its own children, not the flashers of tests running beside this one.
const ownPidNamespace = (() => {
  if (!existsSync(UNSHARE)) return false;
  try {
    execFileSync(UNSHARE, ['-Urpf', '--mount-proc', 'true'], { stdio: 'ignore', timeout: 10000 });
    return true;
  } catch {
    return false;
  }
})();

function childPids(pid) {
  try {
    return readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim().split(/\s+/).filter(Boolean).map(Number);
  } catch {
    return [];
  }
}

// The scripted adb server with one running Q880 whose probes all answer well; its client wrapper
// replaces the sandbox's adb stand-in.
async function startAdbServer(sandbox, devices) {
  const script = path.join(sandbox.root, 'adb-script.json');
  writeFileSync(script, JSON.stringify({ devices, default: { stderr: 'no script\n', exit: 127 } }));
  const wrapper = path.join(sandbox.bin, 'adb');
  rmSync(wrapper, { force: true });
  const child = spawn(ADB_SERVER, ['--client-wrapper', wrapper, script], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`adb-test-server not listening\n${stderr}`)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      if (/listening on \d+/.test(out)) { clearTimeout(timer); resolve(); }
    });
    exited.then((code) => { clearTimeout(timer); reject(new Error(`adb-test-server ended (${code})\n${stderr}`)); });
  }).catch((e) => { child.kill('SIGKILL'); throw e; });
  return {
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
    },
  };
}

const answers = (stdout) => [{ stdout }];
function runningQ880(serial) {
  return {
    serial,
    state: 'device',
    devpath: 'usb:1-1',
    product: 'q880s3',
    model: 'Q880S3 Display',
    device: 'q880s3',
    features: 'shell_v2,cmd,stat_v2',
    vars: { screen: 'awake' },
    commands: {
      free: answers('Total Heap Size: 16777216\nFree: 6291456\nMin Free: 5242880\n'),
      disp: answers('screen 0:\nmgr0: 480x800 rgb backlight(200) fps:60\nBUF enable ch[0] lyr[0]\nBUF enable ch[1] lyr[0]\n'),
      'screen_standby status': [{ when: { screen: 'asleep' }, stdout: 'screen=asleep\n' }, { stdout: 'screen=awake\n' }],
      'screen_standby on': [{ set: { screen: 'asleep' }, set_after_ms: 100 }],
      'screen_standby off': [{ set: { screen: 'awake' }, set_after_ms: 100 }],
      'ls /sdcard': answers('music\nphotos\nvideos\nSystem Volume Information\n'),
      factory_link: answers('PASS\n'),
      factory_check: answers('KEY1 OK\nADC 1.23V\nTF OK\n'),
      'mp4_ctl status': answers('[mp4 status] state=idle\n'),
    },
  };
}

describe('flash and self-test against emulated devices', { skip: missingTools.length ? `not set: ${missingTools.join(', ')}` : false }, () => {
  const cleanups = [];
  let sandbox = null;

  after(() => sandbox?.remove());

  // Each test ends what it started, newest first.
  function freshSandbox(t) {
    t.after(async () => {
      while (cleanups.length > 0) await cleanups.pop()();
    });
    sandbox?.remove();
    sandbox = makeSandbox();
    return sandbox;
  }

  // The host under usb-emulator with one device in download mode. `stop()` ends the host the way
  // closing the window does, and the emulator writes the device's storage when it has ended.
  async function startDesk(box, storage) {
    const emulator = [process.env.Q880_USB_EMULATOR, '--reenum-delay', '100', '--dram-polls', '1',
      '--storage-out', storage];
    const wrap = ownPidNamespace ? [UNSHARE, '-Urpf', '--mount-proc', '--kill-child', '--', ...emulator] : emulator;
    const host = await startTestHost(box.env(), { wrap });
    let stopped = false;
    const stop = async () => {
      if (stopped) return;
      stopped = true;
      const target = ownPidNamespace ? childPids(host.pid)[0] : host.pid;
      if (target) process.kill(target, 'SIGTERM');
      const hard = setTimeout(() => { try { process.kill(host.pid, 'SIGKILL'); } catch { /* gone */ } }, 60000);
      await host.exited;
      clearTimeout(hard);
    };
    cleanups.push(stop);
    return { ...host, stop };
  }

  // The page, once the back end has answered its first device scan; null (the test skipped)
  // when the back end was built without one.
  async function openPage(t, box, host) {
    const dir = path.join(box.profile, String(Date.now()));
    mkdirSync(dir);
    const context = await launchBrowser(dir);
    cleanups.push(() => context.close());
    const page = context.pages()[0] ?? await context.newPage();
    const calls = recordCalls(page);
    await page.goto(host.url);
    await page.locator('.sidebar').waitFor();
    return { page, calls };
  }

  // A folder with one package, added through the flash page's own button; its card selected in
  // the mode that writes every partition.
  async function choosePackage(box, page, bulkBytes = 0) {
    const folder = path.join(box.root, 'firmwares');
    const expected = path.join(box.root, 'expected');
    mkdirSync(folder, { recursive: true });
    const file = path.join(folder, 'rtos_q880s3_bench_build.img');
    execFileSync(process.env.Q880_TEST_PACKAGE_TOOL, [file, expected, ...(bulkBytes ? [String(bulkBytes)] : [])]);
    await setDialogAnswers(page, [folder]);
    await page.locator('[data-action="add-folder"]').click();
    const card = page.locator('[data-testid="fw-card"]', { hasText: 'rtos_q880s3_bench_build' });
    await card.waitFor({ timeout: 20000 });
    await card.click();
    await page.locator('[data-mode="full_erase"]').click();
    return { file, expected };
  }

  it('flashes a library image to the device: progress to 100, the log filled, every partition on the storage', async (t) => {
    const box = freshSandbox(t);
    const storage = path.join(box.root, 'storage.bin');
    const host = await startDesk(box, storage);
    const opened = await openPage(t, box, host);
    const { page, calls } = opened;
    const { expected } = await choosePackage(box, page);

    // The device poll finds the emulated device in download mode.
    const start = page.locator('[data-action="start"]');
    await waitFor(async () => (await start.innerText()).trim() === '立即开始烧录' && await start.isEnabled(),
      { timeoutMs: 20000, what: 'the device in download mode' });
    await start.click();
    const result = page.locator('[data-testid="result"]');
    await result.waitFor({ timeout: 120000 });
    const summary = (await result.innerText()).trim();
    assert.equal(await result.getAttribute('data-ok'), 'true', summary);
    assert.equal(await page.locator('[data-testid="progress-pct"]').innerText(), '100%');
    assert.equal(await page.locator('[data-testid="progress"]').getAttribute('data-tone'), 'green');
    const lines = await page.locator('[data-testid="flash-log"] .log-line').allInnerTexts();
    assert.ok(lines.length > 10, lines.join('\n'));
    assert.ok(lines.some((l) => l.includes('All partitions flashed successfully')), lines.join('\n'));
    assert.ok(lines.every((l) => !l.includes('<')), 'log lines are text');
    assert.match(await page.locator('.log-toggle').innerText(), new RegExp(`^实时烧录日志（${lines.length} 行）`));
    // What the page sent: the request the page built, with the device of the last scan.
    const request = calls.of('start_flash_firmware')[0].args.request;
    assert.equal(request.mode, 'full_erase');
    assert.equal(request.verify, true);
    assert.equal(request.post_action, 'reboot');
    assert.equal(typeof request.bus, 'number');
    // The button is back, and the frame rescans after the run.
    await waitFor(async () => (await start.innerText()).trim() !== '中止烧录', { what: 'the idle button' });

    await host.stop();
    const written = readFileSync(storage);
    const files = readdirSync(expected);
    assert.ok(files.length >= 4, files.join(', '));
    for (const f of files) {
      const offset = Number.parseInt(f, 10);
      const want = readFileSync(path.join(expected, f));
      assert.ok(written.length >= offset + want.length, `storage ends before the image at ${offset}`);
      assert.ok(written.subarray(offset, offset + want.length).equals(want), `image at ${offset} differs`);
    }
  });

  it('cancels a flash in the middle of a partition', async (t) => {
    const box = freshSandbox(t);
    const host = await startDesk(box, path.join(box.root, 'storage.bin'));
    const opened = await openPage(t, box, host);
    const { page, calls } = opened;
    await choosePackage(box, page, 48 << 20);
    const start = page.locator('[data-action="start"]');
    await waitFor(async () => (await start.innerText()).trim() === '立即开始烧录' && await start.isEnabled(),
      { timeoutMs: 20000, what: 'the device in download mode' });
    await start.click();
    const log = page.locator('[data-testid="flash-log"]');
    const result = page.locator('[data-testid="result"]');
    await waitFor(async () => {
      if (await result.count() > 0) return true;
      return (await log.count()) > 0 && (await log.innerText()).includes('Flashing partition: bulk');
    }, { timeoutMs: 60000, what: 'the bulk partition' });
    if (await result.count() > 0) {
      const summary = (await result.innerText()).trim();
      assert.fail(`the flash ended before the bulk partition: ${summary}`);
    }
    // While running, the page is locked and offers only the cancel button.
    assert.equal(await page.locator('[data-mode="bootA"]').isDisabled(), true);
    assert.equal(await page.locator('[data-action="local"]').isDisabled(), true);
    await page.locator('[data-action="cancel"]').click();
    await result.waitFor({ timeout: 60000 });
    assert.equal(await result.getAttribute('data-ok'), 'false');
    assert.equal((await result.innerText()).trim(), '烧录已被用户中止');
    assert.equal(await page.locator('[data-testid="progress"]').getAttribute('data-tone'), 'red');
    const text = await log.innerText();
    assert.ok(!text.includes('All partitions flashed successfully'), text);
    assert.equal(calls.of('cancel_flash_firmware').length, 1);
    await waitFor(async () => (await start.innerText()).trim() !== '中止烧录', { what: 'the idle button' });
  });

  it('runs the self-test to its report and exports it', { skip: ADB_SERVER ? false : 'Q880_ADB_TEST_SERVER is not set' }, async (t) => {
    const box = freshSandbox(t);
    const adb = await startAdbServer(box, [runningQ880('20080411')]);
    cleanups.push(() => adb.stop());
    const host = await startDesk(box, path.join(box.root, 'storage.bin'));
    const opened = await openPage(t, box, host);
    const { page, calls } = opened;
    await page.locator('.nav-item[data-tab="hwtest"]').click();
    const run = page.locator('[data-action="run"]');
    await waitFor(() => run.isEnabled(), { timeoutMs: 20000, what: 'the running device' });
    await run.click();
    const figures = page.locator('[data-testid="figures"]');
    const error = page.locator('[data-testid="hw-error"]');
    await waitFor(async () => (await figures.count()) > 0 || (await error.count()) > 0, { timeoutMs: 120000, what: 'the report' });
    if (await error.count() > 0) {
      const text = (await error.innerText()).trim();
      assert.fail(`the self-test failed: ${text}`);
    }
    const report = calls.of('run_hw_test_suite')[0].answer.value;
    assert.equal(calls.of('run_hw_test_suite')[0].args.options.serial, '20080411');
    assert.equal(await page.locator('[data-figure="passed"]').innerText(), String(report.passed));
    assert.equal(await page.locator('[data-figure="failed"]').innerText(), String(report.failed));
    assert.ok(report.items.length > 3);
    assert.equal(await page.locator('[data-testid="hw-item"]').count(), report.items.length);
    const statuses = await page.locator('[data-testid="hw-status"]').allInnerTexts();
    assert.ok(statuses.every((s) => ['通过', '注意', '失败', '跳过'].includes(s.trim())), statuses.join(' '));

    // The report is written through the save dialog, byte for byte as the back end made it.
    const target = path.join(box.root, 'report.md');
    await setDialogAnswers(page, [target]);
    await page.locator('[data-action="export"]').click();
    await waitFor(() => existsSync(target) && calls.of('save_text_file').some((c) => c.done), { what: 'the exported report' });
    assert.equal(readFileSync(target, 'utf8'), report.markdown);
    assert.equal(await page.locator('[data-testid="export-error"]').count(), 0);

    // The console runs a command on the device and shows its output as text.
    await page.locator('[data-testid="command"]').fill('free');
    await page.locator('[data-action="send"]').click();
    const out = page.locator('[data-testid="device-console"]');
    await waitFor(async () => (await out.innerText()).includes('Free: 6291456'), { timeoutMs: 20000, what: 'the console output' });
    assert.match(await out.innerText(), /^\$ free {2}\(\d+ ms\)\n/);
  });
});
