// A long stored history comes in parts: the newest shows first, the older
// ones follow once the start-up is through and take their place before it;
// saving waits for the whole history, and a part that fails keeps it off.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, screen } from '@testing-library/react';
import { App } from './App';
import type { ListParts } from './ipc';
import { advance, deferred, onboardedBridge, renderWith, settle, type Deferred } from './test/harness';

const record = (i: number) => ({
  plaintext: `record ${i}`,
  timestamp: '09:00:00',
  sender_label: i % 2 ? 'you' : 'bob',
  sig_ok: true,
  direction: i % 2 ? 'outgoing' : 'incoming',
  kind: 'text',
});
const PARTS = [0, 1, 2].map((p) => Array.from({ length: 10 }, (_, i) => record(p * 10 + i)));
const ALL = PARTS.flat().map((r) => r.plaintext);

/** The program's answer to load_history as three parts, each answered when the test says. */
function partedBridge() {
  const bridge = onboardedBridge();
  const asked: number[] = [];
  const answers = PARTS.map(() => deferred<unknown[]>());
  const parted = Object.assign(bridge, {
    invokeList(cmd: string, args?: Record<string, unknown>): Promise<ListParts<unknown>> {
      bridge.calls.push({ cmd, args: args ?? {} });
      if (cmd !== 'load_history') return Promise.reject(new Error(`unknown command: ${cmd}`));
      return Promise.resolve({
        count: PARTS.length,
        part: (i: number) => {
          asked.push(i);
          return answers[i].promise;
        },
      });
    },
  });
  return { bridge: parted, asked, answers: answers as Deferred<unknown[]>[] };
}

const savedTexts = (bridge: ReturnType<typeof onboardedBridge>) =>
  bridge.callsOf('save_history').map((a) => (a.messages as { plaintext: string }[]).map((m) => m.plaintext));

describe('a history in parts', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('shows the newest part first and the older ones before it once the start-up is through', async () => {
    const { bridge, asked, answers } = partedBridge();
    renderWith(bridge, <App />);
    await settle();
    expect(asked).toEqual([2]);
    // The start-up waits for the newest part only.
    expect(bridge.commands()).not.toContain('start_listener');
    answers[2].resolve(PARTS[2]);
    await settle();
    expect(screen.getByText('record 29')).toBeTruthy();
    expect(bridge.commands()).toContain('start_listener');
    await advance(1000);
    expect(asked).toEqual([2, 1]);
    bridge.emit('status', 'while loading');
    answers[1].resolve(PARTS[1]);
    await advance(1000);
    expect(asked).toEqual([2, 1, 0]);
    // Nothing is saved before the whole history is in.
    await advance(2000);
    expect(bridge.callsOf('save_history')).toHaveLength(0);
    answers[0].resolve(PARTS[0]);
    await advance(0);
    await advance(500);
    const saves = savedTexts(bridge);
    expect(saves).toHaveLength(1);
    expect(saves[0]).toEqual([...ALL, 'listening on 1 relay(s)', 'while loading']);
    expect(asked).toEqual([2, 1, 0]);
  });

  it.each([
    { failing: 2, shown: [] as string[] },
    { failing: 1, shown: ['record 29'] },
    { failing: 0, shown: ['record 29'] },
  ])('never saves when part $failing fails', async ({ failing, shown }) => {
    const { bridge, answers } = partedBridge();
    renderWith(bridge, <App />);
    await settle();
    for (let i = PARTS.length - 1; i >= 0; i--) {
      if (i === failing) answers[i].reject(new Error('invoke: the answer could not be fetched'));
      else answers[i].resolve(PARTS[i]);
      await advance(1000);
    }
    for (const text of shown) expect(screen.getByText(text)).toBeTruthy();
    bridge.emit('message', { plaintext: 'new one', timestamp: '10:00:00', sender_label: 'bob', sig_ok: true });
    await advance(3000);
    expect(screen.getByText('new one')).toBeTruthy();
    expect(bridge.callsOf('save_history')).toHaveLength(0);
  });

  it('jumps to a search hit only once the older rows are in, to the row of its place in the history', async () => {
    const { bridge, answers } = partedBridge();
    renderWith(bridge, <App />);
    await settle();
    answers[2].resolve(PARTS[2]);
    await advance(1000);
    // Record 25 is the stream's sixth row for now; its place in the history is 25.
    fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
    await settle();
    bridge.on('search_messages', [
      { msg_idx: 25, timestamp: '09:00:00', direction: 'outgoing', sender_label: 'you', plaintext: 'record 25', kind: 'text', match_ranges: [[7, 9]] },
    ]);
    fireEvent.change(screen.getByRole('textbox', { name: 'Search messages' }), { target: { value: '25' } });
    await advance(200);
    fireEvent.click(screen.getByTestId('hit'));
    // Longer than a flash lasts: the jump waits for the older rows.
    await advance(2000);
    expect(document.querySelector('.flash')).toBeNull();
    answers[1].resolve(PARTS[1]);
    await advance(1000);
    answers[0].resolve(PARTS[0]);
    await advance(100);
    const flashed = document.querySelector<HTMLElement>('.flash');
    expect(flashed?.textContent).toContain('record 25');
    expect(flashed?.dataset.index).toBe('25');
  });
});
