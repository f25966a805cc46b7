import {
  Camera, Car, Cpu, Film, Gauge, House, Image, Monitor, Music, Navigation, Package, Printer, Radio,
  Sparkles, Wrench,
} from 'lucide-preact';

export function Switch({ checked, onChange, disabled = false, label, testId }) {
  return (
    <button
      type="button"
      role="switch"
      className="switch"
      aria-checked={checked ? 'true' : 'false'}
      aria-label={label}
      data-testid={testId}
      disabled={disabled}
      onClick={() => onChange(!checked)}
    />
  );
}

const ICONS = {
  film: Film,
  image: Image,
  camera: Camera,
  wrench: Wrench,
  navigation: Navigation,
  cpu: Cpu,
  radio: Radio,
  music: Music,
  car: Car,
  printer: Printer,
  home: House,
  gauge: Gauge,
  monitor: Monitor,
  sparkles: Sparkles,
};

// Any other icon key, "package" included, is a package box.
export function FirmwareIcon({ icon, size = 20 }) {
  const Icon = Object.prototype.hasOwnProperty.call(ICONS, icon) ? ICONS[icon] : Package;
  return <Icon size={size} data-icon={Icon === Package ? 'package' : icon} />;
}
