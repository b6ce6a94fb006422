import { defineConfig } from 'vitest/config';

// Page tests: one chromium (started in the global setup) serves every file;
// the built page comes from dist/, so `npm run build` must have run.
export default defineConfig({
  test: {
    include: ['tests/e2e/**/*.test.ts'],
    globalSetup: ['tests/e2e/global-setup.ts'],
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // A loaded machine can take more than the default second to render.
    expect: { poll: { timeout: 20_000 } },
    fileParallelism: true,
    maxWorkers: 2,
    minWorkers: 1,
  },
});
