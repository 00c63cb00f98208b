import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, screen, within } from '@testing-library/react';
import { App } from './App';
import type { SearchHit } from './ipc';
import { advance, deferred, onboardedBridge, renderWith, settle } from './test/harness';
import { ROW_HEIGHT, STREAM_VIEW } from './test/layout';

const hit = (msg_idx: number, plaintext: string, ranges: [number, number][], extra: Partial<SearchHit> = {}): SearchHit => ({
  msg_idx,
  timestamp: '09:00:0' + (msg_idx % 10),
  direction: 'incoming',
  sender_label: 'bob',
  plaintext,
  kind: 'text',
  match_ranges: ranges,
  ...extra,
});

const history = Array.from({ length: 12 }, (_, i) => ({
  plaintext: `message ${i}`,
  timestamp: `09:00:${String(i).padStart(2, '0')}`,
  sender_label: 'bob',
  sig_ok: true,
  direction: 'incoming',
  kind: 'text',
}));

async function openSearch(bridge = onboardedBridge().on('load_history', history)) {
  const r = renderWith(bridge, <App />);
  await settle();
  fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
  await settle();
  return { bridge, ...r };
}

const rowAt = (index: number) => document.querySelector<HTMLElement>(`[data-testid=row][data-index="${index}"]`);

/** Where a row's top is in the stream's view (the list positions its window of rows itself). */
function topInView(row: HTMLElement): number {
  const win = row.parentElement!;
  const start = Number(/translateY\((-?[\d.]+)px\)/.exec(win.style.transform)![1]);
  const position = Array.from(win.children).indexOf(row);
  return start + position * ROW_HEIGHT - screen.getByTestId('stream').scrollTop;
}

const inView = (row: HTMLElement) => topInView(row) >= 0 && topInView(row) + ROW_HEIGHT <= STREAM_VIEW.height;

const query = () => screen.getByRole('textbox', { name: 'Search messages' }) as HTMLInputElement;
const results = () => screen.getByTestId('search-results');
const typeQuery = (q: string) => fireEvent.change(query(), { target: { value: q } });

