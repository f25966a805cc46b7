import { CloudDownload } from 'lucide-react';

// The online catalogue tab. Given by the frame: onDownloaded() (reloads the firmware list) and
// onOpenLibrary() (switches to the flash tab).
export default function OnlinePage() {
  return (
    <div className="scroll-area" data-testid="page-online">
      <div className="page-column">
        <div className="page-header">
          <h1 className="page-title"><CloudDownload size={20} />在线固件</h1>
        </div>
      </div>
    </div>
  );
}
