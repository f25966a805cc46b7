import { useEffect, useRef, useState } from 'preact/compat';
import {
  Download, FolderOpen, RefreshCw, RotateCcw, Save, Settings, Trash2,
} from 'lucide-preact';
import {
  appVersion, createChannel, errorText, invoke, openDialog,
} from '../bridge.js';
import {
  BACKENDS, SAVED_LABEL_MS, copySettings, defaultDirsText, effectiveText, installLabel,
  toolFilters, withFolderAppended,
} from './settings.js';

function UpdatePanel({ flashing }) {
  const [version, setVersion] = useState('');
  const [info, setInfo] = useState(null);
  const [busy, setBusy] = useState(null);
  const [progress, setProgress] = useState(null);
  const [error, setError] = useState('');

  useEffect(() => {
    let live = true;
    appVersion().then((v) => {
      if (live && typeof v === 'string') setVersion(v);
    }, () => {});
    return () => {
      live = false;
    };
  }, []);

  const check = async () => {
    setBusy('check');
    setError('');
    setInfo(null);
    try {
      const answer = await invoke('check_ostrel_update', {});
      if (answer && typeof answer === 'object') {
        if (typeof answer.current === 'string') setVersion(answer.current);
        setInfo(answer);
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      setBusy(null);
    }
  };

  const install = async (target) => {
    setBusy('install');
    setProgress(null);
    setError('');
    const channel = createChannel((value) => {
      setProgress(typeof value === 'number' ? value : null);
    });
    try {
      await invoke('install_ostrel_update', { version: target, onProgress: channel });
      // The back end restarts the program now; the page keeps showing the install.
    } catch (e) {
      setError(errorText(e));
      setBusy(null);
    } finally {
      channel.close();
    }
  };

  const offered = info && typeof info.available === 'string' && info.available !== '' ? info.available : null;

  return (
    <section className="panel" data-testid="update-panel">
      <div className="panel-header">
        <h2 className="panel-title" data-testid="update-title">
          Ostrel 软件更新
          {version !== '' && <span className="panel-title-sub">{` · v${version}`}</span>}
        </h2>
        <button type="button" className="btn" data-action="check-update" disabled={busy !== null} onClick={check}>
          <RefreshCw size={16} className={busy === 'check' ? 'spin' : undefined} />
          {busy === 'check' ? '正在检查…' : '检查更新'}
        </button>
      </div>
      {error !== '' && <div className="box box-red" role="alert" data-testid="update-error">{error}</div>}
      {offered !== null && (
        <div className="update-offer" role="status" aria-live="polite" data-testid="update-offer">
          <div className="update-offer-text">
            <div>可更新到 v<strong>{offered}</strong></div>
            {info.notes != null && info.notes !== '' && <p className="update-notes">{info.notes}</p>}
          </div>
          <button
            type="button"
            className="btn btn-primary"
            data-action="install-update"
            disabled={busy !== null || flashing}
            onClick={() => install(offered)}
          >
            <Download size={16} />
            {installLabel(busy, progress)}
          </button>
        </div>
      )}
      {info && offered === null && <p className="muted" data-testid="update-latest">当前已是最新版</p>}
    </section>
  );
}

function Guide() {
  return (
    <section className="panel" data-testid="guide">
      <h2 className="panel-title">新手 3 步快速上手指南</h2>
      <div className="guide-grid">
        <div className="guide-card">
          <h3>第 1 步 · 连接数据线</h3>
          <p>使用带数据传输功能的 USB-C 线连接 Q880 开发板和电脑。如果板子已经正常开机，顶部会显示绿色「ADB 已连接」，无需手动按键！</p>
        </div>
        <div className="guide-card">
          <h3>第 2 步 · 选固件与模式</h3>
          <p>
            在「固件烧录」页点选你想体验的功能卡片。日常切换应用用默认的<strong>快速更新 bootA</strong>
            {' '}即可保留中文字库；新板首刷或救砖选<strong>全盘擦除</strong>。
          </p>
        </div>
        <div className="guide-card">
          <h3>第 3 步 · 救砖/驱动说明</h3>
          <p>
            若黑屏无法识别 ADB，请<strong>按住 BOOT 键不放 → 短按复位键（或重新插线）</strong>进入 FEL 模式。若
            Windows 提示未知 USB 设备，可用 Zadig 将 <code>1F3A:EFE8</code> 安装为 WinUSB 驱动。
          </p>
        </div>
      </div>
    </section>
  );
}

function PathField({
  label, value, placeholder, effective, dialogTitle, testId, onChange,
}) {
  const browse = async () => {
    let path;
    try {
      path = await openDialog({ title: dialogTitle, filters: toolFilters(navigator.userAgent) });
    } catch (e) {
      console.error('open dialog error:', e);
      return;
    }
    if (path) onChange(path);
  };
  return (
    <div className="field" data-testid={testId}>
      <label className="field-label">
        {label}
        <span className="input-row">
          <input
            type="text"
            className="mono"
            value={value}
            placeholder={placeholder}
            onChange={(e) => onChange(e.target.value)}
          />
          <button type="button" className="btn" data-action="browse" onClick={browse}>
            <FolderOpen size={16} />
            浏览
          </button>
        </span>
      </label>
      <p className="field-hint" data-testid={`${testId}-effective`}>当前生效：{effective}</p>
    </div>
  );
}

// The settings tab, shown inside the frame's scrolling container. Given by the frame:
// toolSettings, toolStatus, usbBackend, flashing, onBackendChange(value),
// onSaveSettings(settings, {onSaved}) (rejects with the error text when the save fails).
export default function SettingsPage({
  toolSettings, toolStatus, usbBackend, flashing, onBackendChange, onSaveSettings,
}) {
  const [form, setForm] = useState(() => copySettings(toolSettings));
  const [saved, setSaved] = useState(false);
  const [saveError, setSaveError] = useState('');
  const savedTimer = useRef(null);

  useEffect(() => () => clearTimeout(savedTimer.current), []);

  // "已保存！" only once the back end has taken the settings; a refusal shows its text instead.
  const save = (settings, { label }) => {
    setSaveError('');
    if (label) {
      clearTimeout(savedTimer.current);
      setSaved(false);
    }
    const onSaved = () => {
      if (!label) return;
      setSaved(true);
      clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => setSaved(false), SAVED_LABEL_MS);
    };
    onSaveSettings(copySettings(settings), { onSaved }).catch((e) => setSaveError(errorText(e)));
  };

  const reset = () => {
    const empty = copySettings(null);
    setForm(empty);
    save(empty, { label: false });
  };

  const addDir = async () => {
    let dir;
    try {
      dir = await openDialog({ title: '添加自定义固件扫描目录', directory: true });
    } catch (e) {
      console.error('open dialog error:', e);
      return;
    }
    if (dir) setForm((f) => ({ ...f, extra_firmware_dirs: withFolderAppended(f.extra_firmware_dirs, dir) }));
  };

  const removeDir = (index) => {
    setForm((f) => ({ ...f, extra_firmware_dirs: f.extra_firmware_dirs.filter((_, i) => i !== index) }));
  };

  return (
    <div className="settings-column" data-testid="page-settings">
      <UpdatePanel flashing={flashing} />
      <Guide />
      <section className="panel" data-testid="tool-panel">
        <div className="panel-header">
          <h2 className="panel-title"><Settings size={18} />底层工具链与扫描目录设置</h2>
          <div className="panel-actions">
            <button type="button" className="btn" data-action="reset" onClick={reset}>
              <RotateCcw size={16} />
              恢复自动检测
            </button>
            <button type="button" className="btn btn-primary" data-action="save" onClick={() => save(form, { label: true })}>
              <Save size={16} />
              {saved ? '已保存！' : '保存配置'}
            </button>
          </div>
        </div>
        {saveError !== '' && <div className="box box-red" role="alert" data-testid="save-error">{saveError}</div>}
        <div className="form">
          <PathField
            label="kaldurcli.exe 路径（留空则优先使用内置随包版本）"
            value={form.kaldurcli_path}
            placeholder={toolStatus?.kaldurcli || '自动检测中...'}
            effective={effectiveText(toolStatus?.kaldurcli, toolStatus?.kaldurcli_version)}
            dialogTitle="选择 kaldurcli.exe"
            testId="kaldurcli-path"
            onChange={(v) => setForm((f) => ({ ...f, kaldurcli_path: v }))}
          />
          <PathField
            label="adb.exe 路径（用于自动切下载模式与硬件自检）"
            value={form.adb_path}
            placeholder={toolStatus?.adb || '自动检测中...'}
            effective={effectiveText(toolStatus?.adb, toolStatus?.adb_version)}
            dialogTitle="选择 adb.exe"
            testId="adb-path"
            onChange={(v) => setForm((f) => ({ ...f, adb_path: v }))}
          />
          <div className="field">
            <label className="field-label">
              kaldurcli USB 后端驱动模式
              <select
                className="backend-select"
                value={usbBackend}
                data-testid="backend"
                onChange={(e) => onBackendChange(e.target.value)}
              >
                {BACKENDS.map((b) => <option key={b.key} value={b.key}>{b.label}</option>)}
              </select>
            </label>
          </div>
          <div className="field" data-testid="extra-dirs">
            <div className="field-label-row">
              <span className="field-label">额外固件目录</span>
              <button type="button" className="btn" data-action="add-dir" onClick={addDir}>
                <FolderOpen size={16} />
                添加目录
              </button>
            </div>
            {form.extra_firmware_dirs.length > 0 && (
              <ul className="dir-list">
                {form.extra_firmware_dirs.map((dir, i) => (
                  <li key={`${i}:${dir}`} className="dir-row" data-testid="dir-row">
                    <span className="mono dir-path" title={dir}>{dir}</span>
                    <button
                      type="button"
                      className="icon-btn icon-btn-danger"
                      aria-label={`删除目录 ${dir}`}
                      title="删除"
                      data-action="remove-dir"
                      onClick={() => removeDir(i)}
                    >
                      <Trash2 size={16} />
                    </button>
                  </li>
                ))}
              </ul>
            )}
            <p className="field-hint" data-testid="default-dirs">默认已自动扫描：{defaultDirsText(toolStatus)}</p>
          </div>
        </div>
      </section>
    </div>
  );
}
