// The page's own inline scripts (index.html), which run before the
// interface's script has loaded, and how the start-up takes what they did.
import { afterEach, describe, expect, it, vi } from 'vitest';
import indexHtml from '../index.html?raw';
import fontsCss from './fonts.css?raw';
import { App } from './App';
import { askOnboardedEarly, createApi, takeAskedInHead } from './ipc';
import { createI18n } from './i18n';
import { FakeBridge, deferred, onboardedBridge, renderWith, settle } from './test/harness';

const page = new DOMParser().parseFromString(indexHtml, 'text/html');

function inlineScripts(where: 'head' | 'body'): string[] {
  return Array.from(page[where].querySelectorAll('script:not([src])')).map((s) => s.textContent ?? '');
}

/** Runs the head's inline scripts as the engine would, with this bridge injected. */
function runHead(bridge: FakeBridge | undefined) {
  window.halvorstine = bridge;
  for (const code of inlineScripts('head')) new Function(code)();
}

afterEach(() => {
  delete window.halvorstine;
  delete window.__halvorstineOnboarded;
});

describe('the page head', () => {
  it.each([
    // Onboarded, the first screen waits for the address behind the identity gate.
    { name: 'not onboarded', answer: (b: FakeBridge) => b.on('is_onboarded', false), shows: '.wizard' },
    { name: 'onboarded', answer: (b: FakeBridge) => b.on('is_onboarded', true), shows: '.gate-panel' },
    { name: 'refused', answer: (b: FakeBridge) => b.reject('is_onboarded', 'no'), shows: '.gate-panel' },
  ])('asks is_onboarded once, and a first render after the answer draws that screen at once ($name)', async ({
    answer,
    shows,
  }) => {
    const bridge = answer(onboardedBridge().on('get_address', () => deferred<string>().promise));
    runHead(bridge);
    expect(bridge.commands()).toEqual(['is_onboarded']);
    await settle();
    const api = askOnboardedEarly(createApi(bridge), takeAskedInHead());
    // Taken once: a second start-up on this page would ask for itself.
    expect(takeAskedInHead()).toBeUndefined();
    const { container } = renderWith(bridge, <App />, createI18n(), api);
    // Drawn in the first render, before any promise of the start-up has run.
    expect(container.querySelector(shows)).not.toBeNull();
    await settle();
    expect(bridge.commands().filter((c) => c === 'is_onboarded')).toHaveLength(1);
  });

  it('leaves the start-up to ask when the answer is not in at the first render', async () => {
    const d = deferred<boolean>();
    const bridge = onboardedBridge().on('is_onboarded', () => d.promise);
    runHead(bridge);
    const api = askOnboardedEarly(createApi(bridge), takeAskedInHead());
    const { container } = renderWith(bridge, <App />, createI18n(), api);
    await settle();
    expect(container.textContent).toBe('');
    d.resolve(false);
    await settle();
    expect(container.querySelector('.wizard')).not.toBeNull();
    expect(bridge.commands().filter((c) => c === 'is_onboarded')).toHaveLength(1);
  });

  it('asks nothing without a bridge, and the start-up asks for itself', () => {
    runHead(undefined);
    expect(takeAskedInHead()).toBeUndefined();
  });
});

describe('the page body', () => {
  it('starts loading every latin face of the style sheet', () => {
    const asked: string[] = [];
    Object.defineProperty(document, 'fonts', {
      configurable: true,
      value: { load: vi.fn((font: string) => (asked.push(font), Promise.resolve([]))) },
    });
    try {
      for (const code of inlineScripts('body')) new Function(code)();
    } finally {
      delete (document as { fonts?: unknown }).fonts;
    }
    const loaded = asked.map((font) => {
      const m = /^(\d+) \S+ "?([^"]+)"?$/.exec(font);
      expect(m, font).not.toBeNull();
      return `${m![2]} ${m![1]}`;
    });
    const faces = Array.from(fontsCss.matchAll(/@font-face\s*{([^}]*)}/g), ([, body]) => body)
      .filter((body) => /-latin-\d+-/.test(body))
      .map((body) => `${/font-family:\s*'([^']+)'/.exec(body)![1]} ${/font-weight:\s*(\d+)/.exec(body)![1]}`);
    expect(faces.length).toBeGreaterThan(0);
    expect(loaded.sort()).toEqual([...new Set(faces)].sort());
  });
});
