import {
  memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, useSyncExternalStore,
} from 'preact/compat';
import {
  ChevronDown, ChevronUp, CircleCheck, FileSearch, Flame, FolderOpen, FolderPlus, Info, RefreshCw,
  ShieldCheck, Square, TriangleAlert, X, Zap,
} from 'lucide-preact';
import { errorText, invoke, openDialog } from '../bridge.js';
import {
  cutText, felCount, formatBytes, isPaused, readyAdbDevice,
} from '../helpers.js';
import { FirmwareIcon, Switch } from '../components/controls.jsx';
import PreviewButton from '../components/Preview.jsx';
import {
  BOOTA_WARN_BYTES, CATEGORIES, MODES, POST_ACTIONS, flashRequest, initialProgress,
  localItem, modeExplanation, percentOf, progressBytesText, recommendedMode, selectedItem,
  startLabel, toneOf, visibleItems,
} from './flash.js';

// Cards are put in a page at a time as the list scrolls, so a library of a thousand images opens
// as fast as one of a dozen.
const CARD_PAGE = 8;

const IMAGE_DIALOG = {
  title: '选择 Q880 固件镜像文件 (.img)',
  filters: [{ name: 'Allwinner 固件镜像', extensions: ['img'] }],
};

// Memoised with the page's stable handlers, so choosing a card redraws two cards, not the list.
const FirmwareCard = memo(({
  item, selected, latestOnly, onChoose, onDetails,
}) => {
  const size = item.size_bytes > 0 ? formatBytes(item.size_bytes) : '本地文件';
  const source = String(item.source_dir ?? '');
  return (
    <div
      className={`card fw-card${selected ? ' selected' : ''}`}
      role="button"
      tabIndex={0}
      aria-pressed={selected ? 'true' : 'false'}
      data-testid="fw-card"
      data-id={item.id}
      onClick={() => onChoose(item)}
    >
      <div className="fw-card-top">
        <div className="icon-tile"><FirmwareIcon icon={item.icon} /></div>
        <div className="fw-card-heading">
          <div className="fw-card-title" title={item.title}>{item.title}</div>
          <div className="tags">
            <span className="tag" data-tag="board">{item.board}</span>
            {item.freetype_enabled && <span className="tag" data-tag="freetype">中文字库</span>}
            {!latestOnly && item.is_latest && <span className="tag tag-green" data-tag="latest">最新</span>}
          </div>
        </div>
      </div>
      <PreviewButton item={item} />
      <p className="fw-card-desc">{item.description}</p>
      <div className="fw-card-footer">
        <span className="fw-card-source">
          {size}
          {' · '}
          <span title={source}>{cutText(source, 16)}</span>
        </span>
        <button
          type="button"
          className="link-btn"
          data-action="details"
          onClick={(e) => {
            e.stopPropagation();
            onDetails(item);
          }}
        >
          <FileSearch size={14} />
          详情
        </button>
      </div>
    </div>
  );
});

