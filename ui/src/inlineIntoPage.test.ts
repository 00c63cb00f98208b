// The build step that writes the interface's script and style sheet into the page.
import { describe, expect, it } from 'vitest';
import { inlineIntoPage } from '../inline-into-page';
import { policyFor } from '../page-policy';

type File = { type: 'chunk'; code: string } | { type: 'asset'; source: string };

const built = `<!doctype html><html><head>
<script type="module" crossorigin src="/assets/index.js"></script>
<link rel="stylesheet" crossorigin href="/assets/index.css">
</head><body><div id="root"></div></body></html>`;

const firstFrame = { script: 'drawFirst("</script>")', templates: '<template id="first"><p>drawn</p></template>' };

function transform(html: string, bundle: Record<string, File>, frame = firstFrame): Promise<string> {
  const hook = inlineIntoPage(async () => frame).transformIndexHtml as {
    handler: (html: string, ctx: { bundle: Record<string, File> }) => Promise<string>;
  };
  return hook.handler(html, { bundle });
}

/** The text of a script element: the same script, its "</script" escaped. */
function scriptOf(element: Element | null | undefined): string {
  const code = element?.textContent ?? '';
  expect(code).not.toMatch(/<\/script/i);
  return code;
}

describe('the page with its script and style sheet inside', () => {
  it('carries both in place of the references and leaves no separate file', async () => {
    const bundle: Record<string, File> = {
      'assets/index.js': { type: 'chunk', code: 'const tag = "</script><script>x()</SCRIPT>"; run(tag);' },
      'assets/index.css': { type: 'asset', source: 'body{color:red}' },
    };
    const page = new DOMParser().parseFromString(await transform(built, bundle), 'text/html');
    expect(Object.keys(bundle)).toEqual([]);
    expect(page.querySelectorAll('script[src], link')).toHaveLength(0);
    expect(page.head.querySelector('style')?.textContent).toBe('body{color:red}');
    // After the element the interface renders into: the drawn first screens,
    // the interface's script as text the engine does not run, and the first
    // frame's script, a classic script that the parser runs as it reaches
    // the end of the page.
    const after = [];
    for (let e = page.getElementById('root')?.nextElementSibling; e; e = e.nextElementSibling) after.push(e);
    expect(after.map((e) => [e.tagName, e.id, e.getAttribute('type')])).toEqual([
      ['TEMPLATE', 'first', null],
      ['SCRIPT', 'halvorstine-interface', 'text/plain'],
      ['SCRIPT', '', null],
    ]);
    expect(eval(scriptOf(after[1]).match(/"[^"]*"/)![0])).toBe('</script><script>x()</SCRIPT>');
    expect(eval(scriptOf(after[2]).match(/"[^"]*"/)![0])).toBe('</script>');
  });

  it('lets the scripts it wrote run under its policy, and no other', async () => {
    const bundle: Record<string, File> = {
      // The minifier writes "\0" in strings as the character itself.
      'assets/index.js': { type: 'chunk', code: 'const sep = "a\0b"; run(sep);' },
      'assets/index.css': { type: 'asset', source: '' },
    };
    const html = await transform(built, bundle);
    const page = new DOMParser().parseFromString(html, 'text/html');
    const scripts = [...page.querySelectorAll('script:not([src])')].map((e) => e.textContent ?? '');
    expect(scripts).toHaveLength(2);
    const meta = page.head.querySelector('meta[http-equiv="Content-Security-Policy"]');
    expect(meta?.getAttribute('content')).toBe(await policyFor(scripts));
    expect(page.head.firstElementChild).toBe(meta);
    // The interface's script keeps its NUL, written as an escape the parser leaves alone.
    expect(scripts[0]).not.toContain('\0');
    expect(eval(scripts[0].match(/"[^"]*"/)![0])).toBe('a\0b');
  });

  it.each([
    ['a script with "<!--"', { type: 'chunk', code: 'const s = "<!--<script>";' }, 'assets/index.css'],
    ['a style sheet with "</style"', { type: 'asset', source: 'a::after{content:"</style>"}' }, 'assets/index.js'],
  ] as const)('refuses %s', async (_what, file, other) => {
    const name = file.type === 'chunk' ? 'assets/index.js' : 'assets/index.css';
    const fine: File = other.endsWith('.js') ? { type: 'chunk', code: '1' } : { type: 'asset', source: '' };
    await expect(transform(built, { [name]: file, [other]: fine })).rejects.toThrow();
  });

  it('refuses a first frame script with "<!--"', async () => {
    const bundle: Record<string, File> = {
      'assets/index.js': { type: 'chunk', code: '1' },
      'assets/index.css': { type: 'asset', source: '' },
    };
    await expect(transform(built, bundle, { ...firstFrame, script: 'x("<!--")' })).rejects.toThrow(/first frame/);
  });

  it('refuses a page that still refers to a file it did not take in', async () => {
    await expect(transform(built, { 'assets/index.js': { type: 'chunk', code: '1' } })).rejects.toThrow(/separate asset/);
  });
});
