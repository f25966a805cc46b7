import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'preact/compat';
import {
  Activity, CloudDownload, Flame, Moon, RefreshCw, Settings, Sun, Usb, Zap,
} from 'lucide-preact';
import { invoke } from './bridge.js';
import {
  EMPTY_SETTINGS, busPortText, felCount, firstFelDevice, isPaused, readTheme, readyAdbDevice,
  shortSerial, toggledTheme, toolReady, webStorage, withFolderFirst, writeTheme,
} from './helpers.js';
import { createPoller } from './poller.js';
import FlashPage from './pages/FlashPage.jsx';
import { createFlashRun } from './pages/flashRun.js';
import OnlinePage from './pages/OnlinePage.jsx';
import HwTestPage from './pages/HwTestPage.jsx';
import SettingsPage from './pages/SettingsPage.jsx';

export const TABS = [
  { key: 'flash', label: '固件一键烧录', Icon: Flame },
  { key: 'online', label: '在线固件', Icon: CloudDownload },
  { key: 'hwtest', label: '硬件自动自检', Icon: Activity },
  { key: 'settings', label: '设置与新手指南', Icon: Settings },
];

const FLASH_RESCAN_MS = 1500;
const SWITCH_RESCAN_MS = 2200;

function Dot({ tone }) {
  return <span className={`dot dot-${tone}`} aria-hidden="true" />;
}

function EngineRow({ label, ok, value }) {
  return (
    <div className="engine-row">
      <span className="engine-label">{label}</span>
      <span className="engine-value">
        {ok !== undefined && <Dot tone={ok ? 'green' : 'red'} />}
        {value}
      </span>
    </div>
  );
}

function DeviceChips({ scan }) {
  const fel = firstFelDevice(scan);
  const adb = readyAdbDevice(scan);
  const paused = isPaused(scan);
  const chips = [];
  if (fel) {
    const busPort = busPortText(fel);
    chips.push(
      <span key="fel" className="chip chip-amber" data-chip="fel">
        <Dot tone="amber" />
        <span>下载模式就绪 · {fel.mode}</span>
        {busPort && <span className="mono">{busPort}</span>}
      </span>,
    );
  }
  if (adb) {
    const serial = String(adb.serial ?? '');
    chips.push(
      <span key="adb" className="chip" data-chip="adb" title={`ADB 设备序列号: ${serial}`}>
        <Dot tone="green" />
        <span>ADB 已连接</span>
        <span className="mono">{shortSerial(serial)}</span>
      </span>,
    );
  }
  if (paused) {
    chips.push(
      <span key="paused" className="chip chip-amber" data-chip="paused" title={scan.raw_fel ?? ''}>
        <Dot tone="amber" />
        {scan.skip_reason && <span>{scan.skip_reason}</span>}
        <span>已暂停设备扫描</span>
      </span>,
    );
  }
  if (chips.length === 0) {
    chips.push(
      <span key="none" className="chip chip-muted" data-chip="none">
        <Dot tone="grey" />
        <span>未检测到设备 · 请连接 USB-C 数据线</span>
      </span>,
    );
  }
  return chips;
}

