// The message stream as a virtual list over a long history: which rows are
// in the document, their order, what re-renders them, and the read-receipt
// watch over them.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, screen } from '@testing-library/react';
import { App } from './App';
import { MessageStream, ROOM_STEP } from './components/MessageStream';
import * as model from './model';
import { BOB_KEY, advance, onboardedBridge, renderWith, settle } from './test/harness';
import { ROW_HEIGHT, STREAM_VIEW } from './test/layout';

// Every render of a stream row draws its label column once: counting those
// calls counts row renders.
vi.mock('./model', async (importOriginal) => {
  const original = await importOriginal<typeof import('./model')>();
  return { ...original, labelColumn: vi.fn(original.labelColumn) };
});
const rowRenders = () => vi.mocked(model.labelColumn).mock.calls.length;

const HISTORY = 1000;
const history = Array.from({ length: HISTORY }, (_, i) => ({
  plaintext: `message ${i}`,
  timestamp: '09:00:00',
  sender_label: 'bob',
  sig_ok: true,
  direction: 'incoming',
  kind: 'text',
}));

const shownRows = () => screen.queryAllByTestId('row');
const shownIndexes = () => shownRows().map((r) => Number(r.dataset.index));
const stream = () => screen.getByTestId('stream');

async function startWithHistory(bridge = onboardedBridge().on('load_history', history)) {
  const r = renderWith(bridge, <App />);
  await settle();
  await advance(100);
  return { bridge, ...r };
}

function scrollStreamTo(top: number) {
  act(() => {
    stream().scrollTop = top;
  });
}

/**
 * Lets bob's messages arrive, 100 ms apart, and gives the lengths of the
 * arrays that concat or slice copied meanwhile and that `counts` picks.
 */
async function copiesWhileMessagesArrive(
  bridge: Awaited<ReturnType<typeof startWithHistory>>['bridge'],
  texts: string[],
  counts: (source: unknown[], copy: unknown[]) => boolean,
): Promise<number[]> {
  const copied: number[] = [];
  const spies = (['concat', 'slice'] as const).map((name) => {
    const original = Array.prototype[name] as (this: unknown[], ...args: unknown[]) => unknown[];
    return vi.spyOn(Array.prototype, name).mockImplementation(function (this: unknown[], ...args: unknown[]) {
      const copy = original.apply(this, args);
      if (counts(this, copy)) copied.push(this.length);
      return copy;
    });
  });
  try {
    for (const text of texts) {
      bridge.emit('message', { plaintext: text, timestamp: '10:00:00', sender_label: 'bob', sig_ok: true });
      await advance(100);
    }
  } finally {
    spies.forEach((s) => s.mockRestore());
  }
  return copied;
}

function expectConsecutive(indexes: number[]) {
  expect(indexes).toEqual(Array.from({ length: indexes.length }, (_, i) => indexes[0] + i));
}

