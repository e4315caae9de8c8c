// A list that draws only the rows in view: rows of one fixed height, a spacer that gives the
// scroll range, and a small pool of row elements filled again as the list scrolls. Lists taller
// than a browser lets an element be are scrolled proportionally.
const MAX_SPACER_PX = 8000000;
const EXTRA_ROWS = 4;

export class VirtualList {
  // container: the scrolling element (its height set by the style sheet).
  // options: rowHeight (px, or a function giving it, asked again when the window's size
  // changes: the style sheet may give small windows taller rows), create() → a row element,
  // render(el, index), count.
  constructor(container, { rowHeight, create, render }) {
    this.el = container;
    this.heightOf = typeof rowHeight === 'function' ? rowHeight : () => rowHeight;
    this.rowHeight = this.heightOf();
    if (typeof rowHeight === 'function') {
      window.addEventListener('resize', () => {
        const h = this.heightOf();
        if (h === this.rowHeight) return;
        const top = this.position().first;
        this.rowHeight = h;
        this.setCount(this.count, true);
        this.reveal(top);
      });
    }
    this.create = create;
    this.renderRow = render;
    this.count = 0;
    this.first = 0;
    this.spacer = document.createElement('div');
    this.spacer.className = 'vlist-spacer';
    this.layer = document.createElement('div');
    this.layer.className = 'vlist-rows';
    this.el.append(this.spacer, this.layer);
    this.pool = [];
    this.onScroll = () => this.draw();
    this.el.addEventListener('scroll', this.onScroll, { passive: true });
  }

  setCount(n, keepScroll = false) {
    this.count = n;
    this.spacer.style.height = Math.min(n * this.rowHeight, MAX_SPACER_PX) + 'px';
    if (!keepScroll) this.el.scrollTop = 0;
    this.draw();
  }

  visibleRows() {
    return Math.ceil((this.el.clientHeight || this.rowHeight * 20) / this.rowHeight) + 1;
  }

  // The index of the first row in view and the pixel offset of the row layer.
  position() {
    const top = this.el.scrollTop;
    const full = this.count * this.rowHeight;
    if (full <= MAX_SPACER_PX) {
      const first = Math.floor(top / this.rowHeight);
      return { first, offset: first * this.rowHeight };
    }
    const range = Math.max(1, MAX_SPACER_PX - this.el.clientHeight);
    const rows = Math.max(0, this.count - this.visibleRows() + 1);
    const first = Math.min(rows, Math.round((top / range) * rows));
    return { first, offset: top };
  }

  draw() {
    const want = Math.min(this.count, this.visibleRows() + EXTRA_ROWS);
    while (this.pool.length < want) {
      const row = this.create();
      this.pool.push(row);
      this.layer.append(row);
    }
    const { first, offset } = this.position();
    this.first = first;
    this.layer.style.transform = 'translateY(' + offset + 'px)';
    for (let k = 0; k < this.pool.length; k++) {
      const row = this.pool[k];
      const i = first + k;
      if (k >= want || i >= this.count) {
        if (!row.hidden) row.hidden = true;
        row.rowIndex = -1;
        continue;
      }
      if (row.hidden) row.hidden = false;
      row.rowIndex = i;
      this.renderRow(row, i);
    }
  }

  // Scrolls the least needed to bring row `i` into view.
  reveal(i) {
    if (i < 0 || i >= this.count) return;
    const full = this.count * this.rowHeight;
    if (full > MAX_SPACER_PX) {
      const rows = Math.max(1, this.count - this.visibleRows() + 1);
      const range = Math.max(1, MAX_SPACER_PX - this.el.clientHeight);
      const { first } = this.position();
      if (i < first || i >= first + this.visibleRows() - 2) {
        this.el.scrollTop = Math.min(range, (Math.max(0, i - 1) / rows) * range);
      }
    } else {
      const top = i * this.rowHeight;
      const view = this.el.clientHeight;
      if (top < this.el.scrollTop) this.el.scrollTop = top;
      else if (top + this.rowHeight > this.el.scrollTop + view) this.el.scrollTop = top + this.rowHeight - view;
    }
    this.draw();
  }

  // The row element showing index `i`, when it is drawn.
  rowFor(i) {
    return this.pool.find((r) => r.rowIndex === i) || null;
  }
}
