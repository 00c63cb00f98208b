// What the page needs for its first frame, made when the page is built: the
// first screens drawn by the interface itself (src/firstScreenMarkup.tsx),
// and the small script that puts the right one in place before the
// interface's own script runs (src/firstFrame.ts).
import { build, createServer, type Rolldown } from 'vite';
import react from '@vitejs/plugin-react';

export interface FirstFrame {
  /** The script run as the parser reaches the end of the page. */
  script: string;
  /** The drawn first screens, as template elements. */
  templates: string;
}

// This folder: the interface's sources are found from here, wherever the build runs.
const root = decodeURIComponent(new URL('.', import.meta.url).pathname);

export async function buildFirstFrame(): Promise<FirstFrame> {
  const [script, templates] = await Promise.all([firstFrameScript(), drawnScreens()]);
  return { script, templates };
}

// One classic script, the faces inlined into it as the interface's script has them.
async function firstFrameScript(): Promise<string> {
  const result = await build({
    configFile: false,
    root,
    logLevel: 'warn',
    publicDir: false,
    build: {
      write: false,
      minify: true,
      assetsInlineLimit: (file) => file.endsWith('.woff2'),
      rolldownOptions: {
        input: `${root}src/firstFrameMain.ts`,
        output: { format: 'iife', codeSplitting: false, banner: '"use strict";' },
      },
    },
  });
  const outputs = (Array.isArray(result) ? result : [result]) as Rolldown.RolldownOutput[];
  const chunks = outputs.flatMap((o) => o.output).filter((file) => file.type === 'chunk');
  if (chunks.length !== 1) throw new Error(`the first frame's script came out as ${chunks.length} chunks`);
  return chunks[0].code;
}

// The interface's own modules, run in this process with the page's JSX set-up.
async function drawnScreens(): Promise<string> {
  const server = await createServer({
    configFile: false,
    root,
    logLevel: 'warn',
    plugins: [react()],
    appType: 'custom',
    server: { middlewareMode: true, hmr: false, ws: false, watch: null },
    optimizeDeps: { noDiscovery: true, include: [] },
  });
  try {
    const markup = (await server.ssrLoadModule('/src/firstScreenMarkup.tsx')) as { firstScreenTemplates: () => string };
    return markup.firstScreenTemplates();
  } finally {
    await server.close();
  }
}
