import { Settings } from 'lucide-react';

// The settings tab, shown inside the frame's scrolling container. Given by the frame:
// toolSettings, toolStatus, usbBackend, flashing, onBackendChange(value), onSaveSettings(settings).
export default function SettingsPage() {
  return (
    <div className="settings-column" data-testid="page-settings">
      <section className="panel">
        <h2 className="panel-title">Ostrel 软件更新</h2>
      </section>
      <section className="panel">
        <h2 className="panel-title">新手 3 步快速上手指南</h2>
      </section>
      <section className="panel">
        <h2 className="panel-title"><Settings size={18} />底层工具链与扫描目录设置</h2>
      </section>
    </div>
  );
}
