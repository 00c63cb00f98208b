// The saved form of the stream. The records are written as JSON text and
// kept as its UTF-8 bytes (half the memory of a text that holds one emoji)
// in blocks of consecutive rows, each block about as long as one piece
// handed to the program. Rows never change in place (a receipt or a binding
// makes a new row object), so a block whose rows are the same objects as
// before has the same bytes. A save then only writes the records of rows
// that are new or changed and hands the kept blocks on as they are, instead
// of writing, joining and cutting the whole of a long history again for
// each new message. A block keeps only where each of its records ends, not
// a text per row: a history of 100,000 rows is a few hundred blocks, not
// 100,000 texts.
import { errorText, type IncomingMessage } from './ipc';
import { rowToRecord, type Row } from './model';
import type { RowSource } from './rowList';

/** Records written before the work gives the page a turn (input, paints). */
const RECORDS_PER_SLICE = 2000;
/**
 * The longest piece handed on (but for a single longer record), in bytes:
 * under the bridge's part of 256 Ki, so that each piece goes to the program
 * as one part, without being cut or joined again.
 */
const PIECE_BYTES = 192 * 1024;
/** A block leaves room for the bracket or comma that goes with it. */
const BLOCK_BYTES = PIECE_BYTES - 2;
const COMMA = 0x2c;

/** Lets the page handle what waits (input, timers, paints) before going on. */
export const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** A piece of JSON text as handed to the program: a text, or its UTF-8 bytes. */
export type JsonPiece = string | Uint8Array;

const encoder = new TextEncoder();

/**
 * Consecutive rows and their records, joined by commas, as UTF-8: the
 * records are mostly ASCII, and a text holding a single emoji takes two
 * bytes for every character of it.
 */
interface Block {
  readonly rows: readonly Row[];
  readonly bytes: Uint8Array;
  /** Where each row's record ends in the bytes; the next one starts after a comma. */
  readonly ends: Uint32Array;
}

const recordIn = (block: Block, j: number) => block.bytes.subarray(j === 0 ? 0 : block.ends[j - 1] + 1, block.ends[j]);

function sameRows(rows: RowSource<Row>, from: number, block: Block): boolean {
  const kept = block.rows;
  if (from + kept.length > rows.length) return false;
  for (let j = 0; j < kept.length; j++) if (rows.at(from + j) !== kept[j]) return false;
  return true;
}

/** Room for bytes, grown as needed and kept for the next record or block. */
class Scratch {
  bytes = new Uint8Array(4096);
  reserve(size: number) {
    if (size <= this.bytes.length) return;
    const grown = new Uint8Array(Math.max(size, this.bytes.length * 2));
    grown.set(this.bytes);
    this.bytes = grown;
  }
}

/** Rows and their records, packed into blocks of at most BLOCK_BYTES (a longer record alone). */
class BlockPacker {
  readonly blocks: Block[] = [];
  private rows: Row[] = [];
  private ends: number[] = [];
  private readonly open = new Scratch();
  private length = 0;
  private readonly record = new Scratch();

  /** Continues the given block (its rows come first), or starts afresh. */
  constructor(open?: Block) {
    if (open) {
      this.rows = open.rows.slice();
      this.open.reserve(BLOCK_BYTES);
      this.open.reserve(open.bytes.length);
      this.open.bytes.set(open.bytes);
      this.length = open.bytes.length;
      this.ends = Array.from(open.ends);
    }
  }

  /** A row and its record: kept bytes, or a text written just now. */
  add(row: Row, record: JsonPiece) {
    let bytes: Uint8Array;
    if (typeof record === 'string') {
      // Three bytes at most for each UTF-16 unit.
      this.record.reserve(record.length * 3);
      bytes = this.record.bytes.subarray(0, encoder.encodeInto(record, this.record.bytes).written);
    } else {
      bytes = record;
    }
    if (this.rows.length > 0 && this.length + 1 + bytes.length > BLOCK_BYTES) this.close();
    const at = this.rows.length === 0 ? 0 : this.length + 1;
    this.open.reserve(Math.max(BLOCK_BYTES, at + bytes.length));
    if (at > 0) this.open.bytes[at - 1] = COMMA;
    this.open.bytes.set(bytes, at);
    this.rows.push(row);
    this.length = at + bytes.length;
    this.ends.push(this.length);
  }

