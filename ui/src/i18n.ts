// Texts and the choice of language. The chosen code lives in one local-storage
// entry; everything else the interface knows comes from the program.
import i18next, { type i18n as I18n, type LanguageDetectorModule, type Resource } from 'i18next';
import { initReactI18next } from 'react-i18next';
import en from './locales/en';
import de from './locales/de';

export const LANGUAGE_STORAGE_KEY = 'halvorstine.language';

export const defaultResources: Resource = {
  en: { translation: en },
  de: { translation: de },
};

// What a language code may look like (as the detection library took it):
// nothing that could break out of the page's lang attribute.
const SAFE_CODE = /^[A-Za-z0-9_@.-]{1,128}$/;

function safeCode(code: unknown): code is string {
  return typeof code === 'string' && SAFE_CODE.test(code) && !code.includes('..');
}

/** The candidates, best first: the stored entry, the web view's languages, the page's lang attribute. */
function candidates(): string[] {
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

// The page's own detection, in place of the usual browser detector: that one
// reads document.cookie when its module loads and writes and removes a test
// entry in local storage when it first looks there, each a synchronous trip
// to the engine's network process while the page starts; this one reads the
// one entry once and writes only the choice.
const detector: LanguageDetectorModule = {
  type: 'languageDetector',
  init: () => {},
  detect: candidates,
  cacheUserLanguage: (lng: string) => {
    if (lng === 'cimode') return;
    try {
      window.localStorage.setItem(LANGUAGE_STORAGE_KEY, lng);
    } catch {
      // storage unavailable: the next page load detects anew
    }
  },
};

/**
 * A ready instance. Candidates, in order: the stored entry, the web view's
 * preferred languages, its single preferred language, the page's lang
 * attribute. The first whose base language is en or de wins (kept in its
 * regional form, read from the base table); otherwise English.
 */
export function createI18n(resources: Resource = defaultResources): I18n {
  const instance = i18next.createInstance();
  instance
    .use(detector)
    .use(initReactI18next)
    .init({
      resources,
      supportedLngs: ['en', 'de'],
      nonExplicitSupportedLngs: true,
      load: 'languageOnly',
      fallbackLng: 'en',
      initAsync: false,
      returnNull: false,
      interpolation: { escapeValue: false },
      react: { useSuspense: false },
    });
  return instance;
}

/** The code of the language in use, as stored. */
export function storedLanguage(): string | null {
  try {
    return window.localStorage.getItem(LANGUAGE_STORAGE_KEY);
  } catch {
    return null;
  }
}

/** "Auto": forget the stored choice; the next page load detects anew. */
export function forgetStoredLanguage(): void {
  try {
    window.localStorage.removeItem(LANGUAGE_STORAGE_KEY);
  } catch {
    // storage unavailable: nothing to forget
  }
}
