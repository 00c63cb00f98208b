import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { act, fireEvent, renderHook, screen, within } from '@testing-library/react';
import { App } from './App';
import { createApi } from './ipc';
import { createI18n } from './i18n';
import { useConversation } from './conversation';
import { BOB_KEY, FakeBridge, advance, deferred, onboardedBridge, renderWith, settle } from './test/harness';

const rows = () => screen.queryAllByTestId('row');
const rowTexts = () => rows().map((r) => r.textContent ?? '');
const lastRow = () => rows().at(-1)!;
const field = () => document.querySelector('textarea.message-field') as HTMLTextAreaElement;

async function start(bridge = onboardedBridge()) {
  const r = renderWith(bridge, <App />);
  await settle();
  return { bridge, ...r };
}

function type(text: string) {
  fireEvent.change(field(), { target: { value: text } });
}

async function sendTyped(text: string) {
  type(text);
  fireEvent.keyDown(field(), { key: 'Enter' });
  await settle();
}

describe('sending messages', () => {
  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });

  it('sends the trimmed text to the active contact and tracks its delivery marks', async () => {
    const bridge = onboardedBridge().on('send_message', 'a1b2c3d4e5f60718').on('typing_ping', null);
    await start(bridge);
    await sendTyped('  hello bob  ');
    expect(bridge.callsOf('send_message')).toEqual([{ contactLabel: 'bob', body: 'hello bob' }]);
    expect(field().value).toBe('');
    const mark = () => within(lastRow()).getByLabelText(/^delivery: /);
    expect(lastRow().textContent).toContain('hello bob');
    expect(mark().textContent).toBe('✓');
    expect(mark().getAttribute('aria-label')).toBe('delivery: sent');

    bridge.emit('receipt', { from_label: 'bob', msg_id: 'a1b2c3d4e5f60718', kind: 'delivered' });
    expect(mark().textContent).toBe('✓✓');
    expect(mark().getAttribute('title')).toBe('delivery: delivered');
    bridge.emit('receipt', { from_label: 'bob', msg_id: 'a1b2c3d4e5f60718', kind: 'read' });
    expect(mark().getAttribute('aria-label')).toBe('delivery: read');
    expect(mark().className).toContain('read');
    // A late "delivered" never moves the row back.
    bridge.emit('receipt', { from_label: 'bob', msg_id: 'a1b2c3d4e5f60718', kind: 'delivered' });
    expect(mark().getAttribute('aria-label')).toBe('delivery: read');
    // A receipt for an id no row carries changes nothing.
    bridge.emit('receipt', { from_label: 'bob', msg_id: 'ffffffffffffffff', kind: 'read' });
    expect(rows()).toHaveLength(2);
  });

  it('applies a receipt that overtook the answer of its own send', async () => {
    const d = deferred<string>();
    const bridge = onboardedBridge().on('send_message', () => d.promise).on('typing_ping', null);
    await start(bridge);
    await sendTyped('quick');
    bridge.emit('receipt', { from_label: 'bob', msg_id: '00000000000000aa', kind: 'delivered' });
    d.resolve('00000000000000aa');
    await settle();
    expect(within(lastRow()).getByLabelText('delivery: delivered')).toBeTruthy();
  });

  it('marks only the rows of the contact a receipt came from', async () => {
    // The id is derived from the text alone: "ok" to bob and to carol share it.
    const bridge = onboardedBridge().on('send_message', '17a5f2c06b2f0e3d').on('typing_ping', null);
    await start(bridge);
    await sendTyped('ok');
    const toBob = lastRow();
    fireEvent.click(screen.getByRole('button', { name: /carol/ }));
    await settle();
    await sendTyped('ok');
    const toCarol = lastRow();
    expect(bridge.callsOf('send_message')).toEqual([
      { contactLabel: 'bob', body: 'ok' },
      { contactLabel: 'carol', body: 'ok' },
    ]);
    const mark = (row: HTMLElement) => within(row).getByLabelText(/^delivery: /).getAttribute('aria-label');

    bridge.emit('receipt', { from_label: 'carol', msg_id: '17a5f2c06b2f0e3d', kind: 'delivered' });
    expect(mark(toCarol)).toBe('delivery: delivered');
    expect(mark(toBob)).toBe('delivery: sent');
    bridge.emit('receipt', { from_label: 'bob', msg_id: '17a5f2c06b2f0e3d', kind: 'read' });
    expect(mark(toBob)).toBe('delivery: read');
    expect(mark(toCarol)).toBe('delivery: delivered');
  });

  it('keeps a receipt that overtook its send for the contact it came from only', async () => {
    const d = deferred<string>();
    const bridge = onboardedBridge().on('send_message', () => d.promise).on('typing_ping', null);
    await start(bridge);
    await sendTyped('quick');
    // carol's receipt for the same id says nothing about the message to bob.
    bridge.emit('receipt', { from_label: 'carol', msg_id: '00000000000000aa', kind: 'read' });
    d.resolve('00000000000000aa');
    await settle();
    expect(within(lastRow()).getByLabelText('delivery: sent')).toBeTruthy();
  });

  it('shows "sealing…" while a send runs and blocks a second send', async () => {
    const d = deferred<string>();
    const bridge = onboardedBridge().on('send_message', () => d.promise).on('typing_ping', null);
    await start(bridge);
    type('one');
    fireEvent.click(screen.getByRole('button', { name: 'send' }));
    await settle();
    expect((screen.getByRole('button', { name: 'sealing…' }) as HTMLButtonElement).disabled).toBe(true);
    expect(field().disabled).toBe(true);
    fireEvent.keyDown(field(), { key: 'Enter' });
    d.resolve('');
    await settle();
    expect(bridge.callsOf('send_message')).toHaveLength(1);
    // An empty id makes a row without a delivery mark.
    expect(within(lastRow()).queryByLabelText(/^delivery: /)).toBeNull();
  });

  it('clears the field and reports a failed send', async () => {
    const bridge = onboardedBridge().reject('send_message', 'relay send: relay publish: timeout').on('typing_ping', null);
    await start(bridge);
    await sendTyped('lost');
    expect(field().value).toBe('');
    expect(lastRow().textContent).toContain('send failed: relay send: relay publish: timeout');
  });

  it('sends nothing for blank text or Shift+Enter', async () => {
    const bridge = onboardedBridge().on('send_message', 'x').on('typing_ping', null);
    await start(bridge);
    type('   ');
    fireEvent.keyDown(field(), { key: 'Enter' });
    type('line');
    fireEvent.keyDown(field(), { key: 'Enter', shiftKey: true });
    await settle();
    expect(bridge.callsOf('send_message')).toHaveLength(0);
    expect((screen.getByRole('button', { name: 'send' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('asks for a contact first and calls nothing without an active contact', async () => {
    const bridge = new FakeBridge();
    const api = createApi(bridge);
    const i18n = createI18n();
    const { result } = renderHook(() => useConversation(api, i18n));
    await act(() => result.current.sendText('hi'));
    await act(() => result.current.sendFile('/tmp/x'));
    expect(result.current.rows.toArray().map((r) => r.body)).toEqual(['select a contact first', 'select a contact first']);
    expect(bridge.calls).toHaveLength(0);
  });
});

describe('events in the stream', () => {
  it('counts, and shows tampered rows, status, errors and disconnects', async () => {
    const { bridge } = await start();
    bridge.emit('scanned');
    bridge.emit('message', { plaintext: 'forged', timestamp: '10:00:00', sender_label: 'INBOX!', sig_ok: false, sender_pub_hex: 'ab' });
    expect(screen.getByTestId('counters').textContent).toBe('scanned 2 · decrypted 1');
    const row = lastRow();
    expect(row.className).toContain('warned');
    expect(row.getAttribute('title')).toBe('Signature failed — sender attribution was tampered with. Do not trust the label.');
    expect(within(row).getByLabelText('warning: signature tampered')).toBeTruthy();
    bridge.emit('status', 'Upgraded keyfile');
    bridge.emit('error', 'decrypt: bad tag');
    bridge.emit('connection', { status: 'disconnected', detail: 'connection reset' });
    bridge.emit('connection', { status: 'disconnected', detail: '' });
    expect(rowTexts().slice(-3).map((t) => t.slice(8))).toEqual([
      '··         Upgraded keyfile',
      '··         error: decrypt: bad tag',
      '··         relay disconnected: connection reset',
    ]);
    expect(screen.getByTestId('connection-pill').textContent).toContain('disconnected');
    bridge.emit('connection', { status: 'connected', detail: null });
    expect(screen.getByTestId('connection-pill').textContent).toContain('connected');
    expect(screen.getByTestId('connection-pill').getAttribute('title')).toBe('Relay subscription is connected');
  });

  it('offers the folder of a received file, but never for a file whose digest did not match', async () => {
    const bridge = onboardedBridge().on('open_downloads_folder', null);
    await start(bridge);
    const file = { from_label: 'bob', filename: 'plan.pdf', size: 2048, saved_path: '/home/u/Downloads/Halvorstine/plan.pdf', sha256_hex: 'ab', ts: '11:00:00' };
    bridge.emit('file_received', { ...file, sha256_ok: true });
    const good = lastRow();
    expect(good.textContent).toContain('received');
    expect(good.textContent).toContain('(2.0 KiB)');
    const nameButton = within(good).getByRole('button', { name: 'plan.pdf' });
    expect(nameButton.getAttribute('title')).toBe('Saved to /home/u/Downloads/Halvorstine/plan.pdf');
    fireEvent.click(within(good).getByRole('button', { name: 'Open folder' }));
    await settle();
    expect(bridge.callsOf('open_downloads_folder')).toHaveLength(1);

    bridge.emit('file_received', { ...file, filename: 'evil.exe', sha256_ok: false });
    const bad = lastRow();
    expect(bad.className).toContain('warned');
    expect(bad.getAttribute('title')).toBe("Hash mismatch — DO NOT OPEN. The file's SHA-256 does not match the manifest.");
    expect(within(bad).getByLabelText('warning: hash mismatch')).toBeTruthy();
    expect(within(bad).queryByRole('button')).toBeNull();
    expect(within(bad).getByText('evil.exe').tagName).toBe('B');
    expect(screen.getByTestId('counters').textContent).toBe('scanned 2 · decrypted 2');
  });

  it('reports a folder that could not be opened', async () => {
    const bridge = onboardedBridge().reject('open_downloads_folder', 'open downloads dir: no handler');
    await start(bridge);
    bridge.emit('file_received', { from_label: 'bob', filename: 'a', size: 1, saved_path: '/d/a', sha256_ok: true, sha256_hex: 'ab', ts: '11:00:00' });
    fireEvent.click(screen.getByRole('button', { name: 'Open folder' }));
    await settle();
    expect(lastRow().textContent).toContain('open folder failed: open downloads dir: no handler');
  });
});

describe('the unbound sender', () => {
  const unknownKey = 'ab'.repeat(32);

  it('shows the banner and binds every earlier row of that key', async () => {
    const bridge = onboardedBridge().on('bind_last_unbound_sender', null);
    await start(bridge);
    bridge.emit('message', { plaintext: 'who am I', timestamp: '10:00:00', sender_label: '?abababab', sig_ok: true, sender_pub_hex: unknownKey, msg_id: 'm1' });
    bridge.emit('message', { plaintext: 'another one', timestamp: '10:00:01', sender_label: '?cdcdcdcd', sig_ok: true, sender_pub_hex: 'cd'.repeat(32), msg_id: 'm2' });
    bridge.emit('message', { plaintext: 'me again', timestamp: '10:00:02', sender_label: '?abababab', sig_ok: true, sender_pub_hex: unknownKey, msg_id: 'm3' });
    expect(screen.getByRole('button', { name: /unbound sender pending/ })).toBeTruthy();
    expect(screen.getAllByRole('button', { name: 'bind' })).toHaveLength(3);
    expect(screen.getAllByRole('button', { name: 'bind' })[0].getAttribute('title')).toBe('Bind ?abababab to a contact');

    fireEvent.click(screen.getAllByRole('button', { name: 'bind' })[0]);
    const dialog = screen.getByRole('dialog', { name: 'bind unknown sender' });
    // The last unbound key is the pending one.
    expect(within(dialog).getByText(unknownKey)).toBeTruthy();
    expect(within(dialog).getByText('will rebind')).toBeTruthy(); // bob already has a key

    bridge.on('list_contacts', [
      { label: 'bob', address: 'velmora:11:22', signing_pub: BOB_KEY },
      { label: 'carol', address: 'velmora:33:44', signing_pub: unknownKey.toUpperCase() },
    ]);
    fireEvent.click(within(dialog).getByRole('button', { name: /carol/ }));
    await settle();
    expect(bridge.callsOf('bind_last_unbound_sender')).toEqual([{ contactLabel: 'carol' }]);
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.queryByRole('button', { name: /unbound sender pending/ })).toBeNull();
    const texts = rowTexts();
    expect(texts.find((t) => t.includes('who am I'))).toContain('carol');
    expect(texts.find((t) => t.includes('me again'))).toContain('carol');
    expect(texts.find((t) => t.includes('another one'))).toContain('?cdcdcdcd');
    expect(lastRow().textContent).toContain("bound sealed-sender pubkey to 'carol'");
    // carol is bound now: no badge on her row.
    expect(screen.queryByText('unbound')).toBeNull();
  });

  it('keeps the dialog and the pending key when binding fails', async () => {
    const bridge = onboardedBridge().reject('bind_last_unbound_sender', 'no unbound sender pending');
    await start(bridge);
    bridge.emit('message', { plaintext: 'x', timestamp: '10:00:00', sender_label: '?abababab', sig_ok: true, sender_pub_hex: unknownKey });
    fireEvent.click(screen.getByRole('button', { name: /unbound sender pending/ }));
    fireEvent.click(within(screen.getByRole('dialog')).getByRole('button', { name: /carol/ }));
    await settle();
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(lastRow().textContent).toContain('bind failed: no unbound sender pending');
    expect(screen.getByRole('button', { name: /unbound sender pending/ })).toBeTruthy();
  });
});

describe('typing notices', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });
  afterEach(() => vi.useRealTimers());

  it('shows the active contact typing until the last notice expires', async () => {
    const { bridge } = await start();
    const line = () => screen.getByTestId('typing-line').textContent;
    bridge.emit('typing', { from_label: 'carol', ttl_secs: 5 });
    expect(line()).not.toContain('is typing');
    bridge.emit('typing', { from_label: 'bob', ttl_secs: 5 });
    expect(line()).toBe('bob is typing…');
    await advance(4000);
    bridge.emit('typing', { from_label: 'bob', ttl_secs: 5 });
    // The first notice's timer fires at 5.05 s but the entry has moved on.
    await advance(4000);
    expect(line()).toBe('bob is typing…');
    await advance(1049);
    expect(line()).toBe('bob is typing…');
    await advance(2);
    expect(line()).not.toContain('is typing');
  });

  it('pings at most every 1500 ms per contact, at once for a new contact', async () => {
    const bridge = onboardedBridge().on('typing_ping', null);
    await start(bridge);
    type('h');
    type('he');
    await advance(1499);
    type('hel');
    expect(bridge.callsOf('typing_ping')).toEqual([{ contactLabel: 'bob' }]);
    await advance(1);
    type('hell');
    expect(bridge.callsOf('typing_ping')).toHaveLength(2);
    type('');
    fireEvent.click(screen.getByRole('button', { name: /carol/ }));
    type('x');
    expect(bridge.callsOf('typing_ping').at(-1)).toEqual({ contactLabel: 'carol' });
    expect(bridge.callsOf('typing_ping')).toHaveLength(3);
  });
});