describe('the stream over a long history', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => vi.useRealTimers());

  it('opens at its newest rows with only the rows in view in the document, in arrival order', async () => {
    const { bridge } = await startWithHistory();
    const indexes = shownIndexes();
    // The view holds 20 rows; a few more above it are kept for scrolling.
    expect(indexes.length).toBeLessThan(40);
    expect(indexes.length).toBeGreaterThanOrEqual(STREAM_VIEW.height / ROW_HEIGHT);
    expectConsecutive(indexes);
    expect(indexes.at(-1)).toBe(HISTORY); // the listener's row follows the history
    expect(shownRows().at(-2)!.textContent).toContain(`message ${HISTORY - 1}`);
    expect(stream().scrollTop).toBe(stream().scrollHeight - STREAM_VIEW.height);

    // New rows come at the end, in the order they arrive, and the stream follows them.
    for (const text of ['first new', 'second new', 'third new']) {
      bridge.emit('message', { plaintext: text, timestamp: '10:00:00', sender_label: 'bob', sig_ok: true, sender_pub_hex: BOB_KEY });
    }
    await advance(100);
    expect(shownRows().slice(-3).map((r) => r.textContent)).toEqual([
      expect.stringContaining('first new'),
      expect.stringContaining('second new'),
      expect.stringContaining('third new'),
    ]);
    expect(shownIndexes().at(-1)).toBe(HISTORY + 3);
    expect(stream().scrollTop).toBe(stream().scrollHeight - STREAM_VIEW.height);

    // Anywhere in the middle, the rows shown are the ones at that place, in order.
    scrollStreamTo(stream().scrollHeight / 2);
    await advance(100);
    const middle = shownIndexes();
    expectConsecutive(middle);
    expect(middle[0]).toBeGreaterThan(300);
    expect(middle.at(-1)!).toBeLessThan(700);
    shownRows().forEach((r, i) => expect(r.textContent).toContain(`message ${middle[i]}`));
  });

  it('keeps each row in its own element when rows come before it', async () => {
    const [a, b, c] = ['alpha', 'beta', 'gamma'].map((body) => model.withKey(model.systemRow(body)));
    const props = { active: null, jump: null, onVisible: () => {}, onOpenFolder: () => {}, onBind: () => {} };
    const { rerender } = renderWith(onboardedBridge(), <MessageStream rows={[a, b]} {...props} />);
    await advance(100);
    const alpha = shownRows().find((r) => r.textContent?.includes('alpha'))!;
    const beta = shownRows().find((r) => r.textContent?.includes('beta'))!;
    rerender(<MessageStream rows={[c, a, b]} {...props} />);
    await advance(100);
    // Rows are keyed by themselves, not by their place: each element stays its row's own.
    expect(shownRows().map((r) => r.textContent?.slice(-5))).toEqual(['gamma', 'alpha', ' beta']);
    expect(shownRows()[1]).toBe(alpha);
    expect(shownRows()[2]).toBe(beta);
    expect(alpha.dataset.index).toBe('1');
  });

  describe('a new row over many rows', () => {
    const props = { active: null, jump: null, onVisible: () => {}, onOpenFolder: () => {}, onBind: () => {} };
    // Rows whose keys count how often they are read: the list reads a row's
    // key each time it lays that row out.
    let keyReads = 0;
    const counted = (body: string): model.StreamRow => {
      const row = model.withKey(model.systemRow(body));
      const key = row.key;
      return Object.defineProperty({ ...row }, 'key', {
        enumerable: true,
        get: () => {
          keyReads++;
          return key;
        },
      });
    };
    const manyRows = (n: number) => Array.from({ length: n }, (_, i) => counted(`row ${i}`));

    it.each([
      ['well within the room', 5000],
      ['into the first place of the room', ROOM_STEP * 5],
      ['into the last place of the room', ROOM_STEP * 5 - 2],
    ])('lays out the new row and what follows it, not every row again (%s)', async (_, n) => {
      const rows = manyRows(n);
      const { rerender } = renderWith(onboardedBridge(), <MessageStream rows={rows} {...props} />);
      await advance(100);
      keyReads = 0;
      rerender(<MessageStream rows={[...rows, counted('the new one')]} {...props} />);
      await advance(100);
      expect(keyReads).toBeLessThan(n / 4);
      expect(shownRows().at(-1)!.textContent).toContain('the new one');
      expect(shownRows().at(-2)!.textContent).toContain(`row ${n - 1}`);
      expect(stream().scrollTop).toBe(stream().scrollHeight - STREAM_VIEW.height);
    });

    it('shows a new row wholly in view in the frame that first shows it, the smooth scroll going on to the end', async () => {
      // As in the engine, a smooth scroll of the element moves it only from the next frame on.
      const engineScroll = Element.prototype.scrollTo as (this: Element, o?: ScrollToOptions) => void;
      const smoothLater = vi.spyOn(Element.prototype, 'scrollTo').mockImplementation(function (
        this: Element,
        a?: ScrollToOptions | number,
      ) {
        const o = typeof a === 'object' ? a : undefined;
        if (o?.behavior === 'smooth') requestAnimationFrame(() => engineScroll.call(this, o));
        else engineScroll.call(this, o);
      });
      try {
        const rows = manyRows(5000);
        const { rerender } = renderWith(onboardedBridge(), <MessageStream rows={rows} {...props} />);
        await advance(100);
        const before = stream().scrollTop;
        act(() => rerender(<MessageStream rows={[...rows, counted('the new one')]} {...props} />));
        // Before any frame ran: the new row (the last, above the list's 8 px
        // below it) lies within the view, and the stream is still on its way.
        const end = stream().scrollHeight - STREAM_VIEW.height;
        expect(shownRows().at(-1)!.textContent).toContain('the new one');
        expect(stream().scrollTop).toBeGreaterThanOrEqual(end - 8);
        expect(stream().scrollTop).toBeGreaterThan(before);
        expect(stream().scrollTop).toBeLessThan(end);
        await advance(100);
        expect(stream().scrollTop).toBe(stream().scrollHeight - STREAM_VIEW.height);
      } finally {
        smoothLater.mockRestore();
      }
    });

    it('lays every row out again only once the room is full, and shows each new row in order at the end', async () => {
      const n = ROOM_STEP - 2;
      let rows = manyRows(n);
      const { rerender } = renderWith(onboardedBridge(), <MessageStream rows={rows} {...props} />);
      await advance(100);
      keyReads = 0;
      for (let i = 0; i < 4; i++) {
        rows = [...rows, counted(`new ${i}`)];
        rerender(<MessageStream rows={rows} {...props} />);
        await advance(100);
        expect(shownIndexes().at(-1)).toBe(rows.length - 1);
        expect(stream().scrollTop).toBe(stream().scrollHeight - STREAM_VIEW.height);
      }
      // Four new rows, one of them past the room: one layout of every row (its
      // keys read once for the layout and once to find the row in view).
      expect(keyReads).toBeLessThan(3 * n);
      expectConsecutive(shownIndexes());
      expect(shownRows().slice(-5).map((r) => r.textContent?.split(' ').pop())).toEqual([`${n - 1}`, '0', '1', '2', '3']);
      // The list is as tall as its rows: the room after them takes no height.
      expect(stream().scrollHeight).toBeLessThanOrEqual((n + 4) * ROW_HEIGHT + 16);
    });
  });

  it('draws an incoming row in the task that brings it, before anything else queued runs', async () => {
    const { bridge } = await startWithHistory();
    let shownAtOnce: string | null | undefined;
    act(() => {
      bridge.emit('message', { plaintext: 'right away', timestamp: '10:00:00', sender_label: 'bob', sig_ok: true });
      shownAtOnce = shownRows().at(-1)?.textContent;
    });
    expect(shownAtOnce).toContain('right away');
    expect(screen.getByTestId('counters').textContent).toBe('scanned 1 · decrypted 1');
  });

  it('adds a new row to a long stream without copying the rows before it', async () => {
    const { bridge } = await startWithHistory();
    const isRows = (a: unknown[]) => a.length >= HISTORY && typeof a[0] === 'object' && a[0] !== null && 'body' in a[0];
    const copied = await copiesWhileMessagesArrive(bridge, ['one more', 'and another'], isRows);
    expect(shownRows().slice(-2).map((r) => r.textContent)).toEqual([
      expect.stringContaining('one more'),
      expect.stringContaining('and another'),
    ]);
    expect(copied).toEqual([]);
  });

  it("adds a new row to a long stream without copying the list's layout of the rows before it", async () => {
    const { bridge } = await startWithHistory();
    // Whatever the list keeps per row (keys, positions): an array as long as the history.
    const copied = await copiesWhileMessagesArrive(
      bridge,
      ['one more', 'and another', 'and a third'],
      (_source, copy) => copy.length >= HISTORY,
    );
    expect(shownRows().slice(-3).map((r) => r.textContent)).toEqual([
      expect.stringContaining('one more'),
      expect.stringContaining('and another'),
      expect.stringContaining('and a third'),
    ]);
    expect(stream().scrollTop).toBe(stream().scrollHeight - STREAM_VIEW.height);
    expect(copied).toEqual([]);
  });

  it('renders no row again for a scanned event, a typing notice or typing in the field', async () => {
    const bridge = onboardedBridge().on('load_history', history).on('typing_ping', null);
    await startWithHistory(bridge);
    const before = rowRenders();
    bridge.emit('scanned');
    bridge.emit('scanned');
    bridge.emit('typing', { from_label: 'bob', ttl_secs: 5 });
    fireEvent.change(document.querySelector('textarea.message-field')!, { target: { value: 'hel' } });
    await advance(100);
    expect(screen.getByTestId('counters').textContent).toBe('scanned 2 · decrypted 0');
    expect(screen.getByTestId('typing-line').textContent).toBe('bob is typing…');
    expect(rowRenders()).toBe(before);
    // A new row renders itself and the row that was the newest (its slide-in ends), no other.
    bridge.emit('message', { plaintext: 'one more', timestamp: '10:00:00', sender_label: 'bob', sig_ok: true });
    await advance(100);
    expect(rowRenders() - before).toBeLessThanOrEqual(2);
    expect(shownRows().at(-1)!.textContent).toContain('one more');
  });
});

