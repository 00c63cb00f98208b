// The one place where the page talks to the program. Everything goes through
// the bridge that the desktop shell injects as `window.halvorstine`; the
// screens get it from a React context so that tests can hand in a fake.
import { createContext, createElement, useContext, type ReactNode } from 'react';

export type Unlisten = () => void;

export interface Bridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  /**
   * Calls a command whose arguments the page has already written as JSON
   * text (the saved history), so that they are not built and written again:
   * one text, or pieces that together are the arguments' JSON text, each a
   * text or that text's UTF-8 bytes.
   */
  invokeJson?(command: string, argsJson: string | readonly (string | Uint8Array)[]): Promise<unknown>;
  /**
   * Calls a command whose answer is a list, as parts that the page fetches
   * in the order it likes, each once (a long history: its newest records
   * first). Without it, the whole list is the one part.
   */
  invokeList?(command: string, args?: Record<string, unknown>): Promise<ListParts<unknown>>;
  listen(event: string, cb: (payload: unknown) => void): Unlisten | Promise<Unlisten>;
}

/** A list answer in parts, in the list's order; each part can be fetched once. */
export interface ListParts<T> {
  readonly count: number;
  part(i: number): Promise<T[]>;
}

/** A whole answer as a list of one part. */
function onePart<T>(answer: Promise<unknown>): Promise<ListParts<T>> {
  return answer.then((value) => {
    let whole: T[] | null = Array.isArray(value) ? (value as T[]) : [];
    return {
      count: 1,
      part: (i: number) => {
        if (i !== 0 || whole === null) return Promise.reject(new Error('no such part of the answer'));
        const list = whole;
        whole = null;
        return Promise.resolve(list);
      },
    };
  });
}

declare global {
  interface Window {
    halvorstine?: Bridge;
    /** is_onboarded as the page's head asked it, before this script loaded. */
    __halvorstineOnboarded?: EarlyQuestion;
  }
}

/** The plain text of a rejection, shown to the user unchanged. */
export function errorText(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  try {
    return JSON.stringify(e);
  } catch {
    return String(e);
  }
}

/** The shell's bridge, or one that refuses everything when the page runs outside the program. */
export function windowBridge(): Bridge {
  const b = typeof window !== 'undefined' ? window.halvorstine : undefined;
  if (b && typeof b.invoke === 'function' && typeof b.listen === 'function') {
    const invokeJson = b.invokeJson;
    const invokeList = b.invokeList;
    return {
      invoke: (command, args) => b.invoke(command, args ?? {}),
      invokeJson:
        typeof invokeJson === 'function' ? (command, argsJson) => invokeJson.call(b, command, argsJson) : undefined,
      invokeList:
        typeof invokeList === 'function' ? (command, args) => invokeList.call(b, command, args ?? {}) : undefined,
      listen: (event, cb) => b.listen(event, cb),
    };
  }
  return {
    invoke: (command) => Promise.reject(new Error(`bridge unavailable: ${command}`)),
    listen: () => {
      throw new Error('bridge unavailable');
    },
  };
}

// ---- records exchanged with the program -------------------------------------

export interface FileMeta {
  filename: string;
  size: number;
  saved_path?: string | null;
  sha256_hex: string;
  sha256_ok?: boolean;
}

export interface IncomingMessage {
  plaintext: string;
  timestamp: string;
  sender_label: string;
  sig_ok: boolean;
  sender_pub_hex?: string | null;
  direction?: string;
  kind?: string;
  file_meta?: FileMeta;
  msg_id?: string;
  delivery_state?: string;
}

export interface Contact {
  label: string;
  address: string;
  signing_pub?: string | null;
}

export interface AddressInfo {
  address: string;
  view_pub_short?: string;
  spend_pub_short?: string;
  signing_pub_short?: string;
}

export interface UpdateInfo {
  available: boolean;
  version: string | null;
  release_notes?: string | null;
}

export interface SendFileResult {
  filename: string;
  size: number;
  sha256_hex: string;
}

export interface SearchHit {
  msg_idx: number;
  timestamp: string;
  direction?: string;
  sender_label: string;
  plaintext: string;
  kind?: string;
  match_ranges: [number, number][];
}

export interface PrivacyConfigDto {
  mode: string;
  proxy_addr: string;
  proxy_kind: string;
}

