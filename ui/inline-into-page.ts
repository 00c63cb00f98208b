import type { Plugin } from 'vite';

// The script and the style sheet written into the page itself: the window
// then has the whole interface with its first request, and the start saves
// the two further trips through the program's URL scheme, each of which
// waits for the program's main loop.
//
// The script is built as one classic script (an immediately run function)
// and goes at the end of the body, after the element it renders into: the
// parser runs it as it reaches it, in the same turn as the rest of the page,
// and the first screen is rendered there, before the engine's first frame.
// A module in the head would go through the engine's module loader first
// and run only once parsing is done.
export function inlineIntoPage(): Plugin {
  return {
    name: 'halvorstine-inline-into-page',
    apply: 'build',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        const bundle = ctx.bundle;
        if (!bundle) return html;
        let page = html;
        for (const [name, file] of Object.entries(bundle)) {
          const tag = new RegExp(`<script type="module" crossorigin src="/${name.replace(/[.]/g, '[.]')}"></script>`);
          const link = new RegExp(`<link rel="stylesheet" crossorigin href="/${name.replace(/[.]/g, '[.]')}">`);
          if (file.type === 'chunk' && tag.test(page)) {
            // "</script" would end the element early, "<!--" could start the
            // parser's escaped state; the first is the same script escaped,
            // the second is not expected in built code.
            if (file.code.includes('<!--')) throw new Error(`${name}: "<!--" cannot be inlined safely`);
            const code = file.code.replace(/<\/script/gi, (end) => '<\\' + end.slice(1));
            if (!page.includes('</body>')) throw new Error('the page has no end of body for its script');
            page = page.replace(tag, () => '').replace('</body>', () => `<script>${code}</script></body>`);
            delete bundle[name];
          } else if (file.type === 'asset' && link.test(page)) {
            const css = String(file.source);
            if (/<\/style/i.test(css)) throw new Error(`${name}: "</style" cannot be inlined`);
            page = page.replace(link, () => `<style>${css}</style>`);
            delete bundle[name];
          }
        }
        if (/\/assets\//.test(page)) throw new Error('the page still refers to a separate asset');
        return page;
      },
    },
  };
}
