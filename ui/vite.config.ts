import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

// The back end embeds exactly three files (shell, one script, one sheet), so
// the build must not split code, copy a public folder or emit source maps.
export default defineConfig({
  plugins: [react()],
  publicDir: false,
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    sourcemap: false,
    modulePreload: false,
    assetsInlineLimit: 0,
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
      },
    },
  },
  test: {
    environment: 'jsdom',
    globals: true,
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test/setup.ts'],
    restoreMocks: true,
    // A limit for a hung test only: on a machine busy with builds, the first test of a file
    // (the DOM and the modules warming up) took over the default 5 s.
    testTimeout: 30000,
    // Hooks and the workers' end are bounded too, so that a hung run fails instead of waiting.
    hookTimeout: 30000,
    teardownTimeout: 30000,
    // The style sheet's own tests read it as it is; no other test sees it.
    css: { include: [/src\/styles\.css/] },
  },
});
