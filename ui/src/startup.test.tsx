import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, screen, within } from '@testing-library/react';
import { App } from './App';
import { askOnboardedEarly, createApi } from './ipc';
import { createI18n } from './i18n';
import { ADDRESS, advance, deferred, onboardedBridge, renderWith, settle } from './test/harness';

const stored = [
  { plaintext: 'old one', timestamp: '09:00:00', sender_label: 'bob', sig_ok: true, direction: 'incoming', kind: 'text' },
  { plaintext: 'old two', timestamp: '09:00:01', sender_label: 'you', sig_ok: true, direction: 'outgoing', kind: 'text' },
];

const rowTexts = () => screen.queryAllByTestId('row').map((r) => r.textContent ?? '');

describe('start-up', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('shows nothing until is_onboarded answers', async () => {
    const d = deferred<boolean>();
    const bridge = onboardedBridge().on('is_onboarded', () => d.promise);
    const { container } = renderWith(bridge, <App />);
    await settle();
    expect(container.textContent).toBe('');
    // Updates and event subscriptions do not wait for it.
    expect(bridge.commands()).toContain('check_for_updates');
    expect(bridge.listenerCount('message')).toBe(1);
    d.resolve(true);
    await settle();
    expect(screen.getByText('HALVORSTINE')).toBeTruthy();
  });

  // The page asks before its first render; the start-up takes that answer
  // instead of asking once more after the first paint.
  it.each([
    { answer: 'onboarded', settleWith: (d: ReturnType<typeof deferred<boolean>>) => d.resolve(true) },
    { answer: 'refused', settleWith: (d: ReturnType<typeof deferred<boolean>>) => d.reject(new Error('no')) },
  ])('asks is_onboarded before the first render and starts on that answer ($answer)', async ({ settleWith }) => {
    const d = deferred<boolean>();
    const bridge = onboardedBridge().on('is_onboarded', () => d.promise);
    const api = askOnboardedEarly(createApi(bridge));
    expect(bridge.commands()).toEqual(['is_onboarded']);
    const { container } = renderWith(bridge, <App />, createI18n(), api);
    await settle();
    expect(container.textContent).toBe('');
    settleWith(d);
    await settle();
    expect(bridge.commands().filter((c) => c === 'is_onboarded')).toHaveLength(1);
    // A refused answer counts as onboarded, as when the start-up asks itself.
    expect(screen.getByText('HALVORSTINE')).toBeTruthy();
    expect(bridge.commands()).toContain('load_history');
    // A later question is asked anew.
    await api.isOnboarded().catch(() => {});
    expect(bridge.commands().filter((c) => c === 'is_onboarded')).toHaveLength(2);
  });

  it('runs the onboarded steps in order and starts the listener once on the stored relays', async () => {
    const bridge = onboardedBridge()
      .on('load_history', stored)
      .on('start_listener', 'listening on 2 relay(s)')
      .on('list_relays', ['ws://127.0.0.1:7000', 'wss://relay.example.org/inbox']);
    renderWith(bridge, <App />);
    await settle();
    const order = bridge.commands().filter((c) => !['check_for_updates', 'mls_status'].includes(c));
    expect(order).toEqual([
      'is_onboarded',
      'load_history',
      'get_address',
      'list_contacts',
      'get_connection_status',
      'start_listener',
      'list_relays',
    ]);
    // No relay named: the program listens on the user's own list.
    expect(bridge.callsOf('start_listener')).toEqual([{}]);
    expect(rowTexts()[0]).toContain('old one');
    expect(rowTexts()[1]).toContain('old two');
    expect(rowTexts()[2]).toContain('listening on 2 relay(s)');
    // The first contact becomes the active one.
    expect(screen.getByText('#bob')).toBeTruthy();
    // The footer names the relays listened to.
    expect(screen.getByTestId('footer-relays').textContent).toBe('127.0.0.1:7000, relay.example.org/inbox');
  });

  it('names no relay in the footer while no listener runs', async () => {
    const bridge = onboardedBridge().reject('start_listener', 'reading /k/keys.json');
    renderWith(bridge, <App />);
    await settle();
    expect(bridge.commands()).not.toContain('list_relays');
    expect(screen.getByTestId('footer-relays').textContent).toBe('');
  });

  it('takes the running listener after a reload, without an error row', async () => {
    const bridge = onboardedBridge()
      .reject('start_listener', 'listener already running')
      .on('listener_relays', ['ws://127.0.0.1:7000', 'wss://relay.example.org/inbox'])
      .on('list_relays', ['wss://saved.later.example']);
    renderWith(bridge, <App />);
    await settle();
    expect(bridge.commands().filter((c) => c === 'start_listener')).toHaveLength(1);
    expect(screen.getByTestId('footer-relays').textContent).toBe('127.0.0.1:7000, relay.example.org/inbox');
    expect(rowTexts().some((t) => t.includes('listener failed'))).toBe(false);
  });

  it.each([
    ['no listener runs', null],
    ['the program cannot say', new Error('Command listener_relays not found')],
  ])('reports a refused start as failed when %s', async (_when, answer) => {
    const bridge = onboardedBridge().reject('start_listener', 'listener already running');
    if (answer instanceof Error) bridge.reject('listener_relays', answer.message);
    else bridge.on('listener_relays', answer);
    renderWith(bridge, <App />);
    await settle();
    expect(rowTexts().some((t) => t.includes('listener failed: listener already running'))).toBe(true);
    expect(screen.getByTestId('footer-relays').textContent).toBe('');
  });

  it('names the relays of a restarted listener, and none after a failed restart', async () => {
    const bridge = onboardedBridge()
      .on('list_relays', ['wss://first.example'])
      .on('get_app_version', '0.1.0')
      .on('get_my_label', null)
      .on('get_privacy_config', { mode: 'DailyUse', proxy_addr: '127.0.0.1:9050', proxy_kind: 'Tor' })
      .on('set_privacy_config', null)
      .on('restart_listener', 'listening on 1 relay(s)')
      .on('read_audit_log', []);
    renderWith(bridge, <App />);
    await settle();
    const footer = () => screen.getByTestId('footer-relays').textContent;
    expect(footer()).toBe('first.example');
    // Relays saved in the settings reach the listener only with its restart.
    bridge.on('list_relays', ['wss://second.example']);
    fireEvent.click(screen.getByRole('button', { name: 'open settings' }));
    await settle();
    expect(footer()).toBe('first.example');
    const privacy = screen.getByRole('heading', { name: 'privacy' }).closest('section') as HTMLElement;
    const save = () => fireEvent.click(within(privacy).getByRole('button', { name: 'save' }));
    fireEvent.click(within(privacy).getByRole('radio', { name: /Maximum Stealth/ }));
    save();
    await settle();
    expect(bridge.callsOf('restart_listener')).toHaveLength(1);
    expect(footer()).toBe('second.example');
    bridge.reject('restart_listener', 'reading /k/keys.json');
    fireEvent.click(within(privacy).getByRole('radio', { name: /Daily Use/ }));
    save();
    await settle();
    expect(footer()).toBe('');
  });

  it('takes a known connection state and ignores anything else', async () => {
    const bridge = onboardedBridge().on('get_connection_status', 'disconnected');
    renderWith(bridge, <App />);
    await settle();
    expect(screen.getByTestId('connection-pill').className).toContain('disconnected');
  });

  it.each([['weird'], [''], [null], [{ status: 'connected' }], ['rejected']])(
    'keeps the state it has when get_connection_status answers %j',
    async (answer) => {
      // A "connection" event sets the state before the answer comes.
      const d = deferred<unknown>();
      const bridge = onboardedBridge().on('get_connection_status', () => d.promise);
      renderWith(bridge, <App />);
      await settle();
      bridge.emit('connection', { status: 'connected', detail: null });
      if (answer === 'rejected') d.reject(new Error('poisoned lock: another task failed inside'));
      else d.resolve(answer);
      await settle();
      const pill = screen.getByTestId('connection-pill');
      expect(pill.className).toBe('conn-pill connected');
      expect(pill.textContent).toContain('connected');
    },
  );

  it('saves the history 500 ms after the last change, whole', async () => {
    const bridge = onboardedBridge().on('load_history', stored);
    renderWith(bridge, <App />);
    await settle();
    // Loading alone writes nothing back, but the listener's status row is a change.
    await advance(499);
    expect(bridge.callsOf('save_history')).toHaveLength(0);
    await advance(1);
    expect(bridge.callsOf('save_history')).toHaveLength(1);
    bridge.emit('status', 'first');
    await advance(300);
    bridge.emit('status', 'second');
    await advance(499);
    expect(bridge.callsOf('save_history')).toHaveLength(1);
    await advance(1);
    const saves = bridge.callsOf('save_history');
    expect(saves).toHaveLength(2);
    const messages = saves[1].messages as { plaintext: string; direction: string }[];
    expect(messages.map((m) => m.plaintext)).toEqual(['old one', 'old two', 'listening on 1 relay(s)', 'first', 'second']);
    expect(messages[4].direction).toBe('system');
  });

  it('saves within 5 s of a change while rows keep coming less than 500 ms apart', async () => {
    const bridge = onboardedBridge().on('load_history', stored);
    renderWith(bridge, <App />);
    await settle();
    await advance(500);
    expect(bridge.callsOf('save_history')).toHaveLength(1);
    // A row every 400 ms: each restarts the 500 ms wait, but the first of them waits no more than 5 s.
    for (let i = 0; i < 13; i++) {
      bridge.emit('status', `row ${i}`);
      await advance(400);
    }
    const saves = bridge.callsOf('save_history');
    expect(saves).toHaveLength(2);
    const texts = (saves[1].messages as { plaintext: string }[]).map((m) => m.plaintext);
    expect(texts.slice(0, 3)).toEqual(['old one', 'old two', 'listening on 1 relay(s)']);
    expect(texts.slice(3)).toEqual(Array.from({ length: 13 }, (_, i) => `row ${i}`));
    // The rows after that save are saved in their turn once the stream pauses.
    bridge.emit('status', 'last');
    await advance(500);
    const last = bridge.callsOf('save_history').at(-1)!.messages as { plaintext: string }[];
    expect(last.at(-1)!.plaintext).toBe('last');
    expect(last).toHaveLength(17);
  });

  it('holds a save back until the one before has answered, then saves the latest rows', async () => {
    const answers: ReturnType<typeof deferred>[] = [];
    const bridge = onboardedBridge()
      .on('load_history', stored)
      .on('save_history', () => {
        const d = deferred();
        answers.push(d);
        return d.promise;
      });
    renderWith(bridge, <App />);
    await settle();
    await advance(500);
    expect(bridge.callsOf('save_history')).toHaveLength(1);
    bridge.emit('status', 'first');
    await advance(500);
    bridge.emit('status', 'second');
    await advance(500);
    // The program is still writing the first save: nothing overtakes it.
    expect(bridge.callsOf('save_history')).toHaveLength(1);
    answers[0].resolve(null);
    await advance(0);
    const saves = bridge.callsOf('save_history');
    expect(saves).toHaveLength(2);
    expect((saves[1].messages as { plaintext: string }[]).map((m) => m.plaintext)).toEqual([
      'old one',
      'old two',
      'listening on 1 relay(s)',
      'first',
      'second',
    ]);
    answers[1].resolve(null);
    await advance(1000);
    expect(bridge.callsOf('save_history')).toHaveLength(2);
  });

  it('never saves when the history could not be loaded', async () => {
    const bridge = onboardedBridge().reject('load_history', 'read /h/messages.json: Permission denied');
    renderWith(bridge, <App />);
    await settle();
    expect(console.warn).toHaveBeenCalledWith('load_history failed:', 'read /h/messages.json: Permission denied');
    // The rest of the start-up goes on.
    expect(bridge.commands()).toContain('start_listener');
    bridge.emit('message', { plaintext: 'hello', timestamp: '10:00:00', sender_label: 'bob', sig_ok: true, msg_id: 'm1' });
    await advance(5000);
    expect(bridge.callsOf('save_history')).toHaveLength(0);
    expect(rowTexts().some((t) => t.includes('hello'))).toBe(true);
  });

  it('keeps rows that arrived while the history was loading', async () => {
    const d = deferred<unknown>();
    const bridge = onboardedBridge().on('load_history', () => d.promise);
    renderWith(bridge, <App />);
    await settle();
    bridge.emit('status', 'early row');
    await advance(1000);
    expect(bridge.callsOf('save_history')).toHaveLength(0);
    d.resolve(stored);
    await settle();
    await advance(600);
    const last = bridge.callsOf('save_history').at(-1)!.messages as { plaintext: string }[];
    expect(last.map((m) => m.plaintext).slice(0, 3)).toEqual(['old one', 'old two', 'early row']);
  });

  it('stops at a refused address: the identity gate, no contacts, no listener', async () => {
    const bridge = onboardedBridge()
      .reject('get_address', 'no identity yet — call generate_identity')
      .on('generate_identity', { address: ADDRESS });
    const { reload } = renderWith(bridge, <App />);
    await settle();
    expect(bridge.commands()).not.toContain('list_contacts');
    expect(bridge.commands()).not.toContain('start_listener');
    expect(screen.getByText('first launch · no identity yet')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'generate identity' }));
    await settle();
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('shows a refused identity at the gate', async () => {
    const bridge = onboardedBridge()
      .reject('get_address', 'no identity yet — call generate_identity')
      .reject('generate_identity', 'writing /k/keys.json');
    const { reload } = renderWith(bridge, <App />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'generate identity' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('writing /k/keys.json');
    expect(reload).not.toHaveBeenCalled();
  });

  it('reports failed contacts and a failed listener as system rows', async () => {
    const bridge = onboardedBridge()
      .reject('list_contacts', 'boom')
      .reject('start_listener', 'listener already running');
    renderWith(bridge, <App />);
    await settle();
    const rows = rowTexts();
    expect(rows.some((t) => t.includes('failed to load contacts: boom'))).toBe(true);
    expect(rows.some((t) => t.includes('listener failed: listener already running'))).toBe(true);
    expect(screen.getByText('#stream')).toBeTruthy();
  });

  it('counts a refused is_onboarded as onboarded and shows the update banner', async () => {
    const bridge = onboardedBridge()
      .reject('is_onboarded', 'no')
      .on('check_for_updates', { available: true, version: '0.2.0', release_notes: null });
    renderWith(bridge, <App />);
    await settle();
    expect(screen.getByText('An update is available. Open Settings → About to install.')).toBeTruthy();
  });
});
