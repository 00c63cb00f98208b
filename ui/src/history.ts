// The saved form of the stream. The records are written as JSON text and
// kept in blocks of consecutive rows, each block about as long as one piece
// handed to the program. Rows never change in place (a receipt or a binding
// makes a new row object), so a block whose rows are the same objects as
// before has the same text. A save then only writes the records of rows that
// are new or changed and hands the kept blocks on as they are, instead of
// writing, joining and cutting the whole of a long history again for each
// new message. A block keeps only where each of its records ends, not a text
// per row: a history of 100,000 rows is a few hundred texts, not 100,000.
import { errorText, type IncomingMessage } from './ipc';
import { rowToRecord, type Row } from './model';

/** Records written before the work gives the page a turn (input, paints). */
const RECORDS_PER_SLICE = 2000;
/**
 * The longest text handed on in one piece (but for a single longer record):
 * under the bridge's part of 256 Ki characters, so that each piece goes to
 * the program as one part, without being cut or joined again.
 */
const PIECE_LENGTH = 192 * 1024;
/** A block's text leaves room for the bracket or comma its piece adds. */
const BLOCK_LENGTH = PIECE_LENGTH - 2;

/** Lets the page handle what waits (input, timers, paints) before going on. */
export const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** Consecutive rows and their records, joined by commas. */
interface Block {
  readonly rows: readonly Row[];
  readonly text: string;
  /** Where each row's record ends in the text; the next one starts after a comma. */
  readonly ends: readonly number[];
}

const recordIn = (block: Block, j: number) => block.text.slice(j === 0 ? 0 : block.ends[j - 1] + 1, block.ends[j]);

function sameRows(rows: readonly Row[], from: number, block: Block): boolean {
  const kept = block.rows;
  if (from + kept.length > rows.length) return false;
  for (let j = 0; j < kept.length; j++) if (rows[from + j] !== kept[j]) return false;
  return true;
}

/** Rows and their record texts, packed into blocks of at most BLOCK_LENGTH (a longer record alone). */
class BlockPacker {
  readonly blocks: Block[] = [];
  private rows: Row[] = [];
  private texts: string[] = [];
  private openEnds: number[] = [];
  private length = 0;

  /** Continues the given block (its rows come first), or starts afresh. */
  constructor(open?: Block) {
    if (open) {
      this.rows = open.rows.slice();
      this.texts = [open.text];
      this.length = open.text.length;
      this.openEnds = open.ends.slice();
    }
  }

  add(row: Row, text: string) {
    if (this.rows.length > 0 && this.length + 1 + text.length > BLOCK_LENGTH) this.close();
    const at = this.rows.length === 0 ? 0 : this.length + 1;
    this.rows.push(row);
    this.texts.push(text);
    this.length = at + text.length;
    this.openEnds.push(this.length);
  }

  close() {
    if (this.rows.length === 0) return;
    this.blocks.push({ rows: this.rows, text: this.texts.join(','), ends: this.openEnds });
    this.rows = [];
    this.texts = [];
    this.length = 0;
    this.openEnds = [];
  }
}

export class RecordTexts {
  private blocks: readonly Block[] = [];

  constructor(private readonly toRecord: (row: Row) => IncomingMessage = rowToRecord) {}

  /**
   * The JSON array of the rows' records, in row order, as texts of at most
   * 192 Ki characters (unless one record is longer) that one after the
   * other make it. Kept blocks whose rows are unchanged are handed on as
   * they are; a block with a changed row is written again, taking the kept
   * records of its unchanged rows; new rows at the end continue the last
   * block. The writing goes in slices, with a turn for the page between two
   * slices.
   */
  async listPieces(rows: readonly Row[], yieldToPage: () => Promise<void> = nextTask): Promise<string[]> {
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
        const row = rows[pos + j];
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
      for (; pos < rows.length; pos++) packer.add(rows[pos], await write(rows[pos]));
      packer.close();
      blocks.push(...packer.blocks);
    }
    this.blocks = blocks;

    if (blocks.length === 0) return ['[]'];
    const pieces = blocks.map((b, i) => (i === 0 ? '[' : ',') + b.text);
    pieces[pieces.length - 1] += ']';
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
  private waiting: readonly Row[] | null = null;
  private running = false;

  constructor(
    private readonly send: (recordsJson: string[]) => Promise<unknown>,
    private readonly texts = new RecordTexts(),
    private readonly yieldToPage: () => Promise<void> = nextTask,
  ) {}

  save(rows: readonly Row[]): void {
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
