// The page's content security policy, written into the built page's head
// before any script.
//
// The page runs only the scripts it carries: each inline script is allowed
// by the SHA-256 of its text, taken from the built page itself, so a script
// changed or added later without a new build does not run; the interface's
// script, carried as text and run by the first frame's script (see
// src/firstFrame.ts), is one of them. No eval, no script from anywhere else,
// and the page loads nothing from another origin: images, fonts and
// connections (the bridge's long calls and answers) only from the app's own
// scheme. The faces are handed to the engine as bytes (src/fonts.ts), which
// is no load at all. Styles may be inline: the drawn first screens and the
// interface set style attributes, and with nothing loadable from elsewhere a
// style has nothing to reach.
//
// The program's bridge is a user script of the engine's, which no page policy
// holds back.

/** The directives after script-src, in the order they are written. */
export const OTHER_DIRECTIVES: readonly string[] = [
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self'",
  "font-src 'self'",
  "connect-src 'self'",
  "base-uri 'none'",
  "form-action 'none'",
];

// Script elements without a source of their own; their text runs to the
// first "</script" (the build escapes any inside a script).
const INLINE_SCRIPT = /<script(?![^>]*\ssrc=)(?:\s[^>]*)?>([\s\S]*?)<\/script/gi;

/** The texts of the page's inline scripts, in page order. */
export function inlineScripts(page: string): string[] {
  return [...page.matchAll(INLINE_SCRIPT)].map((m) => m[1]);
}

async function sha256Base64(text: string): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text)));
  let binary = '';
  for (const byte of digest) binary += String.fromCharCode(byte);
  return btoa(binary);
}

/** The policy that lets exactly these scripts run. */
export async function policyFor(scripts: readonly string[]): Promise<string> {
  const hashes = [...new Set(await Promise.all(scripts.map(sha256Base64)))].map((h) => `'sha256-${h}'`);
  const scriptSrc = `script-src ${hashes.length > 0 ? hashes.join(' ') : "'none'"}`;
  return ["default-src 'none'", scriptSrc, ...OTHER_DIRECTIVES].join('; ');
}

/** The page with its policy, computed from its inline scripts. */
export async function withPolicy(page: string): Promise<string> {
  const scripts = inlineScripts(page);
  // The engine hashes a script's text as the parser hands it over, with
  // line ends made "\n" and NULs replaced: such a text would hash otherwise
  // here.
  for (const text of scripts)
    if (/[\r\0]/.test(text)) throw new Error('an inline script with a CR or NUL cannot be allowed by its hash');
  // After the character set, which must stay within the page's first bytes;
  // either way before any script.
  const before = /<meta charset="[^"]*"\s*\/?>/i.exec(page) ?? /<head(?:\s[^>]*)?>/i.exec(page);
  if (!before) throw new Error('the page has no head to write its policy into');
  const at = before.index + before[0].length;
  if (/<script/i.test(page.slice(0, at))) throw new Error('a script comes before the place of the page policy');
  const meta = `<meta http-equiv="Content-Security-Policy" content="${await policyFor(scripts)}" />`;
  return page.slice(0, at) + meta + page.slice(at);
}
