import { useCallback, useEffect, useMemo, useState } from 'preact/compat';
import {
  Check, CloudDownload, Download, RefreshCw,
} from 'lucide-preact';
import { createChannel, errorText, invoke } from '../bridge.js';
import { formatBytes } from '../helpers.js';
import PreviewButton from '../components/Preview.jsx';
import { BOARD_LINE, downloadPercent, matchesSearch } from './online.js';

function DownloadButton({ image, download, onDownload, onOpenLibrary }) {
  const busy = download !== null;
  if (image.downloaded) {
    return (
      <button type="button" className="btn btn-green-soft card-cta" data-action="open-library" disabled={busy} onClick={onOpenLibrary}>
        <Check size={16} />
        已下载 · 打开本地固件库
      </button>
    );
  }
  let label = '下载最新版';
  if (busy && download.app === image.app) {
    label = download.percent >= 100 ? '正在校验…' : `下载中 ${download.percent}%`;
  }
  return (
    <button type="button" className="btn btn-primary card-cta" data-action="download" disabled={busy} onClick={onDownload}>
      <Download size={16} />
      {label}
    </button>
  );
}

// The online catalogue tab. Given by the frame: onDownloaded() (reloads the firmware list) and
// onOpenLibrary() (switches to the flash tab).
export default function OnlinePage({ onDownloaded, onOpenLibrary }) {
  const [catalog, setCatalog] = useState(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [search, setSearch] = useState('');
  const [download, setDownload] = useState(null);

  const load = useCallback(async () => {
    setLoading(true);
    setError('');
    try {
      const answer = await invoke('online_firmware_catalog', {});
      setCatalog(answer && typeof answer === 'object' ? answer : null);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setLoading(false);
    }
  }, []);

  useEffect(() => {
    load();
  }, [load]);

  const startDownload = async (image, release) => {
    if (download !== null) return;
    setError('');
    setDownload({ app: image.app, percent: 0 });
    const channel = createChannel((received) => {
      setDownload((d) => (d && d.app === image.app
        ? { app: image.app, percent: downloadPercent(received, image.bytes) }
        : d));
    });
    try {
      await invoke('download_online_firmware', {
        release, appKey: image.app, sha256: image.sha256, onProgress: channel,
      });
      // A catalogue of another release, fetched meanwhile, is left as it is.
      setCatalog((c) => (c && c.release === release
        ? { ...c, firmwares: c.firmwares.map((f) => (f.app === image.app ? { ...f, downloaded: true } : f)) }
        : c));
      onDownloaded();
    } catch (e) {
      setError(`${image.label} · ${errorText(e)}`);
    } finally {
      channel.close();
      setDownload(null);
    }
  };

  const firmwares = useMemo(
    () => (catalog && Array.isArray(catalog.firmwares) ? catalog.firmwares : []),
    [catalog],
  );
  const visible = useMemo(() => firmwares.filter((f) => matchesSearch(f, search)), [firmwares, search]);

  return (
    <div className="scroll-area" data-testid="page-online">
      <div className="page-column">
        <div className="page-header">
          <div className="page-heading">
            <h1 className="page-title"><CloudDownload size={20} />在线固件</h1>
            <p className="page-sub" data-testid="catalog-line">
              {BOARD_LINE}
              {catalog && ` · ${catalog.release} · ${firmwares.length} 个应用`}
            </p>
          </div>
          <div className="page-actions">
            <input
              type="search"
              className="search"
              aria-label="搜索在线固件"
              placeholder="搜索应用或固件"
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
            <button
              type="button"
              className="btn"
              data-action="check-latest"
              disabled={loading || download !== null}
              onClick={load}
            >
              <RefreshCw size={16} className={loading ? 'spin' : undefined} />
              {loading ? '正在检查…' : '检查最新版'}
            </button>
          </div>
        </div>
        {error !== '' && <div className="box box-red" role="alert" data-testid="online-error">{error}</div>}
        {catalog && visible.length === 0 && (
          <div className="empty" data-testid="no-match">没有找到匹配的固件</div>
        )}
        {visible.length > 0 && (
          <div className="card-grid">
            {visible.map((image) => (
              <div key={image.app} className="card online-card" data-testid="online-card" data-app={image.app}>
                <div className="online-card-title" title={image.label}>{image.label}</div>
                <div className="online-card-size">{formatBytes(image.bytes)}</div>
                <PreviewButton item={{ app: image.app, filename: image.file, title: image.label }} />
                <DownloadButton
                  image={image}
                  download={download}
                  onDownload={() => startDownload(image, catalog.release)}
                  onOpenLibrary={onOpenLibrary}
                />
              </div>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
