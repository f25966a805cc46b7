// The online catalogue page's rules.

export const BOARD_LINE = 'Q880S3 4.3 英寸 V2 · ST7102 / ST7123 · 16 MB NOR';

export function matchesSearch(image, search) {
  const q = String(search ?? '').trim().toLowerCase();
  if (q === '') return true;
  return [image.label, image.app, image.file].map((v) => (v == null ? '' : String(v)))
    .join(' ').toLowerCase().includes(q);
}

// Bytes received so far as a whole percentage of the announced size, never above 100.
export function downloadPercent(received, total) {
  const r = Number(received);
  const t = Number(total);
  if (!(t > 0) || !Number.isFinite(r) || r <= 0) return 0;
  return Math.min(100, Math.floor((r * 100) / t));
}