describe('read receipts', () => {
  type Observed = { cb: IntersectionObserverCallback; options?: IntersectionObserverInit; targets: Element[] };
  let observers: Observed[] = [];
  let focused = true;

  beforeEach(() => {
    observers = [];
    focused = true;
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    vi.spyOn(document, 'hasFocus').mockImplementation(() => focused);
    class FakeObserver {
      o: Observed;
      constructor(cb: IntersectionObserverCallback, options?: IntersectionObserverInit) {
        this.o = { cb, options, targets: [] };
        observers.push(this.o);
      }
      observe(el: Element) {
        this.o.targets.push(el);
      }
      disconnect() {
        this.o.targets = [];
      }
      unobserve() {}
      takeRecords() {
        return [];
      }
    }
    vi.stubGlobal('IntersectionObserver', FakeObserver);
  });
  afterEach(() => vi.unstubAllGlobals());

  const live = () => observers.filter((o) => o.targets.length > 0).at(-1)!;
  function show(index: number, ratio: number) {
    const o = live();
    const target = o.targets.find((t) => (t as HTMLElement).dataset.index === String(index))!;
    act(() => {
      o.cb([{ target, isIntersecting: ratio > 0, intersectionRatio: ratio } as unknown as IntersectionObserverEntry], {} as IntersectionObserver);
    });
  }

  it('reports a row once when 60 % of it shows while the window has the focus', async () => {
    const bridge = onboardedBridge().on('mark_read', null);
    await start(bridge);
    expect(live().options?.threshold).toBe(0.6);
    expect(live().options?.root).toBe(screen.getByTestId('stream'));
    bridge.emit('message', { plaintext: 'hi', timestamp: '10:00:00', sender_label: 'bob', sig_ok: true, sender_pub_hex: BOB_KEY, msg_id: 'id-1' });
    const idx = rows().length - 1;
    show(idx, 0.5);
    expect(bridge.callsOf('mark_read')).toHaveLength(0);
    focused = false;
    show(idx, 1);
    expect(bridge.callsOf('mark_read')).toHaveLength(0);
    focused = true;
    show(idx, 0.6);
    show(idx, 1);
    expect(bridge.callsOf('mark_read')).toEqual([{ msgId: 'id-1', contactLabel: 'bob' }]);
  });

  it('never reports unknown, unsigned or own rows, nor rows without an id', async () => {
    const bridge = onboardedBridge().on('mark_read', null).on('send_message', 'out-1').on('typing_ping', null);
    await start(bridge);
    for (const label of ['?abababab', 'INBOX', 'INBOX!']) {
      bridge.emit('message', { plaintext: 'x', timestamp: '10:00:00', sender_label: label, sig_ok: true, msg_id: `id-${label}` });
      show(rows().length - 1, 1);
    }
    bridge.emit('message', { plaintext: 'no id', timestamp: '10:00:00', sender_label: 'bob', sig_ok: true });
    show(rows().length - 1, 1);
    await sendTyped('mine');
    show(rows().length - 1, 1);
    expect(bridge.callsOf('mark_read')).toHaveLength(0);
  });

  it('renews the watch when rows are added and logs a refused receipt', async () => {
    const bridge = onboardedBridge().reject('mark_read', 'relay send: down');
    await start(bridge);
    const before = observers.length;
    bridge.emit('message', { plaintext: 'hi', timestamp: '10:00:00', sender_label: 'bob', sig_ok: true, msg_id: 'id-2' });
    expect(observers.length).toBe(before + 1);
    expect(live().targets).toHaveLength(rows().length);
    show(rows().length - 1, 1);
    await settle();
    expect(console.warn).toHaveBeenCalledWith('mark_read failed:', 'relay send: down');
  });
});

