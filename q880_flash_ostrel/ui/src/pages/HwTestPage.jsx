import { useEffect, useRef, useState } from 'preact/compat';
import {
  Activity, Download, Monitor, Moon, Play, RotateCcw, SendHorizontal, Sun, Terminal, Zap,
} from 'lucide-preact';
import {
  errorText, invoke, listen, saveDialog,
} from '../bridge.js';
import { readyAdbDevice, secondsText } from '../helpers.js';
import { Switch } from '../components/controls.jsx';
import {
  QUICK_ACTIONS, REBOOT_ACTIONS, REBOOT_RESCAN_MS, ROTATIONS, consoleText, mergeItem,
  reportFileName, statusTone, statusWord,
} from './hwtest.js';

const ACTION_ICONS = {
  zap: Zap, rotate: RotateCcw, moon: Moon, sun: Sun, monitor: Monitor, terminal: Terminal,
};

function ItemCard({ item, open, onToggle }) {
  const tone = statusTone(item.status);
  const metrics = Array.isArray(item.metrics) ? item.metrics : [];
  const raw = item.raw_output == null ? '' : String(item.raw_output);
  return (
    <div className={`item-card border-${tone}`} data-testid="hw-item" data-id={item.id} data-status={String(item.status)}>
      <div className="item-head">
        <strong className="item-name">{item.name}</strong>
        <span className="item-meta">
          <span className="item-duration">{`${item.duration_ms ?? 0} ms`}</span>
          <span className={`badge badge-${tone}`} data-testid="hw-status">{statusWord(item.status)}</span>
        </span>
      </div>
      <p className="item-summary">{item.summary}</p>
      {metrics.length > 0 && (
        <div className="chips">
          {metrics.map((m, i) => <span key={i} className="metric-chip">{String(m)}</span>)}
        </div>
      )}
      {raw !== '' && (
        <>
          <button type="button" className="link-btn" data-action="toggle-raw" onClick={onToggle}>
            {open ? '收起原始输出' : '查看原始输出'}
          </button>
          {open && <pre className="console raw-output" data-testid="raw-output">{raw}</pre>}
        </>
      )}
    </div>
  );
}