export interface AuditEntry {
  ts: string;
  category: string;
  event: string;
  details?: unknown;
}

export interface MlsMemberRef {
  label: string;
  address: string;
  signing_pub_hex: string;
}

export interface MlsStatusDto {
  initialized: boolean;
  in_group: boolean;
  member_count: number;
  identity_label: string | null;
  members: MlsMemberRef[];
}

// Payloads of the program's events.
export interface FileReceivedEvent {
  from_label: string;
  filename: string;
  size: number;
  saved_path: string;
  sha256_ok: boolean;
  sha256_hex: string;
  ts: string;
  sender_pub_hex?: string;
}
export interface ReceiptEvent {
  from_label: string;
  msg_id: string;
  kind: string;
}
export interface TypingEvent {
  from_label: string;
  ttl_secs: number;
}
export interface ConnectionEvent {
  status: string;
  detail?: string | null;
}

/** Pieces of JSON text, each a text or its UTF-8 bytes, as one text. */
export function jsonText(pieces: string | readonly (string | Uint8Array)[]): string {
  if (typeof pieces === 'string') return pieces;
  const decoder = new TextDecoder();
  return pieces.map((p) => (typeof p === 'string' ? p : decoder.decode(p))).join('');
}

// ---- the commands, with their argument keys ---------------------------------

export function createApi(bridge: Bridge) {
  const call = <T>(command: string, args?: Record<string, unknown>) =>
    bridge.invoke(command, args) as Promise<T>;
  const callJson = <T>(command: string, argsJson: readonly (string | Uint8Array)[]) =>
    (bridge.invokeJson
      ? bridge.invokeJson(command, argsJson)
      : bridge.invoke(command, JSON.parse(jsonText(argsJson)) as Record<string, unknown>)) as Promise<T>;
  return {
    // identity and contacts
    generateIdentity: () => call<AddressInfo>('generate_identity'),
    getAddress: () => call<string>('get_address'),
    addressQrSvg: () => call<string>('address_qr_svg'),
    listContacts: () => call<Contact[]>('list_contacts'),
    addContact: (label: string, address: string) => call<null>('add_contact', { label, address }),
    bindLastUnboundSender: (contactLabel: string) =>
      call<null>('bind_last_unbound_sender', { contactLabel }),
    setMyLabel: (label: string) => call<null>('set_my_label', { label }),
    getMyLabel: () => call<string | null>('get_my_label'),
    // stores and settings
    listRelays: () => call<string[]>('list_relays'),
    setRelays: (urls: string[]) => call<null>('set_relays', { urls }),
    getPrivacyConfig: () => call<PrivacyConfigDto>('get_privacy_config'),
    setPrivacyConfig: (cfg: PrivacyConfigDto) => call<null>('set_privacy_config', { cfg }),
    exportKeyfile: () => call<string>('export_keyfile'),
    importKeyfile: (jsonText: string) => call<null>('import_keyfile', { jsonText }),
    wipeAllData: () => call<null>('wipe_all_data'),
    isOnboarded: () => call<boolean>('is_onboarded'),
    /** How is_onboarded ended when it was asked before the first render (askOnboardedEarly), once it has. */
    answeredOnboarded: (): Outcome | undefined => undefined,
    markOnboarded: () => call<null>('mark_onboarded'),
    readAuditLog: (limit: number) => call<AuditEntry[]>('read_audit_log', { limit }),
    exportAuditLog: () => call<string>('export_audit_log'),
    getAppVersion: () => call<string>('get_app_version'),
    checkForUpdates: () => call<UpdateInfo>('check_for_updates'),
    installUpdate: () => call<null>('install_update'),
    // messaging
    /** Without an address the program listens on the stored relay list. */
    startListener: () => call<string>('start_listener'),
    restartListener: () => call<string>('restart_listener'),
    /** The relays of the listener the program runs; null while none runs. */
    listenerRelays: () => call<string[] | null>('listener_relays'),
    getConnectionStatus: () => call<string>('get_connection_status'),
    sendMessage: (contactLabel: string, body: string) =>
      call<string>('send_message', { contactLabel, body }),
    typingPing: (contactLabel: string) => call<null>('typing_ping', { contactLabel }),
    markRead: (msgId: string, contactLabel: string) => call<null>('mark_read', { msgId, contactLabel }),
    searchMessages: (query: string, senderFilter: string | null, limit: number) =>
      call<SearchHit[]>('search_messages', { query, senderFilter, limit }),
    /** The stored history as parts in file order (a long one comes in several). */
    loadHistoryParts: () =>
      (bridge.invokeList
        ? bridge.invokeList('load_history', {})
        : onePart(bridge.invoke('load_history', {}))) as Promise<ListParts<IncomingMessage>>,
    /** Saves the history, given as pieces (texts or UTF-8) that one after the other make the JSON array of its records. */
    saveHistory: (recordsJson: readonly (string | Uint8Array)[]) =>
      callJson<null>('save_history', ['{"messages":', ...recordsJson, '}']),
    sendFile: (contactLabel: string, filePath: string) =>
      call<SendFileResult>('send_file', { contactLabel, filePath }),
    openDownloadsFolder: () => call<null>('open_downloads_folder'),
    // groups
    mlsInit: (identityLabel: string) => call<null>('mls_init', { identityLabel }),
    mlsStatus: () => call<MlsStatusDto>('mls_status'),
    mlsCreateGroup: () => call<null>('mls_create_group'),
    mlsPublishKeyPackage: () => call<string>('mls_publish_key_package'),
    mlsAddMember: (
      keyPackageB64: string,
      memberLabel: string,
      memberAddress: string,
      memberSigningPubHex: string,
    ) => call<null>('mls_add_member', { keyPackageB64, memberLabel, memberAddress, memberSigningPubHex }),
    mlsEncrypt: (plaintext: string) => call<null>('mls_encrypt', { plaintext }),
    // the shell's own services
    openFileDialog: (title: string) => call<unknown>('dialog_open_file', { title }),
    /** Subscribes to an event; the returned function ends the subscription. */
    listen: async (event: string, cb: (payload: unknown) => void): Promise<Unlisten> =>
      await bridge.listen(event, cb),
  };
}

