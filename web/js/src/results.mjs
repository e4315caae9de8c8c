// The results table of a simulation and the result table of a synchronisation, both drawn as
// virtual lists. The selection lives in the ResultSet, never in the rows.
import { MAX_FILTERABLE_ITEMS } from './constants.mjs';
import { FILTERS } from './results-model.mjs';
import { diffUrl, resolutionText, sizeText } from './run-text.mjs';
import { formatSize } from './text.mjs';
import { VirtualList } from './vlist.mjs';

const ROW_HEIGHT = 30;
// Rows of two lines in small windows; the style sheet's query and height match these.
const NARROW_ROW_HEIGHT = 64;
const NARROW_QUERY = '(max-width: 600px)';

function rowHeight() {
  return window.matchMedia && window.matchMedia(NARROW_QUERY).matches ? NARROW_ROW_HEIGHT : ROW_HEIGHT;
}

// Shows a path as its folders and its last element, so that a narrow cell shortens the
// folders (in the middle of the path) before the name. The element's text stays the path.
function setPath(el, path) {
  const p = String(path ?? '');
  const cut = p.lastIndexOf('/', p.length - 2) + 1;
  el.title = p;
  if (!el.parts) {
    const head = document.createElement('span');
    head.className = 'path-head';
    const tail = document.createElement('span');
    tail.className = 'path-tail';
    el.replaceChildren(head, tail);
    el.parts = { head, tail };
  }
  el.parts.head.textContent = p.slice(0, cut);
  el.parts.tail.textContent = p.slice(cut);
}
const TYPE_CLASS = ['is-modified', 'is-deleted', 'is-unmodified', 'is-skipped'];

function cell(cls) {
  const el = document.createElement('span');
  el.className = 'cell ' + cls;
  return el;
}

// The simulation results of the shown run: filter, header checkbox, rows, "Sync Files (n)".
export class ResultsTable {
  constructor() {
    this.set = null;
    this.projectId = '';
    this.syncId = '';
    this.cursor = 0;
    this.listEl = document.getElementById('run-list');
    this.filterEl = document.getElementById('run-filter');
    this.checkAll = document.getElementById('run-check-all');
    this.syncButton = document.getElementById('run-sync');
    this.totalEl = document.getElementById('run-total');
    this.list = new VirtualList(this.listEl, {
      rowHeight,
      create: () => this.createRow(),
      render: (row, k) => this.renderRow(row, k),
    });
    this.listEl.addEventListener('click', (e) => this.onClick(e));
    this.listEl.addEventListener('keydown', (e) => this.onKey(e));
    this.listEl.addEventListener('focus', () => this.list.draw());
    this.filterEl.addEventListener('change', () => this.setFilter(this.filterEl.value));
    this.checkAll.addEventListener('change', () => {
      if (!this.set) return;
      this.set.setAll(this.checkAll.checked);
      this.refresh();
    });
  }

  // Shows `set` (a ResultSet) of run `syncId` of project `projectId`.
  show(set, projectId, syncId) {
    const same = this.set === set;
    this.set = set;
    this.projectId = projectId;
    this.syncId = syncId;
    if (!same) this.cursor = 0;
    const big = set.length > MAX_FILTERABLE_ITEMS;
    if (big) set.filter = 'all';
    this.filterEl.disabled = big;
    this.filterEl.title = big ? 'More than ' + MAX_FILTERABLE_ITEMS + ' items cannot be filtered' : '';
    this.filterEl.replaceChildren(...FILTERS.map(([name, label]) => {
      const o = document.createElement('option');
      o.value = name;
      o.textContent = label + ' (' + set.filterCount(name) + ')';
      return o;
    }));
    this.filterEl.value = set.filter;
    this.rows = set.rows();
    this.list.setCount(set.rowCount(), same);
    this.updateSelection();
  }

  setFilter(name) {
    if (!this.set || this.filterEl.disabled) return;
    this.set.filter = name;
    this.rows = this.set.rows();
    this.cursor = 0;
    this.list.setCount(this.set.rowCount());
    this.updateSelection();
  }

  index(k) {
    return this.rows ? this.rows[k] : k;
  }

