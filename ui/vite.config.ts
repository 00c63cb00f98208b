/// <reference types="vitest/config" />
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { inlineIntoPage } from './inline-into-page.ts';
import { buildFirstFrame } from './first-frame.ts';
import { virtualListInPlace } from './virtual-list-in-place.ts';

// The program embeds one asset: the page, with its script and its style
// sheet written into it, and its first screens drawn into it (first-frame.ts).
// The fonts are inlined into the first frame's script.
export default defineConfig({
  plugins: [react(), virtualListInPlace(), inlineIntoPage(buildFirstFrame)],
  base: '/',
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    cssCodeSplit: false,
    assetsInlineLimit: (file) => file.endsWith('.woff2'),
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/index.js',
        assetFileNames: 'assets/index[extname]',
        codeSplitting: false,
        // One classic script (see inline-into-page.ts), strict as the
        // module it was.
        format: 'iife',
        banner: '"use strict";',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    // Style sheets are left out of the tests' modules, but for their text
    // where a test reads it.
    css: { include: [/\.css\?raw$/] },
    restoreMocks: true,
    // The list runs as the page gets it, changed as above.
    server: { deps: { inline: [/@tanstack[\\/](react-virtual|virtual-core)/] } },
    // The first render of a file pays for jsdom and the module graph; on a
    // loaded machine that alone can take seconds.
    testTimeout: 30000,
  },
});
