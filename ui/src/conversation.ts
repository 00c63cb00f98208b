// The state the root keeps for the life of the page: the stream's rows,
// contacts, connection, counters, typing notices, the pending unbound sender
// and the group pane's status and log, together with what each program event
// does to them and the actions of the main window.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { flushSync } from 'react-dom';
import type { i18n as I18n } from 'i18next';
import {
  errorText,
  type Api,
  type ConnectionEvent,
  type Contact,
  type FileReceivedEvent,
  type IncomingMessage,
  type MlsStatusDto,
  type ReceiptEvent,
  type TypingEvent,
  type Unlisten,
} from './ipc';
import {
  applyReceipt,
  fileBody,
  receiptConcerns,
  readReceiptAllowed,
  StreamRowMaker,
  systemRow,
  timeOfDay,
  withKey,
  type DeliveryState,
  type Row,
  type StreamRow,
} from './model';
import { HistorySaver } from './history';
import { RowList } from './rowList';

export type ConnectionState = 'connecting' | 'connected' | 'disconnected';

export interface GroupLogEntry {
  ts: string;
  kind: 'incoming' | 'outgoing' | 'system';
  body: string;
}

const HISTORY_SAVE_DELAY_MS = 500;
// Rows arriving less than the delay apart would put the save off for as long
// as they keep coming, and a crash in that time would lose all of them: a
// change waits at most this long for its save.
const HISTORY_SAVE_LONGEST_WAIT_MS = 5000;
const TYPING_PING_INTERVAL_MS = 1500;
const TYPING_EXPIRY_SLACK_MS = 50;
// Receipts that overtake the answer of their own send are kept this long (by count).
const EARLY_RECEIPT_LIMIT = 64;

const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
/** Early receipts are kept by sender and id: one id may name messages to several contacts. */
const earlyReceiptKey = (from: string, msgId: string) => JSON.stringify([from, msgId]);
const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null;
const plural = (n: number) => `${n} member${n === 1 ? '' : 's'}`;

/** Loaded records as rows of the stream (objects only: anything else in a list is skipped). */
export function toRows(records: IncomingMessage[] | null): StreamRow[] {
  const rows: StreamRow[] = [];
  const maker = new StreamRowMaker();
  if (Array.isArray(records)) for (const rec of records) if (isObj(rec)) rows.push(maker.make(rec));
  return rows;
}

