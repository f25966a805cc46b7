// Which preview picture a firmware card shows. Pure, so the rules are tested without a browser.

export const CAPTION_SCREEN = '扩展屏画面示例';
export const CAPTION_DEFAULT = '模拟运行截图';

// Longest key first; keys of equal length alphabetically, so a longer key wins over a shorter
// one it contains.
export function keyList(table) {
  return Object.keys(table).sort((a, b) => b.length - a.length || (a < b ? -1 : a > b ? 1 : 0));
}

// The key of an item {app, filename}: a library entry by its app key; a local file named like a
// catalogue image ("rtos_q880…") by the first key that is a whole run of its underscore words.
export function previewKey(item, keys) {
  const app = item?.app ?? '';
  let name = String(item?.filename ?? '').toLowerCase();
  if (name.endsWith('.img')) name = name.slice(0, -4);
  if (app === 'custom' && name.startsWith('rtos_q880')) {
    const words = `_${name}_`;
    return keys.find((k) => words.includes(`_${k}_`)) ?? null;
  }
  return app || null;
}

// {src, caption} for an item, or null when it has no picture.
export function pickPreview(item, table, keys, screenKey) {
  const key = previewKey(item, keys);
  if (key === null || !Object.prototype.hasOwnProperty.call(table, key)) return null;
  return { src: table[key], caption: key === screenKey ? CAPTION_SCREEN : CAPTION_DEFAULT };
}
