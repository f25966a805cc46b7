// The page's only door to the back end. This module alone knows which host the page runs in:
//
// - the desktop window (WebKitGTK), recognised by window.webkit.messageHandlers.q880: a call is
//   posted as the JSON text {id, cmd, args}; the host answers through window.__Q880__.resolve(id,
//   ok, value) with the result (ok true) or the error text (ok false), pushes back-end events
//   through window.__Q880__.emit(event, payload) and channel values through
//   window.__Q880__.channel(channelId, payload);
// - the loopback test host (anything else): POST /__q880/invoke with the header X-Q880-Token and
//   the body {cmd, args}, answered {ok: true, value} or {ok: false, error}; events and channel
//   values arrive on the EventSource /__q880/events?token=… as {kind: "event", event, payload} and
//   {kind: "channel", id, payload}. The token comes from the page address (?token=…).
//
// Call and channel ids are drawn at random for each call and each channel, so that an answer or
// a channel value still on its way to an earlier load of the page (a reload during a long task)
// matches nothing here and is dropped.
//
// Command names are the program's own (get_settings, …) or "plugin:<plugin>|<cmd>" for the shell's
// built-ins. Arguments are one JSON object; a channel inside it is sent as {"__channel": <id>}.
// A failed call rejects with the error text itself (a string), which the pages show unchanged.

export function errorText(value) {
  if (typeof value === 'string') return value;
  if (value && typeof value.message === 'string') return value.message;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

function noop() {}

// A random positive integer below 2^53 (exact in a JSON number) that `taken` does not hold.
function randomId(win, taken) {
  const random = win.crypto ?? globalThis.crypto;
  const words = new Uint32Array(2);
  for (;;) {
    random.getRandomValues(words);
    const id = (words[0] & 0x1fffff) * 0x100000000 + words[1];
    if (id !== 0 && !taken.has(id)) return id;
  }
}

export function createBridge(win) {
  const pending = new Map();
  const listeners = new Map();
  const channels = new Map();

  function deliverEvent(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(payload);
      } catch (e) {
        console.error(`${event} handler error:`, e);
      }
    }
  }

  function deliverChannel(id, payload) {
    const channel = channels.get(Number(id));
    if (!channel) return;
    try {
      channel.onmessage(payload);
    } catch (e) {
      console.error('channel handler error:', e);
    }
  }

  function resolveCall(id, ok, value) {
    const call = pending.get(Number(id));
    if (!call) return;
    pending.delete(Number(id));
    if (ok) call.resolve(value === undefined ? null : value);
    else call.reject(errorText(value));
  }

  // Defined before any call so the window host always finds its way back.
  win.__Q880__ = { resolve: resolveCall, emit: deliverEvent, channel: deliverChannel };

  const webkitHandler = win.webkit?.messageHandlers?.q880;
  let kind;
  let send;

  if (webkitHandler) {
    kind = 'webkit';
    send = (cmd, args) => new Promise((resolve, reject) => {
      const id = randomId(win, pending);
      pending.set(id, { resolve, reject });
      try {
        webkitHandler.postMessage(JSON.stringify({ id, cmd, args }));
      } catch (e) {
        pending.delete(id);
        reject(errorText(e));
      }
    });
  } else {
    kind = 'http';
    const token = new URLSearchParams(win.location?.search ?? '').get('token') ?? '';
    send = async (cmd, args) => {
      let response;
      try {
        response = await win.fetch('/__q880/invoke', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Q880-Token': token },
          body: JSON.stringify({ cmd, args }),
        });
      } catch (e) {
        throw errorText(e);
      }
      let body = null;
      try {
        body = await response.json();
      } catch {
        throw `HTTP ${response.status}`;
      }
      if (body && body.ok === true) return body.value === undefined ? null : body.value;
      throw errorText(body && 'error' in body ? body.error : `HTTP ${response.status}`);
    };
    if (typeof win.EventSource === 'function') {
      const source = new win.EventSource(`/__q880/events?token=${encodeURIComponent(token)}`);
      source.onmessage = (message) => {
        let data;
        try {
          data = JSON.parse(message.data);
        } catch {
          return;
        }
        if (data?.kind === 'event') deliverEvent(data.event, data.payload);
        else if (data?.kind === 'channel') deliverChannel(data.id, data.payload);
      };
    }
  }

  function invoke(cmd, args = {}) {
    return send(cmd, args ?? {});
  }

  // A one-way channel for progress values; JSON.stringify turns it into {"__channel": id}.
  function createChannel(onmessage = noop) {
    const id = randomId(win, channels);
    const channel = {
      id,
      onmessage,
      toJSON: () => ({ __channel: id }),
      // After its command has ended a channel swallows whatever still arrives.
      close() {
        channel.onmessage = noop;
        channels.delete(id);
      },
    };
    channels.set(id, channel);
    return channel;
  }

  // Registers a handler for a back-end event and tells the shell through its listen command;
  // returns the function that removes it again (safe to call twice, and before the shell answered).
  function listen(event, handler) {
    let set = listeners.get(event);
    if (!set) {
      set = new Set();
      listeners.set(event, set);
    }
    const entry = (payload) => handler(payload);
    set.add(entry);
    const registered = invoke('plugin:event|listen', { event }).then(
      (eventId) => eventId,
      (e) => {
        console.error(`listen ${event} error:`, e);
        return null;
      },
    );
    let removed = false;
    return () => {
      if (removed) return;
      removed = true;
      set.delete(entry);
      registered.then((eventId) => {
        if (eventId === null || eventId === undefined) return;
        invoke('plugin:event|unlisten', { event, eventId }).catch((e) => {
          console.error(`unlisten ${event} error:`, e);
        });
      });
    };
  }

  const asPath = (value) => (typeof value === 'string' && value.length > 0 ? value : null);

  // Native dialogs answer with the chosen path, or null when cancelled.
  async function openDialog({ title, directory = false, filters = [] } = {}) {
    return asPath(await invoke('plugin:dialog|open', {
      options: { title, directory, multiple: false, filters },
    }));
  }

  async function saveDialog({ title, defaultPath, filters = [] } = {}) {
    return asPath(await invoke('plugin:dialog|save', {
      options: { title, defaultPath, filters },
    }));
  }

  function appVersion() {
    return invoke('plugin:app|version', {});
  }

  return { kind, invoke, createChannel, listen, openDialog, saveDialog, appVersion };
}

let current = null;

export function installBridge(win = window) {
  if (!current) current = createBridge(win);
  return current;
}

function bridge() {
  return current ?? installBridge();
}

export const invoke = (cmd, args) => bridge().invoke(cmd, args);
export const createChannel = (onmessage) => bridge().createChannel(onmessage);
export const listen = (event, handler) => bridge().listen(event, handler);
export const openDialog = (options) => bridge().openDialog(options);
export const saveDialog = (options) => bridge().saveDialog(options);
export const appVersion = () => bridge().appVersion();
