import { describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, screen } from '@testing-library/react';
import { App } from './App';
import { DEFAULT_RELAYS } from './relays';
import { ADDRESS, FakeBridge, deferred, onboardedBridge, renderWith, settle } from './test/harness';

function freshBridge() {
  return new FakeBridge()
    .on('is_onboarded', false)
    .on('check_for_updates', { available: false, version: null, release_notes: null })
    .on('generate_identity', { address: ADDRESS })
    .on('import_keyfile', null)
    .on('get_address', ADDRESS)
    .on('address_qr_svg', '<svg viewBox="0 0 9 9"><rect x="4" y="4" width="1" height="1"/></svg>')
    .on('set_relays', null)
    .on('mark_onboarded', null);
}

const click = (name: string | RegExp) => fireEvent.click(screen.getByRole('button', { name }));
const next = () => click('next');

/** This page load is a reload, as the engine's navigation timing says. */
function reloaded() {
  vi.spyOn(performance, 'getEntriesByType').mockImplementation((type: string) =>
    type === 'navigation' ? [{ type: 'reload' } as PerformanceNavigationTiming] : [],
  );
}

async function startWizard(bridge: FakeBridge) {
  const r = renderWith(bridge, <App />);
  await settle();
  return r;
}

async function passIdentity() {
  next();
  click('generate new');
  click('generate identity');
  await settle();
}

/** From step 1 to the press of "start using Halvorstine", the relays as offered. */
async function finishWizard() {
  await passIdentity();
  next();
  click('save relays');
  await settle();
  next();
  next();
  click('start using Halvorstine');
  await settle();
}

