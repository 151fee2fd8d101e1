import { defineConfig, type Plugin } from "vite";

// The entry page loads its scripts in a fixed order: the shared chunk (libraries), then the
// main chunk. Module scripts are deferred by nature; this plugin turns the preload hints into
// plain script elements so the order is visible in the page.
function orderedScripts(): Plugin {
  return {
    name: "ivra-ordered-scripts",
    enforce: "post",
    transformIndexHtml(html) {
      const preloads = [...html.matchAll(/<link rel="modulepreload" crossorigin href="([^"]+)">\s*/g)];
      let out = html;
      for (const match of preloads) out = out.replace(match[0], "");
      const scripts = preloads.map((m) => `<script type="module" crossorigin src="${m[1]}"></script>\n    `).join("");
      return out.replace(/<script type="module" crossorigin src=/, `${scripts}<script type="module" crossorigin src=`);
    },
  };
}

export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  plugins: [orderedScripts()],
  build: {
    assetsInlineLimit: 0,
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      output: {
        manualChunks(id: string) {
          if (id.includes("node_modules")) return "shared";
          return undefined;
        },
      },
    },
  },
  test: {
    environment: "node",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
  },
} as never);
