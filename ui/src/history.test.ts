// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { HistorySaver, RecordTexts, type JsonPiece } from './history';
import { createApi, jsonText, type Bridge } from './ipc';
import { rowToRecord, type Row } from './model';
import { deferred } from './test/deferred';

const row = (body: string, extra: Partial<Row> = {}): Row => ({
  ts: '10:00:00',
  kind: 'incoming',
  label: 'bob',
  body,
  sig_ok: true,
  sender_pub_hex: null,
  ...extra,
});

/** A record maker that counts the rows it was asked for. */
function countingMaker() {
  const made: string[] = [];
  const toRecord = (r: Row) => {
    made.push(r.body);
    return rowToRecord(r);
  };
  return { made, texts: new RecordTexts(toRecord) };
}

const noYield = () => Promise.resolve();

/** The records' JSON array, as the program receives it. */
async function listText(texts: RecordTexts, rows: Row[], yieldToPage = noYield) {
  return jsonText(await texts.listPieces(rows, yieldToPage));
}

describe('record texts', () => {
  it('makes each row\'s record once and again only for a row whose saved fields changed', async () => {
    const { made, texts } = countingMaker();
    const rows = [row('one'), row('two', { label: '?abab', sender_pub_hex: 'ab'.repeat(32) }), row('three')];
    const first = await listText(texts, rows, noYield);
    expect(JSON.parse(first)).toEqual(rows.map(rowToRecord));
    expect(made).toEqual(['one', 'two', 'three']);

    // A new row: only that one is made.
    const appended = [...rows, row('four', { kind: 'outgoing', label: 'you' })];
    made.length = 0;
    expect(JSON.parse(await listText(texts, appended, noYield))).toEqual(appended.map(rowToRecord));
    expect(made).toEqual(['four']);

    // A binding relabels the second row: it is made again and saved with its new label.
    const bound = appended.map((r, i) => (i === 1 ? { ...r, label: 'carol' } : r));
    made.length = 0;
    const saved = JSON.parse(await listText(texts, bound, noYield)) as { sender_label: string }[];
    expect(made).toEqual(['two']);
    expect(saved.map((r) => r.sender_label)).toEqual(['bob', 'carol', 'bob', 'you']);

    // Nothing changed: nothing is made.
    made.length = 0;
    await listText(texts, bound, noYield);
    expect(made).toEqual([]);
  });

  it('writes the records of a long history in slices, giving the page a turn between them', async () => {
    const { made, texts } = countingMaker();
    const rows = Array.from({ length: 5000 }, (_, i) => row(`m${i}`));
    const madeAtTurn: number[] = [];
    const text = await listText(texts, rows, async () => {
      madeAtTurn.push(made.length);
    });
    expect(madeAtTurn).toEqual([2000, 4000]);
    const records = JSON.parse(text) as { plaintext: string }[];
    expect(records).toHaveLength(5000);
    expect(records.map((r) => r.plaintext)).toEqual(rows.map((r) => r.body));
    // Known records take no turn at all.
    madeAtTurn.length = 0;
    await listText(texts, rows, async () => {
      madeAtTurn.push(made.length);
    });
    expect(madeAtTurn).toEqual([]);
  });
});

