import { Flame } from 'lucide-react';

// The flash tab. Given by the frame: firmwares, scan, usbBackend, onReloadFirmwares(),
// onAddFirmwareFolder(dir), onFlashingChange(bool), onFlashFinished().
export default function FlashPage() {
  return (
    <div className="two-pane" data-testid="page-flash">
      <section className="pane">
        <div className="pane-header">
          <h2 className="pane-title"><Flame size={18} />选择固件</h2>
        </div>
        <div className="pane-body" />
      </section>
      <section className="pane">
        <div className="pane-header">
          <h2 className="pane-title">烧录配置</h2>
        </div>
        <div className="pane-body" />
      </section>
    </div>
  );
}
