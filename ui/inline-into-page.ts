import type { Plugin } from 'vite';
import { INTERFACE_SCRIPT_ID } from './src/firstScreens';
import type { FirstFrame } from './first-frame';
import { withPolicy } from './page-policy.ts';

// The script and the style sheet written into the page itself: the window
// then has the whole interface with its first request, and the start saves
// the two further trips through the program's URL scheme, each of which
// waits for the program's main loop.
//
// The end of the body holds, after the element the interface renders into:
// the first screens drawn when the page was built (templates); the
// interface's script as the text of an element the engine does not run; and
// the first frame's script, run as the parser reaches it, which puts the
// first screen in place and runs the interface's script (src/firstFrame.ts).
// The head holds the page's policy, which lets these scripts run and no
// other (page-policy.ts).
export function inlineIntoPage(firstFrame: () => Promise<FirstFrame>): Plugin {
  return {
    name: 'halvorstine-inline-into-page',
    apply: 'build',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      async handler(html, ctx) {
        const bundle = ctx.bundle;
        if (!bundle) return html;
        let page = html;
        for (const [name, file] of Object.entries(bundle)) {
          const tag = new RegExp(`<script type="module" crossorigin src="/${name.replace(/[.]/g, '[.]')}"></script>`);
          const link = new RegExp(`<link rel="stylesheet" crossorigin href="/${name.replace(/[.]/g, '[.]')}">`);
          if (file.type === 'chunk' && tag.test(page)) {
            if (!page.includes('</body>')) throw new Error('the page has no end of body for its script');
            const { script, templates } = await firstFrame();
            const end =
              templates +
              `<script type="text/plain" id="${INTERFACE_SCRIPT_ID}">${scriptText(name, file.code)}</script>` +
              `<script>${scriptText('the first frame', script)}</script>`;
            page = page.replace(tag, () => '').replace('</body>', () => `${end}</body>`);
            delete bundle[name];
          } else if (file.type === 'asset' && link.test(page)) {
            const css = String(file.source);
            if (/<\/style/i.test(css)) throw new Error(`${name}: "</style" cannot be inlined`);
            page = page.replace(link, () => `<style>${css}</style>`);
            delete bundle[name];
          }
        }
        if (/\/assets\//.test(page)) throw new Error('the page still refers to a separate asset');
        // The policy is taken from the page as it is written out: each of
        // its scripts is allowed by what it is now.
        return withPolicy(page);
      },
    },
  };
}

// "</script" would end the element early, "<!--" could start the parser's
// escaped state; the first is the same script escaped, the second is not
// expected in built code. A NUL, which the minifier writes for "\0" in
// strings and patterns, would reach the script as U+FFFD: it is written as
// the escape "\x00", which means the same there.
function scriptText(name: string, code: string): string {
  if (code.includes('<!--')) throw new Error(`${name}: "<!--" cannot be inlined safely`);
  return code.replace(/<\/script/gi, (end) => '<\\' + end.slice(1)).replace(/\0/g, '\\x00');
}
