// Stand-in page, embedded while the real page is not built: the bridge and one status call.
const pending = new Map();
const handlers = new Map();
const channels = new Map();
let nextId = 1;
const testHost = new URLSearchParams(location.search).get("token");

window.__Q880__ = {
  resolve(id, ok, value) {
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    ok ? p.resolve(value) : p.reject(value);
  },
  emit(event, payload) {
    for (const h of handlers.get(event) || []) h(payload);
  },
  channel(id, payload) {
    const h = channels.get(id);
    if (h) h(payload);
  },
  invoke(cmd, args = {}) {
    if (testHost) {
      return fetch("/__q880/invoke", {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-Q880-Token": testHost },
        body: JSON.stringify({ cmd, args }),
      })
        .then((r) => r.json())
        .then((r) => (r.ok ? r.value : Promise.reject(r.error)));
    }
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve, reject });
      window.webkit.messageHandlers.q880.postMessage(JSON.stringify({ id, cmd, args }));
    });
  },
  on(event, handler) {
    if (!handlers.has(event)) handlers.set(event, []);
    handlers.get(event).push(handler);
  },
};

const root = document.getElementById("root");
root.textContent = "Q880 Flash Ostrel";
window.__Q880__
  .invoke("get_tool_status")
  .then((s) => (root.dataset.status = JSON.stringify(s)))
  .catch((e) => (root.dataset.status = String(e)));
