import { describe, expect, it, vi } from 'vitest';
import { fireEvent, screen } from '@testing-library/react';
import { createI18n, LANGUAGE_STORAGE_KEY } from './i18n';
import en from './locales/en';
import de from './locales/de';
import { App } from './App';
import { advance, onboardedBridge, renderWith, settle } from './test/harness';

function prefer(languages: string[], language = languages[0]) {
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(languages);
  vi.spyOn(navigator, 'language', 'get').mockReturnValue(language);
}

function keys(o: object, prefix = ''): string[] {
  return Object.entries(o).flatMap(([k, v]) =>
    typeof v === 'string' ? [prefix + k] : keys(v as object, `${prefix}${k}.`),
  );
}

describe('choice of language', () => {
  // First in this file: a detector that probes storage does it once per page.
  it('writes only the chosen language to local storage, and reads no cookie', () => {
    prefer(['de-DE', 'en-US']);
    const setItem = vi.spyOn(Storage.prototype, 'setItem');
    const removeItem = vi.spyOn(Storage.prototype, 'removeItem');
    const cookie = vi.spyOn(document, 'cookie', 'get');
    const i18n = createI18n();
    expect(i18n.language).toBe('de-DE');
    expect(setItem.mock.calls).toEqual([[LANGUAGE_STORAGE_KEY, 'de-DE']]);
    expect(removeItem).not.toHaveBeenCalled();
    expect(cookie).not.toHaveBeenCalled();
  });

  it('takes German from preferred languages de-DE then en-US and stores de-DE', () => {
    prefer(['de-DE', 'en-US']);
    const i18n = createI18n();
    expect(i18n.language).toBe('de-DE');
    expect(window.localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('de-DE');
    expect(i18n.t('status_footer.connected')).toBe('verbunden');
  });

  it('falls back to English for a web view that prefers only French', () => {
    prefer(['fr-FR', 'fr'], 'fr-FR');
    const i18n = createI18n();
    expect(i18n.language).toBe('en');
    expect(window.localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('en');
    expect(i18n.t('status_footer.connected')).toBe('connected');
  });

  it('skips languages without a table and takes the next candidate', () => {
    prefer(['fr-FR', 'de-AT', 'en-GB'], 'fr-FR');
    const i18n = createI18n();
    expect(i18n.language).toBe('de-AT');
    expect(i18n.t('onboarding.nav.next')).toBe('Weiter');
  });

  it('keeps a stored English choice on a German system', () => {
    prefer(['de-DE']);
    window.localStorage.setItem(LANGUAGE_STORAGE_KEY, 'en');
    const i18n = createI18n();
    expect(i18n.language).toBe('en');
    expect(i18n.t('onboarding.nav.next')).toBe('next');
  });

  it('ignores a stored entry without a table', () => {
    prefer(['de-CH']);
    window.localStorage.setItem(LANGUAGE_STORAGE_KEY, 'xx');
    const i18n = createI18n();
    expect(i18n.language).toBe('de-CH');
    expect(window.localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('de-CH');
  });

  it('shows the English text of a key that the German table lacks', () => {
    prefer(['de-DE']);
    const partial = JSON.parse(JSON.stringify(de));
    delete partial.status_footer.connected;
    const i18n = createI18n({ en: { translation: en }, de: { translation: partial } });
    expect(i18n.t('status_footer.connected')).toBe('connected');
    expect(i18n.t('status_footer.disconnected')).toBe('getrennt');
  });

  it('stores a change of language', async () => {
    prefer(['en-US']);
    const i18n = createI18n();
    await i18n.changeLanguage('de');
    expect(window.localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('de');
    expect(i18n.t('input_bar.typing_pill', { label: 'bob' })).toBe('bob schreibt…');
  });
});

describe('string tables', () => {
  it('hold the same keys in both languages, none empty', () => {
    const enKeys = keys(en).sort();
    expect(keys(de).sort()).toEqual(enKeys);
    expect(enKeys.length).toBe(228);
    for (const k of enKeys) {
      const pick = (o: object) => k.split('.').reduce((a: any, p) => a[p], o) as string;
      expect(pick(en).trim(), k).not.toBe('');
      expect(pick(de).trim(), k).not.toBe('');
    }
  });

  it('use the same placeholders in both languages', () => {
    const placeholders = (s: string) => (s.match(/\{\{\w+\}\}/g) ?? []).sort();
    for (const k of keys(en)) {
      const pick = (o: object) => k.split('.').reduce((a: any, p) => a[p], o) as string;
      expect(placeholders(pick(de)), k).toEqual(placeholders(pick(en)));
    }
  });

  it('insert values as text, never as markup', () => {
    const i18n = createI18n();
    expect(i18n.t('app.system.send_failed', { error: '<b>x</b> & "y"' })).toBe('send failed: <b>x</b> & "y"');
  });
});

describe('switching language in the running interface', () => {
  it('switches the screen to German from the settings', async () => {
    prefer(['en-US']);
    renderWith(onboardedBridge().on('get_app_version', '0.1.0'), <App />);
    await settle();
    expect(screen.getByText('contacts')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'open settings' }));
    await settle();
    fireEvent.change(screen.getByRole('combobox', { name: 'language' }), { target: { value: 'de' } });
    await settle();
    expect(screen.getByText('Kontakte')).toBeTruthy();
    expect(window.localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('de');
  });
});

describe('the main window in each language', () => {
  const received = { from_label: 'bob', filename: 'plan.pdf', size: 2048, saved_path: '/d/plan.pdf', sha256_ok: true, sha256_hex: 'ab', ts: '11:00:00' };

  it.each([
    {
      lang: 'en',
      rows: ['📎 received plan.pdf (2.0 KiB)Open folder', '📎 sent notes.txt (3 B)'],
      footer: ['● connected', 'Enter send', '+ new add contact', 'scanned 1 · decrypted 1'],
    },
    {
      lang: 'de',
      rows: ['📎 empfangen plan.pdf (2.0 KiB)Ordner öffnen', '📎 gesendet notes.txt (3 B)'],
      footer: ['● verbunden', 'Enter Senden', '+ neu Kontakt hinzufügen', 'gescannt 1 · entschlüsselt 1'],
    },
  ])('renders file rows and the footer in $lang', async ({ lang, rows, footer }) => {
    vi.useFakeTimers();
    try {
      window.localStorage.setItem(LANGUAGE_STORAGE_KEY, lang);
      const bridge = onboardedBridge()
        .on('get_connection_status', 'connected')
        .on('send_file', { filename: 'notes.txt', size: 3, sha256_hex: 'cd' });
      const { container } = renderWith(bridge, <App />);
      await settle();
      bridge.emit('file_received', received);
      bridge.emit('file-drop', { paths: ['/f/notes.txt'] });
      await settle();
      const shown = screen.getAllByTestId('row').slice(-2);
      expect(shown.map((r) => r.querySelector('.content')!.textContent)).toEqual(rows);
      const foot = container.querySelector('footer')!;
      for (const part of footer) expect(foot.textContent).toContain(part);
      // The history keeps the fixed English row text, whatever the language on screen.
      await advance(500);
      const saved = bridge.callsOf('save_history').at(-1)!.messages as { plaintext: string }[];
      expect(saved.slice(-2).map((m) => m.plaintext)).toEqual(['received plan.pdf (2.0 KiB)', 'sent notes.txt (3 B)']);
    } finally {
      vi.useRealTimers();
    }
  });
});
