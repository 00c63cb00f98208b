// How the stream moves when the list scrolls it. A smooth scroll over a short
// distance (a new row at the end, a hit near the view) is animated here; any
// other move is the engine's own.
//
// The engine's smooth scroll takes its first step only in the frame after
// the one it was asked in: a new row at the end is painted once where it
// came, half below the view, and only then starts to scroll up. Here the
// scroll's first step is written with the row, so the frame that first shows
// the row shows it one frame into the scroll, and each later frame moves on
// at the same pace until the end.
import type { Virtualizer } from '@tanstack/react-virtual';

/** The time of one frame, the step between two positions of the scroll. */
export const FRAME_MS = 1000 / 60;
/** The pace of a short scroll: one row of one line in about two frames. */
const PX_PER_MS = 1;
/** A short scroll never lasts longer than this, whatever its distance. */
const LONGEST_MS = 150;

/** Fast at first, slowing to a stop at the target. */
const easeOut = (x: number) => 1 - (1 - x) ** 3;

export interface Frames {
  request(cb: (now: number) => void): number;
  cancel(id: number): void;
}

const browserFrames: Frames = {
  request: (cb) => requestAnimationFrame(cb),
  cancel: (id) => cancelAnimationFrame(id),
};

type ScrollToFn = Virtualizer<HTMLDivElement, Element>['options']['scrollToFn'];

/** The length of a short scroll over that many pixels. */
export const shortScrollMs = (distance: number) => Math.min(LONGEST_MS, Math.max(2 * FRAME_MS, distance / PX_PER_MS));

/**
 * The list's way of moving its scroll element, with short smooth scrolls
 * animated from the frame they are asked in. A move that is not smooth (the
 * list's corrections, a scroll that must land at once) ends a running
 * animation, as it ends the engine's own; so does a move by anyone else (the
 * user's wheel), seen as the element not being where the last step put it.
 */
export function streamScroller(frames: Frames = browserFrames): { scrollToFn: ScrollToFn; stop: () => void } {
  let frame: number | null = null;

  const stop = () => {
    if (frame !== null) frames.cancel(frame);
    frame = null;
  };

  const scrollToFn: ScrollToFn = (offset, { adjustments = 0, behavior }, instance) => {
    const el = instance.scrollElement;
    if (!el) return;
    stop();
    const to = offset + adjustments;
    const from = el.scrollTop;
    const distance = Math.abs(to - from);
    if (behavior !== 'smooth' || distance < 1 || distance > el.clientHeight) {
      el.scrollTo({ top: to, behavior });
      return;
    }
    const duration = shortScrollMs(distance);
    const at = (elapsed: number) => from + (to - from) * easeOut(Math.min(1, elapsed / duration));
    // The first step, painted with whatever asked for the scroll.
    el.scrollTop = at(FRAME_MS);
    let written = el.scrollTop;
    let start: number | null = null;
    const step = (now: number) => {
      frame = null;
      // Moved by someone else since the last step: the scroll is theirs now.
      if (Math.abs(el.scrollTop - written) > 1) return;
      // The first frame is the one that paints the first step.
      if (start === null) start = now - FRAME_MS;
      const elapsed = now - start;
      el.scrollTop = at(elapsed);
      written = el.scrollTop;
      if (elapsed < duration) frame = frames.request(step);
    };
    frame = frames.request(step);
  };

  return { scrollToFn, stop };
}
