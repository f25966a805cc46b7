// The page build's output, which the program embeds as its asset table: one document, one script
// bundle, one stylesheet and one preview picture per key of the shared app key table.
import assert from 'node:assert/strict';
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { inflateSync } from 'node:zlib';
import { describe, it } from 'node:test';
import { readPreviewKeys } from '../../previews/generate.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const DIST = process.env.Q880_PAGE_DIST || path.resolve(HERE, '../../../../build/q880_flash_ostrel/ui/dist');

function files(dir, base = dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    return e.isDirectory() ? files(p, base) : [`/${path.relative(base, p).split(path.sep).join('/')}`];
  });
}

// The chunks of a PNG, after checking its signature.
function chunks(png) {
  assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  const out = [];
  for (let o = 8; o < png.length;) {
    const len = png.readUInt32BE(o);
    out.push({ type: png.toString('ascii', o + 4, o + 8), data: png.subarray(o + 8, o + 8 + len) });
    o += 12 + len;
  }
  return out;
}

describe('page build output', () => {
  const all = files(DIST).sort();
  const pictures = all.filter((f) => f.endsWith('.png'));

  it('holds 43 files: the document, one bundle, one stylesheet and 40 pictures', () => {
    assert.equal(all.length, 43, all.join('\n'));
    assert.ok(all.includes('/index.html'));
    assert.equal(all.filter((f) => /^\/assets\/index-[A-Za-z0-9_-]{8}\.js$/.test(f)).length, 1);
    assert.equal(all.filter((f) => /^\/assets\/index-[A-Za-z0-9_-]{8}\.css$/.test(f)).length, 1);
    assert.equal(pictures.length, 40);
  });

  it('names one picture per preview key, each 800 x 480 8-bit RGB without alpha', () => {
    const keys = readPreviewKeys();
    const named = pictures.map((f) => {
      const m = f.match(/^\/assets\/([a-z0-9_]{6,18})-[A-Za-z0-9_-]{8}\.png$/);
      assert.ok(m, f);
      return m[1];
    });
    assert.deepEqual(named.sort(), [...keys].sort());
    for (const f of pictures) {
      const png = readFileSync(path.join(DIST, f));
      const list = chunks(png);
      assert.equal(list[0].type, 'IHDR', f);
      const ihdr = list[0].data;
      assert.deepEqual(
        { width: ihdr.readUInt32BE(0), height: ihdr.readUInt32BE(4), depth: ihdr[8], colour: ihdr[9], interlace: ihdr[12] },
        { width: 800, height: 480, depth: 8, colour: 2, interlace: 0 },
        f,
      );
      assert.equal(list.at(-1).type, 'IEND', f);
      const raw = inflateSync(Buffer.concat(list.filter((c) => c.type === 'IDAT').map((c) => c.data)));
      assert.equal(raw.length, 480 * (1 + 800 * 3), f);
    }
  });

  it('links everything by its hashed path and nothing outside the table', () => {
    const index = readFileSync(path.join(DIST, 'index.html'), 'utf8');
    const bundle = all.find((f) => f.endsWith('.js'));
    const style = all.find((f) => f.endsWith('.css'));
    assert.match(index, new RegExp(`<script type="module" crossorigin src="${bundle}"></script>`));
    assert.match(index, new RegExp(`<link rel="stylesheet" crossorigin href="${style}">`));
    const js = readFileSync(path.join(DIST, bundle), 'utf8');
    for (const f of pictures) assert.ok(js.includes(f), `the bundle names ${f}`);
    assert.doesNotMatch(js, /firmware-previews|\/build\//, 'no build paths in the bundle');
    assert.doesNotMatch(index, /https?:\/\//);
  });
});