describe('files', () => {
  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });

  it('sends every dropped file at once, each ending in its own row', async () => {
    const pending: Record<string, ReturnType<typeof deferred>> = {};
    const bridge = onboardedBridge().on('send_file', (a: Record<string, unknown>) => {
      const d = deferred();
      pending[a.filePath as string] = d;
      return d.promise;
    });
    await start(bridge);
    bridge.emit('file-drop-hover', { paths: ['/a'] });
    expect(screen.getByTestId('drop-overlay').textContent).toBe('Drop to send to bob');
    bridge.emit('file-drop', { paths: ['/f/one.txt', '/f/two.txt', '/f/big.iso'] });
    expect(screen.queryByTestId('drop-overlay')).toBeNull();
    await settle();
    expect(bridge.callsOf('send_file')).toEqual([
      { contactLabel: 'bob', filePath: '/f/one.txt' },
      { contactLabel: 'bob', filePath: '/f/two.txt' },
      { contactLabel: 'bob', filePath: '/f/big.iso' },
    ]);
    pending['/f/two.txt'].resolve({ filename: 'two.txt', size: 3, sha256_hex: 'aa' });
    await settle();
    pending['/f/big.iso'].reject(new Error('file too large: 6291456 (max 5.0 MiB)'));
    await settle();
    pending['/f/one.txt'].resolve({ filename: 'one.txt', size: 2000, sha256_hex: 'bb' });
    await settle();
    expect(rowTexts().slice(-3).map((t) => t.slice(8))).toEqual([
      '▶you       📎 sent two.txt (3 B)',
      '··         file send failed: file too large: 6291456 (max 5.0 MiB)',
      '▶you       📎 sent one.txt (2.0 KiB)',
    ]);
    // Own files have no folder button.
    expect(within(lastRow()).queryByRole('button')).toBeNull();
  });

  it('hides the drop overlay when the drag leaves, and names no contact without one', async () => {
    const bridge = onboardedBridge().on('list_contacts', []);
    await start(bridge);
    bridge.emit('file-drop-hover', { paths: ['/a'] });
    expect(screen.getByTestId('drop-overlay').textContent).toBe('Drop to send to (no contact)');
    bridge.emit('file-drop-cancelled', null);
    expect(screen.queryByTestId('drop-overlay')).toBeNull();
  });

  it('follows the active contact for drops', async () => {
    const bridge = onboardedBridge().on('send_file', { filename: 'x', size: 1, sha256_hex: 'cc' });
    await start(bridge);
    fireEvent.click(screen.getByRole('button', { name: /carol/ }));
    await settle();
    expect(bridge.listenerCount('file-drop')).toBe(1);
    bridge.emit('file-drop', { paths: ['/x'] });
    await settle();
    expect(bridge.callsOf('send_file')).toEqual([{ contactLabel: 'carol', filePath: '/x' }]);
  });

  it.each([
    ['/home/u/a.txt', '/home/u/a.txt'],
    [{ path: '/home/u/b.txt' }, '/home/u/b.txt'],
    [null, null],
    [['/one', '/two'], null],
  ])('uses the file dialog answer %j', async (answer, sent) => {
    const d = deferred();
    const bridge = onboardedBridge()
      .on('dialog_open_file', () => d.promise)
      .on('send_file', { filename: 'a.txt', size: 5, sha256_hex: 'dd' });
    await start(bridge);
    const attach = screen.getByRole('button', { name: 'Attach file' }) as HTMLButtonElement;
    expect(attach.getAttribute('title')).toBe('Attach a file to send to bob (max 5 MiB)');
    fireEvent.click(attach);
    await settle();
    expect(bridge.callsOf('dialog_open_file')).toEqual([{ title: 'Send file to bob' }]);
    expect(attach.disabled).toBe(true);
    expect(field().placeholder).toBe('uploading…');
    d.resolve(answer);
    await settle();
    expect(bridge.callsOf('send_file')).toEqual(sent ? [{ contactLabel: 'bob', filePath: sent }] : []);
    expect(attach.disabled).toBe(false);
  });
});

