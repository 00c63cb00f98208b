import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, screen, within } from '@testing-library/react';
import { SettingsDialog } from './components/SettingsDialog';
import { LANGUAGE_STORAGE_KEY } from './i18n';
import { ADDRESS, FakeBridge, advance, deferred, onboardedBridge, renderWith, settle } from './test/harness';

function settingsBridge(): FakeBridge {
  return onboardedBridge()
    .on('list_relays', ['wss://one.example', 'wss://two.example'])
    .on('get_app_version', '0.1.0')
    .on('get_my_label', 'alice')
    .on('set_my_label', null)
    .on('get_privacy_config', { mode: 'DailyUse', proxy_addr: '127.0.0.1:9050', proxy_kind: 'Tor' })
    .on('set_privacy_config', null)
    .on('restart_listener', 'listening on 2 relay(s)')
    .on('set_relays', null)
    .on('read_audit_log', [
      { ts: '2026-01-01T10:00:00Z', category: 'identity', event: 'created', details: {} },
      { ts: '2026-01-01T10:01:00Z', category: 'relay', event: 'changed', details: { count: 2 } },
      { ts: '2026-01-01T10:02:00Z', category: 'contact', event: 'added', details: { label: 'bob' } },
      { ts: '2026-01-01T10:03:00Z', category: 'identity', event: 'restored' },
    ])
    .on('export_audit_log', '/data/audit-export.log')
    .on('export_keyfile', '/data/keys.json')
    .on('wipe_all_data', null);
}

async function open(bridge = settingsBridge()) {
  const onClose = vi.fn();
  const r = renderWith(bridge, <SettingsDialog onClose={onClose} />);
  await settle();
  return { bridge, onClose, ...r };
}

const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;
const frame = (title: string) => screen.getByRole('heading', { name: title }).closest('section') as HTMLElement;

