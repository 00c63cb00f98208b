// Texts and the choice of language. The chosen code lives in one local-storage
// entry; everything else the interface knows comes from the program.
import i18next, { type i18n as I18n, type LanguageDetectorModule, type Resource } from 'i18next';
import { initReactI18next } from 'react-i18next';
import en from './locales/en';
import de from './locales/de';
import { LANGUAGE_STORAGE_KEY, LANGUAGES, candidates, type Language } from './languageChoice';

export { LANGUAGE_STORAGE_KEY, storedLanguage } from './languageChoice';

export const defaultResources: Resource = {
  en: { translation: en },
  de: { translation: de },
};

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
 * regional form, read from the base table); otherwise English. An instance
 * for a given `language` detects nothing and stores nothing (the page's
 * build draws its first screens with one).
 */
export function createI18n(resources: Resource = defaultResources, language?: Language): I18n {
  const instance = i18next.createInstance();
  if (language === undefined) instance.use(detector);
  instance.use(initReactI18next).init({
    resources,
    lng: language,
    supportedLngs: [...LANGUAGES],
    nonExplicitSupportedLngs: true,
    load: 'languageOnly',
    fallbackLng: LANGUAGES[0],
    initAsync: false,
    returnNull: false,
    interpolation: { escapeValue: false },
    react: { useSuspense: false },
  });
  return instance;
}

/** "Auto": forget the stored choice; the next page load detects anew. */
export function forgetStoredLanguage(): void {
  try {
    window.localStorage.removeItem(LANGUAGE_STORAGE_KEY);
  } catch {
    // storage unavailable: nothing to forget
  }
}