describe('contacts', () => {
  it('adds a contact, makes it active when none was, and keeps the dialog open on failure', async () => {
    const bridge = onboardedBridge().on('list_contacts', []).reject('add_contact', "contact 'dave' already exists");
    await start(bridge);
    expect(screen.getByText('(no contacts — click "+ new" to add one)')).toBeTruthy();
    expect(field().placeholder).toBe('→ (no contact selected)');
    fireEvent.click(screen.getByRole('button', { name: '+ new' }));
    const dialog = screen.getByRole('dialog', { name: 'add contact' });
    const save = within(dialog).getByRole('button', { name: 'save' }) as HTMLButtonElement;
    expect(save.disabled).toBe(true);
    fireEvent.change(within(dialog).getByPlaceholderText('alice'), { target: { value: ' dave ' } });
    fireEvent.change(within(dialog).getByPlaceholderText('velmora:abcd…:1234…'), { target: { value: ' velmora:aa:bb ' } });
    fireEvent.click(save);
    await settle();
    expect(screen.getByRole('dialog')).toBeTruthy();
    expect(lastRow().textContent).toContain("add contact failed: contact 'dave' already exists");
    // The dialog's backdrop hides the stream: the dialog says it too.
    expect(within(dialog).getByRole('alert').textContent).toBe("add contact failed: contact 'dave' already exists");

    // A second try clears it while it runs.
    const adding = deferred<null>();
    bridge.on('add_contact', () => adding.promise).on('list_contacts', [{ label: 'dave', address: 'velmora:aa:bb' }]);
    fireEvent.click(save);
    await settle();
    expect(within(dialog).queryByRole('alert')).toBeNull();
    expect(save.textContent).toBe('saving…');
    adding.resolve(null);
    await settle();
    expect(bridge.callsOf('add_contact').at(-1)).toEqual({ label: 'dave', address: 'velmora:aa:bb' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(lastRow().textContent).toContain("added contact 'dave'");
    expect(screen.getByText('#dave')).toBeTruthy();
    expect(screen.getByText('unbound').getAttribute('title')).toContain('No sealed-sender pubkey bound');
  });

  it('closes a dialog when its backdrop is pressed', async () => {
    await start();
    fireEvent.click(screen.getByRole('button', { name: '+ new' }));
    fireEvent.mouseDown(screen.getByTestId('modal-backdrop'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