describe('kept blocks of a long history', () => {
  const bigRows = (n: number, tag = 'm') =>
    Array.from({ length: n }, (_, i) => row(`${tag}${i} ` + 'x'.repeat(150), i % 2 ? { kind: 'outgoing', label: 'you' } : {}));
  const expected = (rows: Row[]) => JSON.stringify(rows.map(rowToRecord));

  it('writes only new and changed records, whatever the history did before, and always the whole array', async () => {
    const { made, texts } = countingMaker();
    let rows = bigRows(6000);
    expect(await listText(texts, rows)).toBe(expected(rows));
    expect(made).toHaveLength(6000);

    // One new message at the end, many times: only it is written each time.
    for (let i = 0; i < 3; i++) {
      made.length = 0;
      rows = [...rows, row(`new ${i}`)];
      expect(await listText(texts, rows)).toBe(expected(rows));
      expect(made).toEqual([`new ${i}`]);
    }

    // Receipts on rows far back, in two different blocks, and on the newest.
    made.length = 0;
    rows = rows.map((r, i) => (i === 17 || i === 4001 || i === rows.length - 1 ? { ...r, delivery_state: 'read' as const, body: r.body + '!' } : r));
    expect(await listText(texts, rows)).toBe(expected(rows));
    expect(made).toHaveLength(3);
    expect(made.every((b) => b.endsWith('!'))).toBe(true);

    // A row that grows far past its block's room still fits the array and the piece limit.
    made.length = 0;
    rows = rows.map((r, i) => (i === 3000 ? { ...r, label: 'carol', body: 'y'.repeat(100 * 1024) } : r));
    const pieces = await texts.listPieces(rows, noYield);
    expect(jsonText(pieces)).toBe(expected(rows));
    expect(made).toEqual(['y'.repeat(100 * 1024)]);
    for (const p of pieces) expect(p.length).toBeLessThanOrEqual(192 * 1024);

    // Rows put in front (a history loaded behind messages that came first): every row moves.
    made.length = 0;
    const front = bigRows(5, 'front');
    rows = [...front, ...rows];
    expect(await listText(texts, rows)).toBe(expected(rows));
    expect(await listText(texts, rows.slice(0, 4000))).toBe(expected(rows.slice(0, 4000)));
    expect(await listText(texts, [])).toBe('[]');
    expect(await listText(texts, rows)).toBe(expected(rows));
  });

  it('keeps the records as UTF-8 and writes a changed one between kept ones, whatever their characters', async () => {
    const { made, texts } = countingMaker();
    const bodies = ['plain', 'Grüße', 'ok 👍', 'line\u2028break', 'lone \ud800 half', '"quoted" \\ back', '日本語'];
    let rows = bodies.map((b, i) => row(b, i % 2 ? { kind: 'outgoing', label: 'you' } : {}));
    const pieces = await texts.listPieces(rows, noYield);
    // Brackets and commas are texts; the records are the bytes of their UTF-8.
    const records = pieces.filter((p) => typeof p !== 'string');
    expect(records).toHaveLength(1);
    expect(records[0]).toEqual(new TextEncoder().encode(expected(rows).slice(1, -1)));
    // A changed row amid them: only it is written, the kept records around it stay as they were.
    made.length = 0;
    rows = rows.map((r, i) => (i === 2 ? { ...r, body: 'ok 👍👍' } : r));
    expect(await listText(texts, rows)).toBe(expected(rows));
    expect(made).toEqual(['ok 👍👍']);
    made.length = 0;
    rows = [...rows.slice(0, 5), { ...rows[5], label: 'carol' }, rows[6], row('ü new')];
    expect(await listText(texts, rows)).toBe(expected(rows));
    expect(made).toEqual(['"quoted" \\ back', 'ü new']);
  });

  it('hands unchanged blocks on without a turn and a long history in pieces under the part limit', async () => {
    const { made, texts } = countingMaker();
    const rows = bigRows(20000);
    await listText(texts, rows);
    made.length = 0;
    let turns = 0;
    const pieces = await texts.listPieces([...rows, row('one more')], async () => {
      turns++;
    });
    expect(turns).toBe(0);
    expect(made).toEqual(['one more']);
    expect(pieces.length).toBeGreaterThan(10);
    for (const p of pieces) expect(p.length).toBeLessThanOrEqual(192 * 1024);
    expect(jsonText(pieces)).toBe(expected([...rows, row('one more')]));
  });
});

