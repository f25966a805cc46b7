// The flash run: what the flash page shows of a flash (progress, log, result, the running flag).
// The frame owns it, so it outlives the page: a user who leaves the tab while a flash runs finds
// the progress, the log and the abort button again on coming back, and the result of a run that
// ended meanwhile. Everything else on the page still starts afresh with each visit.
import {
  errorText as bridgeErrorText, invoke as bridgeInvoke, listen as bridgeListen,
} from '../bridge.js';
import { appendLog } from './flash.js';

const IDLE = Object.freeze({
  running: false,
  progress: null,
  log: Object.freeze([]),
  logOpen: true,
  result: null,
  // What the page showed when it started the run (its selection and options), so a page that
  // comes back draws the run as it was started; null when no run is kept.
  setup: null,
});

// The frame's operations: onFlashingChange(bool) around the start command, onFlashFinished()
// after it. invoke/listen are the bridge's unless a test gives its own.
export function createFlashRun({
  onFlashingChange = () => {},
  onFlashFinished = () => {},
  invoke = bridgeInvoke,
  listen = bridgeListen,
  errorText = bridgeErrorText,
} = {}) {
  let state = IDLE;
  const subscribers = new Set();
  let shown = 0;
  let unlisten = null;

  function update(change) {
    state = Object.freeze({ ...state, ...change });
    for (const fn of [...subscribers]) fn();
  }

  // Events count while the page is shown (as they always did) and while a run is kept, so a run
  // followed from another tab ends up exactly where it would have on the page.
  function follow() {
    if (unlisten) return;
    const offProgress = listen('flash:progress', (payload) => {
      if (payload && typeof payload === 'object') update({ progress: payload });
    });
    const offLog = listen('flash:log', (payload) => {
      if (payload && typeof payload === 'object') update({ log: appendLog(state.log, payload) });
    });
    unlisten = () => {
      offProgress();
      offLog();
    };
  }

  function unfollow() {
    if (!unlisten) return;
    unlisten();
    unlisten = null;
  }

  function attach() {
    shown += 1;
    follow();
    let detached = false;
    return () => {
      if (detached) return;
      detached = true;
      shown -= 1;
      if (shown > 0 || state.running) return;
      // Left while idle: the last run goes with the page, as the page's other state does.
      state = IDLE;
      unfollow();
      for (const fn of [...subscribers]) fn();
    };
  }

  // Starts a run with the request the page built; `progress` is the page's first progress record
  // and `setup` what it needs to draw the run again. Resolves when the start command has returned.
  async function start({ request, progress, setup }) {
    if (state.running) return;
    follow();
    update({
      running: true, progress, log: [], logOpen: true, result: null, setup: setup ?? {},
    });
    onFlashingChange(true);
    try {
      const answer = await invoke('start_flash_firmware', { request });
      update({ result: answer && typeof answer === 'object' ? answer : { ok: false, summary: String(answer) } });
    } catch (e) {
      const text = errorText(e);
      update({
        result: { ok: false, exit_code: -1, duration_ms: 0, summary: text },
        log: appendLog(state.log, { level: 'error', line: text }),
      });
    } finally {
      update({ running: false });
      onFlashingChange(false);
      onFlashFinished();
    }
  }

  // The run ends only when the start command returns; the answer to the cancel is not read.
  function cancel() {
    invoke('cancel_flash_firmware', {}).catch((e) => console.error('cancel_flash_firmware error:', e));
  }

  return {
    getState: () => state,
    subscribe(fn) {
      subscribers.add(fn);
      return () => subscribers.delete(fn);
    },
    attach,
    start,
    cancel,
    toggleLog: () => update({ logOpen: !state.logOpen }),
    dropResult: () => {
      if (state.result !== null) update({ result: null });
    },
  };
}
