import { defineConfig } from 'vite';
import { thirdPartyNotices } from './scripts/thirdPartyNotices';

// The shell embeds dist/ as it is: no inline scripts (the page runs under a
// script-src that admits only its own files), content-tagged asset names.
export default defineConfig({
  esbuild: { jsx: 'automatic' },
  plugins: [thirdPartyNotices()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The row icons' strip goes into the style sheet itself: their first
    // frame then waits for no file.
    assetsInlineLimit: (file: string) => file.endsWith('/mask-icons.svg'),
    modulePreload: { polyfill: false },
    rollupOptions: {
      onwarn(warning, warn) {
        // Libraries marked "use client" for server rendering; meaningless here.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
    },
  },
});
