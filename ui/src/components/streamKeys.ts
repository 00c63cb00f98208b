// The stream by keyboard. The engine's own key scrolling moves the scroll
// element in an animation of its own, which the list cuts short as soon as
// it corrects its place for a row measured above the view; over a long
// history most presses then moved a fraction of a page, or nothing. Here
// each key is a move of the list itself, by rows: a page keeps the row at
// the edge it leaves in view, however tall the rows it brings in turn out
// to be once they are measured.
import type { Virtualizer } from '@tanstack/react-virtual';

export type KeyMove = 'pageUp' | 'pageDown' | 'lineUp' | 'lineDown' | 'start' | 'end';

type StreamVirtualizer = Virtualizer<HTMLDivElement, Element>;

/** A line's step, as the engine's own arrow keys move. */
export const LINE_PX = 40;

/** A page without a row to keep in view (a row taller than the view): the engine's own step. */
export const pageStep = (view: number) => Math.max(view * 0.875, view - 40);

interface KeyPress {
  key: string;
  shiftKey: boolean;
  altKey: boolean;
  ctrlKey: boolean;
  metaKey: boolean;
}

/**
 * The move a key asks of the stream. Page Up/Down, Home and End move it
 * wherever the focus is inside it; the arrows and the space bar only when
 * the stream itself has the focus (a button in a row keeps its space bar).
 */
export function moveForKey(e: KeyPress, onStreamItself: boolean): KeyMove | null {
  if (e.altKey || e.ctrlKey || e.metaKey) return null;
  switch (e.key) {
    case 'PageUp':
      return 'pageUp';
    case 'PageDown':
      return 'pageDown';
    case 'Home':
      return 'start';
    case 'End':
      return 'end';
    case 'ArrowUp':
      return onStreamItself ? 'lineUp' : null;
    case 'ArrowDown':
      return onStreamItself ? 'lineDown' : null;
    case ' ':
      return onStreamItself ? (e.shiftKey ? 'pageUp' : 'pageDown') : null;
    default:
      return null;
  }
}

/** Moves the stream, whose first `rows` entries are rows (the rest is room after them). */
export function moveStream(list: StreamVirtualizer, move: KeyMove, rows: number) {
  const el = list.scrollElement;
  if (!el || rows === 0) return;
  const top = list.scrollOffset ?? el.scrollTop;
  const view = el.clientHeight;
  switch (move) {
    case 'start':
      list.scrollToOffset(0);
      return;
    case 'end':
      list.scrollToEnd();
      return;
    case 'lineUp':
      list.scrollBy(-LINE_PX);
      return;
    case 'lineDown':
      list.scrollBy(LINE_PX);
      return;
    case 'pageUp': {
      // The first row that begins in view ends the view after the move.
      const at = list.getVirtualItemForOffset(top);
      if (!at) return;
      const row = Math.min(at.start < top - 0.5 ? at.index + 1 : at.index, rows - 1);
      const to = list.getOffsetForIndex(row, 'end')?.[0];
      if (to !== undefined && to < top - 1) list.scrollToIndex(row, { align: 'end' });
      else list.scrollToOffset(top - pageStep(view));
      return;
    }
    case 'pageDown': {
      // The last row that ends in view begins the view after the move.
      const bottom = top + view;
      const at = list.getVirtualItemForOffset(bottom);
      if (!at) return;
      const row = Math.max(0, Math.min(at.end <= bottom + 0.5 ? at.index : at.index - 1, rows - 1));
      const to = list.getOffsetForIndex(row, 'start')?.[0];
      if (to !== undefined && to > top + 1) list.scrollToIndex(row, { align: 'start' });
      else list.scrollToOffset(top + pageStep(view));
      return;
    }
  }
}
