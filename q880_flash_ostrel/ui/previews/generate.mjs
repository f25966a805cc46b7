// Build step: draws the firmware preview pictures, one "<app key>.png" per key of the shared app
// key table that has a picture, into a "firmware-previews" folder the page build then hashes into
// its assets. Files are rewritten only when their bytes change, and pictures of keys that left
// the table are removed, so the folder always mirrors the table.
//   node previews/generate.mjs <out-dir>
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { encodePng } from './canvas.mjs';
import { drawScene } from './scenes.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));

// The one app key table shared with the back end.
export const APP_KEY_TABLE = path.join(HERE, '..', '..', 'app_keys.json');

const KEY_PATTERN = /^[a-z0-9_]{6,18}$/;

export function readPreviewKeys(tablePath = APP_KEY_TABLE) {
  const table = JSON.parse(readFileSync(tablePath, 'utf8'));
  const keys = table.preview_keys;
  if (!Array.isArray(keys) || keys.length === 0) throw new Error(`${tablePath}: no preview_keys`);
  for (const k of keys) {
    if (typeof k !== 'string' || !KEY_PATTERN.test(k)) throw new Error(`${tablePath}: bad preview key ${JSON.stringify(k)}`);
  }
  if (new Set(keys).size !== keys.length) throw new Error(`${tablePath}: repeated preview key`);
  return keys;
}

export function renderPreview(key) {
  return encodePng(drawScene(key));
}

export function writePreviews(outDir, keys = readPreviewKeys()) {
  mkdirSync(outDir, { recursive: true });
  const wanted = new Set(keys.map((k) => `${k}.png`));
  for (const name of readdirSync(outDir)) {
    if (name.endsWith('.png') && !wanted.has(name)) rmSync(path.join(outDir, name));
  }
  let written = 0;
  for (const key of keys) {
    const file = path.join(outDir, `${key}.png`);
    const png = renderPreview(key);
    if (existsSync(file) && readFileSync(file).equals(png)) continue;
    writeFileSync(file, png);
    written += 1;
  }
  return { count: keys.length, written };
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const out = process.argv[2];
  if (!out) {
    console.error('usage: node previews/generate.mjs <out-dir>');
    process.exit(2);
  }
  const { count, written } = writePreviews(path.resolve(out));
  console.log(`${count} preview pictures in ${out} (${written} rewritten)`);
}
