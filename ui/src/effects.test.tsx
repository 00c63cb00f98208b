// The window's effects: when they run (someone at the window, or a change of
// the connection) and how they change (in steps the engine draws seldom).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import css from './styles.css?raw';
import { App } from './App';
import { AWAKE_CLASS, AWAKE_MS, startEffects, wakeEffects } from './effects';
import { advance, onboardedBridge, renderWith, settle } from './test/harness';

const awake = () => document.documentElement.classList.contains(AWAKE_CLASS);

let visibility: DocumentVisibilityState = 'visible';
function setVisibility(state: DocumentVisibilityState) {
  visibility = state;
  document.dispatchEvent(new Event('visibilitychange'));
}

describe('the effects that catch the eye', () => {
  let stop: () => void = () => {};
  beforeEach(() => {
    vi.useFakeTimers();
    visibility = 'visible';
    vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });

  it('run as the page starts, and rest once nobody has been at the window for a while', async () => {
    stop = startEffects();
    expect(awake()).toBe(true);
    await advance(AWAKE_MS - 100);
    expect(awake()).toBe(true);
    await advance(200);
    expect(awake()).toBe(false);
  });

  it.each([
    ['a key', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }))],
    ['a press of the mouse', () => document.body.dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }))],
    ['the mouse moving', () => document.body.dispatchEvent(new MouseEvent('pointermove', { bubbles: true }))],
    ['the wheel', () => document.body.dispatchEvent(new WheelEvent('wheel', { bubbles: true }))],
    ['the window coming to the front', () => window.dispatchEvent(new FocusEvent('focus'))],
    ['a change the user should see', () => wakeEffects()],
  ])('run again at once on %s, until a while after the last one', async (_, sign) => {
    stop = startEffects();
    await advance(AWAKE_MS + 100);
    expect(awake()).toBe(false);
    sign();
    expect(awake()).toBe(true);
    await advance(AWAKE_MS / 2);
    sign();
    await advance(AWAKE_MS - 100);
    expect(awake()).toBe(true);
    await advance(200);
    expect(awake()).toBe(false);
  });

  it('rest while the window is hidden, whatever happens, and run again as it shows', async () => {
    stop = startEffects();
    setVisibility('hidden');
    expect(awake()).toBe(false);
    wakeEffects();
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    expect(awake()).toBe(false);
    setVisibility('visible');
    expect(awake()).toBe(true);
    await advance(AWAKE_MS + 100);
    expect(awake()).toBe(false);
  });

  it('no longer watch the window once stopped', async () => {
    stop = startEffects();
    stop();
    expect(awake()).toBe(false);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    wakeEffects();
    expect(awake()).toBe(false);
  });

  it('run again when the connection changes, with nobody at the window', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    stop = startEffects();
    const bridge = onboardedBridge();
    renderWith(bridge, <App />);
    await settle();
    await advance(AWAKE_MS + 100);
    expect(awake()).toBe(false);
    bridge.emit('connection', { status: 'connected', detail: '' });
    expect(awake()).toBe(true);
    await advance(AWAKE_MS + 100);
    expect(awake()).toBe(false);
    bridge.emit('connection', { status: 'connected', detail: '' });
    expect(awake()).toBe(false); // the same state again is no change
    bridge.emit('connection', { status: 'disconnected', detail: 'gone' });
    expect(awake()).toBe(true);
  });
});

// ---- the style sheet -------------------------------------------------------------

interface Rule {
  selector: string;
  body: string;
}