export type Api = ReturnType<typeof createApi>;

/** How a question to the program ended: its answer, or its refusal. */
export type Outcome = { value: unknown } | { refused: unknown };

/** A question asked before the interface's script ran, and its outcome once it came. */
export interface EarlyQuestion {
  asked: Promise<unknown>;
  settled?: Outcome;
}

/**
 * The page's first screen waits for is_onboarded. Asked before the first
 * render (by the page's head, `early`, or else here), its round trip runs
 * while the page's script loads and the page lays out, instead of starting
 * only after the first paint (where the start-up effect would ask). The
 * first isOnboarded() of the page gets this answer; any later one asks
 * again. Once the answer is in, answeredOnboarded() tells it at once, so that
 * a first render after it can draw the first screen.
 */
export function askOnboardedEarly(api: Api, early?: EarlyQuestion): Api {
  const asked = early ? early.asked : api.isOnboarded();
  let settled = early?.settled;
  // A failure is the start-up's to handle when it takes the answer.
  asked.then(
    (value) => {
      settled = { value };
    },
    (reason: unknown) => {
      settled = { refused: reason };
    },
  );
  let unused: Promise<unknown> | null = asked;
  return {
    ...api,
    isOnboarded: () => {
      const answer = unused ?? api.isOnboarded();
      unused = null;
      return answer as Promise<boolean>;
    },
    answeredOnboarded: () => settled,
  };
}

/** The is_onboarded question that the page's head asked, once; later calls get nothing. */
export function takeAskedInHead(): EarlyQuestion | undefined {
  if (typeof window === 'undefined') return undefined;
  const early = window.__halvorstineOnboarded;
  delete window.__halvorstineOnboarded;
  return early && typeof early.asked?.then === 'function' ? early : undefined;
}

export interface Env {
  api: Api;
  /** Reloads the page (the shell serves it again from its assets). */
  reload: () => void;
}

const EnvContext = createContext<Env | null>(null);

export function EnvProvider({ env, children }: { env: Env; children: ReactNode }) {
  return createElement(EnvContext.Provider, { value: env }, children);
}

export function useEnv(): Env {
  const env = useContext(EnvContext);
  if (!env) throw new Error('EnvProvider missing');
  return env;
}

export function useApi(): Api {
  return useEnv().api;
}
