// The stream's own short smooth scroll: it moves in the frame it is asked in,
// goes on frame by frame to its target, and yields to any other move.
import { describe, expect, it } from 'vitest';
import { FRAME_MS, shortScrollMs, streamScroller, type Frames } from './components/streamScroll';

/** Frames run by hand, each at the time given. */
function handFrames() {
  let next = 1;
  const waiting = new Map<number, (now: number) => void>();
  const frames: Frames = {
    request: (cb) => {
      waiting.set(next, cb);
      return next++;
    },
    cancel: (id) => void waiting.delete(id),
  };
  const run = (now: number) => {
    const due = Array.from(waiting.values());
    waiting.clear();
    due.forEach((cb) => cb(now));
  };
  return { frames, run, pending: () => waiting.size };
}

/** A scroll element with a view of 480 px over 10,000 px of rows, as the engine moves it. */
function element(top: number) {
  const engine: ScrollToOptions[] = [];
  const el = {
    scrollTop: top,
    clientHeight: 480,
    scrollTo(o: ScrollToOptions) {
      engine.push(o);
      if (o.behavior !== 'smooth' && typeof o.top === 'number') el.scrollTop = Math.min(o.top, 10000 - 480);
    },
  };
  return { el, engine, instance: { scrollElement: el } as never };
}

describe('the stream scroll', () => {
  it('moves a short smooth scroll in the frame it is asked in, and lands on its target frame by frame', () => {
    const { frames, run, pending } = handFrames();
    const { scrollToFn } = streamScroller(frames);
    const { el, engine, instance } = element(1000);
    scrollToFn(1031, { behavior: 'smooth' }, instance);
    // Most of one row's distance at once, but not all of it: it goes on.
    expect(el.scrollTop).toBeGreaterThan(1000 + 15);
    expect(el.scrollTop).toBeLessThan(1031);
    expect(engine).toEqual([]);
    const tops = [el.scrollTop];
    for (let t = 0; pending() > 0 && t < 20; t++) {
      run(100 + t * FRAME_MS);
      tops.push(el.scrollTop);
    }
    expect(pending()).toBe(0);
    expect(el.scrollTop).toBe(1031);
    // Never back, and done within its time.
    tops.slice(1).forEach((top, i) => expect(top).toBeGreaterThanOrEqual(tops[i]));
    expect(tops.length - 1).toBeLessThanOrEqual(Math.ceil(shortScrollMs(31) / FRAME_MS) + 1);
  });

  it.each([
    ['a scroll that is not smooth', { behavior: 'auto' as const }, 1031, 1031],
    ['a smooth scroll farther than the view', { behavior: 'smooth' as const }, 5000, 1000],
  ])('leaves %s to the engine', (_, opts, target, after) => {
    const { frames, pending } = handFrames();
    const { scrollToFn } = streamScroller(frames);
    const { el, engine, instance } = element(1000);
    scrollToFn(target, opts, instance);
    expect(engine).toEqual([{ top: target, behavior: opts.behavior }]);
    expect(el.scrollTop).toBe(after);
    expect(pending()).toBe(0);
  });

  it('stops for a correction written at once, and for a move by anyone else', () => {
    const { frames, run, pending } = handFrames();
    const { scrollToFn } = streamScroller(frames);
    const { el, instance } = element(1000);

    scrollToFn(1200, { behavior: 'smooth' }, instance);
    scrollToFn(1100, { adjustments: 5, behavior: undefined }, instance);
    expect(el.scrollTop).toBe(1105);
    expect(pending()).toBe(0);

    scrollToFn(1300, { behavior: 'smooth' }, instance);
    run(100);
    el.scrollTop = 900; // the user's wheel
    run(100 + FRAME_MS);
    run(100 + 2 * FRAME_MS);
    expect(el.scrollTop).toBe(900);
    expect(pending()).toBe(0);
  });
});
