// The results of one simulation as columns of typed arrays, with the user's selection, the
// filters and their counts. A list of a million items stays a handful of arrays: the page only
// turns the rows in view back into records. Pure: the tests run it under node.
import { REASONS, TYPES } from './run-text.mjs';

export const MODIFIED = 0;
export const DELETED = 1;
export const UNMODIFIED = 2;
export const SKIPPED = 3;
const OTHER = 255;

const DIR = 1;
const COMPARABLE = 2;

// Filter names and the type each one keeps (-1: every type), in the order the choice lists them.
export const FILTERS = [
  ['all', 'Everything', -1],
  ['modified', 'Modified', MODIFIED],
  ['unmodified', 'Unmodified', UNMODIFIED],
  ['skipped', 'Skipped', SKIPPED],
  ['deleted', 'Deleted', DELETED],
];

export class ResultSet {
  // items: FileItemJson records in the program's order.
  constructor(items) {
    const n = items.length;
    this.length = n;
    this.paths = new Array(n);
    this.type = new Uint8Array(n);
    this.reason = new Uint8Array(n);
    this.flags = new Uint8Array(n);
    this.selected = new Uint8Array(n);
    this.d = new Float64Array(n);
    this.sz = new Float64Array(n);
    this.dsz = new Float64Array(n);
    // Why an item cannot be synchronised, for the few that have a reason (index → text).
    this.notes = new Map();
    this.counts = [0, 0, 0, 0];
    this.selectable = [0, 0, 0, 0];
    this.selectedByType = [0, 0, 0, 0];
    this.selectedCount = 0;
    this.selectedSize = 0;
    this.filter = 'all';
    this.views = new Map();
    for (let i = 0; i < n; i++) {
      const it = items[i];
      const t = TYPES.indexOf(it.t);
      const type = t < 0 ? OTHER : t;
      this.paths[i] = it.p;
      this.type[i] = type;
      this.reason[i] = Math.max(0, REASONS.indexOf(it.r || ''));
      this.flags[i] = (it.dir ? DIR : 0) | (it.c ? COMPARABLE : 0);
      this.d[i] = it.d || 0;
      this.sz[i] = it.sz || 0;
      this.dsz[i] = it.dsz || 0;
      if (it.n) this.notes.set(i, it.n);
      if (type !== OTHER) {
        this.counts[type]++;
        if (type !== SKIPPED) this.selectable[type]++;
      }
      if (it.s) this.setSelected(i, true);
    }
  }

  isSelectable(i) {
    return this.type[i] !== SKIPPED && this.type[i] !== OTHER;
  }

  isSelected(i) {
    return this.selected[i] === 1;
  }

  isComparable(i) {
    return (this.flags[i] & COMPARABLE) !== 0;
  }

  // The record of one row, as the text functions take it.
  item(i) {
    const type = this.type[i];
    return {
      p: this.paths[i],
      t: type === OTHER ? '' : TYPES[type],
      r: REASONS[this.reason[i]],
      d: this.d[i],
      sz: this.sz[i],
      dsz: this.dsz[i],
      dir: (this.flags[i] & DIR) !== 0,
      c: this.isComparable(i),
      n: this.notes.get(i) || '',
      s: this.isSelected(i),
    };
  }

  // Ticks or clears one item; skipped items cannot be selected. True when it changed.
  setSelected(i, on) {
    if (!this.isSelectable(i)) return false;
    const v = on ? 1 : 0;
    if (this.selected[i] === v) return false;
    this.selected[i] = v;
    const sign = on ? 1 : -1;
    this.selectedCount += sign;
    this.selectedByType[this.type[i]] += sign;
    if ((this.flags[i] & DIR) === 0) this.selectedSize += sign * this.sz[i];
    return true;
  }

  toggle(i) {
    return this.setSelected(i, !this.isSelected(i));
  }

  // The row indices a filter shows; null stands for every row in order.
  rows(filter = this.filter) {
    const f = FILTERS.find((x) => x[0] === filter);
    if (!f || f[2] < 0) return null;
    let v = this.views.get(filter);
    if (!v) {
      v = new Uint32Array(this.counts[f[2]]);
      let k = 0;
      for (let i = 0; i < this.length; i++) if (this.type[i] === f[2]) v[k++] = i;
      this.views.set(filter, v);
    }
    return v;
  }

  rowCount(filter = this.filter) {
    const v = this.rows(filter);
    return v ? v.length : this.length;
  }

  // Ticks or clears every selectable row the filter shows.
  setAll(on, filter = this.filter) {
    const v = this.rows(filter);
    if (v) {
      for (let k = 0; k < v.length; k++) this.setSelected(v[k], on);
      return;
    }
    for (let i = 0; i < this.length; i++) this.setSelected(i, on);
  }

  // How many of the rows a filter shows can be ticked, and how many are.
  filterSelection(filter = this.filter) {
    const f = FILTERS.find((x) => x[0] === filter);
    const types = !f || f[2] < 0 ? [MODIFIED, DELETED, UNMODIFIED] : [f[2]];
    let can = 0;
    let have = 0;
    for (const t of types) {
      if (t === SKIPPED) continue;
      can += this.selectable[t];
      have += this.selectedByType[t];
    }
    return { can, have };
  }

  // "all", "none" or "some" of the selectable rows the filter shows are ticked ("none" when
  // there are none to tick).
  filterState(filter = this.filter) {
    const { can, have } = this.filterSelection(filter);
    if (have === 0) return 'none';
    return have === can ? 'all' : 'some';
  }

  // Count of the rows a filter shows.
  filterCount(name) {
    const f = FILTERS.find((x) => x[0] === name);
    if (!f) return 0;
    return f[2] < 0 ? this.length : this.counts[f[2]];
  }

  // The items of POST "/api/synchronize": the selected ones' path and type.
  requestItems() {
    const out = [];
    for (let i = 0; i < this.length; i++) {
      if (this.selected[i]) out.push({ p: this.paths[i], t: TYPES[this.type[i]] });
    }
    return out;
  }
}