describe('settings dialog', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it('loads everything in order when it opens', async () => {
    const { bridge } = await open();
    expect(bridge.commands()).toEqual([
      'get_address',
      'address_qr_svg',
      'list_relays',
      'get_app_version',
      'get_my_label',
      'get_privacy_config',
      'read_audit_log',
    ]);
    expect(bridge.callsOf('read_audit_log')).toEqual([{ limit: 100 }]);
    expect(screen.getByTestId('fingerprint').textContent).toBe('a1'.repeat(8));
    expect(screen.getByTestId('signing-pub').textContent).toBe('b2'.repeat(16));
    expect(screen.getByText(ADDRESS)).toBeTruthy();
    expect(screen.getByTestId('version').textContent).toBe('0.1.0');
    expect((screen.getByPlaceholderText('(optional, e.g. alice)') as HTMLInputElement).value).toBe('alice');
    expect(screen.getAllByTestId('audit-row')).toHaveLength(4);
  });

  it('shows a refused address and keeps going', async () => {
    const bridge = settingsBridge().reject('get_address', 'no identity yet — call generate_identity').reject('get_app_version', 'x');
    await open(bridge);
    expect(screen.getByRole('alert').textContent).toBe('no identity yet — call generate_identity');
    expect(bridge.commands()).not.toContain('address_qr_svg');
    expect(bridge.commands()).toContain('read_audit_log');
    expect(screen.getByTestId('version').textContent).toBe('?.?.?');
  });

  it('writes the display name back once after opening, then 600 ms after each change', async () => {
    const { bridge } = await open();
    await advance(599);
    expect(bridge.callsOf('set_my_label')).toHaveLength(0);
    await advance(1);
    expect(bridge.callsOf('set_my_label')).toEqual([{ label: 'alice' }]);
    expect(screen.getByText('saved')).toBeTruthy();
    await advance(1200);
    expect(screen.queryByText('saved')).toBeNull();
    const name = screen.getByPlaceholderText('(optional, e.g. alice)');
    fireEvent.change(name, { target: { value: ' al' } });
    await advance(300);
    fireEvent.change(name, { target: { value: ' alix ' } });
    await advance(599);
    expect(bridge.callsOf('set_my_label')).toHaveLength(1);
    await advance(1);
    expect(bridge.callsOf('set_my_label')).toEqual([{ label: 'alice' }, { label: ' alix ' }]);
  });

  it('writes no name when closed before the stored one was read', async () => {
    const d = deferred<string>();
    const bridge = settingsBridge().on('get_my_label', () => d.promise);
    const { unmount } = await open(bridge);
    unmount();
    d.resolve('alice');
    await advance(5000);
    expect(bridge.callsOf('set_my_label')).toHaveLength(0);
    expect(bridge.commands()).not.toContain('get_privacy_config');
  });

  it('closes from the cross and from the backdrop', async () => {
    const { onClose } = await open();
    fireEvent.click(button('close settings'));
    fireEvent.mouseDown(screen.getByTestId('modal-backdrop'));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('saves the privacy form and restarts the listener', async () => {
    const d = deferred<string>();
    const bridge = settingsBridge().on('restart_listener', () => d.promise);
    await open(bridge);
    const section = frame('privacy');
    expect((within(section).getByRole('button', { name: 'save' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(within(section).getByRole('radio', { name: /Maximum Stealth/ }));
    fireEvent.click(within(section).getByRole('radio', { name: 'Nym' }));
    fireEvent.change(within(section).getByPlaceholderText('127.0.0.1:9050'), { target: { value: '127.0.0.1:1080' } });
    fireEvent.click(within(section).getByRole('button', { name: 'save' }));
    await settle();
    expect(bridge.callsOf('set_privacy_config')).toEqual([
      { cfg: { mode: 'MaximumStealth', proxy_addr: '127.0.0.1:1080', proxy_kind: 'Nym' } },
    ]);
    expect(screen.getByTestId('privacy-msg').textContent).toBe('reconnecting via Nym…');
    d.resolve('listening on 2 relay(s)');
    await settle();
    expect(screen.getByTestId('privacy-msg').textContent).toBe('saved · listener restarted');
    expect((within(section).getByRole('button', { name: 'save' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows a refused privacy form and does not restart', async () => {
    const bridge = settingsBridge().reject('set_privacy_config', 'proxy_addr must not be empty');
    await open(bridge);
    const section = frame('privacy');
    fireEvent.click(within(section).getByRole('radio', { name: /Maximum Stealth/ }));
    fireEvent.change(within(section).getByPlaceholderText('127.0.0.1:9050'), { target: { value: '' } });
    fireEvent.click(within(section).getByRole('button', { name: 'save' }));
    await settle();
    expect(screen.getByTestId('privacy-msg').textContent).toBe('save failed: proxy_addr must not be empty');
    expect(bridge.commands()).not.toContain('restart_listener');
  });

  it('reports a failed restart after saving', async () => {
    const bridge = settingsBridge().reject('restart_listener', 'no relays');
    await open(bridge);
    const section = frame('privacy');
    fireEvent.click(within(section).getByRole('radio', { name: /Maximum Stealth/ }));
    fireEvent.click(within(section).getByRole('button', { name: 'save' }));
    await settle();
    expect(screen.getByTestId('privacy-msg').textContent).toBe('saved, restart failed: no relays');
  });

  it('enables save and discard only while the form differs', async () => {
    await open();
    const section = frame('privacy');
    const save = within(section).getByRole('button', { name: 'save' }) as HTMLButtonElement;
    const discard = within(section).getByRole('button', { name: 'discard' }) as HTMLButtonElement;
    fireEvent.click(within(section).getByRole('radio', { name: /Maximum Stealth/ }));
    expect(save.disabled).toBe(false);
    fireEvent.click(within(section).getByRole('radio', { name: /Daily Use/ }));
    expect(save.disabled).toBe(true);
    expect(discard.disabled).toBe(true);
    fireEvent.click(within(section).getByRole('radio', { name: /Maximum Stealth/ }));
    fireEvent.change(within(section).getByPlaceholderText('127.0.0.1:9050'), { target: { value: '10.0.0.1:9' } });
    fireEvent.click(within(section).getByRole('radio', { name: /Daily Use/ }));
    // The hidden proxy field keeps its value and still counts.
    expect(save.disabled).toBe(false);
    fireEvent.click(discard);
    expect(screen.getByTestId('privacy-msg').textContent).toBe('discarded');
    fireEvent.click(within(section).getByRole('radio', { name: /Maximum Stealth/ }));
    expect((within(section).getByPlaceholderText('127.0.0.1:9050') as HTMLInputElement).value).toBe('127.0.0.1:9050');
  });

  it('saves the relay list trimmed and without blank entries', async () => {
    const { bridge } = await open();
    const section = frame('relays');
    fireEvent.change(within(section).getByLabelText('relay 2'), { target: { value: '   ' } });
    fireEvent.change(within(section).getByLabelText('relay 1'), { target: { value: ' wss://new.example ' } });
    fireEvent.click(within(section).getByRole('button', { name: 'save' }));
    await settle();
    expect(bridge.callsOf('set_relays')).toEqual([{ urls: ['wss://new.example'] }]);
    expect(screen.getByTestId('relay-msg').textContent).toBe('saved · restart listener to apply');
    expect(within(section).queryByLabelText('relay 2')).toBeNull();
    expect((within(section).getByRole('button', { name: 'save' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('keeps the edits of a refused relay list, and discards them on request', async () => {
    const bridge = settingsBridge().reject('set_relays', 'relay list must not be empty');
    await open(bridge);
    const section = frame('relays');
    fireEvent.click(within(section).getAllByRole('button', { name: 'remove' })[0]);
    fireEvent.change(within(section).getByLabelText('relay 1'), { target: { value: '' } });
    fireEvent.click(within(section).getByRole('button', { name: 'save' }));
    await settle();
    expect(bridge.callsOf('set_relays')).toEqual([{ urls: [] }]);
    expect(screen.getByTestId('relay-msg').textContent).toBe('save failed: relay list must not be empty');
    expect(within(section).getAllByRole('textbox')).toHaveLength(1);
    fireEvent.click(within(section).getByRole('button', { name: '+ add relay' }));
    expect(within(section).getAllByRole('textbox')).toHaveLength(2);
    fireEvent.click(within(section).getByRole('button', { name: 'discard' }));
    expect(screen.getByTestId('relay-msg').textContent).toBe('discarded');
    expect(within(section).getAllByRole('textbox').map((e) => (e as HTMLInputElement).value)).toEqual([
      'wss://one.example',
      'wss://two.example',
    ]);
  });

  it('checks for updates and installs one', async () => {
    const bridge = settingsBridge()
      .on('check_for_updates', { available: false, version: null, release_notes: null })
      .reject('install_update', 'signature check failed');
    await open(bridge);
    fireEvent.click(button('check for updates'));
    await settle();
    expect(screen.getByTestId('update-msg').textContent).toBe('you are up to date');
    expect(screen.queryByRole('button', { name: 'install update' })).toBeNull();
    bridge.on('check_for_updates', { available: true, version: '0.2.0', release_notes: 'x' });
    fireEvent.click(button('check for updates'));
    await settle();
    expect(screen.getByText('Update available: v0.2.0')).toBeTruthy();
    fireEvent.click(button('install update'));
    await settle();
    expect(screen.getByTestId('update-msg').textContent).toBe('update failed: signature check failed');
  });

  it('filters, reloads and exports the audit log', async () => {
    const { bridge } = await open();
    const filter = screen.getByRole('combobox', { name: 'filter' }) as HTMLSelectElement;
    expect(Array.from(filter.options).map((o) => o.textContent)).toEqual(['all categories', 'contact', 'identity', 'relay']);
    fireEvent.change(filter, { target: { value: 'identity' } });
    const rows = screen.getAllByTestId('audit-row');
    expect(rows.map((r) => r.children[2].textContent)).toEqual(['created', 'restored']);
    expect(rows.map((r) => r.children[3].textContent)).toEqual(['{}', '{}']);
    fireEvent.change(filter, { target: { value: '__all__' } });
    expect(screen.getAllByTestId('audit-row')[1].children[3].textContent).toBe('{"count":2}');
    expect(within(screen.getAllByTestId('audit-row')[1]).getByText('relay').className).toContain('yellow');

    bridge.reject('read_audit_log', 'read audit.log: denied');
    fireEvent.click(screen.getByTitle('reload'));
    await settle();
    expect(screen.getByText('failed to load audit log: read audit.log: denied')).toBeTruthy();
    bridge.on('read_audit_log', []);
    fireEvent.click(screen.getByTitle('reload'));
    await settle();
    expect(screen.queryByText(/failed to load audit log/)).toBeNull();
    expect(screen.getByText('(no audit entries yet)')).toBeTruthy();
    expect((screen.getByRole('combobox', { name: 'filter' }) as HTMLSelectElement).options).toHaveLength(1);

    fireEvent.click(button('export'));
    await settle();
    expect(screen.getByText('Path: /data/audit-export.log')).toBeTruthy();
    bridge.reject('export_audit_log', 'no data dir');
    fireEvent.click(button('export'));
    await settle();
    expect(screen.getByText('Path: error: no data dir')).toBeTruthy();
  });

  it('backs up the key file', async () => {
    const { bridge } = await open();
    fireEvent.click(button('backup keyfile'));
    await settle();
    expect(screen.getByText('/data/keys.json')).toBeTruthy();
    bridge.reject('export_keyfile', 'no identity yet — generate one first');
    fireEvent.click(button('backup keyfile'));
    await settle();
    expect(screen.getByText('error: no identity yet — generate one first')).toBeTruthy();
  });

  it.each([
    ['delete', true],
    ['  DeLeTe  ', true],
    ['DELETE', true],
    ['DELETE!', false],
    ['', false],
    ['DEL ETE', false],
  ])('wipes only on the confirmation word: %j', async (typed, wipes) => {
    const { bridge } = await open();
    fireEvent.click(screen.getByRole('button', { name: /danger zone/ }));
    fireEvent.click(button('wipe all local data'));
    fireEvent.change(screen.getByPlaceholderText('DELETE'), { target: { value: typed } });
    fireEvent.click(button('confirm wipe'));
    await settle();
    expect(bridge.callsOf('wipe_all_data')).toHaveLength(wipes ? 1 : 0);
    if (!wipes) expect(screen.getByTestId('danger-msg').textContent).toBe('type DELETE exactly to confirm');
  });

  it('reports a failed wipe and returns to idle on cancel', async () => {
    const bridge = settingsBridge().reject('wipe_all_data', 'remove /data: busy');
    await open(bridge);
    const head = screen.getByRole('button', { name: /danger zone/ });
    expect(head.textContent).toContain('▸');
    fireEvent.click(head);
    expect(head.textContent).toContain('▾');
    fireEvent.click(button('wipe all local data'));
    fireEvent.change(screen.getByPlaceholderText('DELETE'), { target: { value: 'delete' } });
    fireEvent.click(button('confirm wipe'));
    await settle();
    expect(screen.getByTestId('danger-msg').textContent).toBe('wipe failed: remove /data: busy');
    fireEvent.click(button('cancel'));
    expect(screen.queryByPlaceholderText('DELETE')).toBeNull();
    fireEvent.click(button('wipe all local data'));
    expect((screen.getByPlaceholderText('DELETE') as HTMLInputElement).value).toBe('');
    expect(screen.queryByTestId('danger-msg')).toBeNull();
  });

  it('switches language, and "Auto" forgets the stored choice', async () => {
    window.localStorage.setItem(LANGUAGE_STORAGE_KEY, 'en');
    const { i18n, bridge } = await open();
    const select = () => screen.getByRole('combobox', { name: /language|Sprache/ }) as HTMLSelectElement;
    expect(select().value).toBe('en');
    fireEvent.change(screen.getByLabelText('relay 1'), { target: { value: 'wss://edited.example' } });
    fireEvent.change(select(), { target: { value: 'de' } });
    await settle();
    expect(i18n.language).toBe('de');
    // Switching language loads nothing again and keeps the edits.
    expect(bridge.callsOf('get_address')).toHaveLength(1);
    expect((screen.getByLabelText('Relay 1') as HTMLInputElement).value).toBe('wss://edited.example');
    expect(window.localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBe('de');
    expect(screen.getByRole('heading', { name: 'Einstellungen' })).toBeTruthy();
    fireEvent.change(select(), { target: { value: 'auto' } });
    await settle();
    expect(window.localStorage.getItem(LANGUAGE_STORAGE_KEY)).toBeNull();
    // The language in use stays until the next page load.
    expect(i18n.language).toBe('de');
    expect(select().value).toBe('auto');
  });

  it('shows "auto" when the stored code is regional', async () => {
    window.localStorage.setItem(LANGUAGE_STORAGE_KEY, 'en-US');
    await open();
    expect((screen.getByRole('combobox', { name: 'language' }) as HTMLSelectElement).value).toBe('auto');
  });
});