describe('the stream by keyboard', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => vi.useRealTimers());

  /**
   * The rows wholly inside the view, by their index: laid out as a browser
   * would, one under the other from where the list puts the first.
   */
  const inView = () => {
    const top = stream().scrollTop;
    const first = parseFloat(/translateY\((.*)px\)/.exec(document.querySelector<HTMLElement>('.stream-window')!.style.transform)![1]);
    return shownRows()
      .filter((_, k) => first + k * ROW_HEIGHT >= top && first + (k + 1) * ROW_HEIGHT <= top + STREAM_VIEW.height)
      .map((r) => Number(r.dataset.index));
  };
  const press = async (key: string, target: Element = stream(), init: Partial<KeyboardEventInit> = {}) => {
    fireEvent.keyDown(target, { key, ...init });
    await advance(100);
  };

  it('moves a page at each Page Up and Page Down, the row at the edge it leaves staying in view', async () => {
    await startWithHistory();
    act(() => stream().focus());
    expect(inView().at(-1)).toBe(HISTORY);
    for (let i = 0; i < 5; i++) {
      const [top] = inView();
      await press('PageUp');
      expect(inView().at(-1)).toBe(top);
      expect(inView()[0]).toBeLessThan(top - 15);
    }
    for (let i = 0; i < 3; i++) {
      const bottom = inView().at(-1)!;
      await press('PageDown');
      expect(inView()[0]).toBe(bottom);
    }
    // The space bar pages as well, backwards with Shift, when the stream itself has the keys.
    const [top] = inView();
    await press(' ', stream(), { shiftKey: true });
    expect(inView().at(-1)).toBe(top);
  });

  it('reaches the oldest row with Home and the newest with End', async () => {
    await startWithHistory();
    await press('Home');
    expect(stream().scrollTop).toBe(0);
    expect(inView()[0]).toBe(0);
    await press('End');
    expect(inView().at(-1)).toBe(HISTORY);
    expect(stream().scrollTop).toBe(stream().scrollHeight - STREAM_VIEW.height);
  });

  it('keeps the focus, and its keys, when the row that had it leaves the document', async () => {
    const withFile = [
      ...history,
      {
        plaintext: 'received a.pdf (2.0 KiB)',
        timestamp: '09:00:00',
        sender_label: 'bob',
        sig_ok: true,
        direction: 'incoming',
        kind: 'file',
        file_meta: { filename: 'a.pdf', size: 2048, saved_path: '/tmp/a.pdf', sha256_hex: 'ab'.repeat(32), sha256_ok: true },
      },
    ];
    await startWithHistory(onboardedBridge().on('load_history', withFile));
    const open = screen.getByRole('button', { name: 'Open folder' });
    act(() => open.focus());
    // A button keeps its space bar; Page Up moves the stream from it as well.
    await press(' ', open);
    expect(inView().at(-1)).toBe(HISTORY + 1);
    await press('PageUp', open);
    expect(inView().at(-1)).toBeLessThan(HISTORY);
    // Scrolled far away (the wheel, the scroll bar), the row leaves the document.
    scrollStreamTo(0);
    await advance(100);
    expect(open.isConnected).toBe(false);
    expect(document.activeElement).toBe(stream());
    await press('End', document.activeElement!);
    expect(inView().at(-1)).toBe(HISTORY + 1);
  });
});

