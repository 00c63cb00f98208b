// The page's content security policy, computed from the built page.
import { describe, expect, it } from 'vitest';
import { inlineScripts, policyFor, withPolicy } from '../page-policy';

function policyOf(page: string): Map<string, string[]> {
  const doc = new DOMParser().parseFromString(page, 'text/html');
  const meta = doc.head.querySelector('meta[http-equiv="Content-Security-Policy"]');
  const directives = new Map<string, string[]>();
  for (const part of (meta?.getAttribute('content') ?? '').split(';')) {
    const [name, ...values] = part.trim().split(/\s+/);
    if (name) directives.set(name, values);
  }
  return directives;
}

const page = `<!doctype html><html><head><meta charset="UTF-8" /><title>t</title>
<script>alert('Hello, world.');</script>
<script type="module" src="/elsewhere.js"></script>
</head><body><div id="root"></div><script type="text/plain" id="later"></script></body></html>`;

describe('the page policy', () => {
  it('allows exactly the inline scripts the page carries, by their hashes', async () => {
    expect(inlineScripts(page)).toEqual(["alert('Hello, world.');", '']);
    const policy = policyOf(await withPolicy(page));
    // The first is the example of the policy's own specification; the
    // second is the hash of nothing.
    expect(policy.get('script-src')).toEqual([
      "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='",
      "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='",
    ]);
  });

  it('allows no eval, nothing inline beyond those, and loads only from the app itself', async () => {
    const policy = policyOf(await withPolicy(page));
    expect(policy.get('default-src')).toEqual(["'none'"]);
    expect(policy.get('script-src')!.every((source) => source.startsWith("'sha256-"))).toBe(true);
    for (const kind of ['img-src', 'font-src', 'connect-src']) expect(policy.get(kind)).toEqual(["'self'"]);
    expect(policy.get('base-uri')).toEqual(["'none'"]);
    expect(policy.get('form-action')).toEqual(["'none'"]);
    // Styles only: the first screens and the interface set style attributes.
    expect(policy.get('style-src')).toEqual(["'self'", "'unsafe-inline'"]);
  });

  it('is written before any script, after the character set', async () => {
    const written = await withPolicy(page);
    expect(written.indexOf('Content-Security-Policy')).toBeGreaterThan(written.indexOf('<meta charset'));
    expect(written.indexOf('Content-Security-Policy')).toBeLessThan(written.indexOf('<script'));
    const bare = await withPolicy('<html><head lang="en"><script>1</script></head></html>');
    expect(bare.indexOf('Content-Security-Policy')).toBeLessThan(bare.indexOf('<script'));
  });

  it('allows no script at all for a page without one', async () => {
    expect(await policyFor([])).toContain("script-src 'none'");
  });

  it.each([
    ['a script with a CR', '<head><meta charset="UTF-8"><script>a\r\nb</script></head>', /CR or NUL/],
    ['a script with a NUL', '<head><meta charset="UTF-8"><script>"\0"</script></head>', /CR or NUL/],
    ['a script before the character set', '<head><script>1</script><meta charset="UTF-8"></head>', /before/],
    ['a page without a head', '<p>no head</p>', /no head/],
  ])('refuses %s', async (_what, html, error) => {
    await expect(withPolicy(html)).rejects.toThrow(error);
  });
});