function InspectDialog({ inspecting, info, error, onClose }) {
  const close = () => {
    if (!inspecting) onClose();
  };
  return (
    <div
      className="modal-backdrop"
      data-testid="inspect-dialog"
      onClick={(e) => {
        if (e.target === e.currentTarget) close();
      }}
    >
      <div className="modal" role="dialog" aria-modal="true" aria-label="固件镜像结构解析（kaldurcli inspect）">
        <div className="modal-header">
          <h3 className="modal-title"><FileSearch size={18} />固件镜像结构解析（kaldurcli inspect）</h3>
          <button type="button" className="icon-btn" aria-label="关闭" data-action="close-inspect" onClick={close}>
            <X size={18} />
          </button>
        </div>
        <div className="modal-body">
          {inspecting && <p className="muted" data-testid="inspecting">正在调用 kaldurcli 解析镜像头与分区...</p>}
          {error !== null && <pre className="inspect-error" data-testid="inspect-error">{error}</pre>}
          {info && (
            <>
              <div className="chips" data-testid="inspect-chips">
                <span className="metric-chip">Magic: {info.magic || '-'}</span>
                <span className="metric-chip">镜像大小: {info.image_size || '-'}</span>
                <span className="metric-chip">内嵌文件: {String(info.embedded_count ?? '')}</span>
                {info.bootpkg_size_text != null && (
                  <span className="metric-chip">bootA/rtos_pkg: {info.bootpkg_size_text}</span>
                )}
                <span className="metric-chip">加密: {info.encrypted ? '是' : '否'}</span>
              </div>
              <div className="table-wrap">
                <table className="entries" data-testid="inspect-table">
                  <thead>
                    <tr><th>内嵌文件名</th><th>类型</th><th>大小</th><th>偏移</th></tr>
                  </thead>
                  <tbody>
                    {(Array.isArray(info.entries) ? info.entries : []).map((e, i) => (
                      <tr key={i}>
                        <td className="mono">{e.filename}</td>
                        <td>{e.file_type}</td>
                        <td className="mono">{e.size}</td>
                        <td className="mono">{e.offset}</td>
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            </>
          )}
        </div>
      </div>
    </div>
  );
}

function ProgressBox({ progress, result, item }) {
  const tone = toneOf(progress.success);
  const pct = percentOf(progress);
  return (
    <div className="progress-box" data-testid="progress" data-tone={tone}>
      <div className="progress-head">
        <span className="progress-label">{progress.stage_label}</span>
        <span className={`progress-pct tone-${tone}`} data-testid="progress-pct">{pct}%</span>
      </div>
      <div className="track"><span className={`fill-${tone}`} style={{ width: `${pct}%` }} /></div>
      <div className="progress-meta mono">
        <span data-testid="progress-bytes">{progressBytesText(progress, item)}</span>
        {progress.elapsed_text != null && <span data-testid="progress-elapsed">用时 {progress.elapsed_text}</span>}
      </div>
      {result && (
        <div className={`result ${result.ok ? 'tone-green' : 'tone-red'}`} data-testid="result" data-ok={String(!!result.ok)}>
          {result.ok ? <CircleCheck size={16} /> : <TriangleAlert size={16} />}
          <span>{result.summary}</span>
        </div>
      )}
    </div>
  );
}

// The flash tab. Given by the frame: firmwares, scan, usbBackend, onReloadFirmwares(),
// onAddFirmwareFolder(dir) and flashRun, the frame's flash run (progress, log, result, running).
// Memoised (the frame's handlers are stable), so the frame's own state (a scan under way, the tool
// status) does not redraw the library.
export default memo(function FlashPage({
  firmwares, scan, usbBackend, onReloadFirmwares, onAddFirmwareFolder, flashRun,
}) {
  const {
    running, progress, log, logOpen, result,
  } = useSyncExternalStore(flashRun.subscribe, flashRun.getState);
  // A run kept from an earlier visit comes back with the selection and options it was started with.
  const [kept] = useState(() => flashRun.getState().setup);
  const [category, setCategory] = useState('all');
  const [search, setSearch] = useState('');
  const [latestOnly, setLatestOnly] = useState(true);
  const [selectedId, setSelectedId] = useState(kept?.selectedId ?? null);
  const [local, setLocal] = useState(kept?.local ?? null);
  const [mode, setMode] = useState(kept?.mode ?? 'bootA');
  const [verify, setVerify] = useState(kept?.verify ?? true);
  const [autoEnter, setAutoEnter] = useState(kept?.autoEnter ?? true);
  const [postAction, setPostAction] = useState(kept?.postAction ?? 'reboot');
  const [inspect, setInspect] = useState({ inspecting: false, info: null, error: null });
  const consoleRef = useRef(null);
  const logBlockRef = useRef(null);

  const items = useMemo(
    () => (local ? [local, ...(firmwares ?? [])] : (firmwares ?? [])),
    [local, firmwares],
  );
  const visible = useMemo(
    () => visibleItems(items, { category, search, latestOnly }),
    [items, category, search, latestOnly],
  );
  const selected = selectedItem(items, visible, selectedId);
  const [shown, setShown] = useState(CARD_PAGE);
  const moreRef = useRef(null);

  // A new filter shows its result from the top, one part at a time again. Not at mount: the list
  // starts there, and writing scrollTop would force a layout before the first paint.
  const listRef = useRef(null);
  const filtersSeenRef = useRef(false);
  useEffect(() => {
    if (!filtersSeenRef.current) {
      filtersSeenRef.current = true;
      return;
    }
    setShown(CARD_PAGE);
    if (listRef.current) listRef.current.scrollTop = 0;
  }, [category, search, latestOnly]);

  const hasMore = visible.length > shown;
  useEffect(() => {
    const sentinel = moreRef.current;
    if (!hasMore || !sentinel) return undefined;
    const observer = new IntersectionObserver((entries) => {
      if (entries.some((e) => e.isIntersecting)) setShown((n) => n + CARD_PAGE);
    }, { root: listRef.current, rootMargin: '0px 0px 800px 0px' });
    observer.observe(sentinel);
    return () => observer.disconnect();
  }, [hasMore, shown]);

  // The first visible item is taken as soon as there is one and nothing was chosen yet; taken
  // while rendering, so the first frame with cards already shows it and its mode.
  if (selectedId === null && visible.length > 0) {
    setSelectedId(visible[0].id);
    setMode(recommendedMode(visible[0]));
  }

  useEffect(() => flashRun.attach(), [flashRun]);

  useLayoutEffect(() => {
    const el = consoleRef.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [log, logOpen]);

  // While a run writes its log, keep the log in the pane's view: on a small window the (locked)
  // options above it would fill the pane.
  useLayoutEffect(() => {
    const block = logBlockRef.current;
    const body = block?.parentElement;
    if (!running || !block || !body) return;
    const below = block.getBoundingClientRect().bottom - body.getBoundingClientRect().bottom;
    if (below > 0) body.scrollTop += below + 16;
  }, [log]);

  const choose = useCallback((item) => {
    if (flashRun.getState().running) return;
    setSelectedId(item.id);
    setMode(recommendedMode(item));
    flashRun.dropResult();
  }, [flashRun]);

  const chooseLocalFile = async () => {
    let path;
    try {
      path = await openDialog(IMAGE_DIALOG);
    } catch (e) {
      console.error('open dialog error:', e);
      return;
    }
    if (!path) return;
    let size = 0;
    try {
      size = await invoke('get_file_size', { path });
    } catch (e) {
      console.error('get_file_size error:', e);
    }
    const item = localItem(path, size, Math.floor(Date.now() / 1000));
    setLocal(item);
    setSelectedId(item.id);
    setCategory('all');
    setMode('keep_data');
    flashRun.dropResult();
  };

  const addFolder = async () => {
    let dir;
    try {
      dir = await openDialog({ title: '选择包含固件的目录', directory: true });
    } catch (e) {
      console.error('open dialog error:', e);
      return;
    }
    if (dir) onAddFirmwareFolder(dir).catch(() => {});
  };

  const inspectItem = useCallback(async (item) => {
    setInspect({ inspecting: true, info: null, error: null });
    try {
      const info = await invoke('inspect_firmware_file', { path: item.path });
      setInspect({ inspecting: false, info: info && typeof info === 'object' ? info : null, error: null });
    } catch (e) {
      setInspect({ inspecting: false, info: null, error: errorText(e) });
    }
  }, []);

  const start = () => {
    if (!selected || flashRun.getState().running) return;
    const item = selected;
    flashRun.start({
      request: flashRequest(item, {
        mode, verify, postAction, autoEnter, backend: usbBackend, scan,
      }),
      progress: initialProgress(item),
      setup: {
        selectedId: item.id, local: local?.id === item.id ? local : null, mode, verify, autoEnter, postAction,
      },
    });
  };

  const fels = felCount(scan);
  const adb = readyAdbDevice(scan);
  const paused = isPaused(scan);
  const canStart = !!selected && !!scan?.kaldurcli_available && !paused;
  const dialogOpen = inspect.inspecting || inspect.info !== null || inspect.error !== null;
  const bootpkg = selected?.bootpkg_bytes;

  return (
    <div className="two-pane" data-testid="page-flash">
      <section className="pane">
        <div className="pane-header">
          <h2 className="pane-title">
            <Flame size={18} />
            选择固件
            <span className="pill" data-testid="visible-count">{visible.length}</span>
          </h2>
          <div className="pane-actions">
            <button type="button" className="btn" data-action="local" disabled={running} onClick={chooseLocalFile}>
              <FolderOpen size={16} />
              本地 .img
            </button>
            <button type="button" className="btn" data-action="add-folder" disabled={running} onClick={addFolder}>
              <FolderPlus size={16} />
              添加目录
            </button>
            <button
              type="button"
              className="icon-btn"
              data-action="reload"
              title="重新扫描固件目录"
              aria-label="重新扫描固件目录"
              disabled={running}
              onClick={() => onReloadFirmwares()}
            >
              <RefreshCw size={16} />
            </button>
          </div>
        </div>
        <div className="filter-strip">
          <div className="cat-pills" role="group" aria-label="分类">
            {CATEGORIES.map((c) => (
              <button
                key={c.key}
                type="button"
                data-category={c.key}
                className={`cat-pill${category === c.key ? ' active' : ''}`}
                aria-pressed={category === c.key ? 'true' : 'false'}
                onClick={() => setCategory(c.key)}
              >
                {c.label}
              </button>
            ))}
          </div>
          <div className="filter-tail">
            <span className="switch-field">
              <Switch checked={latestOnly} onChange={setLatestOnly} label="仅看最新版" testId="latest-only" />
              <span>仅看最新版</span>
            </span>
            <input
              type="search"
              className="search"
              placeholder="搜索固件..."
              aria-label="搜索固件"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
          </div>
        </div>
        <div className="pane-body" ref={listRef}>
          {visible.length === 0 ? (
            <div className="empty" data-testid="no-firmware">
              <p>当前筛选条件下没有找到固件文件</p>
              <button type="button" className="btn" data-action="browse-local" onClick={chooseLocalFile}>
                <FolderOpen size={16} />
                浏览本地 .img 镜像
              </button>
            </div>
          ) : (
            <div className="card-grid">
              {visible.slice(0, shown).map((item) => (
                <FirmwareCard
                  key={item.id}
                  item={item}
                  selected={selected?.id === item.id}
                  latestOnly={latestOnly}
                  onChoose={choose}
                  onDetails={inspectItem}
                />
              ))}
              {hasMore && <div className="more-cards" ref={moreRef} aria-hidden="true" />}
            </div>
          )}
        </div>
      </section>

      <section className="pane">
        <div className="pane-header">
          <h2 className="pane-title">烧录配置</h2>
          <button
            type="button"
            className="btn"
            data-action="structure"
            disabled={!selected}
            onClick={() => selected && inspectItem(selected)}
          >
            <FileSearch size={16} />
            镜像结构
          </button>
        </div>
        <div className="pane-body config-body">
          {selected ? (
            <>
              <div className="summary" data-testid="summary">
                <div className="summary-top">
                  <div className="icon-tile"><FirmwareIcon icon={selected.icon} /></div>
                  <div className="summary-title" title={selected.title}>{selected.title}</div>
                  <span className="tag">{selected.board}</span>
                </div>
                <div className="chips">
                  <span className="metric-chip" data-chip="size">
                    镜像 {selected.size_bytes > 0 ? formatBytes(selected.size_bytes) : '解析中'}
                  </span>
                  {typeof bootpkg === 'number' && bootpkg !== 0 && (
                    <span className="metric-chip" data-chip="boota">bootA {formatBytes(bootpkg)}</span>
                  )}
                  <span className="metric-chip" data-chip="filename" title={selected.filename}>
                    {cutText(selected.filename, 22)}
                  </span>
                </div>
                {typeof bootpkg === 'number' && bootpkg > BOOTA_WARN_BYTES && (
                  <p className="amber-line" data-testid="boota-warning">
                    提示：此固件 bootA 大于 4MB，请选择「保留数据」或「全盘擦除」
                  </p>
                )}
              </div>
              <div className="box box-info tip" data-testid="tip">
                <Info size={16} />
                <span>{selected.beginner_tip}</span>
              </div>
              <div className="field">
                <div className="field-label">烧录模式</div>
                <div className="segmented modes" role="group" aria-label="烧录模式">
                  {MODES.map((m) => (
                    <button
                      key={m.key}
                      type="button"
                      data-mode={m.key}
                      className={mode === m.key ? 'active' : ''}
                      aria-pressed={mode === m.key ? 'true' : 'false'}
                      disabled={running}
                      onClick={() => setMode(m.key)}
                    >
                      <span className="mode-label">{m.label}</span>
                      <span className="mode-sub">{m.sub}</span>
                    </button>
                  ))}
                </div>
                <p className="mode-explain" data-testid="mode-explain">{modeExplanation(mode)}</p>
              </div>
              <div className="option-row">
                <span>开机状态自动切入下载模式</span>
                <Switch checked={autoEnter} onChange={setAutoEnter} disabled={running} label="开机状态自动切入下载模式" testId="auto-enter" />
              </div>
              <div className="option-row">
                <span className="option-label"><ShieldCheck size={16} />写入后校验数据完整性</span>
                <Switch checked={verify} onChange={setVerify} disabled={running} label="写入后校验数据完整性" testId="verify" />
              </div>
              <div className="option-row">
                <span>烧录完成后</span>
                <select
                  value={postAction}
                  disabled={running}
                  aria-label="烧录完成后"
                  data-testid="post-action"
                  onChange={(e) => setPostAction(e.target.value)}
                >
                  {POST_ACTIONS.map((a) => <option key={a.key} value={a.key}>{a.label}</option>)}
                </select>
              </div>
            </>
          ) : (
            <p className="placeholder" data-testid="no-selection">请在左侧选择一个固件，或点击「本地 .img」加载镜像。</p>
          )}
          {log.length > 0 && (
            <div className="log-block" ref={logBlockRef}>
              <button type="button" className="log-toggle" data-action="toggle-log" onClick={flashRun.toggleLog}>
                <span>实时烧录日志（{log.length} 行）</span>
                {logOpen ? <ChevronUp size={16} /> : <ChevronDown size={16} />}
              </button>
              {logOpen && (
                <div className="console log" ref={consoleRef} data-testid="flash-log">
                  {log.map((l, i) => (
                    <div key={i} className={`log-line log-${String(l.level)}`}>{String(l.line ?? '')}</div>
                  ))}
                </div>
              )}
            </div>
          )}
        </div>
        <div className="pane-footer">
          {paused && !running && (
            <div className="box box-amber" data-testid="warn-paused">
              {scan?.skip_reason ?? ''}，设备扫描已暂停，结束后自动恢复。期间请勿插拔数据线或再次烧录。
            </div>
          )}
          {!paused && fels === 0 && !adb && !running && (
            <div className="box box-amber" data-testid="warn-nodevice">
              未检测到设备：请插 USB-C 线；若黑屏请<strong>按住 BOOT 再按复位</strong>进 FEL。
            </div>
          )}
          {progress && <ProgressBox progress={progress} result={result} item={selected} />}
          {running ? (
            <button type="button" className="btn btn-danger btn-cta" data-action="cancel" onClick={flashRun.cancel}>
              <Square size={16} />
              中止烧录
            </button>
          ) : (
            <button
              type="button"
              className="btn btn-primary btn-cta"
              data-action="start"
              disabled={!canStart}
              onClick={start}
            >
              <Zap size={16} />
              {startLabel(fels, adb, autoEnter)}
            </button>
          )}
        </div>
      </section>
      {dialogOpen && (
        <InspectDialog
          inspecting={inspect.inspecting}
          info={inspect.info}
          error={inspect.error}
          onClose={() => setInspect({ inspecting: false, info: null, error: null })}
        />
      )}
    </div>
  );
});
