import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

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
    plugins: [react()],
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
