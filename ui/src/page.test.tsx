// The page's own inline scripts (index.html), which run before the
// interface's script has loaded, and how the start-up takes what they did.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import indexHtml from '../index.html?raw';
import { FACES, addFaces, addFirstScreenFaces } from './fonts';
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

  it.each([
    { answer: false, shows: '.wizard' },
    { answer: true, shows: '.gate-panel' },
  ])('asks nothing when the program wrote its answer before it, and the first render draws that screen ($answer)', async ({
    answer,
    shows,
  }) => {
    const bridge = onboardedBridge().on('get_address', () => deferred<string>().promise);
    // As the program writes it at the start of the first page's head.
    window.__halvorstineOnboarded = { asked: Promise.resolve(answer), settled: { value: answer } };
    runHead(bridge);
    expect(bridge.commands()).toEqual([]);
    const api = askOnboardedEarly(createApi(bridge), takeAskedInHead());
    const { container } = renderWith(bridge, <App />, createI18n(), api);
    expect(container.querySelector(shows)).not.toBeNull();
    await settle();
    expect(bridge.commands().filter((c) => c === 'is_onboarded')).toEqual([]);
  });

  it('asks nothing without a bridge, and the start-up asks for itself', () => {
    runHead(undefined);
    expect(takeAskedInHead()).toBeUndefined();
  });
});

describe('the embedded faces', () => {
  interface Made {
    face: string;
    unicodeRange: string;
    bytes: Uint8Array;
  }
  let made: Made[];
  let added: Made[];

  beforeEach(() => {
    made = [];
    added = [];
    // The engine's font loading API, as far as the page uses it.
    class FakeFontFace {
      made: Made;
      constructor(family: string, source: ArrayBuffer, d: { weight: string; unicodeRange: string }) {
        this.made = { face: `${family} ${d.weight}`, unicodeRange: d.unicodeRange, bytes: new Uint8Array(source) };
        made.push(this.made);
      }
    }
    vi.stubGlobal('FontFace', FakeFontFace);
    Object.defineProperty(document, 'fonts', {
      configurable: true,
      value: { add: (f: FakeFontFace) => added.push(f.made) },
    });
  });

  afterEach(() => {
    vi.unstubAllGlobals();
    delete (document as { fonts?: unknown }).fonts;
  });

  const names = (list: Made[]) => list.map((m) => m.face).sort();
  const LATIN_FACES = [
    'JetBrains Mono 400', 'JetBrains Mono 500', 'JetBrains Mono 700', 'Orbitron 500', 'Orbitron 700', 'Orbitron 900',
  ];

  it.each([
    { screen: 'wizard' as const, first: ['JetBrains Mono 400', 'Orbitron 700'] },
    { screen: 'main' as const, first: ['JetBrains Mono 400', 'JetBrains Mono 700', 'Orbitron 500', 'Orbitron 900'] },
    { screen: null, first: ['JetBrains Mono 400', 'JetBrains Mono 700', 'Orbitron 500', 'Orbitron 700', 'Orbitron 900'] },
  ])('makes the latin faces of the first screen ($screen) at once, and every other face only when asked', ({
    screen,
    first,
  }) => {
    const addOthers = addFirstScreenFaces(screen);
    expect(names(added)).toEqual(first);
    expect(added.every((m) => m.unicodeRange.startsWith('U+0000-00FF'))).toBe(true);
    addOthers();
    // Each face once: the latin faces of both families, the monospace family's Latin Extended.
    expect(names(added)).toEqual(
      [...LATIN_FACES, 'JetBrains Mono 400', 'JetBrains Mono 500', 'JetBrains Mono 700'].sort(),
    );
    expect(new Set(added.map((m) => `${m.face} ${m.unicodeRange}`)).size).toBe(FACES.length);
  });

  it('hands the engine each face as the bytes of its woff2 file', () => {
    addFaces(FACES);
    expect(added).toHaveLength(FACES.length);
    for (const m of added) {
      expect(String.fromCharCode(...m.bytes.subarray(0, 4)), m.face).toBe('wOF2');
      expect(m.bytes.length, m.face).toBeGreaterThan(4000);
    }
  });

  it("decodes the faces with the engine's own base64 decoder where it has one, to the same bytes", () => {
    addFaces(FACES);
    const looped = added.map((m) => m.bytes);
    added = [];
    const decode = vi.fn((text: string) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0)));
    Object.defineProperty(Uint8Array, 'fromBase64', { configurable: true, value: decode });
    try {
      addFaces(FACES);
    } finally {
      delete (Uint8Array as { fromBase64?: unknown }).fromBase64;
    }
    expect(decode).toHaveBeenCalledTimes(FACES.length);
    expect(added.map((m) => m.bytes)).toEqual(looped);
  });

  it('leaves the page without faces where the engine has no font loading API', () => {
    vi.unstubAllGlobals();
    vi.stubGlobal('FontFace', undefined);
    expect(() => addFirstScreenFaces('wizard')()).not.toThrow();
    expect(added).toEqual([]);
  });
});
