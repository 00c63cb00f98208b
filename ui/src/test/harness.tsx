// A fake of the shell's bridge and helpers to render the interface on it.
import { act, render } from '@testing-library/react';
import { I18nextProvider } from 'react-i18next';
import { vi } from 'vitest';
import type { ReactElement } from 'react';
import { createApi, EnvProvider, jsonText, type Bridge } from '../ipc';
import { createI18n } from '../i18n';

type Handler = (args: Record<string, unknown>) => unknown;

export class FakeBridge implements Bridge {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  handlers: Record<string, Handler> = {};
  listeners = new Map<string, Set<(p: unknown) => void>>();

  on(cmd: string, handler: Handler | unknown): this {
    this.handlers[cmd] = typeof handler === 'function' ? (handler as Handler) : () => handler;
    return this;
  }

  /** The command rejects with the given text. */
  reject(cmd: string, text: string): this {
    this.handlers[cmd] = () => {
      throw new Error(text);
    };
    return this;
  }

  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown> {
    const a = args ?? {};
    this.calls.push({ cmd, args: a });
    const h = this.handlers[cmd];
    if (!h) return Promise.reject(new Error(`unknown command: ${cmd}`));
    try {
      return Promise.resolve(h(a));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  /** Arguments written as JSON text arrive as the program reads them: parsed. */
  invokeJson(cmd: string, argsJson: string | readonly (string | Uint8Array)[]): Promise<unknown> {
    let args: Record<string, unknown>;
    try {
      args = JSON.parse(jsonText(argsJson)) as Record<string, unknown>;
    } catch (e) {
      return Promise.reject(new Error(`malformed call: ${String(e)}`));
    }
    return this.invoke(cmd, args);
  }

  listen(event: string, cb: (p: unknown) => void) {
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(cb);
    return () => {
      set!.delete(cb);
    };
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** Delivers a program event to every listener. */
  emit(event: string, payload: unknown = null) {
    act(() => {
      this.listeners.get(event)?.forEach((cb) => cb(payload));
    });
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  commands(): string[] {
    return this.calls.map((c) => c.cmd);
  }
}

export { deferred, type Deferred } from './deferred';

/** Lets every pending promise chain run (works with real and fake timers). */
export async function settle() {
  await act(async () => {
    for (let i = 0; i < 60; i++) await Promise.resolve();
  });
}

/** Advances fake timers and lets the promises they start run. */
export async function advance(ms: number) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
  await settle();
}

export const ADDRESS =
  'velmora:' + 'a1'.repeat(32) + ':' + 'b2'.repeat(32);

export const BOB_KEY = 'c3'.repeat(32);

/** Answers of a program with an identity, contacts and an empty history. */
export function onboardedBridge(): FakeBridge {
  return new FakeBridge()
    .on('is_onboarded', true)
    .on('check_for_updates', { available: false, version: null, release_notes: null })
    .on('load_history', [])
    .on('save_history', null)
    .on('get_address', ADDRESS)
    .on('address_qr_svg', '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 9 9" shape-rendering="crispEdges"><rect x="4" y="4" width="1" height="1"/></svg>')
    .on('list_contacts', [
      { label: 'bob', address: 'velmora:' + '11'.repeat(32) + ':' + '22'.repeat(32), signing_pub: BOB_KEY },
      { label: 'carol', address: 'velmora:' + '33'.repeat(32) + ':' + '44'.repeat(32) },
    ])
    .on('get_connection_status', 'connecting')
    .on('start_listener', 'listening on 1 relay(s)')
    .on('list_relays', ['wss://relay.example.org'])
    .on('mls_status', { initialized: false, in_group: false, member_count: 0, identity_label: null, members: [] });
}

export function renderWith(bridge: FakeBridge, ui: ReactElement, i18n = createI18n(), api = createApi(bridge)) {
  const reload = vi.fn();
  const env = { api, reload };
  const wrap = (el: ReactElement) => (
    <I18nextProvider i18n={i18n}>
      <EnvProvider env={env}>{el}</EnvProvider>
    </I18nextProvider>
  );
  const result = render(wrap(ui));
  /** Renders another element in the same place, with the same providers. */
  const rerender = (el: ReactElement) => result.rerender(wrap(el));
  return { ...result, rerender, reload, i18n, env };
}
