// The first screens drawn when the page is built, put in place before the
// interface's script runs, and taken over by the interface as they stand.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent } from '@testing-library/react';
import { firstScreenMarkup } from './firstScreenMarkup';
import { drawFirstScreen, runInterface, startPage } from './firstFrame';
import { DRAWN_ATTRIBUTE, INTERFACE_SCRIPT_ID, templateId, type DrawnScreen } from './firstScreens';
import { mountInterface } from './mount';
import { askOnboardedEarly, createApi, type Outcome } from './ipc';
import { createI18n, LANGUAGE_STORAGE_KEY } from './i18n';
import { candidates, chooseLanguage, languageOf, type Language } from './languageChoice';
import { onboardedBridge, settle } from './test/harness';

const answerFor = (screen: DrawnScreen): Outcome => ({ value: screen === 'gate' });

/** A page as built: the root, the drawn screens as templates, the interface's script as text. */
function builtPage(screens: [DrawnScreen, Language][], interfaceCode = 'window.__ran = true;') {
  document.body.innerHTML = '<div id="root"></div>';
  for (const [screen, language] of screens) {
    const template = document.createElement('template');
    template.id = templateId(screen, language);
    template.innerHTML = firstScreenMarkup(screen, language);
    document.body.appendChild(template);
  }
  const code = document.createElement('script');
  code.type = 'text/plain';
  code.id = INTERFACE_SCRIPT_ID;
  code.textContent = interfaceCode;
  document.body.appendChild(code);
  return document.getElementById('root')!;
}

/** The interface's start as main.tsx makes it, with the answer handed to the page. */
async function mount(root: HTMLElement, outcome: Outcome) {
  const answer = 'value' in outcome ? outcome.value : true;
  const bridge = onboardedBridge().on('is_onboarded', answer);
  bridge.on('get_address', () => new Promise(() => {}));
  const api = askOnboardedEarly(createApi(bridge), { asked: Promise.resolve(answer), settled: outcome });
  await act(async () => mountInterface(root, createI18n(), { api, reload: vi.fn() }));
  await settle();
}

afterEach(() => {
  document.body.innerHTML = '';
  delete window.__halvorstineOnboarded;
});

describe('the first screen drawn when the page was built', () => {
  it.each([
    ['wizard', 'en', 'first launch'],
    ['wizard', 'de', 'Erststart'],
    ['gate', 'en', 'identity'],
    ['gate', 'de', 'Identität'],
  ] as const)('is put in place before the script, and the interface takes it over as it stands (%s, %s)', async (screen, language, text) => {
    window.localStorage.setItem(LANGUAGE_STORAGE_KEY, language);
    const root = builtPage([
      ['wizard', 'en'],
      ['wizard', 'de'],
      ['gate', 'en'],
      ['gate', 'de'],
    ]);
    expect(drawFirstScreen(root, answerFor(screen), language)).toBe(true);
    expect(root.getAttribute(DRAWN_ATTRIBUTE)).toBe(templateId(screen, language));
    expect(root.textContent).toContain(text);
    const drawn = root.firstElementChild;
    const errors = vi.spyOn(console, 'error');
    const warnings = vi.spyOn(console, 'warn');

    await mount(root, answerFor(screen));

    // Taken over, not drawn again: the same elements, no mismatch reported.
    expect(root.firstElementChild).toBe(drawn);
    expect(errors).not.toHaveBeenCalled();
    expect(warnings).not.toHaveBeenCalled();
    expect(root.getAttribute(DRAWN_ATTRIBUTE)).toBe(templateId(screen, language));
    // And live: the screen answers a click.
    const button = root.querySelector('button:not([disabled])') as HTMLButtonElement;
    expect(button).not.toBeNull();
    const before = root.innerHTML;
    await act(async () => fireEvent.click(button));
    await settle();
    expect(root.innerHTML).not.toBe(before);
  });

  it('is drawn again when the interface starts in another language than the one put in place', async () => {
    window.localStorage.setItem(LANGUAGE_STORAGE_KEY, 'en');
    const root = builtPage([['wizard', 'de']]);
    expect(drawFirstScreen(root, answerFor('wizard'), 'de')).toBe(true);
    const drawn = root.firstElementChild;
    await mount(root, answerFor('wizard'));
    expect(root.firstElementChild).not.toBe(drawn);
    expect(root.textContent).toContain('first launch');
    expect(root.textContent).not.toContain('Erststart');
  });

  it('is drawn again, and loses its mark, when its markup differs from the first render', async () => {
    window.localStorage.setItem(LANGUAGE_STORAGE_KEY, 'en');
    const root = builtPage([['wizard', 'en']]);
    const template = document.getElementById(templateId('wizard', 'en')) as HTMLTemplateElement;
    template.content.querySelector('.subtitle')!.textContent = 'built from other texts';
    drawFirstScreen(root, answerFor('wizard'), 'en');
    const warnings = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await mount(root, answerFor('wizard'));
    expect(root.textContent).toContain('first launch');
    expect(root.textContent).not.toContain('built from other texts');
    expect(root.hasAttribute(DRAWN_ATTRIBUTE)).toBe(false);
    expect(warnings).toHaveBeenCalled();
  });

  it('is drawn again when the answer the interface starts with shows another screen', async () => {
    const root = builtPage([['wizard', 'en']]);
    drawFirstScreen(root, answerFor('wizard'), 'en');
    await mount(root, answerFor('gate'));
    expect(root.querySelector('.wizard')).toBeNull();
    expect(root.querySelector('.gate-panel')).not.toBeNull();
  });

  it('counts a refused question as onboarded, as the interface does', () => {
    const root = builtPage([['gate', 'en']]);
    expect(drawFirstScreen(root, { refused: 'no' }, 'en')).toBe(true);
    expect(root.querySelector('.gate-panel')).not.toBeNull();
  });

  it('leaves the root empty without the answer or without the template', () => {
    const root = builtPage([['wizard', 'en']]);
    expect(drawFirstScreen(root, undefined, 'en')).toBe(false);
    expect(drawFirstScreen(root, answerFor('wizard'), 'de')).toBe(false);
    expect(root.childNodes).toHaveLength(0);
    expect(root.hasAttribute(DRAWN_ATTRIBUTE)).toBe(false);
  });
});

