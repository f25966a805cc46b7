import { readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { writePreviews } from './previews/generate.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));

// The preview pictures are drawn by our own generator before the bundle is built; the build
// (CMake) names the folder, a hand-run build uses one inside node_modules.
const PREVIEWS_DIR = process.env.Q880_PREVIEWS_DIR
  ? path.resolve(process.env.Q880_PREVIEWS_DIR)
  : path.join(HERE, 'node_modules', '.q880', 'firmware-previews');

// "virtual:firmware-previews": app key -> asset path of every picture in the folder. Generated
// rather than globbed so the bundle carries no trace of where the build tree lies.
const PREVIEWS_ID = 'virtual:firmware-previews';
function firmwarePreviews() {
  return {
    name: 'q880-firmware-previews',
    buildStart() {
      writePreviews(PREVIEWS_DIR);
    },
    resolveId(id) {
      return id === PREVIEWS_ID ? `\0${PREVIEWS_ID}` : null;
    },
    load(id) {
      if (id !== `\0${PREVIEWS_ID}`) return null;
      const names = readdirSync(PREVIEWS_DIR).filter((n) => n.endsWith('.png')).sort();
      const imports = names.map((n, i) => `import p${i} from ${JSON.stringify(path.join(PREVIEWS_DIR, n))};`);
      const rows = names.map((n, i) => `  ${JSON.stringify(n.slice(0, -4))}: p${i},`);
      return `${imports.join('\n')}\nexport default {\n${rows.join('\n')}\n};\n`;
    },
  };
}

// The build output is compiled into the program as its asset table: one document, one script,
// one stylesheet and the pictures, all addressed by absolute paths and nothing from a network.
//
// The program's version comes from its project() in CMake (Q880_OSTREL_VERSION, set by the build)
// and marks the script, so a bundle always says which program it was built for.
export default defineConfig(({ command }) => {
  const version = process.env.Q880_OSTREL_VERSION;
  if (command === 'build' && !version) {
    throw new Error('Q880_OSTREL_VERSION is not set: build the page through CMake');
  }
  return {
    base: '/',
    plugins: [firmwarePreviews()],
    // Preact with its React-compatible layer (compat's onChange is the input event, as in React).
    oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
    build: {
      target: 'es2020',
      cssCodeSplit: false,
      // Pictures stay files of their own so the table can serve them; nothing becomes a data URL.
      assetsInlineLimit: 0,
      modulePreload: { polyfill: false },
      reportCompressedSize: false,
      rolldownOptions: {
        output: {
          postBanner: `/*! Q880 Flash Ostrel ${version} */`,
          codeSplitting: false,
          entryFileNames: 'assets/index-[hash].js',
          // The one stylesheet carries the entry's name, as the script does.
          assetFileNames: (asset) => (
            (asset.names ?? [asset.name]).some((n) => n && n.endsWith('.css'))
              ? 'assets/index-[hash][extname]'
              : 'assets/[name]-[hash][extname]'
          ),
        },
      },
    },
    test: {
      include: ['tests/unit/**/*.test.{js,jsx}'],
      environment: 'node',
    },
  };
});
