// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  applyReceipt,
  contactShortAddress,
  fileBody,
  fingerprint,
  formatSize,
  headerShortAddress,
  labelColumn,
  readReceiptAllowed,
  recordToRow,
  rowToRecord,
  signingPubLine,
  timeOfDay,
  type Row,
} from './model';

const out = (msg_id: string, delivery_state?: Row['delivery_state'], to = 'bob'): Row => ({
  ts: '10:00:00',
  kind: 'outgoing',
  label: 'you',
  body: 'hi',
  sig_ok: true,
  sender_pub_hex: null,
  msg_id,
  delivery_state,
  to,
});

describe('display forms', () => {
  it.each([
    ['abc', 'abc       '],
    ['abcdefghij', 'abcdefghij'],
    ['abcdefghijk', 'abcdefghi…'],
    ['ünïcödé', 'ünïcödé   '],
  ])('label column of %j', (label, shown) => {
    expect(labelColumn(label)).toBe(shown);
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KiB'],
    [1536, '1.5 KiB'],
    [1024 * 1024 - 1, '1024.0 KiB'],
    [5 * 1024 * 1024, '5.0 MiB'],
    [3 * 1024 ** 3, '3.0 GiB'],
  ])('size %d', (n, shown) => {
    expect(formatSize(n)).toBe(shown);
  });

  it('shortens addresses for the contacts pane and the header', () => {
    const addr = 'velmora:0123456789abcdef:fedcba9876543210';
    expect(contactShortAddress(addr)).toBe('velmora:012345…3210');
    expect(headerShortAddress(addr)).toBe('velmora:01234567…543210');
    expect(contactShortAddress('velmorax:0123456789abcdef')).toBe('velmorax:012345…cdef');
    // A rest shorter than the minimum shows the whole address.
    expect(contactShortAddress('velmora:abc:def')).toBe('velmora:abc:def');
    expect(headerShortAddress('velmora:0123456789abcd')).toBe('velmora:0123456789abcd');
  });

  it('takes the fingerprint and the signing line from the address', () => {
    const addr = 'velmora:' + '0123456789abcdef'.repeat(4) + ':' + 'fedcba9876543210'.repeat(4);
    expect(fingerprint(addr)).toBe('0123456789abcdef');
    expect(signingPubLine(addr)).toBe('fedcba9876543210'.repeat(2));
    expect(fingerprint('velmorax:' + 'ab'.repeat(20))).toBe('ab'.repeat(8));
  });

  it('writes file bodies in fixed English', () => {
    expect(fileBody('incoming', 'a.txt', 2048)).toBe('received a.txt (2.0 KiB)');
    expect(fileBody('outgoing', 'b.bin', 12)).toBe('sent b.bin (12 B)');
  });

  it('formats the time of day with two digits each', () => {
    expect(timeOfDay(new Date(2026, 0, 1, 7, 5, 3))).toBe('07:05:03');
  });
});

describe('history records', () => {
  it('saves rows without message ids and delivery states', () => {
    const rec = rowToRecord({ ...out('abcd', 'read'), sig_ok: undefined });
    expect(rec).toEqual({
      plaintext: 'hi',
      timestamp: '10:00:00',
      sender_label: 'you',
      sig_ok: true,
      sender_pub_hex: null,
      direction: 'outgoing',
      kind: 'text',
    });
    expect(Object.keys(rec)).toEqual([
      'plaintext',
      'timestamp',
      'sender_label',
      'sig_ok',
      'sender_pub_hex',
      'direction',
      'kind',
    ]);
  });

  it('keeps file metadata through a round trip', () => {
    const meta = { filename: 'x.pdf', size: 10, saved_path: '/d/x.pdf', sha256_hex: 'ab', sha256_ok: false };
    const row: Row = {
      ts: '01:02:03',
      kind: 'incoming',
      label: 'bob',
      body: 'received x.pdf (10 B)',
      sig_ok: true,
      sender_pub_hex: 'cc',
      row_kind: 'file',
      file_meta: meta,
    };
    expect(recordToRow(rowToRecord(row))).toEqual(row);
  });

  it.each([
    [undefined, 'incoming'],
    ['incoming', 'incoming'],
    ['outgoing', 'outgoing'],
    ['system', 'system'],
    ['sideways', 'incoming'],
  ])('reads direction %j as %s', (direction, kind) => {
    const row = recordToRow({ plaintext: 'p', timestamp: 't', sender_label: 'l', sig_ok: true, direction });
    expect(row.kind).toBe(kind);
    expect(row.row_kind).toBe('text');
    expect(row.sender_pub_hex).toBeNull();
    expect(row.msg_id).toBeUndefined();
  });
});

describe('receipts', () => {
  it('moves states forward only', () => {
    let rows = [out('m1', 'sent'), out('m2', 'sent')];
    rows = applyReceipt(rows, 'bob', 'm1', 'read');
    expect(rows[0].delivery_state).toBe('read');
    rows = applyReceipt(rows, 'bob', 'm1', 'delivered');
    expect(rows[0].delivery_state).toBe('read');
    rows = applyReceipt(rows, 'bob', 'm2', 'delivered');
    expect(rows.map((r) => r.delivery_state)).toEqual(['read', 'delivered']);
  });

  it('changes nothing for an unknown id, an unknown kind or incoming rows', () => {
    const rows: Row[] = [out('m1', 'sent'), { ...out('m2'), kind: 'incoming', delivery_state: undefined }];
    expect(applyReceipt(rows, 'bob', 'nope', 'read')).toBe(rows);
    expect(applyReceipt(rows, 'bob', 'm1', 'opened')).toBe(rows);
    expect(applyReceipt(rows, 'bob', 'm2', 'read')).toBe(rows);
  });

  it('treats a row without a state as sent', () => {
    const rows = applyReceipt([out('m1')], 'bob', 'm1', 'delivered');
    expect(rows[0].delivery_state).toBe('delivered');
  });

  it('marks only the rows of the contact the receipt came from', () => {
    // One text to two contacts has one id.
    const rows = [out('same', 'sent', 'bob'), out('same', 'sent', 'carol'), out('same', 'sent', 'Carol')];
    const next = applyReceipt(rows, 'carol', 'same', 'read');
    expect(next.map((r) => r.delivery_state)).toEqual(['sent', 'read', 'sent']);
    // A row without a recipient (none is known) is marked by nobody.
    const unknown: Row[] = [{ ...out('same'), to: undefined }];
    expect(applyReceipt(unknown, 'bob', 'same', 'read')).toBe(unknown);
  });
});

describe('read receipts', () => {
  const inc = (label: string, msg_id?: string): Row => ({
    ts: 't',
    kind: 'incoming',
    label,
    body: 'b',
    sender_pub_hex: null,
    msg_id,
  });
  it.each([
    [inc('bob', 'id'), true],
    [inc('bob'), false],
    [inc('?abcd1234', 'id'), false],
    [inc('INBOX', 'id'), false],
    [inc('INBOX!', 'id'), false],
    [{ ...inc('bob', 'id'), kind: 'outgoing' as const }, false],
  ])('row %#', (row, allowed) => {
    expect(readReceiptAllowed(row)).toBe(allowed);
  });
});