describe('search overlay', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => vi.useRealTimers());

  it('opens focused with the start hint and toggles with Ctrl+F or Cmd+F', async () => {
    await openSearch();
    expect(document.activeElement).toBe(query());
    expect(results().textContent).toBe('(start typing — search runs after 200ms of idle)');
    const prevented = !fireEvent.keyDown(window, { key: 'F', metaKey: true });
    expect(prevented).toBe(true);
    expect(screen.queryByRole('search')).toBeNull();
    fireEvent.keyDown(window, { key: 'f', metaKey: true });
    expect(screen.getByRole('search')).toBeTruthy();
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('search')).toBeNull();
  });

  it('searches once, 200 ms after the last change, with the trimmed query', async () => {
    const { bridge } = await openSearch();
    bridge.on('search_messages', [hit(3, 'hello there', [[0, 5]])]);
    typeQuery('h');
    await advance(150);
    typeQuery(' he ');
    expect(results().textContent).toBe('searching…');
    await advance(199);
    expect(bridge.callsOf('search_messages')).toHaveLength(0);
    await advance(1);
    expect(bridge.callsOf('search_messages')).toEqual([{ query: 'he', senderFilter: null, limit: 100 }]);
    const hits = screen.getAllByTestId('hit');
    expect(hits).toHaveLength(1);
    expect(hits[0].textContent).toBe('[09:00:03] bob hello there');
    expect(within(hits[0]).getByText('hello').tagName).toBe('MARK');
  });

  it('drops an older, slower answer', async () => {
    const { bridge } = await openSearch();
    const first = deferred<SearchHit[]>();
    const second = deferred<SearchHit[]>();
    const answers = [first, second];
    bridge.on('search_messages', () => answers.shift()!.promise);
    typeQuery('me');
    await advance(200);
    fireEvent.change(screen.getByRole('combobox', { name: 'Filter by sender' }), { target: { value: 'bob' } });
    await advance(200);
    expect(bridge.callsOf('search_messages')).toEqual([
      { query: 'me', senderFilter: null, limit: 100 },
      { query: 'me', senderFilter: 'bob', limit: 100 },
    ]);
    second.resolve([hit(1, 'me from bob', [[0, 2]])]);
    await settle();
    first.resolve([hit(7, 'stale answer', [[0, 2]])]);
    await settle();
    expect(screen.getAllByTestId('hit').map((h) => h.textContent)).toEqual(['[09:00:01] bob me from bob']);
  });

  it('clears at once for a blank query and calls nothing', async () => {
    const { bridge } = await openSearch();
    bridge.on('search_messages', [hit(1, 'abc', [[0, 1]])]);
    typeQuery('abc');
    await advance(200);
    expect(screen.getAllByTestId('hit')).toHaveLength(1);
    typeQuery('   ');
    expect(screen.queryAllByTestId('hit')).toHaveLength(0);
    expect(results().textContent).toBe('(start typing — search runs after 200ms of idle)');
    await advance(1000);
    expect(bridge.callsOf('search_messages')).toHaveLength(1);
  });

  it('shows "no matches", errors, file hits and the note for 100 hits', async () => {
    const { bridge } = await openSearch();
    bridge.on('search_messages', []);
    typeQuery('zzz');
    await advance(200);
    expect(results().textContent).toBe('no matches');

    bridge.reject('search_messages', 'read messages.json: denied');
    typeQuery('zzzz');
    await advance(200);
    expect(results().textContent).toBe('search error: read messages.json: denied');

    bridge.on('search_messages', [hit(2, 'received plan.pdf (1 B)', [], { kind: 'file' })]);
    typeQuery('plan');
    await advance(200);
    expect(screen.getByTestId('hit').textContent).toBe('[09:00:02] bob [file] received plan.pdf (1 B)');

    bridge.on('search_messages', Array.from({ length: 100 }, (_, i) => hit(i, `m ${i}`, [[0, 1]])));
    typeQuery('m');
    await advance(200);
    expect(screen.getAllByTestId('hit')).toHaveLength(100);
    expect(results().textContent).toContain('showing first 100 matches — refine the query for more');
  });

  it('offers every contact label once as a sender filter', async () => {
    await openSearch();
    const options = Array.from((screen.getByRole('combobox', { name: 'Filter by sender' }) as HTMLSelectElement).options);
    expect(options.map((o) => [o.value, o.textContent])).toEqual([
      ['', '(any sender)'],
      ['bob', 'bob'],
      ['carol', 'carol'],
    ]);
  });

  it('jumps to the hit: closes, centres and flashes the row, and stops following new rows', async () => {
    // A history longer than the view: the stream opens at its end, far from the hit.
    const long = Array.from({ length: 400 }, (_, i) => ({ ...history[0], plaintext: `message ${i}` }));
    const { bridge } = await openSearch(onboardedBridge().on('load_history', long));
    await advance(100);
    const stream = screen.getByTestId('stream');
    expect(rowAt(100)).toBeNull();
    expect(inView(rowAt(400)!)).toBe(true); // the listener's row, the newest

    bridge.on('search_messages', [hit(100, 'message 100', [[8, 11]])]);
    typeQuery('100');
    await advance(200);
    fireEvent.click(screen.getByTestId('hit'));
    await settle();
    await advance(100);
    expect(screen.queryByRole('search')).toBeNull();
    const row = rowAt(100)!;
    expect(row.textContent).toContain('message 100');
    // The row's middle is the view's middle.
    expect(Math.abs(topInView(row) + ROW_HEIGHT / 2 - STREAM_VIEW.height / 2)).toBeLessThanOrEqual(1);
    expect(row.className).toContain('flash');
    // The flash lasts 1.5 s from the end of the scroll, which here lands at once.
    await advance(1399);
    expect(row.className).toContain('flash');
    await advance(200);
    expect(row.className).not.toContain('flash');

    // While the jump target holds, new rows do not pull the stream to its end.
    const held = stream.scrollTop;
    bridge.emit('status', 'new row');
    await advance(100);
    expect(stream.scrollTop).toBe(held);

    // Escape keeps the target; closing with the shortcut clears it.
    fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
    fireEvent.keyDown(window, { key: 'Escape' });
    bridge.emit('status', 'another row');
    await advance(100);
    expect(stream.scrollTop).toBe(held);
    fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
    fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
    await settle();
    expect(screen.queryByRole('search')).toBeNull();
    bridge.emit('status', 'followed row');
    await advance(100);
    const newest = rowAt(403)!;
    expect(newest.textContent).toContain('followed row');
    expect(inView(newest)).toBe(true);
  });

  it('flashes a row far back when the scroll reaches it, however long the scroll takes', async () => {
    // A slow machine: the smooth scroll of the stream lands only after 2 s,
    // longer than the flash itself lasts.
    const instant = Element.prototype.scrollTo as (this: Element, ...args: unknown[]) => void;
    const slowSmooth = vi.spyOn(Element.prototype, 'scrollTo').mockImplementation(function (
      this: Element,
      ...args: unknown[]
    ) {
      const options = args[0] as ScrollToOptions | undefined;
      if (typeof options === 'object' && options.behavior === 'smooth' && this.classList.contains('stream-rows')) {
        setTimeout(() => instant.call(this, { top: options.top }), 2000);
        return;
      }
      instant.apply(this, args);
    } as Element['scrollTo']);
    try {
      const long = Array.from({ length: 400 }, (_, i) => ({ ...history[0], plaintext: `message ${i}` }));
      const { bridge } = await openSearch(onboardedBridge().on('load_history', long));
      await advance(100);
      bridge.on('search_messages', [hit(100, 'message 100', [[8, 11]])]);
      typeQuery('100');
      await advance(200);
      fireEvent.click(screen.getByTestId('hit'));
      await settle();
      await advance(1900);
      expect(rowAt(100)).toBeNull(); // still on its way
      await advance(200);
      const row = rowAt(100)!;
      expect(inView(row)).toBe(true);
      expect(row.className).toContain('flash');
      await advance(1399);
      expect(row.className).toContain('flash');
      await advance(200);
      expect(row.className).not.toContain('flash');
    } finally {
      slowSmooth.mockRestore();
    }
  });

  it('flashes the same row again on a second jump', async () => {
    const { bridge } = await openSearch();
    bridge.on('search_messages', [hit(2, 'message 2', [[8, 9]])]);
    typeQuery('2');
    await advance(200);
    fireEvent.click(screen.getByTestId('hit'));
    await settle();
    const row = screen.getAllByTestId('row')[2];
    const firstFlash = row.className;
    await advance(1000);
    fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
    await settle();
    typeQuery('2');
    await advance(200);
    fireEvent.click(screen.getByTestId('hit'));
    await settle();
    // A new animation class restarts the flash; it lasts 1.5 s from the second jump.
    expect(row.className).toContain('flash');
    expect(row.className).not.toBe(firstFlash);
    await advance(1400);
    expect(row.className).toContain('flash');
  });
});