describe('onboarding wizard', () => {
  it('walks through all five steps and reloads into the main window', async () => {
    const bridge = freshBridge();
    const { reload } = await startWizard(bridge);
    expect(screen.getByLabelText('step 1 (current)')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'back' }) as HTMLButtonElement).disabled).toBe(true);

    next();
    expect(screen.getByLabelText('step 2 (current)')).toBeTruthy();
    const nextButton = screen.getByRole('button', { name: 'next' }) as HTMLButtonElement;
    expect(nextButton.disabled).toBe(true);
    click('generate new');
    click('generate identity');
    await settle();
    expect(screen.getByText('identity ready · click Next to continue')).toBeTruthy();
    expect(bridge.commands()).toEqual(expect.arrayContaining(['generate_identity', 'get_address', 'address_qr_svg']));

    next();
    expect((screen.getByRole('button', { name: 'next' }) as HTMLButtonElement).disabled).toBe(true);
    click('save relays');
    await settle();
    expect(bridge.callsOf('set_relays')).toEqual([{ urls: [...DEFAULT_RELAYS] }]);
    expect(screen.getByRole('button', { name: 'saved · click Next' })).toBeTruthy();

    next();
    expect(screen.getByText(ADDRESS)).toBeTruthy();
    expect(screen.getByTestId('qr-svg')).toBeTruthy();

    next();
    expect(screen.queryByRole('button', { name: 'next' })).toBeNull();
    expect(reload).not.toHaveBeenCalled();
    click('start using Halvorstine');
    await settle();
    expect(bridge.callsOf('mark_onboarded')).toHaveLength(1);
    expect(reload).toHaveBeenCalledTimes(1);
    // The wizard stays until the reload: no identity gate flashes up in between.
    expect(screen.queryByText('first launch · no identity yet')).toBeNull();
    expect((screen.getByRole('button', { name: 'starting…' }) as HTMLButtonElement).disabled).toBe(true);
    // Nothing of the onboarded start-up runs before the reload.
    expect(bridge.commands()).not.toContain('load_history');
    expect(bridge.commands()).not.toContain('start_listener');
  });

  it('reloads into the main window without the identity gate while the new address is asked for', async () => {
    const { reload } = await startWizard(freshBridge());
    await finishWizard();
    expect(reload).toHaveBeenCalledTimes(1);
    cleanup();

    // The page loaded again: onboarded now, its address still being asked for.
    reloaded();
    const address = deferred<string>();
    const bridge = onboardedBridge().on('get_address', () => address.promise);
    const { container } = renderWith(bridge, <App />);
    await settle();
    expect(bridge.commands()).toContain('get_address');
    expect(container.textContent).toBe('');
    address.resolve(ADDRESS);
    await settle();
    expect(container.querySelector('.main-window')).not.toBeNull();
  });

  it('shows the identity gate on a reloaded page once the address cannot be had', async () => {
    reloaded();
    const address = deferred<string>();
    const bridge = onboardedBridge().on('get_address', () => address.promise);
    renderWith(bridge, <App />);
    await settle();
    expect(screen.queryByText('first launch · no identity yet')).toBeNull();
    address.reject(new Error('no identity yet — call generate_identity'));
    await settle();
    expect(screen.getByText('first launch · no identity yet')).toBeTruthy();
  });

  it('keeps step 2 locked when generating is refused, and unlocks it by restoring a key file', async () => {
    const bridge = freshBridge().reject('generate_identity', 'identity already exists');
    await startWizard(bridge);
    next();
    click('generate new');
    click('generate identity');
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('identity already exists');
    expect((screen.getByRole('button', { name: 'next' }) as HTMLButtonElement).disabled).toBe(true);

    click('restore from keyfile');
    const importButton = screen.getByRole('button', { name: 'import keyfile' }) as HTMLButtonElement;
    expect(importButton.disabled).toBe(true);
    const text = '  {"view_private": "x"}\n';
    fireEvent.change(screen.getByPlaceholderText(/"view_private"/), { target: { value: text } });
    expect(importButton.disabled).toBe(false);
    click('import keyfile');
    await settle();
    // The key file text goes to the program exactly as typed.
    expect(bridge.callsOf('import_keyfile')).toEqual([{ jsonText: text }]);
    expect((screen.getByRole('button', { name: 'next' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('shows the busy text while generating', async () => {
    const d = deferred();
    const bridge = freshBridge().on('generate_identity', () => d.promise);
    await startWizard(bridge);
    next();
    click('generate new');
    click('generate identity');
    const busy = screen.getByRole('button', { name: 'generating…' }) as HTMLButtonElement;
    expect(busy.disabled).toBe(true);
    d.resolve({ address: ADDRESS });
    await settle();
    expect(screen.getByText('identity ready · click Next to continue')).toBeTruthy();
  });

  it('saves relays in the order they were ticked, custom relay last', async () => {
    const bridge = freshBridge();
    await startWizard(bridge);
    await passIdentity();
    next();
    const box = (url: string) => screen.getByRole('checkbox', { name: url });
    fireEvent.click(box(DEFAULT_RELAYS[0]));
    fireEvent.click(box(DEFAULT_RELAYS[0]));
    fireEvent.click(box(DEFAULT_RELAYS[2]));
    fireEvent.change(screen.getByPlaceholderText('wss://relay.example.com'), {
      target: { value: '  wss://mine.example  ' },
    });
    click('save relays');
    await settle();
    expect(bridge.callsOf('set_relays')).toEqual([
      { urls: [DEFAULT_RELAYS[1], DEFAULT_RELAYS[0], 'wss://mine.example'] },
    ]);
  });

  it('asks for at least one relay and calls nothing when none is picked', async () => {
    const bridge = freshBridge();
    await startWizard(bridge);
    await passIdentity();
    next();
    for (const url of DEFAULT_RELAYS) fireEvent.click(screen.getByRole('checkbox', { name: url }));
    fireEvent.change(screen.getByPlaceholderText('wss://relay.example.com'), { target: { value: '   ' } });
    click('save relays');
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('please pick at least one relay');
    expect(bridge.callsOf('set_relays')).toHaveLength(0);
    expect((screen.getByRole('button', { name: 'next' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows a refused relay list and stays locked', async () => {
    const text = "relay 'mine.example' must start with ws:// or wss://";
    const bridge = freshBridge().reject('set_relays', text);
    await startWizard(bridge);
    await passIdentity();
    next();
    fireEvent.change(screen.getByPlaceholderText('wss://relay.example.com'), { target: { value: 'mine.example' } });
    click('save relays');
    await settle();
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect((screen.getByRole('button', { name: 'next' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows a refused finish and lets the user try again', async () => {
    const bridge = freshBridge().reject('mark_onboarded', 'writing /x/onboarded');
    const { reload } = await startWizard(bridge);
    await finishWizard();
    expect(screen.getByRole('alert').textContent).toBe('writing /x/onboarded');
    expect(reload).not.toHaveBeenCalled();
    bridge.on('mark_onboarded', null);
    click('start using Halvorstine');
    await settle();
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('copies the address on step 4', async () => {
    vi.useFakeTimers();
    try {
      const writeText = vi.fn().mockResolvedValue(undefined);
      Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
      await startWizard(freshBridge());
      await passIdentity();
      next();
      click('save relays');
      await settle();
      next();
      click('copy address');
      await settle();
      expect(writeText).toHaveBeenCalledWith(ADDRESS);
      expect(screen.getByRole('button', { name: 'copied!' })).toBeTruthy();
      await vi.advanceTimersByTimeAsync(1499);
      await settle();
      expect(screen.getByRole('button', { name: 'copied!' })).toBeTruthy();
      await vi.advanceTimersByTimeAsync(2);
      await settle();
      expect(screen.getByRole('button', { name: 'copy address' })).toBeTruthy();
    } finally {
      vi.useRealTimers();
    }
  });
});
