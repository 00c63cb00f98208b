// The interface's model of the conversation: the rows of the message stream,
// how they map to the saved history, and their display forms.
import type { FileMeta, IncomingMessage } from './ipc';

export type RowKind = 'incoming' | 'outgoing' | 'system';
export type DeliveryState = 'sent' | 'delivered' | 'read';

export interface Row {
  ts: string;
  kind: RowKind;
  label: string;
  body: string;
  sig_ok?: boolean;
  sender_pub_hex: string | null;
  msg_id?: string;
  delivery_state?: DeliveryState;
  /**
   * The contact an outgoing message went to (its label). A message's id is
   * derived from its text alone, so "ok" sent to two contacts carries one
   * id: a receipt applies only to the rows of the contact it came from.
   */
  to?: string;
  row_kind?: 'text' | 'file';
  file_meta?: FileMeta;
}

/**
 * A row as the stream holds it: with a key that stays with the row for the
 * life of the page, whatever receipts or bindings later change in it, so that
 * the list can tell rows apart without their positions.
 */
export type StreamRow = Row & { readonly key: number };

let lastRowKey = 0;

export function withKey(row: Row): StreamRow {
  return { ...row, key: ++lastRowKey };
}

const two = (n: number) => String(n).padStart(2, '0');

/** Local time of day, 24-hour, "HH:MM:SS". */
export function timeOfDay(d: Date = new Date()): string {
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

export function systemRow(text: string): Row {
  return { ts: timeOfDay(), kind: 'system', label: '·', body: text, sig_ok: true, sender_pub_hex: null };
}

export function rowToRecord(row: Row): IncomingMessage {
  const rec: IncomingMessage = {
    plaintext: row.body,
    timestamp: row.ts,
    sender_label: row.label,
    sig_ok: row.sig_ok ?? true,
    sender_pub_hex: row.sender_pub_hex ?? null,
    direction: row.kind,
    kind: row.row_kind ?? 'text',
  };
  if (row.file_meta) rec.file_meta = row.file_meta;
  return rec;
}

/**
 * Loaded records as rows of the stream, one after the other. A history may
 * hold 100,000 of them, so each row is made whole in one object (its key
 * with the rest), and a sender's key that the last record with a key had
 * too is the text that row holds: a conversation's records name the same two or three
 * keys over and over, each 64 characters long.
 */
export class StreamRowMaker {
  private lastPub: string | null = null;

  make(rec: IncomingMessage): StreamRow {
    let pub = rec.sender_pub_hex ?? null;
    if (pub !== null) {
      if (pub === this.lastPub) pub = this.lastPub;
      else this.lastPub = pub;
    }
    const row: StreamRow = {
      ts: rec.timestamp,
      kind: rowKindOf(rec.direction),
      label: rec.sender_label,
      body: rec.plaintext,
      sig_ok: rec.sig_ok,
      sender_pub_hex: pub,
      row_kind: rec.kind === 'file' ? 'file' : 'text',
      key: ++lastRowKey,
    };
    if (rec.file_meta) row.file_meta = rec.file_meta;
    return row;
  }
}

const rowKindOf = (direction: string | undefined): RowKind =>
  direction === 'outgoing' ? 'outgoing' : direction === 'system' ? 'system' : 'incoming';

export function recordToRow(rec: IncomingMessage): Row {
  const row: Row = {
    ts: rec.timestamp,
    kind: rowKindOf(rec.direction),
    label: rec.sender_label,
    body: rec.plaintext,
    sig_ok: rec.sig_ok,
    sender_pub_hex: rec.sender_pub_hex ?? null,
    row_kind: rec.kind === 'file' ? 'file' : 'text',
  };
  if (rec.file_meta) row.file_meta = rec.file_meta;
  return row;
}

const ORDER: Record<DeliveryState, number> = { sent: 0, delivered: 1, read: 2 };

/** Whether a receipt from `from` about `msgId` is about this row. */
export function receiptConcerns(row: Row, from: string, msgId: string): boolean {
  return row.kind === 'outgoing' && row.msg_id !== undefined && row.msg_id === msgId && row.to === from;
}

/**
 * Applies a receipt from the contact `from`; a state only ever moves
 * forward. Unknown kinds change nothing. The list is copied only when a row
 * changes: most receipts find their row already there, among many that stay
 * as they are.
 */
export function applyReceipt<R extends Row>(rows: R[], from: string, msgId: string, kind: string): R[] {
  if (!(kind in ORDER)) return rows;
  const next = kind as DeliveryState;
  let out: R[] | null = null;
  for (let i = 0; i < rows.length; i++) {
    const r = rows[i];
    if (!receiptConcerns(r, from, msgId)) continue;
    const current = r.delivery_state ?? 'sent';
    if (ORDER[next] <= ORDER[current]) continue;
    out ??= rows.slice();
    out[i] = { ...r, delivery_state: next };
  }
  return out ?? rows;
}

/** Labels are shown in a 10-character column. */
export function labelColumn(label: string): string {
  const chars = Array.from(label);
  if (chars.length <= 10) return label + ' '.repeat(10 - chars.length);
  return chars.slice(0, 9).join('') + '…';
}

export function formatSize(size: number): string {
  const KiB = 1024;
  if (size < KiB) return `${size} B`;
  if (size < KiB * KiB) return `${(size / KiB).toFixed(1)} KiB`;
  if (size < KiB * KiB * KiB) return `${(size / (KiB * KiB)).toFixed(1)} MiB`;
  return `${(size / (KiB * KiB * KiB)).toFixed(1)} GiB`;
}

/** The one-line body of a file row (fixed English). */
export function fileBody(kind: RowKind, filename: string, size: number): string {
  return `${kind === 'outgoing' ? 'sent' : 'received'} ${filename} (${formatSize(size)})`;
}

function splitAddress(address: string): { prefix: string; rest: string } {
  if (address.startsWith('velmorax:')) return { prefix: 'velmorax:', rest: address.slice(9) };
  if (address.startsWith('velmora:')) return { prefix: 'velmora:', rest: address.slice(8) };
  return { prefix: 'velmora:', rest: address };
}

export function shortAddress(address: string, minRest = 12, head = 6, tail = 4): string {
  const { prefix, rest } = splitAddress(address);
  if (rest.length < minRest) return address;
  return `${prefix}${rest.slice(0, head)}…${rest.slice(rest.length - tail)}`;
}

export const contactShortAddress = (a: string) => shortAddress(a, 12, 6, 4);
export const headerShortAddress = (a: string) => shortAddress(a, 16, 8, 6);

/** The first 16 characters after the address prefix. */
export function fingerprint(address: string): string {
  return splitAddress(address).rest.slice(0, 16);
}

/** The first 32 characters of the address's second key. */
export function signingPubLine(address: string): string {
  const { rest } = splitAddress(address);
  const colon = rest.indexOf(':');
  if (colon < 0) return '';
  return rest.slice(colon + 1).slice(0, 32);
}

export function footerRelay(url: string): string {
  return url.replace(/^wss?:\/\//, '');
}

/** Whether a received row's sender can be told that we read it. */
export function readReceiptAllowed(row: Row): boolean {
  return (
    row.kind === 'incoming' &&
    !!row.msg_id &&
    !row.label.startsWith('?') &&
    row.label !== 'INBOX' &&
    row.label !== 'INBOX!'
  );
}

export function isTampered(row: Row): boolean {
  return row.sig_ok === false;
}

export function isHashMismatch(row: Row): boolean {
  return row.row_kind === 'file' && row.file_meta?.sha256_ok === false;
}
