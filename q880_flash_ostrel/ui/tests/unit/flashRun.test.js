// The flash run the frame keeps for the flash page: what survives the page leaving and coming
// back, and what still goes with it.
import { describe, expect, it } from 'vitest';
import { createFlashRun } from '../../src/pages/flashRun.js';

// A back end whose start command waits for the test, and whose events reach only listeners that
// are registered.
function fakeBackEnd() {
  const handlers = new Map();
  const calls = [];
  let finish = null;
  const invoke = (cmd, args) => {
    calls.push({ cmd, args });
    if (cmd !== 'start_flash_firmware') return Promise.resolve(true);
    return new Promise((resolve, reject) => { finish = { resolve, reject }; });
  };
  const listen = (event, handler) => {
    if (!handlers.has(event)) handlers.set(event, new Set());
    const entry = (p) => handler(p);
    handlers.get(event).add(entry);
    return () => handlers.get(event).delete(entry);
  };
  return {
    invoke,
    listen,
    calls,
    emit: (event, payload) => { for (const h of handlers.get(event) ?? []) h(payload); },
    listeners: (event) => handlers.get(event)?.size ?? 0,
    answer: (value) => finish.resolve(value),
    refuse: (text) => finish.reject(text),
  };
}

function setUp() {
  const back = fakeBackEnd();
  const frame = [];
  const run = createFlashRun({
    invoke: back.invoke,
    listen: back.listen,
    onFlashingChange: (v) => frame.push(v ? 'flashing' : 'idle'),
    onFlashFinished: () => frame.push('finished'),
  });
  return { back, frame, run };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const FIRST = { stage: 'prepare', percent: 2 };
const WRITE = { stage: 'write', percent: 57 };
const SETUP = { selectedId: 'desk_clock::1', mode: 'keep_data' };
const OK = { ok: true, exit_code: 0, duration_ms: 4000, summary: '完成' };

describe('flash run kept by the frame', () => {
  it('follows a run while the page is away and keeps its result until the page was shown again', async () => {
    const { back, frame, run } = setUp();
    const detach = run.attach();
    back.emit('flash:log', { level: 'info', line: 'before' });
    const done = run.start({ request: { mode: 'keep_data' }, progress: FIRST, setup: SETUP });
    expect(back.calls).toEqual([{ cmd: 'start_flash_firmware', args: { request: { mode: 'keep_data' } } }]);
    expect(run.getState()).toMatchObject({ running: true, progress: FIRST, log: [], result: null, setup: SETUP });
    expect(frame).toEqual(['flashing']);

    // The page goes; the run goes on and still hears its events.
    run.toggleLog();
    detach();
    detach();
    back.emit('flash:progress', WRITE);
    back.emit('flash:log', { level: 'ok', line: 'written' });
    back.answer(OK);
    await done;
    expect(frame).toEqual(['flashing', 'idle', 'finished']);
    back.emit('flash:log', { level: 'info', line: 'late' });
    expect(run.getState()).toMatchObject({
      running: false,
      progress: WRITE,
      log: [{ level: 'ok', line: 'written' }, { level: 'info', line: 'late' }],
      logOpen: false,
      result: OK,
      setup: SETUP,
    });

    // Shown again: all of it is there. Left again while idle: it goes with the page, and events
    // are no longer followed.
    const again = run.attach();
    expect(run.getState().result).toBe(OK);
    again();
    expect(run.getState()).toMatchObject({
      running: false, progress: null, log: [], logOpen: true, result: null, setup: null,
    });
    expect([back.listeners('flash:progress'), back.listeners('flash:log')]).toEqual([0, 0]);
  });

  it('drops a finished run with the page, as the page did, and follows events only while shown', () => {
    const { back, run } = setUp();
    let detach = run.attach();
    back.emit('flash:progress', WRITE);
    expect(run.getState().progress).toBe(WRITE);
    detach();
    expect(run.getState().progress).toBe(null);
    expect(back.listeners('flash:progress')).toBe(0);
    back.emit('flash:progress', FIRST);
    detach = run.attach();
    expect(run.getState().progress).toBe(null);
    expect(back.listeners('flash:progress')).toBe(1);
    detach();
  });

  it('turns a refused start into a failed result and an error line, one start at a time', async () => {
    const { back, frame, run } = setUp();
    const detach = run.attach();
    let notified = 0;
    const unsubscribe = run.subscribe(() => { notified += 1; });
    const done = run.start({ request: {}, progress: FIRST, setup: SETUP });
    await run.start({ request: { second: true }, progress: FIRST, setup: SETUP });
    expect(back.calls.filter((c) => c.cmd === 'start_flash_firmware')).toHaveLength(1);
    back.emit('flash:log', { level: 'info', line: 'waiting' });
    run.cancel();
    await flush();
    expect(back.calls.at(-1)).toEqual({ cmd: 'cancel_flash_firmware', args: {} });
    expect(run.getState().running).toBe(true);
    back.refuse('烧录或更新正在进行，请等待当前任务结束');
    await done;
    expect(run.getState()).toMatchObject({
      running: false,
      result: { ok: false, exit_code: -1, duration_ms: 0, summary: '烧录或更新正在进行，请等待当前任务结束' },
      log: [{ level: 'info', line: 'waiting' }, { level: 'error', line: '烧录或更新正在进行，请等待当前任务结束' }],
    });
    expect(frame).toEqual(['flashing', 'idle', 'finished']);
    expect(notified).toBeGreaterThan(0);
    run.dropResult();
    expect(run.getState().result).toBe(null);
    unsubscribe();
    detach();
  });
});
