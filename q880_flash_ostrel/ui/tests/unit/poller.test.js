import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPoller, POLL_INTERVAL_MS } from '../../src/poller.js';

// Records when scans start and end in fake time; each scan lasts `durations[i]` ms.
function scanner(durations) {
  const log = [];
  let i = 0;
  const scan = () => new Promise((resolve) => {
    const d = durations[Math.min(i, durations.length - 1)];
    i += 1;
    log.push(['start', Date.now()]);
    if (d === 0) {
      log.push(['end', Date.now()]);
      resolve();
      return;
    }
    setTimeout(() => {
      log.push(['end', Date.now()]);
      resolve();
    }, d);
  });
  return { scan, log };
}

describe('device poller', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(0);
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('polls every 3000 ms counted from the end of the previous scan', async () => {
    expect(POLL_INTERVAL_MS).toBe(3000);
    const { scan, log } = scanner([500, 2000, 0]);
    const poller = createPoller(scan);
    poller.start();
    await vi.advanceTimersByTimeAsync(2999);
    expect(log).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(log).toEqual([['start', 3000]]);
    await vi.advanceTimersByTimeAsync(500 + 3000 + 2000 + 3000);
    expect(log).toEqual([
      ['start', 3000], ['end', 3500],
      ['start', 6500], ['end', 8500], // a slow scan stretches the cycle
      ['start', 11500], ['end', 11500],
    ]);
    poller.stop();
  });

  it('never runs two scans at once, even when a scan outlasts the interval', async () => {
    let active = 0;
    let maxActive = 0;
    const scan = () => new Promise((resolve) => {
      active += 1;
      maxActive = Math.max(maxActive, active);
      setTimeout(() => { active -= 1; resolve(); }, 10000);
    });
    const poller = createPoller(scan);
    poller.start();
    await vi.advanceTimersByTimeAsync(60000);
    expect(maxActive).toBe(1);
    poller.stop();
  });

  it('stop cancels the pending timer and a scan under way arms nothing', async () => {
    const { scan, log } = scanner([1000]);
    const poller = createPoller(scan);
    poller.start();
    await vi.advanceTimersByTimeAsync(3500); // scan under way
    poller.stop();
    await vi.advanceTimersByTimeAsync(20000);
    expect(log).toEqual([['start', 3000], ['end', 4000]]);
    expect(poller.isRunning()).toBe(false);

    const idle = scanner([0]);
    const p2 = createPoller(idle.scan);
    p2.start();
    await vi.advanceTimersByTimeAsync(2000);
    p2.stop();
    await vi.advanceTimersByTimeAsync(20000);
    expect(idle.log).toEqual([]);
  });

  it('start restarts the cycle from a fresh 3000 ms', async () => {
    const { scan, log } = scanner([0]);
    const poller = createPoller(scan);
    poller.start();
    await vi.advanceTimersByTimeAsync(2500);
    poller.start(); // e.g. the USB backend changed
    await vi.advanceTimersByTimeAsync(2999);
    expect(log).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(log).toEqual([['start', 5500], ['end', 5500]]);
    poller.stop();
  });

  it('keeps polling after a failing scan', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    let calls = 0;
    const poller = createPoller(async () => {
      calls += 1;
      throw new Error('boom');
    });
    poller.start();
    await vi.advanceTimersByTimeAsync(9000);
    expect(calls).toBe(3);
    poller.stop();
    errors.mockRestore();
  });
});