  close() {
    if (this.rows.length === 0) return;
    this.blocks.push({ rows: this.rows, bytes: this.open.bytes.slice(0, this.length), ends: Uint32Array.from(this.ends) });
    this.rows = [];
    this.length = 0;
    this.ends = [];
  }
}

export class RecordTexts {
  private blocks: readonly Block[] = [];

  constructor(private readonly toRecord: (row: Row) => IncomingMessage = rowToRecord) {}

  /**
   * The JSON array of the rows' records, in row order, as pieces that one
   * after the other make it: brackets and commas as texts, the records as
   * UTF-8 bytes in pieces of at most 192 KiB (unless one record is longer).
   * Kept blocks whose rows are unchanged are handed on as they are; a
   * block with a changed row is written again, taking the kept records of
   * its unchanged rows; new rows at the end continue the last block. The
   * writing goes in slices, with a turn for the page between two slices.
   */
  async listPieces(rows: RowSource<Row>, yieldToPage: () => Promise<void> = nextTask): Promise<JsonPiece[]> {
    let written = 0;
    const write = async (row: Row) => {
      if (written === RECORDS_PER_SLICE) {
        await yieldToPage();
        written = 0;
      }
      written++;
      return JSON.stringify(this.toRecord(row));
    };

    const kept = this.blocks;
    const blocks: Block[] = [];
    let pos = 0;
    let k = 0;
    for (; k < kept.length && pos < rows.length; k++) {
      const block = kept[k];
      if (sameRows(rows, pos, block)) {
        blocks.push(block);
        pos += block.rows.length;
        continue;
      }
      // The same span of rows, some of them changed.
      const packer = new BlockPacker();
      const end = Math.min(pos + block.rows.length, rows.length);
      for (let j = 0; pos + j < end; j++) {
        const row = rows.at(pos + j)!;
        packer.add(row, row === block.rows[j] ? recordIn(block, j) : await write(row));
      }
      packer.close();
      blocks.push(...packer.blocks);
      pos = end;
    }

    if (pos < rows.length) {
      // New rows: they continue the last block while it has room.
      const last = blocks.length > 0 && k === kept.length ? blocks.pop() : undefined;
      const packer = new BlockPacker(last);
      for (; pos < rows.length; pos++) {
        const row = rows.at(pos)!;
        packer.add(row, await write(row));
      }
      packer.close();
      blocks.push(...packer.blocks);
    }
    this.blocks = blocks;

    if (blocks.length === 0) return ['[]'];
    // The kept bytes go as they are, the brackets and commas between them as
    // pieces of their own: a block with a comma put in front would be a new
    // copy of the block, for every block of every save.
    const pieces: JsonPiece[] = [];
    for (const block of blocks) pieces.push(pieces.length === 0 ? '[' : ',', block.bytes);
    pieces.push(']');
    return pieces;
  }
}

/**
 * Sends the history to the program one save at a time. A save asked for while
 * another runs waits for its answer, and only the latest rows asked for are
 * saved then: no save overtakes a later one, and the last change is always
 * saved.
 */
export class HistorySaver {
  private waiting: RowSource<Row> | null = null;
  private running = false;

  constructor(
    private readonly send: (recordsJson: JsonPiece[]) => Promise<unknown>,
    private readonly texts = new RecordTexts(),
    private readonly yieldToPage: () => Promise<void> = nextTask,
  ) {}

  save(rows: RowSource<Row>): void {
    this.waiting = rows;
    if (!this.running) void this.drain();
  }

  private async drain() {
    this.running = true;
    try {
      while (this.waiting !== null) {
        const rows = this.waiting;
        this.waiting = null;
        try {
          await this.send(await this.texts.listPieces(rows, this.yieldToPage));
        } catch (e) {
          console.warn('save_history failed:', errorText(e));
        }
      }
    } finally {
      this.running = false;
    }
  }
}