// The self-test tab. Given by the frame: scan (the last device scan) and onScan().
export default function HwTestPage({ scan, onScan }) {
  const [standby, setStandby] = useState(true);
  const [factory, setFactory] = useState(true);
  const [running, setRunning] = useState(false);
  const [items, setItems] = useState([]);
  const [report, setReport] = useState(null);
  const [error, setError] = useState(null);
  const [exportError, setExportError] = useState(null);
  const [actionBusy, setActionBusy] = useState(false);
  const [output, setOutput] = useState('');
  const [command, setCommand] = useState('screen_standby status');
  const [rawOpen, setRawOpen] = useState({});
  const runningRef = useRef(false);
  const busyRef = useRef(false);

  const device = readyAdbDevice(scan);

  useEffect(() => listen('hwtest:item', (item) => {
    if (item && typeof item === 'object') setItems((list) => mergeItem(list, item));
  }), []);

  const run = async () => {
    if (runningRef.current) return;
    runningRef.current = true;
    setRunning(true);
    setError(null);
    setExportError(null);
    setReport(null);
    setItems([]);
    try {
      const answer = await invoke('run_hw_test_suite', {
        options: {
          serial: device ? device.serial : null,
          run_standby_test: standby,
          run_factory_diag: factory,
        },
      });
      if (answer && typeof answer === 'object') {
        setReport(answer);
        setItems(Array.isArray(answer.items) ? answer.items : []);
      }
    } catch (e) {
      setError(errorText(e));
    } finally {
      runningRef.current = false;
      setRunning(false);
    }
  };

  // A failed export is shown: the user must not believe a report was written when it was not.
  const exportReport = async () => {
    if (!report) return;
    setExportError(null);
    try {
      const path = await saveDialog({
        title: '导出 Q880 硬件自检报告',
        defaultPath: reportFileName(report),
        filters: [{ name: 'Markdown 报告', extensions: ['md'] }],
      });
      if (!path) return;
      await invoke('save_text_file', { path, content: report.markdown ?? '' });
    } catch (e) {
      setExportError(errorText(e));
    }
  };

  const act = async (action, arg = null) => {
    if (busyRef.current) return;
    busyRef.current = true;
    setActionBusy(true);
    try {
      const answer = await invoke('exec_device_action', {
        serial: device ? device.serial : null,
        action,
        arg,
      });
      setOutput(consoleText(answer));
      if (REBOOT_ACTIONS.has(action)) setTimeout(() => { onScan(); }, REBOOT_RESCAN_MS);
    } catch (e) {
      setOutput(`执行失败: ${errorText(e)}`);
    } finally {
      busyRef.current = false;
      setActionBusy(false);
    }
  };

  const send = () => {
    const text = command.trim();
    if (text !== '') act('shell', text);
  };

  const actionsDisabled = !device || actionBusy;

  return (
    <div className="two-pane" data-testid="page-hwtest">
      <section className="pane">
        <div className="pane-header">
          <h2 className="pane-title"><Activity size={18} />一键硬件自动化体检</h2>
          <div className="pane-actions">
            {report && (
              <button type="button" className="btn" data-action="export" onClick={exportReport}>
                <Download size={16} />
                导出报告 (.md)
              </button>
            )}
            <button
              type="button"
              className="btn btn-primary"
              data-action="run"
              disabled={running || !device}
              onClick={run}
            >
              <Play size={16} />
              {running ? '正在逐项检测...' : '开始全自动检测'}
            </button>
          </div>
        </div>
        <div className="filter-strip options-strip">
          <span className="switch-field">
            <Switch checked={standby} onChange={setStandby} label="测试息屏与唤醒稳定性（约 3 秒）" testId="standby" />
            <span>测试息屏与唤醒稳定性（约 3 秒）</span>
          </span>
          <span className="switch-field">
            <Switch checked={factory} onChange={setFactory} label="检测出厂诊断接口（按键/ADC/TF）" testId="factory" />
            <span>检测出厂诊断接口（按键/ADC/TF）</span>
          </span>
        </div>
        <div className="pane-body stack">
          {!device && (
            <div className="box box-amber" data-testid="warn-noadb">
              硬件自检需要设备处于<strong>正常开机状态（ADB 在线）</strong>。如果当前处于 FEL 下载模式，请先完成烧录或重启板子。
            </div>
          )}
          {error !== null && <div className="box box-red" data-testid="hw-error">{error}</div>}
          {exportError !== null && <div className="box box-red" role="alert" data-testid="export-error">导出报告失败: {exportError}</div>}
          {report && (
            <div className="figures" data-testid="figures">
              <div className="figure"><span className="figure-label">检测通过</span><span className="figure-value tone-green" data-figure="passed">{String(report.passed ?? 0)}</span></div>
              <div className="figure"><span className="figure-label">需要注意</span><span className="figure-value tone-amber" data-figure="warned">{String(report.warned ?? 0)}</span></div>
              <div className="figure"><span className="figure-label">异常失败</span><span className="figure-value tone-red" data-figure="failed">{String(report.failed ?? 0)}</span></div>
              <div className="figure"><span className="figure-label">总耗时</span><span className="figure-value tone-accent" data-figure="total">{`${secondsText(report.total_duration_ms)}s`}</span></div>
            </div>
          )}
          {items.length === 0 ? (
            <div className="empty" data-testid="hw-empty">
              <p className="empty-title">点击右上角「开始全自动检测」一键体检硬件</p>
              <p>自动检查 USB/ADB 链路、16MB PSRAM 堆内存、ST7102 LCD 显示与背光、息屏/唤醒响应、TF 存储卡以及出厂诊断项。</p>
            </div>
          ) : (
            <div className="items">
              {items.map((item) => (
                <ItemCard
                  key={String(item.id)}
                  item={item}
                  open={!!rawOpen[item.id]}
                  onToggle={() => setRawOpen((o) => ({ ...o, [item.id]: !o[item.id] }))}
                />
              ))}
            </div>
          )}
        </div>
      </section>

      <section className="pane">
        <div className="pane-header">
          <h2 className="pane-title"><Terminal size={18} />硬件快捷控制与终端</h2>
        </div>
        <div className="pane-body control-body">
          <div className="quick-grid">
            {QUICK_ACTIONS.map(({ label, action, icon }) => {
              const Icon = ACTION_ICONS[icon];
              return (
                <button
                  key={action}
                  type="button"
                  className={`btn quick-btn${action === 'reboot_efex' ? ' btn-accent-soft' : ''}`}
                  data-device-action={action}
                  disabled={actionsDisabled}
                  onClick={() => act(action)}
                >
                  <Icon size={16} />
                  {label}
                </button>
              );
            })}
          </div>
          <div className="field-label">屏幕方向快速切换（保存并重启生效）</div>
          <div className="rotation-row">
            {ROTATIONS.map(({ label, arg }) => (
              <button
                key={arg}
                type="button"
                className="btn"
                data-rotation={arg}
                disabled={actionsDisabled}
                onClick={() => act('rotation_set', arg)}
              >
                {label}
              </button>
            ))}
          </div>
          <div className="field-label">自定义设备控制台命令</div>
          <div className="command-row">
            <input
              type="text"
              className="mono"
              placeholder="例如: free / disp / mp4_ctl status"
              aria-label="设备控制台命令"
              data-testid="command"
              value={command}
              onChange={(e) => setCommand(e.target.value)}
              onKeyDown={(e) => {
                if (e.key === 'Enter') send();
              }}
            />
            <button
              type="button"
              className="icon-btn"
              aria-label="发送"
              title="发送"
              data-action="send"
              disabled={actionsDisabled || command.trim() === ''}
              onClick={send}
            >
              <SendHorizontal size={16} />
            </button>
          </div>
          <pre className={`console device-console${output === '' ? ' console-empty' : ''}`} data-testid="device-console">
            {output === '' ? '快捷控制或命令输出将显示在这里...' : output}
          </pre>
        </div>
      </section>
    </div>
  );
}