describe("the interface's script", () => {
  const ranScripts = () => Array.from(document.body.querySelectorAll('script:not([type])')).map((s) => s.textContent);

  it('is run from its text once, and its text element goes', () => {
    builtPage([]);
    runInterface();
    runInterface();
    expect(ranScripts()).toEqual(['window.__ran = true;']);
    expect(document.getElementById(INTERFACE_SCRIPT_ID)).toBeNull();
  });

  it.each([
    ['reload', true, null],
    ['reload', false, 'wizard'],
    ['navigate', true, 'gate'],
  ])('on a page load of type %s, onboarded %s, puts in place: %s', (type, onboarded, shown) => {
    vi.useFakeTimers();
    try {
      vi.spyOn(performance, 'getEntriesByType').mockImplementation((entries: string) =>
        entries === 'navigation' ? [{ type } as PerformanceNavigationTiming] : [],
      );
      vi.spyOn(window, 'requestAnimationFrame').mockImplementation(() => 0);
      window.localStorage.setItem(LANGUAGE_STORAGE_KEY, 'en');
      const root = builtPage([
        ['gate', 'en'],
        ['wizard', 'en'],
      ]);
      window.__halvorstineOnboarded = { asked: Promise.resolve(onboarded), settled: { value: onboarded } };
      startPage();
      // A reloaded page shows no identity gate: the wizard and the gate end
      // with a reload once the address is made.
      expect(root.getAttribute(DRAWN_ATTRIBUTE)).toBe(shown && templateId(shown as DrawnScreen, 'en'));
      // Without a screen in place the interface runs at once.
      expect(ranScripts()).toEqual(shown ? [] : ['window.__ran = true;']);
    } finally {
      vi.useRealTimers();
    }
  });

  it('runs at once when no screen could be put in place', () => {
    builtPage([['wizard', 'en']]);
    startPage();
    expect(ranScripts()).toEqual(['window.__ran = true;']);
  });

  it('runs after the first frame when a screen was put in place, and at once in a hidden page', () => {
    const frames: FrameRequestCallback[] = [];
    vi.spyOn(window, 'requestAnimationFrame').mockImplementation((cb) => frames.push(cb));
    vi.useFakeTimers();
    try {
      window.localStorage.setItem(LANGUAGE_STORAGE_KEY, 'en');
      builtPage([['wizard', 'en']]);
      window.__halvorstineOnboarded = { asked: Promise.resolve(false), settled: { value: false } };
      startPage();
      expect(document.querySelector('#root .wizard')).not.toBeNull();
      expect(ranScripts()).toEqual([]);
      for (const frame of frames.splice(0)) frame(0);
      vi.advanceTimersByTime(0);
      expect(ranScripts()).toEqual(['window.__ran = true;']);

      vi.spyOn(document, 'visibilityState', 'get').mockReturnValue('hidden');
      builtPage([['wizard', 'en']]);
      window.__halvorstineOnboarded = { asked: Promise.resolve(false), settled: { value: false } };
      startPage();
      expect(ranScripts()).toEqual(['window.__ran = true;']);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the language of the first screen', () => {
  function prefer(languages: string[]) {
    vi.spyOn(navigator, 'languages', 'get').mockReturnValue(languages);
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(languages[0] ?? '');
  }

  it.each([
    [null, ['de-DE', 'en-US']],
    [null, ['fr-FR', 'de-CH', 'en']],
    [null, ['pt-BR']],
    [null, []],
    ['de', ['en-US']],
    ['de-AT', ['en-US']],
    ['en-GB', ['de-DE']],
    ['fr', ['de-DE']],
    ['DE', ['en-US']],
    ['DE-de', ['en-US']],
    ['de_AT', ['en-US']],
  ])('is the one the texts are shown in (stored %s, preferred %j)', (stored, preferred) => {
    if (stored) window.localStorage.setItem(LANGUAGE_STORAGE_KEY, stored);
    prefer(preferred);
    const chosen = chooseLanguage(candidates());
    const i18n = createI18n();
    expect(languageOf(i18n.resolvedLanguage ?? '')).toBe(chosen);
  });
});
