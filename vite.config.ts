/// <reference types="vitest/config" />
import tailwindcss from "@tailwindcss/vite";
import { defineConfig } from "vite";

// The page is served from the program's memory under a policy that allows scripts only from
// the page's own origin (plus the hashes of its script files), so the build must produce plain
// files: one module, one style sheet, no inline script and no injected preload helper.
export default defineConfig({
  plugins: [tailwindcss()],
  server: { port: 25412, strictPort: true },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rolldownOptions: {
      onwarn(warning, warn) {
        // Libraries marked for server components; the page renders on the client only.
        if (warning.code === "MODULE_LEVEL_DIRECTIVE") return;
        warn(warning);
      },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.{ts,tsx}"],
    setupFiles: ["src/test/setup.ts"],
    pool: "threads",
    maxWorkers: 2,
  },
});