// Given by the start-up: `firstLibrary`, the library list asked for before the first render (a
// promise), and `initialLibrary`, its answer when it came before the first render (else null).
export default function App({ firstLibrary = null, initialLibrary = null }) {
  const [tab, setTab] = useState('flash');
  const [theme, setTheme] = useState(() => readTheme(webStorage()));
  const [toolSettings, setToolSettings] = useState(EMPTY_SETTINGS);
  const [toolStatus, setToolStatus] = useState(null);
  const [firmwares, setFirmwares] = useState(() => (Array.isArray(initialLibrary) ? initialLibrary : []));
  const [scan, setScan] = useState(null);
  const [scanning, setScanning] = useState(false);
  const [flashing, setFlashingState] = useState(false);
  const [usbBackend, setUsbBackendState] = useState('auto');
  const [switching, setSwitching] = useState(false);

  // Refs carry what the asynchronous operations must see at the moment they run, not at the
  // render that created them: a timer armed before a flash must find the flag set when it fires.
  const flashingRef = useRef(false);
  const inFlightRef = useRef(false);
  const backendRef = useRef('auto');
  const settingsRef = useRef(EMPTY_SETTINGS);
  const scanRef = useRef(null);
  const switchingRef = useRef(false);
  const firstLibraryRef = useRef(firstLibrary);

  useLayoutEffect(() => {
    document.documentElement.setAttribute('data-theme', theme);
    writeTheme(webStorage(), theme);
  }, [theme]);

  const loadSettingsAndStatus = useCallback(async () => {
    try {
      const [settings, status] = await Promise.all([
        invoke('get_settings', {}),
        invoke('get_tool_status', {}),
      ]);
      settingsRef.current = settings;
      setToolSettings(settings);
      setToolStatus(status);
    } catch (e) {
      console.error('get_tool_status error:', e);
    }
  }, []);

  // `pending`: a list already asked for (the start-up's).
  const loadFirmwares = useCallback(async (dir, pending) => {
    try {
      const list = await (pending ?? invoke('list_firmwares', { customDir: typeof dir === 'string' ? dir : null }));
      setFirmwares(Array.isArray(list) ? list : []);
    } catch (e) {
      console.error('list_firmwares error:', e);
    }
  }, []);

  const runScan = useCallback(async () => {
    if (flashingRef.current || inFlightRef.current) return;
    inFlightRef.current = true;
    setScanning(true);
    try {
      const result = await invoke('scan_connected_devices', { backend: backendRef.current });
      // A busy answer means another scan holds the permit; the last shown scan stays.
      if (result && typeof result === 'object' && result.scan_status !== 'busy') {
        scanRef.current = result;
        setScan(result);
      }
    } catch (e) {
      console.error('scan_connected_devices error:', e);
    } finally {
      inFlightRef.current = false;
      setScanning(false);
    }
  }, []);

  const pollerRef = useRef(null);
  if (pollerRef.current === null) pollerRef.current = createPoller(runScan);

  // At start and whenever a flash starts or ends or the backend changes: reload what the pages
  // share, scan at once, and (re)start polling unless a flash runs.
  useEffect(() => {
    loadSettingsAndStatus();
    loadFirmwares(null, firstLibraryRef.current);
    firstLibraryRef.current = null;
    runScan();
    if (flashing) return undefined;
    const poller = pollerRef.current;
    poller.start();
    return () => poller.stop();
  }, [flashing, usbBackend, loadSettingsAndStatus, loadFirmwares, runScan]);

  const flashingChanged = useCallback((value) => {
    flashingRef.current = !!value;
    setFlashingState(!!value);
  }, []);

  const flashFinished = useCallback(() => {
    setTimeout(() => { runScan(); }, FLASH_RESCAN_MS);
  }, [runScan]);

  // A flash is kept here rather than on its page: leaving the tab must not lose the abort button
  // or the result. It sets and clears the flashing flag around its start command.
  const flashRunRef = useRef(null);
  if (flashRunRef.current === null) {
    flashRunRef.current = createFlashRun({ onFlashingChange: flashingChanged, onFlashFinished: flashFinished });
  }

  const backendChanged = useCallback((value) => {
    backendRef.current = value;
    setUsbBackendState(value);
  }, []);

  // Rejects with the error text when the back end refuses the settings, so the page that asked
  // can say so; onSaved runs as soon as they are taken, before the list and the scan.
  const saveSettings = useCallback(async (settings, { onSaved } = {}) => {
    settingsRef.current = settings;
    setToolSettings(settings);
    let status;
    try {
      status = await invoke('save_settings', { settings });
    } catch (e) {
      console.error('save_settings error:', e);
      throw e;
    }
    setToolStatus(status);
    if (onSaved) onSaved();
    await loadFirmwares();
    await runScan();
  }, [loadFirmwares, runScan]);

  const reloadFirmwares = useCallback(() => loadFirmwares(), [loadFirmwares]);

  const addFirmwareFolder = useCallback(
    (dir) => saveSettings(withFolderFirst(settingsRef.current, dir)),
    [saveSettings],
  );

  const switchToDownloadMode = useCallback(async () => {
    const device = readyAdbDevice(scanRef.current);
    if (!device || switchingRef.current) return;
    switchingRef.current = true;
    setSwitching(true);
    const done = () => {
      switchingRef.current = false;
      setSwitching(false);
    };
    try {
      await invoke('exec_device_action', { serial: device.serial, action: 'reboot_efex', arg: null });
    } catch (e) {
      console.error('exec_device_action error:', e);
      done();
      return;
    }
    setTimeout(() => {
      runScan();
      done();
    }, SWITCH_RESCAN_MS);
  }, [runScan]);

  const adbDevice = readyAdbDevice(scan);
  const fels = felCount(scan);

  let page;
  switch (tab) {
    case 'online':
      page = <OnlinePage onDownloaded={() => loadFirmwares()} onOpenLibrary={() => setTab('flash')} />;
      break;
    case 'hwtest':
      page = <HwTestPage scan={scan} onScan={runScan} />;
      break;
    case 'settings':
      page = (
        <div className="scroll-area">
          <SettingsPage
            toolSettings={toolSettings}
            toolStatus={toolStatus}
            usbBackend={usbBackend}
            flashing={flashing}
            onBackendChange={backendChanged}
            onSaveSettings={saveSettings}
          />
        </div>
      );
      break;
    default:
      page = (
        <FlashPage
          firmwares={firmwares}
          scan={scan}
          usbBackend={usbBackend}
          onReloadFirmwares={reloadFirmwares}
          onAddFirmwareFolder={addFirmwareFolder}
          flashRun={flashRunRef.current}
        />
      );
  }

  return (
    <div className="app">
      <aside className="sidebar">
        <div className="brand">
          <div className="brand-mark"><Zap size={20} strokeWidth={2.4} /></div>
          <div className="brand-text">
            <div className="brand-title">Q880 Ostrel</div>
            <div className="brand-sub">烧录 · 硬件自检工作台</div>
          </div>
        </div>
        <nav className="nav">
          {TABS.map(({ key, label, Icon }) => (
            <button
              key={key}
              type="button"
              data-tab={key}
              className={`nav-item${tab === key ? ' active' : ''}`}
              aria-current={tab === key ? 'page' : undefined}
              onClick={() => setTab(key)}
            >
              <Icon size={18} />
              <span>{label}</span>
            </button>
          ))}
        </nav>
        <div className="engine">
          <div className="engine-title">引擎状态</div>
          <EngineRow
            label="kaldurcli"
            ok={toolReady(toolStatus?.kaldurcli)}
            value={toolReady(toolStatus?.kaldurcli) ? '就绪' : '缺失'}
          />
          <EngineRow
            label="ADB 调试桥"
            ok={toolReady(toolStatus?.adb)}
            value={toolReady(toolStatus?.adb) ? '就绪' : '缺失'}
          />
          <EngineRow label="本地固件库" value={`${firmwares.length} 个`} />
        </div>
      </aside>

      <header className="topbar">
        <div className="device-status">
          <Usb size={18} className="topbar-usb" aria-hidden="true" />
          <DeviceChips scan={scan} />
        </div>
        <div className="topbar-actions">
          {adbDevice && fels === 0 && (
            <button
              type="button"
              className="btn btn-accent-soft"
              data-action="switch"
              disabled={switching || flashing}
              onClick={switchToDownloadMode}
            >
              <Zap size={16} />
              <span>{switching ? '正在切换...' : '一键进下载模式'}</span>
            </button>
          )}
          <button
            type="button"
            className="btn"
            data-action="refresh"
            disabled={scanning || flashing}
            onClick={() => { runScan(); }}
          >
            <RefreshCw size={16} className={scanning ? 'spin' : undefined} />
            <span>{scanning ? '扫描中...' : '刷新设备'}</span>
          </button>
          <button
            type="button"
            className="icon-btn"
            data-action="theme"
            title={theme === 'dark' ? '切换浅色模式' : '切换深色模式'}
            aria-label={theme === 'dark' ? '切换浅色模式' : '切换深色模式'}
            onClick={() => setTheme((t) => toggledTheme(t))}
          >
            {theme === 'dark' ? <Sun size={18} /> : <Moon size={18} />}
          </button>
        </div>
      </header>

      <main className="main" data-page={tab}>{page}</main>
    </div>
  );
}
