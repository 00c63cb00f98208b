import type { Plugin } from 'vite';

// The virtual list lays out its rows again from the first one that changed
// each time a row is measured or added, and for that copies its array of
// every row's key first: with 100,000 rows that copy alone is a few
// milliseconds of every new message. The array is its own (the view it hands
// out reads the keys through it, and the positions, which it already updates
// in place, beside it); while the number of rows stays the same, it is
// updated in place here instead. The changed text is checked: a version of
// the list written otherwise fails the build, so that this is looked at
// again rather than silently lost.
const LIST = /[\\/]@tanstack[\\/]virtual-core[\\/]dist[\\/]esm[\\/]index\.js$/;
const COPY = 'const items = min === 0 ? new Array(count) : this._singleLaneMeasurements.items.slice();';
const IN_PLACE =
  'const items = min === 0 ? new Array(count) : this._singleLaneMeasurements.items.length === count ' +
  '? this._singleLaneMeasurements.items : this._singleLaneMeasurements.items.slice();';

export function virtualListInPlace(): Plugin {
  return {
    name: 'halvorstine-virtual-list-in-place',
    enforce: 'pre',
    transform(code, id) {
      if (!LIST.test(id.split('?')[0])) return null;
      const at = code.indexOf(COPY);
      if (at < 0 || code.indexOf(COPY, at + 1) >= 0) {
        this.error(`${id}: the list's layout is not written as expected; see virtual-list-in-place.ts`);
      }
      return { code: code.replace(COPY, IN_PLACE), map: null };
    },
  };
}
