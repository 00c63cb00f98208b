// Texts and the choice of language. The chosen code lives in one local-storage
// entry; everything else the interface knows comes from the program.
import i18next, { type i18n as I18n, type Resource } from 'i18next';
import LanguageDetector from 'i18next-browser-languagedetector';
import { initReactI18next } from 'react-i18next';
import en from './locales/en';
import de from './locales/de';

export const LANGUAGE_STORAGE_KEY = 'halvorstine.language';

export const defaultResources: Resource = {
  en: { translation: en },
  de: { translation: de },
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
    .use(LanguageDetector)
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
      detection: {
        // The navigator detector yields navigator.languages followed by navigator.language.
        order: ['localStorage', 'navigator', 'htmlTag'],
        lookupLocalStorage: LANGUAGE_STORAGE_KEY,
        caches: ['localStorage'],
      },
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
