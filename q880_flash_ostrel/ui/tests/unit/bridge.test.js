import { describe, expect, it, vi } from 'vitest';
import { createBridge } from '../../src/bridge.js';

function webkitWindow() {
  const posted = [];
  const win = {
    webkit: { messageHandlers: { q880: { postMessage: (text) => posted.push(JSON.parse(text)) } } },
  };
  return { win, posted };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('window host', () => {
  it('defines the host callbacks before any call and resolves calls by id', async () => {
    const { win, posted } = webkitWindow();
    const bridge = createBridge(win);
    expect(bridge.kind).toBe('webkit');
    expect(typeof win.__Q880__.resolve).toBe('function');

    const a = bridge.invoke('get_settings');
    const b = bridge.invoke('get_file_size', { path: '/x.img' });
    expect(posted).toEqual([
      { id: posted[0].id, cmd: 'get_settings', args: {} },
      { id: posted[1].id, cmd: 'get_file_size', args: { path: '/x.img' } },
    ]);
    expect(posted[0].id).not.toBe(posted[1].id);

    // Answers may come back in any order.
    win.__Q880__.resolve(posted[1].id, false, '读取文件大小失败: No such file');
    win.__Q880__.resolve(posted[0].id, true, { kaldurcli_path: '' });
    await expect(a).resolves.toEqual({ kaldurcli_path: '' });
    await expect(b).rejects.toBe('读取文件大小失败: No such file');

    // A repeated or unknown answer is ignored.
    expect(() => win.__Q880__.resolve(posted[0].id, true, 1)).not.toThrow();
    expect(() => win.__Q880__.resolve(999, true, 1)).not.toThrow();
  });

  it('rejects when the message cannot be posted', async () => {
    const win = { webkit: { messageHandlers: { q880: { postMessage() { throw new Error('gone'); } } } } };
    await expect(createBridge(win).invoke('get_settings')).rejects.toBe('gone');
  });

  it('sends a channel as {"__channel": id} and delivers its values in order until closed', async () => {
    const { win, posted } = webkitWindow();
    const bridge = createBridge(win);
    const got = [];
    const ch = bridge.createChannel((v) => got.push(v));
    bridge.invoke('download_online_firmware', { release: 'r', appKey: 'k', sha256: 's', onProgress: ch });
    expect(posted[0].args.onProgress).toEqual({ __channel: ch.id });

    win.__Q880__.channel(ch.id, 10);
    win.__Q880__.channel(String(ch.id), 20);
    win.__Q880__.channel(ch.id + 100, 99); // someone else's channel
    ch.close();
    win.__Q880__.channel(ch.id, 30);
    expect(got).toEqual([10, 20]);
  });

  it('drops answers and channel values that were meant for an earlier load of the page', async () => {
    const { win, posted } = webkitWindow();
    const before = createBridge(win);
    const oldValues = [];
    const oldChannel = before.createChannel((v) => oldValues.push(v));
    before.invoke('download_online_firmware', { release: 'r', appKey: 'k', sha256: 's', onProgress: oldChannel });

    // The page reloads while that task runs: the new load installs its own bridge.
    const after = createBridge(win);
    const values = [];
    const channel = after.createChannel((v) => values.push(v));
    const settings = after.invoke('get_settings');
    expect(channel.id).not.toBe(oldChannel.id);
    expect(posted[1].id).not.toBe(posted[0].id);

    // The earlier load's task ends now.
    win.__Q880__.channel(oldChannel.id, 1024);
    win.__Q880__.resolve(posted[0].id, true, { downloaded: true });
    win.__Q880__.resolve(posted[1].id, true, { adb_path: '' });
    await expect(settings).resolves.toEqual({ adb_path: '' });
    win.__Q880__.channel(channel.id, 7);
    expect(values).toEqual([7]);
    expect(oldValues).toEqual([]);
  });

  it('hands events to listeners and unlistens through the shell', async () => {
    const { win, posted } = webkitWindow();
    const bridge = createBridge(win);
    const a = [];
    const b = [];
    const offA = bridge.listen('flash:log', (p) => a.push(p));
    bridge.listen('flash:log', (p) => b.push(p));
    expect(posted.map((m) => [m.cmd, m.args])).toEqual([
      ['plugin:event|listen', { event: 'flash:log' }],
      ['plugin:event|listen', { event: 'flash:log' }],
    ]);
    win.__Q880__.resolve(posted[0].id, true, 7);
    win.__Q880__.resolve(posted[1].id, true, 8);

    win.__Q880__.emit('flash:log', { level: 'info', line: 'one' });
    win.__Q880__.emit('hwtest:item', { id: 'x' });
    offA();
    offA();
    win.__Q880__.emit('flash:log', { level: 'ok', line: 'two' });
    expect(a).toEqual([{ level: 'info', line: 'one' }]);
    expect(b).toEqual([{ level: 'info', line: 'one' }, { level: 'ok', line: 'two' }]);

    await flush();
    const unlistens = posted.filter((m) => m.cmd === 'plugin:event|unlisten');
    expect(unlistens.map((m) => m.args)).toEqual([{ event: 'flash:log', eventId: 7 }]);
  });

  it('unlistens once the shell has answered when removed early, and survives a refused listen', async () => {
    const { win, posted } = webkitWindow();
    const bridge = createBridge(win);
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const off = bridge.listen('hwtest:item', () => {});
    off();
    win.__Q880__.resolve(posted[0].id, true, 3);
    await flush();
    expect(posted[1]).toMatchObject({ cmd: 'plugin:event|unlisten', args: { event: 'hwtest:item', eventId: 3 } });

    const seen = [];
    bridge.listen('flash:progress', (p) => seen.push(p));
    win.__Q880__.resolve(posted[2].id, false, 'Command plugin:event|listen not allowed by ACL');
    await flush();
    win.__Q880__.emit('flash:progress', { percent: 5 });
    expect(seen).toEqual([{ percent: 5 }]);
    expect(errors).toHaveBeenCalled();
    errors.mockRestore();
  });

  it('keeps one failing handler from starving the others', () => {
    const { win } = webkitWindow();
    const bridge = createBridge(win);
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen = [];
    bridge.listen('flash:log', () => { throw new Error('bad'); });
    bridge.listen('flash:log', (p) => seen.push(p));
    win.__Q880__.emit('flash:log', 1);
    expect(seen).toEqual([1]);
    errors.mockRestore();
  });

  it('maps the dialogs and the version to the shell built-ins', async () => {
    const { win, posted } = webkitWindow();
    const bridge = createBridge(win);
    const open = bridge.openDialog({
      title: '选择 Q880 固件镜像文件 (.img)',
      filters: [{ name: 'Allwinner 固件镜像', extensions: ['img'] }],
    });
    const save = bridge.saveDialog({ title: 't', defaultPath: 'r.md', filters: [] });
    const version = bridge.appVersion();
    expect(posted.map((m) => [m.cmd, m.args])).toEqual([
      ['plugin:dialog|open', { options: {
        title: '选择 Q880 固件镜像文件 (.img)', directory: false, multiple: false,
        filters: [{ name: 'Allwinner 固件镜像', extensions: ['img'] }],
      } }],
      ['plugin:dialog|save', { options: { title: 't', defaultPath: 'r.md', filters: [] } }],
      ['plugin:app|version', {}],
    ]);
    win.__Q880__.resolve(posted[0].id, true, null); // cancelled
    win.__Q880__.resolve(posted[1].id, true, '/home/u/r.md');
    win.__Q880__.resolve(posted[2].id, true, '1.1.0');
    await expect(open).resolves.toBeNull();
    await expect(save).resolves.toBe('/home/u/r.md');
    await expect(version).resolves.toBe('1.1.0');
  });
});

describe('test host', () => {
  function httpWindow(answer) {
    const requests = [];
    const sources = [];
    class FakeEventSource {
      constructor(url) {
        this.url = url;
        sources.push(this);
      }
    }
    const win = {
      location: { search: '?token=s3cr%20t&x=1' },
      EventSource: FakeEventSource,
      async fetch(url, init) {
        requests.push({ url, init, body: JSON.parse(init.body) });
        return answer(requests.at(-1));
      },
    };
    return { win, requests, sources };
  }
  const json = (status, body) => ({ status, json: async () => body });

  it('posts calls with the token and unwraps the answers', async () => {
    const { win, requests } = httpWindow(({ body }) => (body.cmd === 'get_settings'
      ? json(200, { ok: true, value: { adb_path: '' } })
      : json(200, { ok: false, error: 'Command nope not found' })));
    const bridge = createBridge(win);
    expect(bridge.kind).toBe('http');
    await expect(bridge.invoke('get_settings')).resolves.toEqual({ adb_path: '' });
    await expect(bridge.invoke('nope', { a: 1 })).rejects.toBe('Command nope not found');
    expect(requests[0].url).toBe('/__q880/invoke');
    expect(requests[0].init.method).toBe('POST');
    expect(requests[0].init.headers['X-Q880-Token']).toBe('s3cr t');
    expect(requests[1].body).toEqual({ cmd: 'nope', args: { a: 1 } });
  });

  it('turns transport failures into error texts', async () => {
    const { win } = httpWindow(() => json(403, null));
    await expect(createBridge(win).invoke('get_settings')).rejects.toBe('HTTP 403');
    const { win: w2 } = httpWindow(() => ({ status: 500, json: async () => { throw new Error('not json'); } }));
    await expect(createBridge(w2).invoke('get_settings')).rejects.toBe('HTTP 500');
    const { win: w3 } = httpWindow(() => { throw new TypeError('Failed to fetch'); });
    await expect(createBridge(w3).invoke('get_settings')).rejects.toBe('Failed to fetch');
  });

  it('routes event-stream messages to listeners and channels', () => {
    const { win, sources } = httpWindow(() => json(200, { ok: true, value: 1 }));
    const bridge = createBridge(win);
    expect(sources).toHaveLength(1);
    expect(sources[0].url).toBe('/__q880/events?token=s3cr%20t');
    const events = [];
    const values = [];
    bridge.listen('hwtest:item', (p) => events.push(p));
    const ch = bridge.createChannel((v) => values.push(v));
    const push = (data) => sources[0].onmessage({ data: JSON.stringify(data) });
    push({ kind: 'event', event: 'hwtest:item', payload: { id: 'usb' } });
    push({ kind: 'channel', id: ch.id, payload: 1024 });
    push({ kind: 'channel', id: ch.id, payload: null });
    sources[0].onmessage({ data: 'not json' });
    expect(events).toEqual([{ id: 'usb' }]);
    expect(values).toEqual([1024, null]);
  });
});
