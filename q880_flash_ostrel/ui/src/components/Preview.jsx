import { createPortal, useEffect, useState } from 'preact/compat';
import { Maximize2, X } from 'lucide-preact';
import { previewFor } from '../previewTable.js';

// The enlarged picture, rendered into <body>. The backdrop stops every click, so a click in here
// never reaches a card (to select it) or anything else behind.
function PreviewViewer({ title, caption, src, onClose }) {
  useEffect(() => {
    const onKey = (e) => {
      if (e.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);

  return createPortal(
    <div
      className="viewer-backdrop"
      data-testid="preview-viewer"
      onClick={(e) => {
        e.stopPropagation();
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="viewer" role="dialog" aria-modal="true" aria-label={`${title} ${caption}`}>
        <div className="viewer-header">
          <div className="viewer-heading">
            <strong className="viewer-title">{title}</strong>
            <span className="viewer-caption">{caption}</span>
          </div>
          <button type="button" className="icon-btn" aria-label="关闭运行截图" title="关闭运行截图" onClick={onClose}>
            <X size={18} />
          </button>
        </div>
        <img className="viewer-image" src={src} alt={`${title} ${caption}`} decoding="async" />
      </div>
    </div>,
    document.body,
  );
}

// The card's picture button: the whole picture letterboxed in a 5:3 frame, loaded lazily.
// Nothing at all (no space either) for an item without a picture.
export default function PreviewButton({ item }) {
  const [open, setOpen] = useState(false);
  const preview = previewFor(item);
  if (!preview) return null;
  const { src, caption } = preview;
  const title = String(item.title ?? '');
  return (
    <>
      <button
        type="button"
        className="preview"
        data-testid="preview"
        title={caption}
        aria-label={`放大${title}的${caption}`}
        onClick={(e) => {
          e.stopPropagation();
          setOpen(true);
        }}
      >
        <img src={src} alt="" loading="lazy" decoding="async" />
        <span className="preview-zoom" aria-hidden="true"><Maximize2 size={14} /></span>
      </button>
      {open && <PreviewViewer title={title} caption={caption} src={src} onClose={() => setOpen(false)} />}
    </>
  );
}
