// The saved form of the stream. Each row's record is written as JSON text once
// and kept for as long as the row lives: rows never change in place (a
// receipt or a binding makes a new row object), so a row object seen before
// has the same record. A save then only writes the rows that are new or
// changed since the last one and hands the kept texts on, instead of
// rebuilding and writing every record of a long history again.
import { errorText, type IncomingMessage } from './ipc';
import { rowToRecord, type Row } from './model';

/** Records written before the work gives the page a turn (input, paints). */
const RECORDS_PER_SLICE = 2000;
/** Rows looked at before the work gives the page a turn, when their records are known. */
const ROWS_PER_SLICE = 10000;
/**
 * The longest text handed on in one piece (but for a single longer record):
 * under the bridge's part of 256 Ki characters, so that each piece goes to
 * the program as one part, without being cut or joined again.
 */
const PIECE_LENGTH = 192 * 1024;

/** Lets the page handle what waits (input, timers, paints) before going on. */
export const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export class RecordTexts {
  private readonly texts = new WeakMap<Row, string>();

  constructor(private readonly toRecord: (row: Row) => IncomingMessage = rowToRecord) {}

  /**
   * The JSON array of the rows' records, in row order, as texts of at most
   * 192 Ki characters (unless one record is longer) that one after the
   * other make it. The work goes in
   * slices, with a turn for the page between two slices; records not yet
   * known are written, the others taken as kept.
   */
  async listPieces(rows: readonly Row[], yieldToPage: () => Promise<void> = nextTask): Promise<string[]> {
    const pieces: string[] = [];
    let piece: string[] = ['['];
    let pieceLength = 1;
    let written = 0;
    let looked = 0;
    for (let i = 0; i < rows.length; i++) {
      if (++looked === ROWS_PER_SLICE) {
        await yieldToPage();
        looked = 0;
      }
      const row = rows[i];
      let text = this.texts.get(row);
      if (text === undefined) {
        if (written === RECORDS_PER_SLICE) {
          await yieldToPage();
          written = 0;
        }
        text = JSON.stringify(this.toRecord(row));
        this.texts.set(row, text);
        written++;
      }
      if (pieceLength > 0 && pieceLength + text.length + 1 > PIECE_LENGTH) {
        pieces.push(piece.join(''));
        piece = [];
        pieceLength = 0;
      }
      if (i > 0) piece.push(',');
      piece.push(text);
      pieceLength += text.length + 1;
    }
    piece.push(']');
    pieces.push(piece.join(''));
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