export function useConversation(api: Api, i18n: I18n) {
  const t = useMemo(() => i18n.t.bind(i18n), [i18n]);
  const rowsRef = useRef(RowList.of<StreamRow>([]));
  const [rows, setRowsState] = useState(rowsRef.current);
  const [contacts, setContacts] = useState<Contact[]>([]);
  const [activeContact, setActiveContact] = useState<string | null>(null);
  const [connection, setConnection] = useState<ConnectionState>('connecting');
  const [scanned, setScanned] = useState(0);
  const [decrypted, setDecrypted] = useState(0);
  const [typing, setTyping] = useState<Record<string, number>>({});
  const [pendingUnbound, setPendingUnbound] = useState<string | null>(null);
  const [saveAllowed, setSaveAllowed] = useState(false);
  const [groupStatus, setGroupStatus] = useState<MlsStatusDto | null>(null);
  const [groupLog, setGroupLog] = useState<GroupLogEntry[]>([]);

  const saveBaseline = useRef<RowList<StreamRow> | null>(null);
  const reportedRead = useRef(new Set<string>());
  const earlyReceipts = useRef(new Map<string, DeliveryState>());
  const typingTimers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const lastPing = useRef<{ contact: string | null; at: number }>({ contact: null, at: 0 });
  const activeRef = useRef<string | null>(null);
  activeRef.current = activeContact;

  const updateRows = useCallback((fn: (rows: RowList<StreamRow>) => RowList<StreamRow>) => {
    const next = fn(rowsRef.current);
    if (next !== rowsRef.current) {
      rowsRef.current = next;
      setRowsState(next);
    }
  }, []);
  // A new row is added without copying the rows before it.
  const appendRow = useCallback((row: Row) => updateRows((r) => r.append(withKey(row))), [updateRows]);
  const addSystem = useCallback((text: string) => appendRow(systemRow(text)), [appendRow]);
  const addGroupLog = useCallback((kind: GroupLogEntry['kind'], body: string) => {
    setGroupLog((log) => [...log, { ts: timeOfDay(), kind, body }]);
  }, []);

  // ---- saving the history ----------------------------------------------------
  const saver = useMemo(() => new HistorySaver((recordsJson) => api.saveHistory(recordsJson)), [api]);
  // When the oldest change not yet handed to a save was made.
  const unsavedSince = useRef<number | null>(null);
  useEffect(() => {
    if (!saveAllowed || rows === saveBaseline.current) return;
    const now = Date.now();
    unsavedSince.current ??= now;
    const deadline = unsavedSince.current + HISTORY_SAVE_LONGEST_WAIT_MS;
    const timer = setTimeout(
      () => {
        unsavedSince.current = null;
        saver.save(rowsRef.current);
      },
      Math.max(0, Math.min(HISTORY_SAVE_DELAY_MS, deadline - now)),
    );
    return () => clearTimeout(timer);
  }, [rows, saveAllowed, saver]);

  /**
   * The stored history comes in parts: the newest records first, shown at
   * once (historyShown), and the older ones placed before them when all are
   * in (historyCompleted). Saving is allowed only after the whole history
   * loaded: saving after a failed or partial load would replace the stored
   * history with the few rows of this page load.
   */
  const historyStart = useRef<{ before: number; shown: RowList<StreamRow> } | null>(null);
  // Older records are still to come before the rows in the stream: a row's
  // place in the stream is not yet its place in the stored history.
  const [olderHistoryPending, setOlderHistoryPending] = useState(false);
  const historyShown = useCallback(
    (records: IncomingMessage[] | null, olderToCome = false) => {
      const before = rowsRef.current.length;
      const loaded = toRows(records);
      // Rows that arrived while the history was loading stay behind it.
      if (loaded.length > 0) updateRows((r) => r.after(loaded));
      historyStart.current = { before, shown: rowsRef.current };
      setOlderHistoryPending(olderToCome);
    },
    [updateRows],
  );
  /** The older parts could not be loaded: the stream keeps the newest, and saving stays off. */
  const historyFailed = useCallback(() => {
    historyStart.current = null;
    setOlderHistoryPending(false);
  }, []);
  const historyCompleted = useCallback(
    (older: StreamRow[] | null) => {
      const start = historyStart.current;
      historyStart.current = null;
      if (!start) return;
      setOlderHistoryPending(false);
      const loaded = older ?? [];
      // Nothing but the history in the stream, unchanged since it showed:
      // the stored file already holds it all.
      const untouched = start.before === 0 && rowsRef.current === start.shown;
      if (loaded.length > 0) updateRows((r) => r.after(loaded));
      saveBaseline.current = untouched ? rowsRef.current : null;
      setSaveAllowed(true);
    },
    [updateRows],
  );

  // ---- group pane --------------------------------------------------------------
  const refreshGroup = useCallback(async () => {
    try {
      const st = await api.mlsStatus();
      setGroupStatus(st);
    } catch (e) {
      addGroupLog('system', t('channels_pane.log.status_error', { error: errorText(e) }));
    }
  }, [api, addGroupLog, t]);

  // ---- program events ------------------------------------------------------------
  const noteUnbound = useCallback((label: string | undefined, key: unknown) => {
    if (label?.startsWith('?') && typeof key === 'string' && key) setPendingUnbound(key);
  }, []);

  const handlers = useMemo<Record<string, (p: unknown) => void>>(
    () => ({
      message: (p) => {
        if (!isObj(p)) return;
        const label = str(p.sender_label) ?? '';
        const row: Row = {
          ts: str(p.timestamp) ?? timeOfDay(),
          kind: 'incoming',
          label,
          body: str(p.plaintext) ?? '',
          sig_ok: typeof p.sig_ok === 'boolean' ? p.sig_ok : undefined,
          sender_pub_hex: str(p.sender_pub_hex) ?? null,
        };
        const id = str(p.msg_id);
        if (id) row.msg_id = id;
        // The row is drawn in the task that brings it, not in one queued
        // after whatever else waits: the next frame shows it.
        flushSync(() => {
          appendRow(row);
          setScanned((n) => n + 1);
          setDecrypted((n) => n + 1);
        });
        noteUnbound(label, p.sender_pub_hex);
      },
      file_received: (p) => {
        if (!isObj(p)) return;
        const ev = p as unknown as FileReceivedEvent;
        const size = typeof ev.size === 'number' ? ev.size : 0;
        const filename = str(ev.filename) ?? '';
        appendRow({
          ts: str(ev.ts) ?? timeOfDay(),
          kind: 'incoming',
          label: str(ev.from_label) ?? '',
          body: fileBody('incoming', filename, size),
          sig_ok: true,
          sender_pub_hex: str(ev.sender_pub_hex) ?? null,
          row_kind: 'file',
          file_meta: {
            filename,
            size,
            saved_path: str(ev.saved_path) ?? null,
            sha256_hex: str(ev.sha256_hex) ?? '',
            sha256_ok: ev.sha256_ok === true,
          },
        });
        setScanned((n) => n + 1);
        setDecrypted((n) => n + 1);
        noteUnbound(str(ev.from_label), ev.sender_pub_hex);
      },
      receipt: (p) => {
        if (!isObj(p)) return;
        const ev = p as unknown as ReceiptEvent;
        const from = str(ev.from_label);
        if (from === undefined || typeof ev.msg_id !== 'string' || (ev.kind !== 'delivered' && ev.kind !== 'read'))
          return;
        const kind = ev.kind as DeliveryState;
        if (!rowsRef.current.some((r) => receiptConcerns(r, from, ev.msg_id))) {
          // The send's own answer may still be on its way: remember the best state.
          const early = earlyReceipts.current;
          const key = earlyReceiptKey(from, ev.msg_id);
          const prev = early.get(key);
          if (prev !== 'read') early.set(key, kind);
          while (early.size > EARLY_RECEIPT_LIMIT) early.delete(early.keys().next().value as string);
          return;
        }
        updateRows((r) => {
          const all = r.toArray();
          const next = applyReceipt(all, from, ev.msg_id, kind);
          return next === all ? r : RowList.of(next);
        });
      },
      typing: (p) => {
        if (!isObj(p)) return;
        const ev = p as unknown as TypingEvent;
        const label = str(ev.from_label);
        const ttl = Number(ev.ttl_secs);
        if (label === undefined || !Number.isFinite(ttl) || ttl <= 0) return;
        const until = Date.now() + ttl * 1000;
        setTyping((m) => ({ ...m, [label]: until }));
        const timer = setTimeout(() => {
          typingTimers.current.delete(timer);
          setTyping((m) => {
            if (m[label] === undefined || m[label] > Date.now()) return m;
            const next = { ...m };
            delete next[label];
            return next;
          });
        }, ttl * 1000 + TYPING_EXPIRY_SLACK_MS);
        typingTimers.current.add(timer);
      },
      scanned: () => setScanned((n) => n + 1),
      connection: (p) => {
        if (!isObj(p)) return;
        const ev = p as unknown as ConnectionEvent;
        const status = str(ev.status);
        if (status === 'connected' || status === 'connecting' || status === 'disconnected') {
          setConnection(status);
        } else if (status !== undefined) {
          setConnection(status as ConnectionState);
        }
        const detail = str(ev.detail);
        if (status === 'disconnected' && detail) {
          addSystem(t('app.system.relay_disconnected', { detail }));
        }
      },
      status: (p) => {
        if (typeof p === 'string') addSystem(p);
      },
      error: (p) => {
        addSystem(t('app.system.error_prefix', { message: typeof p === 'string' ? p : errorText(p) }));
      },
      mls_joined: (p) => {
        if (!isObj(p)) return;
        const n = Number(p.group_member_count);
        addGroupLog('system', `joined group from ${str(p.from_label) ?? ''} · ${plural(n)}`);
        void refreshGroup();
      },
      mls_message: (p) => {
        if (!isObj(p)) return;
        addGroupLog('incoming', `${str(p.from_label) ?? ''}: ${str(p.plaintext) ?? ''}`);
      },
      mls_epoch: (p) => {
        if (!isObj(p)) return;
        addGroupLog('system', `epoch advanced · ${plural(Number(p.member_count))}`);
        void refreshGroup();
      },
      // A removal (this installation's own included, which ends its group)
      // and a departure change what the group pane shows.
      mls_member_removed: () => {
        void refreshGroup();
      },
      mls_left: () => {
        void refreshGroup();
      },
    }),
    [appendRow, updateRows, addSystem, addGroupLog, noteUnbound, refreshGroup, t],
  );

  /** Subscribes to every program event; resolves to one function that ends them all. */
  const subscribe = useCallback(async (): Promise<Unlisten> => {
    const offs: Unlisten[] = [];
    for (const [name, fn] of Object.entries(handlers)) {
      try {
        offs.push(await api.listen(name, fn));
      } catch (e) {
        console.warn(`listen ${name} failed:`, errorText(e));
      }
    }
    return () => offs.forEach((off) => off());
  }, [api, handlers]);

  useEffect(() => {
    const timers = typingTimers.current;
    return () => {
      timers.forEach(clearTimeout);
      timers.clear();
    };
  }, []);

  // ---- actions of the main window ----------------------------------------------
  const sendText = useCallback(
    async (text: string) => {
      const contact = activeRef.current;
      if (!contact) {
        addSystem(t('app.system.select_contact_first'));
        return;
      }
      const body = text.trim();
      try {
        const id = await api.sendMessage(contact, body);
        const row: Row = {
          ts: timeOfDay(),
          kind: 'outgoing',
          label: 'you',
          body,
          sig_ok: true,
          sender_pub_hex: null,
          to: contact,
        };
        if (typeof id === 'string' && id !== '') {
          const key = earlyReceiptKey(contact, id);
          row.msg_id = id;
          row.delivery_state = earlyReceipts.current.get(key) ?? 'sent';
          earlyReceipts.current.delete(key);
        }
        appendRow(row);
      } catch (e) {
        addSystem(t('app.system.send_failed', { error: errorText(e) }));
      }
    },
    [api, appendRow, addSystem, t],
  );

  const sendFile = useCallback(
    async (path: string, contact: string | null = activeRef.current) => {
      if (!contact) {
        addSystem(t('app.system.select_contact_first'));
        return;
      }
      try {
        const r = await api.sendFile(contact, path);
        appendRow({
          ts: timeOfDay(),
          kind: 'outgoing',
          label: 'you',
          body: fileBody('outgoing', r.filename, r.size),
          sig_ok: true,
          sender_pub_hex: null,
          row_kind: 'file',
          file_meta: { filename: r.filename, size: r.size, sha256_hex: r.sha256_hex, saved_path: null },
        });
      } catch (e) {
        addSystem(t('app.system.file_send_failed', { error: errorText(e) }));
      }
    },
    [api, appendRow, addSystem, t],
  );

  const pingTyping = useCallback(() => {
    const contact = activeRef.current;
    if (!contact) return;
    const last = lastPing.current;
    const lastAt = last.contact === contact ? last.at : 0;
    const now = Date.now();
    if (now - lastAt < TYPING_PING_INTERVAL_MS) return;
    lastPing.current = { contact, at: now };
    api.typingPing(contact).catch((e) => console.warn('typing_ping failed:', errorText(e)));
  }, [api]);

  const reportRead = useCallback(
    (row: Row) => {
      if (!readReceiptAllowed(row) || reportedRead.current.has(row.msg_id!)) return;
      reportedRead.current.add(row.msg_id!);
      api.markRead(row.msg_id!, row.label).catch((e) => console.warn('mark_read failed:', errorText(e)));
    },
    [api],
  );

  const openDownloads = useCallback(async () => {
    try {
      await api.openDownloadsFolder();
    } catch (e) {
      addSystem(t('app.system.open_folder_failed', { error: errorText(e) }));
    }
  }, [api, addSystem, t]);

  /** Binds the pending sender key to a contact; true when it worked. */
  const bindUnbound = useCallback(
    async (label: string): Promise<boolean> => {
      try {
        await api.bindLastUnboundSender(label);
        const list = await api.listContacts();
        setContacts(Array.isArray(list) ? list : []);
        const key = (Array.isArray(list) ? list : []).find((c) => c.label === label)?.signing_pub;
        if (key) {
          const lower = key.toLowerCase();
          updateRows((r) => {
            let changed = false;
            const out = r.toArray().map((row) => {
              if (
                row.kind === 'incoming' &&
                row.label.startsWith('?') &&
                row.sender_pub_hex &&
                row.sender_pub_hex.toLowerCase() === lower
              ) {
                changed = true;
                return { ...row, label };
              }
              return row;
            });
            return changed ? RowList.of(out) : r;
          });
        }
        setPendingUnbound(null);
        addSystem(t('app.system.bound_sealed_sender', { label }));
        return true;
      } catch (e) {
        addSystem(t('app.system.bind_failed', { error: errorText(e) }));
        return false;
      }
    },
    [api, updateRows, addSystem, t],
  );

  /** Adds a contact; true when it worked. */
  /** Adds a contact; gives null once it is added, else the failure's text, which the stream shows too. */
  const addContact = useCallback(
    async (label: string, address: string): Promise<string | null> => {
      const l = label.trim();
      const a = address.trim();
      try {
        await api.addContact(l, a);
        const list = await api.listContacts();
        setContacts(Array.isArray(list) ? list : []);
        if (!activeRef.current) setActiveContact(l);
        addSystem(t('app.system.added_contact', { label: l }));
        return null;
      } catch (e) {
        const failure = t('app.system.add_contact_failed', { error: errorText(e) });
        addSystem(failure);
        return failure;
      }
    },
    [api, addSystem, t],
  );

  return {
    rows,
    rowsRef,
    contacts,
    setContacts,
    activeContact,
    setActiveContact,
    connection,
    setConnection,
    scanned,
    decrypted,
    typing,
    pendingUnbound,
    saveAllowed,
    groupStatus,
    groupLog,
    addGroupLog,
    refreshGroup,
    addSystem,
    historyShown,
    historyCompleted,
    historyFailed,
    olderHistoryPending,
    subscribe,
    sendText,
    sendFile,
    pingTyping,
    reportRead,
    openDownloads,
    bindUnbound,
    addContact,
  };
}

export type Conversation = ReturnType<typeof useConversation>;
