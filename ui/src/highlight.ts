// Highlighting of search matches. The program reports byte offsets into the
// UTF-8 plaintext; the page positions text by UTF-16 code units, so offsets are
// converted here. An offset inside a multi-byte character widens the match to
// the whole character.

export interface Segment {
  text: string;
  hit: boolean;
}

/** Sorted, merged, and cleaned ranges (byte offsets). */
export function mergeRanges(ranges: [number, number][], byteLength: number): [number, number][] {
  const sorted = ranges
    .filter((r) => Array.isArray(r) && r.length >= 2 && Number.isFinite(r[0]) && Number.isFinite(r[1]))
    .map((r) => [r[0], r[1]] as [number, number])
    .sort((a, b) => a[0] - b[0]);
  const merged: [number, number][] = [];
  for (const [s, e] of sorted) {
    const last = merged[merged.length - 1];
    if (last && s <= last[1]) last[1] = Math.max(last[1], e);
    else merged.push([s, e]);
  }
  return merged.filter(([s, e]) => s >= 0 && e <= byteLength && e > s);
}

/**
 * Where each code point starts: starts[i] is its UTF-8 byte offset and units[i]
 * its UTF-16 index; one extra entry marks the end of the text.
 */
function byteIndex(text: string): { starts: number[]; units: number[]; byteLength: number } {
  const starts: number[] = [];
  const units: number[] = [];
  let b = 0;
  let u = 0;
  for (const ch of text) {
    starts.push(b);
    units.push(u);
    const cp = ch.codePointAt(0)!;
    b += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4;
    u += ch.length;
  }
  starts.push(b);
  units.push(u);
  return { starts, units, byteLength: b };
}

export function highlightSegments(text: string, ranges: [number, number][] | undefined | null): Segment[] {
  if (!ranges || ranges.length === 0) return text ? [{ text, hit: false }] : [];
  const { starts, units, byteLength } = byteIndex(text);
  const toUnitFloor = (byte: number) => {
    let i = 0;
    while (i + 1 < starts.length && starts[i + 1] <= byte) i++;
    return units[i];
  };
  const toUnitCeil = (byte: number) => {
    let i = 0;
    while (i < starts.length && starts[i] < byte) i++;
    return units[Math.min(i, units.length - 1)];
  };
  const segments: Segment[] = [];
  let pos = 0;
  for (const [s, e] of mergeRanges(ranges, byteLength)) {
    const us = Math.max(toUnitFloor(s), pos);
    const ue = toUnitCeil(e);
    if (ue <= us) continue;
    if (us > pos) segments.push({ text: text.slice(pos, us), hit: false });
    segments.push({ text: text.slice(us, ue), hit: true });
    pos = ue;
  }
  if (pos < text.length) segments.push({ text: text.slice(pos), hit: false });
  return segments;
}
