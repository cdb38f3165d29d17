/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import type { Plugin } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";

// The code editor is bundled into the page files. Its React component's loader
// still carries a remote CDN address as its default location, unused once the
// bundled editor is configured; take it out, and fail the build should a remote
// editor location ever reach the output.
const REMOTE_EDITOR = /https?:\/\/cdn\.jsdelivr\.net\/npm\/monaco-editor@[^"'`]*/g;

function localEditorOnly(): Plugin {
  return {
    name: "fenmarlo-local-editor-only",
    transform(code, id) {
      if (!id.includes("@monaco-editor/loader")) return null;
      return { code: code.replace(REMOTE_EDITOR, ""), map: null };
    },
    generateBundle(_options, bundle) {
      for (const file of Object.values(bundle)) {
        const text = file.type === "chunk" ? file.code : String(file.source);
        if (text.includes("cdn.jsdelivr.net")) this.error(`${file.fileName} refers to a remote editor location`);
      }
    },
  };
}

export default defineConfig({
  plugins: [react(), tailwindcss(), localEditorOnly()],
  // The page is served from the application's own scheme at its root.
  base: "/",
  server: { host: "127.0.0.1", port: 1420, strictPort: true },
  build: {
    outDir: "../dist",
    emptyOutDir: true,
    // One script and one style sheet, plus the editor's worker scripts: the
    // shell embeds every output file.
    cssCodeSplit: false,
    modulePreload: false,
    // The editor's icon font goes into the style sheet rather than a file of
    // its own.
    assetsInlineLimit: (file) => (file.endsWith(".ttf") ? true : undefined),
    rollupOptions: {
      output: {
        inlineDynamicImports: true,
        entryFileNames: "assets/index-[hash].js",
        assetFileNames: "assets/index-[hash][extname]",
      },
    },
  },
  worker: {
    rollupOptions: {
      output: { entryFileNames: "assets/[name]-[hash].js" },
    },
  },
  test: {
    environment: "jsdom",
    setupFiles: ["./src/test/setup.ts"],
    // Only the CSS modules, so that components carry their scoped class names.
    css: { include: [/\.module\.css$/] },
    // A test ends by what it waits for, not by the clock: the defaults (5 s and
    // 10 s) fail sound tests on a loaded machine.
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
});
