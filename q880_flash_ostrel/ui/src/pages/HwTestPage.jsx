import { Activity, Terminal } from 'lucide-react';

// The self-test tab. Given by the frame: scan (the last device scan) and onScan().
export default function HwTestPage() {
  return (
    <div className="two-pane" data-testid="page-hwtest">
      <section className="pane">
        <div className="pane-header">
          <h2 className="pane-title"><Activity size={18} />一键硬件自动化体检</h2>
        </div>
        <div className="pane-body" />
      </section>
      <section className="pane">
        <div className="pane-header">
          <h2 className="pane-title"><Terminal size={18} />硬件快捷控制与终端</h2>
        </div>
        <div className="pane-body" />
      </section>
    </div>
  );
}