/** The style rules and the keyframes of a style sheet without nested rules other than keyframes. */
function parse(text: string): { rules: Rule[]; keyframes: Map<string, Rule[]> } {
  const src = text.replace(/\/\*[\s\S]*?\*\//g, '');
  const rules: Rule[] = [];
  const keyframes = new Map<string, Rule[]>();
  let at = 0;
  while (at < src.length) {
    const open = src.indexOf('{', at);
    if (open < 0) break;
    const selector = src.slice(at, open).trim();
    const frames = /^@keyframes\s+(\S+)$/.exec(selector);
    if (frames) {
      const inner: Rule[] = [];
      let pos = open + 1;
      for (;;) {
        const next = src.indexOf('{', pos);
        const end = src.indexOf('}', pos);
        if (next < 0 || end < next) {
          at = end + 1;
          break;
        }
        const close = src.indexOf('}', next);
        inner.push({ selector: src.slice(pos, next).trim(), body: src.slice(next + 1, close) });
        pos = close + 1;
      }
      keyframes.set(frames[1], inner);
      continue;
    }
    const close = src.indexOf('}', open);
    rules.push({ selector, body: src.slice(open + 1, close) });
    at = close + 1;
  }
  return { rules, keyframes };
}

const sheet = parse(css);
const declared = (body: string, property: string) =>
  new RegExp(`(?:^|;)\\s*${property}\\s*:\\s*([^;]+)`).exec(body)?.[1].trim();
const repeating = sheet.rules
  .map((rule) => ({ ...rule, animation: declared(rule.body, 'animation') }))
  .filter((rule) => rule.animation?.includes('infinite'));

describe('the effects in the style sheet', () => {
  it('repeat only in steps, and only while someone is at the window', () => {
    expect(repeating.length).toBeGreaterThanOrEqual(8);
    const underAwake = (selector: string) => selector.split(',').every((s) => s.trim().startsWith(`.${AWAKE_CLASS} `));
    for (const rule of repeating) {
      const [name] = rule.animation!.split(/\s+/);
      expect(sheet.keyframes.has(name), `keyframes of ${rule.selector}`).toBe(true);
      expect(rule.animation, rule.selector).toMatch(/\bstep-end\b|\bsteps\(/);
      if (underAwake(rule.selector)) continue;
      // Declared for good, it holds still until someone is at the window.
      expect(rule.animation, rule.selector).toMatch(/\bpaused\b/);
      const running = sheet.rules.filter((r) => declared(r.body, 'animation-play-state') === 'running');
      expect(running.map((r) => r.selector)).toContain(`.${AWAKE_CLASS} ${rule.selector}`);
      expect(running.every((r) => underAwake(r.selector))).toBe(true);
    }
  });

  it('hold the background 4 px lower after 60 s and back after 120 s, at every moment the nearest whole pixel', () => {
    const drift = repeating.find((rule) => rule.selector === '.bg-layer')!;
    expect(drift.animation).toMatch(/^drift 120s step-end infinite paused$/);
    const frames = sheet.keyframes.get('drift')!.flatMap(({ selector, body }) => {
      const px = Number(/translateY\((-?[\d.]+)(?:px)?\)/.exec(body)![1]);
      return selector.split(',').map((at) => ({ at: (parseFloat(at) / 100) * 120, px }));
    });
    frames.sort((a, b) => a.at - b.at);
    // Held from each keyframe to the next one.
    const shown = (s: number) => frames.filter((f) => f.at <= s).at(-1)!.px;
    for (let s = 0.25; s < 120; s += 0.5) {
      const linear = 4 * (s <= 60 ? s / 60 : (120 - s) / 60);
      expect(shown(s), `at ${s} s`).toBe(Math.round(linear));
    }
  });

  it('pulse the connection dot every 3 s, 2 s and 1.5 s, in five steps that start with the dot full', () => {
    const dot = (state: string) => repeating.find((r) => r.selector === `.${AWAKE_CLASS} .conn-pill.${state} .conn-dot`);
    expect(dot('connected')?.animation).toBe('pulse 3s step-end infinite');
    expect(dot('connecting')?.animation).toBe('pulse-gold 2s step-end infinite');
    expect(dot('disconnected')?.animation).toBe('pulse 1.5s step-end infinite');
    const steps = (name: string) => sheet.keyframes.get(name)!.map((f) => f.selector);
    expect(steps('pulse')).toEqual(['0%', '20%', '40%', '60%', '80%, 100%']);
    expect(steps('pulse-gold')).toEqual(['0%', '20%', '40%', '60%', '80%, 100%']);
    expect(sheet.keyframes.get('pulse')![0].body).toMatch(/opacity:\s*1;/);
    expect(sheet.keyframes.get('pulse')![2].body).toMatch(/opacity:\s*0\.4;/);
  });
});
