// A stand-in for the desktop window's host, installed into the page before its scripts run. The
// page's own bridge sees window.webkit.messageHandlers.q880 and talks the window protocol to it;
// the test decides every answer (window.__fakeHost), pushes events and channel values, and reads
// back each call the page made. Answers come back on a microtask, so a virtual clock installed by
// the test does not hold them up.
(() => {
  const config = window.__fakeHostConfig ?? {};
  const calls = [];
  const held = [];
  const queued = new Map();
  const standing = new Map(Object.entries(config.answers ?? {}));
  const listeners = new Map();
  let nextListener = 1;

  const DEFAULTS = {
    get_settings: { ok: true, value: { kaldurcli_path: '', adb_path: '', extra_firmware_dirs: [] } },
    get_tool_status: {
      ok: true,
      value: {
        kaldurcli: '/opt/q880/bin/kaldurcli',
        kaldurcli_version: 'kaldurcli 0.2.4',
        adb: '/usr/bin/adb',
        adb_version: 'Android Debug Bridge version 1.0.41',
        default_firmware_dirs: [],
      },
    },
    list_firmwares: { ok: true, value: [] },
    scan_connected_devices: {
      ok: true,
      value: {
        fel_devices: [], adb_devices: [], kaldurcli_available: true, adb_available: true,
        raw_fel: '', raw_adb: '', scan_status: 'ok', skip_reason: null,
      },
    },
    'plugin:app|version': { ok: true, value: '1.1.0' },
    'plugin:dialog|open': { ok: true, value: null },
    'plugin:dialog|save': { ok: true, value: null },
    cancel_flash_firmware: { ok: true, value: true },
  };

  function reply(call, answer) {
    call.answered = true;
    call.ok = answer.ok;
    const { value } = answer; // read once: a test may give it as a getter
    call.answer = value;
    queueMicrotask(() => window.__Q880__.resolve(call.id, answer.ok, value));
  }

  function postMessage(text) {
    const { id, cmd, args } = JSON.parse(text);
    const call = { id, cmd, args, answered: false, seq: calls.length };
    calls.push(call);
    if (cmd === 'plugin:event|listen') {
      listeners.set(args.event, (listeners.get(args.event) ?? 0) + 1);
      reply(call, { ok: true, value: nextListener++ });
      return;
    }
    if (cmd === 'plugin:event|unlisten') {
      listeners.set(args.event, Math.max(0, (listeners.get(args.event) ?? 0) - 1));
      reply(call, { ok: true, value: null });
      return;
    }
    const queue = queued.get(cmd);
    const answer = queue && queue.length > 0 ? queue.shift() : (standing.get(cmd) ?? DEFAULTS[cmd]);
    if (!answer || answer.hold) {
      held.push(call);
      return;
    }
    reply(call, answer);
  }

  window.webkit = { messageHandlers: { q880: { postMessage } } };

  const enqueue = (cmd, answer) => {
    if (!queued.has(cmd)) queued.set(cmd, []);
    queued.get(cmd).push(answer);
  };

  window.__fakeHost = {
    calls,
    // Standing answers, used whenever nothing is queued.
    answer(cmd, value) { standing.set(cmd, { ok: true, value }); },
    fail(cmd, error) { standing.set(cmd, { ok: false, value: error }); },
    hold(cmd) { standing.set(cmd, { hold: true }); },
    // One-off answers, used in order before the standing one.
    answerOnce(cmd, value) { enqueue(cmd, { ok: true, value }); },
    failOnce(cmd, error) { enqueue(cmd, { ok: false, value: error }); },
    holdOnce(cmd) { enqueue(cmd, { hold: true }); },
    // Answers the oldest held call of a command; false when none is waiting.
    release(cmd, ok, value) {
      const i = held.findIndex((c) => c.cmd === cmd);
      if (i < 0) return false;
      const [call] = held.splice(i, 1);
      reply(call, { ok, value });
      return true;
    },
    heldCount(cmd) { return held.filter((c) => c.cmd === cmd).length; },
    listening(event) { return listeners.get(event) ?? 0; },
    emit(event, payload) { window.__Q880__.emit(event, payload); },
    channel(id, payload) { window.__Q880__.channel(id, payload); },
  };
})();