  createRow() {
    const row = document.createElement('div');
    row.className = 'results-row';
    row.setAttribute('role', 'option');
    const check = cell('cell-check');
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.tabIndex = -1;
    box.setAttribute('aria-hidden', 'true');
    check.append(box);
    const file = cell('cell-file');
    const name = document.createElement('span');
    name.className = 'file-path';
    const cmp = document.createElement('a');
    cmp.className = 'compare';
    cmp.target = '_blank';
    cmp.rel = 'noopener';
    cmp.title = 'Compare the two copies';
    cmp.setAttribute('aria-label', 'Compare the two copies');
    const img = document.createElement('img');
    img.src = 'images/compare.svg';
    img.alt = '';
    img.width = 16;
    img.height = 16;
    cmp.append(img);
    file.append(name, cmp);
    const size = cell('cell-size');
    const res = cell('cell-res');
    row.append(check, file, size, res);
    row.parts = { box, name, cmp, size, res };
    return row;
  }

  renderRow(row, k) {
    const set = this.set;
    const i = this.index(k);
    const item = set.item(i);
    const { box, name, cmp, size, res } = row.parts;
    row.id = 'rr-' + k;
    row.className = 'results-row ' + (TYPE_CLASS[set.type[i]] || '') + (k === this.cursor ? ' is-cursor' : '');
    row.setAttribute('aria-selected', String(item.s));
    row.setAttribute('aria-disabled', String(!set.isSelectable(i)));
    row.setAttribute('aria-posinset', String(k + 1));
    row.setAttribute('aria-setsize', String(this.list.count));
    box.hidden = !set.isSelectable(i);
    box.checked = item.s;
    setPath(name, item.p);
    if (item.c) {
      cmp.hidden = false;
      cmp.href = diffUrl(this.projectId, this.syncId, item.p);
    } else {
      cmp.hidden = true;
      cmp.removeAttribute('href');
    }
    size.textContent = sizeText(item);
    res.textContent = resolutionText(item);
  }

  onClick(e) {
    const row = e.target.closest('.results-row');
    if (!row || row.rowIndex === undefined || row.rowIndex < 0 || !this.set) return;
    if (e.target.closest('a.compare')) return;
    const k = row.rowIndex;
    const i = this.index(k);
    this.cursor = k;
    if (e.target === row.parts.box) this.set.setSelected(i, row.parts.box.checked);
    else this.set.toggle(i);
    this.refresh();
  }

  onKey(e) {
    if (!this.set || this.list.count === 0) return;
    const page = Math.max(1, this.list.visibleRows() - 2);
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page, Home: -Infinity, End: Infinity };
    if (e.key in moves) {
      e.preventDefault();
      this.cursor = Math.max(0, Math.min(this.list.count - 1, this.cursor + moves[e.key]));
      this.list.reveal(this.cursor);
      this.listEl.setAttribute('aria-activedescendant', 'rr-' + this.cursor);
      return;
    }
    const i = this.index(this.cursor);
    if (e.key === ' ') {
      e.preventDefault();
      this.set.toggle(i);
      this.refresh();
    } else if (e.key === 'Enter' && this.set.isComparable(i)) {
      e.preventDefault();
      window.open(diffUrl(this.projectId, this.syncId, this.set.paths[i]), '_blank', 'noopener');
    }
  }

  refresh() {
    this.list.draw();
    this.updateSelection();
  }

  updateSelection() {
    const set = this.set;
    const n = set.selectedCount;
    this.syncButton.disabled = n === 0;
    this.syncButton.textContent = n === 0 ? 'Sync Files' : 'Sync Files (' + n + ')';
    this.totalEl.textContent = n === 0 ? '' : '(' + formatSize(set.selectedSize, '0 bytes') + ')';
    const state = set.filterState();
    this.checkAll.disabled = set.filterSelection().can === 0;
    this.checkAll.checked = state === 'all';
    this.checkAll.indeterminate = state === 'some';
    this.listEl.setAttribute('aria-activedescendant', 'rr-' + this.cursor);
  }
}

// The result of a synchronisation: each item's path and result line, failures highlighted.
export class EndTable {
  constructor() {
    this.results = [];
    this.listEl = document.getElementById('end-list');
    this.list = new VirtualList(this.listEl, {
      rowHeight,
      create: () => {
        const row = document.createElement('div');
        row.className = 'results-row end-row';
        row.setAttribute('role', 'listitem');
        const file = cell('cell-file');
        const name = document.createElement('span');
        name.className = 'file-path';
        file.append(name);
        const res = cell('cell-res');
        row.append(file, res);
        row.parts = { file: name, res };
        return row;
      },
      render: (row, i) => {
        const r = this.results[i];
        row.classList.toggle('is-failure', !r.s);
        setPath(row.parts.file, r.p);
        row.parts.res.textContent = r.r;
      },
    });
  }

  show(results) {
    const same = this.results === results;
    this.results = results;
    this.list.setCount(results.length, same);
  }
}