describe('history saver', () => {
  const bodiesOf = (pieces: JsonPiece[]) => (JSON.parse(jsonText(pieces)) as { plaintext: string }[]).map((r) => r.plaintext);

  it('runs one save at a time and then saves only the latest rows', async () => {
    const answers: ReturnType<typeof deferred>[] = [];
    const sent: string[][] = [];
    const saver = new HistorySaver((texts) => {
      sent.push(bodiesOf(texts));
      const d = deferred();
      answers.push(d);
      return d.promise;
    }, new RecordTexts(), noYield);
    const a = [row('a')];
    saver.save(a);
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([['a']]);
    const b = [...a, row('b')];
    saver.save(b);
    saver.save([...b, row('c')]);
    await new Promise((r) => setTimeout(r, 0));
    // The first save has not answered: nothing else goes out.
    expect(sent).toHaveLength(1);
    answers[0].resolve(null);
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([['a'], ['a', 'b', 'c']]);
    answers[1].resolve(null);
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toHaveLength(2);
  });

  it('logs a refused save and still sends the next one', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const sent: string[][] = [];
    let refuse = true;
    const saver = new HistorySaver(async (texts) => {
      sent.push(bodiesOf(texts));
      if (refuse) throw new Error('write /h/messages.json: No space left on device');
    }, new RecordTexts(), noYield);
    saver.save([row('x')]);
    await new Promise((r) => setTimeout(r, 0));
    expect(warn).toHaveBeenCalledWith('save_history failed:', 'write /h/messages.json: No space left on device');
    refuse = false;
    saver.save([row('x'), row('y')]);
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([['x'], ['x', 'y']]);
  });

  it('saves rows asked for while a long history is still being written, after it', async () => {
    const sent: number[] = [];
    const turn = deferred<void>();
    let turns = 0;
    const saver = new HistorySaver(
      async (pieces) => {
        sent.push((JSON.parse(jsonText(pieces)) as unknown[]).length);
      },
      new RecordTexts(),
      () => (++turns === 1 ? turn.promise : Promise.resolve()),
    );
    const long = Array.from({ length: 3000 }, (_, i) => row(`m${i}`));
    saver.save(long);
    await Promise.resolve();
    saver.save([...long, row('late')]);
    turn.resolve();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual([3000, 3001]);
  });
});

describe('the save call', () => {
  it.each([
    [['[]'], '{"messages":[]}'],
    [['[{"plaintext":"a"}]'], '{"messages":[{"plaintext":"a"}]}'],
    [['[{"plaintext":"a"}', ',{"plaintext":"b"}]'], '{"messages":[{"plaintext":"a"},{"plaintext":"b"}]}'],
  ])('sends %j as the texts of {"messages":[…]}', async (pieces, args) => {
    const calls: [string, string][] = [];
    const bridge: Bridge = {
      invoke: () => Promise.reject(new Error('not this way')),
      invokeJson: async (command, argsJson) => {
        calls.push([command, typeof argsJson === 'string' ? argsJson : argsJson.join('')]);
        return null;
      },
      listen: () => () => {},
    };
    await createApi(bridge).saveHistory(pieces);
    expect(calls).toEqual([['save_history', args]]);
  });

  it('hands a long history on in pieces of at most 192 KiB, a longer record alone', async () => {
    const rows = Array.from({ length: 3000 }, (_, i) => row(`message ${i} ` + 'x'.repeat(200)));
    rows[1500] = row('a long one ' + 'y'.repeat(300 * 1024));
    const pieces = await new RecordTexts().listPieces(rows, noYield);
    expect(pieces.length).toBeGreaterThan(4);
    expect(pieces.filter((p) => p.length > 192 * 1024)).toHaveLength(1);
    expect(jsonText([pieces.find((p) => p.length > 192 * 1024)!])).toContain('a long one');
    for (const p of pieces) expect(p.length).toBeGreaterThan(0);
    expect(JSON.parse(jsonText(pieces))).toEqual(rows.map(rowToRecord));
    expect(await new RecordTexts().listPieces([], noYield)).toEqual(['[]']);
  });
});
