// The stream's list of rows: new rows at the end share the rows before them,
// and no list ever sees a row that came after it was made.
import { describe, expect, it } from 'vitest';
import { RowList } from './rowList';

describe('the list of rows', () => {
  it('keeps what each list held while later lists grow from it, or from an older one', () => {
    const given = ['a', 'b'];
    const first = RowList.of(given);
    given.push('not in the list');
    const second = first.append('c');
    const third = second.append('d');
    // An older list takes a row of its own: the lists made from it keep theirs.
    const branch = second.append('x');
    const fourth = third.append('e');
    expect(first.toArray()).toEqual(['a', 'b']);
    expect(second.toArray()).toEqual(['a', 'b', 'c']);
    expect(third.toArray()).toEqual(['a', 'b', 'c', 'd']);
    expect(branch.toArray()).toEqual(['a', 'b', 'c', 'x']);
    expect(fourth.toArray()).toEqual(['a', 'b', 'c', 'd', 'e']);
    expect([first.length, second.length, branch.length, fourth.length]).toEqual([2, 3, 4, 5]);
    expect(new Set([first, second, third, branch, fourth]).size).toBe(5);
  });

  it.each([
    [0, 'a'],
    [2, 'c'],
    [-1, 'c'],
    [-3, 'a'],
    [3, undefined],
    [-4, undefined],
  ])('reads only its own rows (at %i)', (index, row) => {
    const list = RowList.of(['a', 'b']).append('c');
    list.append('later'); // in the shared rows, not in this list
    expect(list.at(index)).toBe(row);
  });

  it('puts rows before its own, and tells whether a row is in it', () => {
    const list = RowList.of(['c']).append('d');
    const whole = list.after(['a', 'b']);
    expect(whole.toArray()).toEqual(['a', 'b', 'c', 'd']);
    expect(list.after([])).toBe(list);
    expect(whole.some((r) => r === 'a')).toBe(true);
    const shorter = RowList.of(['a']);
    shorter.append('b');
    expect(shorter.some((r) => r === 'b')).toBe(false);
  });
});
