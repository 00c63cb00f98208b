import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fireEvent, screen, within } from '@testing-library/react';
import { App } from './App';
import type { MlsStatusDto } from './ipc';
import { deferred, FakeBridge, onboardedBridge, renderWith, settle } from './test/harness';

const member = (label: string) => ({
  label,
  address: 'velmora:' + '5a'.repeat(32) + ':' + '6b'.repeat(32),
  signing_pub_hex: label.padEnd(64, '0'),
});
const none: MlsStatusDto = { initialized: false, in_group: false, member_count: 0, identity_label: null, members: [] };
const initialised: MlsStatusDto = { initialized: true, in_group: false, member_count: 0, identity_label: 'alice', members: [] };
const inGroup = (members: ReturnType<typeof member>[]): MlsStatusDto => ({
  initialized: true,
  in_group: true,
  member_count: members.length + 1,
  identity_label: 'alice',
  members,
});

async function openChannels(bridge: FakeBridge) {
  renderWith(bridge, <App />);
  await settle();
  fireEvent.click(screen.getByRole('tab', { name: 'channels (mls)' }));
  await settle();
  return bridge;
}

const headings = () => screen.getAllByRole('heading', { level: 3 }).map((h) => h.textContent);
const log = () => Array.from(screen.getByTestId('group-log').querySelectorAll('.log-entry')).map((e) => e.textContent);
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('channels pane', () => {
  beforeEach(() => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
  });

  it('before initialising shows status, the initialise section and the empty log', async () => {
    const bridge = await openChannels(onboardedBridge().on('mls_status', none));
    expect(bridge.callsOf('mls_status')).toHaveLength(1);
    expect(headings()).toEqual(['status', 'initialise', 'group messages']);
    expect(screen.getByTestId('mls-status').textContent).toBe(
      'statusinitialised noin group nomembers (mls) 0directory 0',
    );
    expect(screen.getByText('(no MLS activity yet)')).toBeTruthy();
    const init = button('init mls');
    expect(init.disabled).toBe(true);
    fireEvent.change(screen.getByPlaceholderText('identity label (e.g. alice)'), { target: { value: '  ' } });
    expect(init.disabled).toBe(true);
  });

  it('initialises with the trimmed label and refreshes', async () => {
    const bridge = onboardedBridge().on('mls_status', none).on('mls_init', null);
    await openChannels(bridge);
    fireEvent.change(screen.getByPlaceholderText('identity label (e.g. alice)'), { target: { value: ' alice ' } });
    bridge.on('mls_status', initialised);
    fireEvent.click(button('init mls'));
    await settle();
    expect(bridge.callsOf('mls_init')).toEqual([{ identityLabel: 'alice' }]);
    expect(log()[0]).toMatch(/^\d\d:\d\d:\d\d·initialised as 'alice'$/);
    expect(headings()).toEqual(['status', 'start a group', 'share key package', 'group messages']);
    expect(screen.getByText('or wait — incoming Welcomes auto-join.')).toBeTruthy();
  });

  it('logs refusals of initialise, create and key package', async () => {
    const bridge = onboardedBridge()
      .on('mls_status', initialised)
      .reject('mls_create_group', 'already in a group (single-group MVP)')
      .reject('mls_publish_key_package', 'publish_key_package: no storage');
    await openChannels(bridge);
    fireEvent.click(button('create group'));
    fireEvent.click(button('show my key package'));
    await settle();
    expect(log().map((l) => l!.slice(8))).toEqual([
      '·create_group failed: already in a group (single-group MVP)',
      '·publish_key_package failed: publish_key_package: no storage',
    ]);
    // Failures refresh nothing.
    expect(bridge.callsOf('mls_status')).toHaveLength(1);
  });

  it('shows a key package in a copy box without refreshing', async () => {
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const bridge = onboardedBridge().on('mls_status', initialised).on('mls_publish_key_package', 'QUJD'.repeat(10));
    await openChannels(bridge);
    fireEvent.click(button('show my key package'));
    await settle();
    expect(screen.getByTestId('copy-value').textContent).toBe('QUJD'.repeat(10));
    expect(log()[0]!.slice(8)).toBe('·key package generated (40 b64 chars)');
    expect(button('regenerate key package')).toBeTruthy();
    expect(bridge.callsOf('mls_status')).toHaveLength(1);
    fireEvent.click(button('copy'));
    await settle();
    expect(writeText).toHaveBeenCalledWith('QUJD'.repeat(10));
    expect(button('copied')).toBeTruthy();
  });

  it('in a group with an empty directory: invite and send with the plural hint, no directory', async () => {
    await openChannels(onboardedBridge().on('mls_status', inGroup([])));
    expect(headings()).toEqual(['status', 'share key package', 'invite peer', 'send to group', 'group messages']);
    expect(screen.getByText('auto-fans-out to 0 members.')).toBeTruthy();
  });

  it('lists the directory and uses the singular hint for one member', async () => {
    await openChannels(onboardedBridge().on('mls_status', inGroup([member('bob')])));
    expect(headings()).toContain('directory');
    expect(screen.getByText('auto-fans-out to 1 member.')).toBeTruthy();
    const addr = screen.getByTitle(member('bob').address);
    expect(addr.textContent).toBe(member('bob').address.slice(0, 24) + '…');
    expect(screen.getByTestId('mls-status').textContent).toContain('identity alice');
  });

  it('invites with trimmed fields, empties them on success and keeps them on failure', async () => {
    const bridge = onboardedBridge().on('mls_status', inGroup([])).reject('mls_add_member', "member 'bob' (or that signing pubkey) already in directory");
    await openChannels(bridge);
    const add = button('add member');
    const fields = [
      screen.getByPlaceholderText('peer key package (b64)…'),
      screen.getByPlaceholderText('peer label (e.g. bob)'),
      screen.getByPlaceholderText('peer velmora:view:spend'),
      screen.getByPlaceholderText('peer signing pubkey (64-hex)'),
    ] as HTMLInputElement[];
    const values = [' KP== ', ' bob ', ' velmora:aa:bb ', ' ' + 'ab'.repeat(32) + ' '];
    fields.forEach((f, i) => {
      expect(add.disabled).toBe(true);
      fireEvent.change(f, { target: { value: values[i] } });
    });
    expect(add.disabled).toBe(false);
    fireEvent.click(add);
    await settle();
    expect(bridge.callsOf('mls_add_member')).toEqual([
      { keyPackageB64: 'KP==', memberLabel: 'bob', memberAddress: 'velmora:aa:bb', memberSigningPubHex: 'ab'.repeat(32) },
    ]);
    expect(log().at(-1)!.slice(8)).toBe("·add_member failed: member 'bob' (or that signing pubkey) already in directory");
    expect(fields.map((f) => f.value)).toEqual(values);

    bridge.on('mls_add_member', null).on('mls_status', inGroup([member('bob')]));
    fireEvent.click(add);
    await settle();
    expect(log().at(-1)!.slice(8)).toBe("·invited 'bob' — welcome auto-shipped via sealed-sender");
    expect(fields.map((f) => f.value)).toEqual(['', '', '', '']);
    expect(screen.getByText('auto-fans-out to 1 member.')).toBeTruthy();
  });

  it('sends the untrimmed text to the group, and keeps it when refused', async () => {
    const bridge = onboardedBridge().on('mls_status', inGroup([member('bob')])).reject('mls_encrypt', 'encrypt: epoch mismatch');
    await openChannels(bridge);
    const input = screen.getByPlaceholderText('message to group…') as HTMLInputElement;
    fireEvent.change(input, { target: { value: '  hi all ' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await settle();
    expect(log().at(-1)!.slice(8)).toBe('·send-to-group failed: encrypt: epoch mismatch');
    expect(input.value).toBe('  hi all ');
    bridge.on('mls_encrypt', null);
    fireEvent.click(button('send to group'));
    await settle();
    expect(bridge.callsOf('mls_encrypt')).toEqual([{ plaintext: '  hi all ' }, { plaintext: '  hi all ' }]);
    expect(log().at(-1)!.slice(8)).toBe('▶  hi all ');
    expect(input.value).toBe('');
    expect((button('send to group')).disabled).toBe(true);
  });

  it('sends once when Enter is pressed twice, or Enter and then the button, while the send is under way', async () => {
    const pending = deferred();
    const bridge = onboardedBridge().on('mls_status', inGroup([member('bob')])).on('mls_encrypt', () => pending.promise);
    await openChannels(bridge);
    const input = screen.getByPlaceholderText('message to group…') as HTMLInputElement;
    fireEvent.change(input, { target: { value: 'once' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    fireEvent.keyDown(input, { key: 'Enter' });
    fireEvent.click(button('send to group'));
    await settle();
    expect(bridge.callsOf('mls_encrypt')).toEqual([{ plaintext: 'once' }]);
    expect(button('send to group').disabled).toBe(true);
    pending.resolve(null);
    await settle();
    expect(log().map((l) => l!.slice(8))).toEqual(['▶once']);
    // Once it is done, the next message goes.
    bridge.on('mls_encrypt', null);
    fireEvent.change(input, { target: { value: 'twice' } });
    fireEvent.keyDown(input, { key: 'Enter' });
    await settle();
    expect(bridge.callsOf('mls_encrypt')).toHaveLength(2);
  });

  it('initialises, creates and invites once however often the button is pressed meanwhile', async () => {
    const init = deferred();
    const bridge = onboardedBridge().on('mls_status', none).on('mls_init', () => init.promise);
    await openChannels(bridge);
    fireEvent.change(screen.getByPlaceholderText('identity label (e.g. alice)'), { target: { value: 'alice' } });
    fireEvent.click(button('init mls'));
    fireEvent.click(button('init mls'));
    await settle();
    expect(bridge.callsOf('mls_init')).toHaveLength(1);
    bridge.on('mls_status', initialised);
    init.resolve(null);
    await settle();

    const create = deferred();
    bridge.on('mls_create_group', () => create.promise);
    fireEvent.click(button('create group'));
    fireEvent.click(button('create group'));
    await settle();
    expect(bridge.callsOf('mls_create_group')).toHaveLength(1);
    bridge.on('mls_status', inGroup([]));
    create.resolve(null);
    await settle();

    const add = deferred();
    bridge.on('mls_add_member', () => add.promise);
    const values = ['KP==', 'bob', 'velmora:aa:bb', 'ab'.repeat(32)];
    ['peer key package (b64)…', 'peer label (e.g. bob)', 'peer velmora:view:spend', 'peer signing pubkey (64-hex)'].forEach(
      (p, i) => fireEvent.change(screen.getByPlaceholderText(p), { target: { value: values[i] } }),
    );
    fireEvent.click(button('add member'));
    fireEvent.click(button('add member'));
    await settle();
    expect(bridge.callsOf('mls_add_member')).toHaveLength(1);
    add.resolve(null);
    await settle();
    expect(log().map((l) => l!.slice(8))).toEqual([
      "·initialised as 'alice'",
      '·group created — you are the sole member',
      "·invited 'bob' — welcome auto-shipped via sealed-sender",
    ]);
  });

  it('keeps the log and status across tabs, loses typed fields, and logs events on any tab', async () => {
    const bridge = onboardedBridge().on('mls_status', inGroup([]));
    await openChannels(bridge);
    fireEvent.change(screen.getByPlaceholderText('peer label (e.g. bob)'), { target: { value: 'bob' } });
    fireEvent.click(screen.getByRole('tab', { name: 'contacts' }));
    bridge.emit('mls_message', { from_label: 'bob', plaintext: 'hey group', ts: '10:00:00', member_count: 2 });
    bridge.emit('mls_joined', { from_label: 'carol', group_member_count: 1 });
    bridge.emit('mls_epoch', { member_count: 3 });
    await settle();
    // joined and epoch refresh the status, whichever tab shows.
    expect(bridge.callsOf('mls_status')).toHaveLength(3);
    fireEvent.click(screen.getByRole('tab', { name: 'channels (mls)' }));
    await settle();
    expect(bridge.callsOf('mls_status')).toHaveLength(4);
    expect(log().map((l) => l!.slice(8))).toEqual([
      '◀bob: hey group',
      '·joined group from carol · 1 member',
      '·epoch advanced · 3 members',
    ]);
    expect((screen.getByPlaceholderText('peer label (e.g. bob)') as HTMLInputElement).value).toBe('');
    // Being removed (or leaving) ends the group: the pane asks again.
    bridge.on('mls_status', initialised);
    bridge.emit('mls_member_removed', { signing_pub_hex: 'ab'.repeat(32), member_count: 2 });
    await settle();
    expect(bridge.callsOf('mls_status')).toHaveLength(5);
    expect(headings()).toContain('start a group');
    bridge.emit('mls_left', null);
    await settle();
    expect(bridge.callsOf('mls_status')).toHaveLength(6);
  });

  it('logs a failed status refresh', async () => {
    await openChannels(onboardedBridge().reject('mls_status', 'poisoned lock: another task failed inside'));
    expect(log()[0]!.slice(8)).toBe('·status error: poisoned lock: another task failed inside');
    fireEvent.click(screen.getByTitle('Refresh status'));
    await settle();
    expect(log()).toHaveLength(2);
    expect(within(screen.getByTestId('mls-status')).getAllByText('no')).toHaveLength(2);
  });
});