describe('read receipts over a long history', () => {
  type Watch = { cb: IntersectionObserverCallback; targets: Set<Element>; live: boolean };
  let watches: Watch[] = [];

  beforeEach(() => {
    watches = [];
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(document, 'hasFocus').mockImplementation(() => true);
    class FakeObserver {
      w: Watch;
      constructor(cb: IntersectionObserverCallback) {
        this.w = { cb, targets: new Set(), live: true };
        watches.push(this.w);
      }
      observe(el: Element) {
        this.w.targets.add(el);
      }
      unobserve(el: Element) {
        this.w.targets.delete(el);
      }
      disconnect() {
        this.w.targets.clear();
        this.w.live = false;
      }
      takeRecords() {
        return [];
      }
    }
    vi.stubGlobal('IntersectionObserver', FakeObserver);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  const live = () => watches.filter((w) => w.live).at(-1)!;
  const watchedIndexes = () =>
    Array.from(live().targets)
      .map((t) => Number((t as HTMLElement).dataset.index))
      .sort((a, b) => a - b);

  it('watches only the rows in the document, each from when it shows until it leaves', async () => {
    vi.useFakeTimers();
    const bridge = onboardedBridge().on('load_history', history).on('mark_read', null);
    await startWithHistory(bridge);
    expect(watches.filter((w) => w.live)).toHaveLength(1);
    // The rows in view and the few kept around them, not the whole history.
    expect(live().targets.size).toBeLessThan(40);
    expect(watchedIndexes()).toEqual(shownIndexes());

    scrollStreamTo(0);
    await advance(100);
    expect(shownIndexes()[0]).toBe(0);
    expect(watchedIndexes()).toEqual(shownIndexes());
    expect(Array.from(live().targets).every((t) => t.isConnected)).toBe(true);

    // A new row renews the watch, over the rows shown; the new one is seen and reported.
    bridge.emit('message', { plaintext: 'read me', timestamp: '10:00:00', sender_label: 'bob', sig_ok: true, msg_id: 'id-9' });
    await advance(100);
    expect(watchedIndexes()).toEqual(shownIndexes());
    const row = shownRows().at(-1)!;
    expect(row.textContent).toContain('read me');
    act(() => {
      live().cb([{ target: row, isIntersecting: true, intersectionRatio: 1 } as unknown as IntersectionObserverEntry], {} as IntersectionObserver);
    });
    await settle();
    expect(bridge.callsOf('mark_read')).toEqual([{ msgId: 'id-9', contactLabel: 'bob' }]);
  });
});
