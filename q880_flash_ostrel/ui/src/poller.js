// Device polling: the next scan is armed only after the previous one has ended, so a slow scan
// stretches the cycle instead of stacking scans on a fixed beat.
export const POLL_INTERVAL_MS = 3000;

export function createPoller(scan, {
  interval = POLL_INTERVAL_MS,
  setTimer = (fn, ms) => setTimeout(fn, ms),
  clearTimer = (id) => clearTimeout(id),
} = {}) {
  let timer = null;
  // Bumped by every stop; a scan that ends after a stop sees a newer generation and arms nothing.
  let generation = 0;
  let running = false;

  function arm(gen) {
    timer = setTimer(async () => {
      timer = null;
      try {
        await scan();
      } catch (e) {
        console.error('scan_connected_devices error:', e);
      }
      if (gen === generation) arm(gen);
    }, interval);
  }

  function stop() {
    generation += 1;
    running = false;
    if (timer !== null) {
      clearTimer(timer);
      timer = null;
    }
  }

  function start() {
    stop();
    running = true;
    arm(generation);
  }

  return { start, stop, isRunning: () => running };
}
