import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';
import endpoints from '../config/endpoints.json' with { type: 'json' };

export default defineConfig({
  base: './',
  plugins: [react(), tailwindcss()],
  define: {
    __KELVANE_ENDPOINTS__: JSON.stringify({
      mediaBase: endpoints.mediaBase,
      website: endpoints.website,
      discordInvite: endpoints.discordInvite,
    }),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Keep every script an external file: the release policy forbids inline ones.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'jsdom',
    setupFiles: ['./src/test/setup.js'],
    include: ['src/**/*.test.{js,jsx}'],
  },
});
