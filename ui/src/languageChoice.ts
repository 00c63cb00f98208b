// Which language the page starts in, without the translation library: the
// page's first screen is chosen before that library has loaded (see
// firstFrame.ts), and it must come out in the language the library takes.
export const LANGUAGE_STORAGE_KEY = 'halvorstine.language';

/** The languages the interface has texts in; the first is the fallback. */
export const LANGUAGES = ['en', 'de'] as const;
export type Language = (typeof LANGUAGES)[number];

// What a language code may look like (as the detection library took it):
// nothing that could break out of the page's lang attribute.
const SAFE_CODE = /^[A-Za-z0-9_@.-]{1,128}$/;

function safeCode(code: unknown): code is string {
  return typeof code === 'string' && SAFE_CODE.test(code) && !code.includes('..');
}

/** The code of the language in use, as stored. */
export function storedLanguage(): string | null {
  try {
    return window.localStorage.getItem(LANGUAGE_STORAGE_KEY);
  } catch {
    return null;
  }
}

/** The candidates, best first: the stored entry, the web view's languages, the page's lang attribute. */
export function candidates(): string[] {
  const found: string[] = [];
  const stored = storedLanguage();
  if (stored) found.push(stored);
  if (typeof navigator !== 'undefined') {
    found.push(...(navigator.languages ?? []));
    if (navigator.language) found.push(navigator.language);
  }
  const tag = typeof document !== 'undefined' ? document.documentElement?.getAttribute('lang') : null;
  if (tag) found.push(tag);
  return found.filter(safeCode);
}

/**
 * The interface language of a code ("de-AT" is German), or null for one it
 * has no texts in; read as the translation library reads it: "_" as "-", a
 * code with a region in its canonical form, a bare code as it stands.
 */
export function languageOf(code: string): Language | null {
  const cleaned = code.replace(/_/g, '-');
  let base = cleaned;
  if (cleaned.includes('-')) {
    try {
      base = Intl.getCanonicalLocales(cleaned)[0] ?? cleaned;
    } catch {
      // not a well-formed tag: taken as it stands
    }
    base = base.split('-')[0];
  }
  return (LANGUAGES as readonly string[]).includes(base) ? (base as Language) : null;
}

/** The first candidate the interface has texts for, else the fallback. */
export function chooseLanguage(codes: readonly string[]): Language {
  for (const code of codes) {
    const language = languageOf(code);
    if (language) return language;
  }
  return LANGUAGES[0];
}
