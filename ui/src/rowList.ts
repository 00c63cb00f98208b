// The stream's rows as the page keeps them: a list that is never changed in
// place, yet takes a new row at its end without copying the rows before it.
// With a history of 100,000 rows, copying the whole list for each message
// that comes was the larger part of the work of showing it.
//
// Lists made one from the other share one array of rows: a list sees only
// the first `length` of them. A row is added to the shared array only by the
// list that ends where the array ends; any other list (an older one, which a
// save may still be reading) copies its own rows first. So every list keeps
// the rows it was made with, as a new array each time would.

/** What reads rows: a list or a plain array. */
export interface RowSource<T> {
  readonly length: number;
  at(index: number): T | undefined;
}

export class RowList<T> implements RowSource<T> {
  private constructor(
    private readonly shared: T[],
    readonly length: number,
  ) {}

  /** A list of the given rows (the array is copied: it stays the caller's). */
  static of<T>(rows: readonly T[]): RowList<T> {
    return new RowList(rows.slice(), rows.length);
  }

  at(index: number): T | undefined {
    const i = index < 0 ? this.length + index : index;
    return i >= 0 && i < this.length ? this.shared[i] : undefined;
  }

  /** This list with one more row at its end. */
  append(row: T): RowList<T> {
    if (this.shared.length === this.length) {
      this.shared.push(row);
      return new RowList(this.shared, this.length + 1);
    }
    const own = this.shared.slice(0, this.length);
    own.push(row);
    return new RowList(own, own.length);
  }

  /** This list after the given rows. */
  after(rows: readonly T[]): RowList<T> {
    return rows.length === 0 ? this : new RowList(rows.concat(this.toArray()), rows.length + this.length);
  }

  some(test: (row: T) => boolean): boolean {
    for (let i = 0; i < this.length; i++) if (test(this.shared[i])) return true;
    return false;
  }

  /** The rows as a new array of their own. */
  toArray(): T[] {
    return this.shared.slice(0, this.length);
  }
}
