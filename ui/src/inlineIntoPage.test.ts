// The build step that writes the interface's script and style sheet into the page.
import { describe, expect, it } from 'vitest';
import { inlineIntoPage } from '../inline-into-page';

type File = { type: 'chunk'; code: string } | { type: 'asset'; source: string };

const built = `<!doctype html><html><head>
<script type="module" crossorigin src="/assets/index.js"></script>
<link rel="stylesheet" crossorigin href="/assets/index.css">
</head><body><div id="root"></div></body></html>`;

function transform(html: string, bundle: Record<string, File>): string {
  const hook = inlineIntoPage().transformIndexHtml as {
    handler: (html: string, ctx: { bundle: Record<string, File> }) => string;
  };
  return hook.handler(html, { bundle });
}

describe('the page with its script and style sheet inside', () => {
  it('carries both in place of the references and leaves no separate file', () => {
    const bundle: Record<string, File> = {
      'assets/index.js': { type: 'chunk', code: 'const tag = "</script><script>x()</SCRIPT>"; run(tag);' },
      'assets/index.css': { type: 'asset', source: 'body{color:red}' },
    };
    const page = new DOMParser().parseFromString(transform(built, bundle), 'text/html');
    expect(Object.keys(bundle)).toEqual([]);
    expect(page.querySelectorAll('script[src], link')).toHaveLength(0);
    // One element whose text is the same script: its "</script" cannot end the element.
    const scripts = page.querySelectorAll('script');
    expect(scripts).toHaveLength(1);
    // A classic script at the end of the body, after the element it renders
    // into: run as the parser reaches it, not deferred as a module.
    expect(scripts[0].getAttribute('type')).toBeNull();
    expect(page.body.lastElementChild).toBe(scripts[0]);
    expect(scripts[0].previousElementSibling?.id).toBe('root');
    const code = scripts[0].textContent ?? '';
    expect(code).not.toMatch(/<\/script/i);
    expect(eval(code.match(/"[^"]*"/)![0])).toBe('</script><script>x()</SCRIPT>');
    expect(page.head.querySelector('style')?.textContent).toBe('body{color:red}');
    expect(page.getElementById('root')).not.toBeNull();
  });

  it.each([
    ['a script with "<!--"', { type: 'chunk', code: 'const s = "<!--<script>";' }, 'assets/index.css'],
    ['a style sheet with "</style"', { type: 'asset', source: 'a::after{content:"</style>"}' }, 'assets/index.js'],
  ] as const)('refuses %s', (_what, file, other) => {
    const name = file.type === 'chunk' ? 'assets/index.js' : 'assets/index.css';
    const fine: File = other.endsWith('.js') ? { type: 'chunk', code: '1' } : { type: 'asset', source: '' };
    expect(() => transform(built, { [name]: file, [other]: fine })).toThrow();
  });

  it('refuses a page that still refers to a file it did not take in', () => {
    expect(() => transform(built, { 'assets/index.js': { type: 'chunk', code: '1' } })).toThrow(/separate asset/);
  });
});
