// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { highlightSegments, mergeRanges } from './highlight';

const shown = (text: string, ranges: [number, number][]) =>
  highlightSegments(text, ranges)
    .map((s) => (s.hit ? `[${s.text}]` : s.text))
    .join('');

describe('merging ranges', () => {
  it('merges overlapping and touching ranges after sorting', () => {
    expect(mergeRanges([[4, 6], [0, 2], [1, 3], [3, 4]], 10)).toEqual([[0, 6]]);
    expect(mergeRanges([[5, 7], [0, 2]], 10)).toEqual([[0, 2], [5, 7]]);
  });

  it('drops negative, empty and out-of-text ranges', () => {
    expect(mergeRanges([[-1, 2], [3, 3], [8, 12], [4, 5]], 10)).toEqual([[4, 5]]);
  });
});

describe('highlighting', () => {
  it('shows a doubled letter found in a tripled one as one run', () => {
    // "ll" in "hellllo": matches at 2, 3, 4, overlapping.
    expect(shown('hellllo', [[2, 4], [3, 5], [4, 6]])).toBe('he[llll]o');
    expect(highlightSegments('aaa', [[0, 2], [1, 3]])).toEqual([{ text: 'aaa', hit: true }]);
  });

  it('shows plain text between ranges and without ranges', () => {
    expect(shown('one two one', [[0, 3], [8, 11]])).toBe('[one] two [one]');
    expect(shown('plain', [])).toBe('plain');
    expect(highlightSegments('plain', undefined)).toEqual([{ text: 'plain', hit: false }]);
  });

  it('converts byte offsets of UTF-8 text to characters', () => {
    // "ä" takes two bytes: "bär bär" is b(0) ä(1,2) r(3) space(4) b(5) ä(6,7) r(8).
    // An offset inside a character widens the match to the whole character.
    expect(shown('bär bär', [[5, 9]])).toBe('bär [bär]');
    expect(shown('bär', [[2, 3]])).toBe('b[ä]r');
    expect(shown('😀ab', [[4, 5]])).toBe('😀[a]b');
  });

  it('ignores a range past the end of the text', () => {
    expect(shown('abc', [[1, 9]])).toBe('abc');
  });
});
