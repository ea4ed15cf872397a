// A keyboard-first message list that stays smooth with tens of thousands of rows: only the rows
// in (and just around) the visible part of its scroll box exist in the page, each absolutely
// placed on a canvas as tall as the whole list. It is a listbox with one tab stop (the current
// row, roving tabindex); arrows, j/k, Home/End and Page Up/Down move, Enter opens. Every row
// tells screen readers its position in the whole list (aria-posinset/aria-setsize).
import { el } from "./ui.js";

const OVERSCAN = 6;
const FALLBACK_ROW_HEIGHT = 84;

export class VirtualList {
  /**
   * renderRow(item, index) fills a fresh row element's content; keyOf(item) names an item
   * across redraws; onOpen(item, index) runs on Enter, o and a click; onSelect(item, index)
   * when the current row changes.
   */
  constructor({ label, renderRow, keyOf, onOpen = () => {}, onSelect = () => {} }) {
    this.items = [];
    this.current = -1;
    this.renderRow = renderRow;
    this.keyOf = keyOf;
    this.onOpen = onOpen;
    this.onSelect = onSelect;
    this.rows = new Map(); // index → row element in the page
    this.canvas = el("div", { class: "vlist-canvas", role: "listbox", "aria-label": label });
    this.element = el("div", { class: "vlist" }, this.canvas);
    this.frame = 0;
    this.element.addEventListener("scroll", () => this.schedule(), { passive: true });
    this.canvas.addEventListener("keydown", (event) => this.onKey(event));
    this.canvas.addEventListener("click", (event) => {
      const row = event.target.closest?.("[role=option]");
      if (!row) return;
      const index = Number(row.dataset.index);
      this.select(index, { focus: true });
      this.onOpen(this.items[index], index);
    });
    this.resizeObserver = new ResizeObserver(() => this.measureAndDraw());
    this.resizeObserver.observe(this.element);
  }

  destroy() {
    this.resizeObserver.disconnect();
    cancelAnimationFrame(this.frame);
  }

  setLabel(label) {
    this.canvas.setAttribute("aria-label", label);
  }

  get selectedItem() {
    return this.current >= 0 ? this.items[this.current] : null;
  }

  /** True while the keyboard focus is on one of the rows. */
  hasFocus() {
    return this.canvas.contains(document.activeElement);
  }

  /**
   * Replaces the items. The current row follows its item when it is still there; otherwise
   * the row at the same place (the next one after a removal) becomes current.
   */
  setItems(items, { keepFocus = this.hasFocus(), preferKey = null } = {}) {
    const previousKey = preferKey ?? (this.selectedItem ? this.keyOf(this.selectedItem) : null);
    const previousIndex = this.current;
    this.items = items;
    let next = previousKey === null ? -1 : items.findIndex((item) => this.keyOf(item) === previousKey);
    if (next < 0) next = items.length ? Math.min(Math.max(previousIndex, 0), items.length - 1) : -1;
    this.current = next;
    this.clearRows();
    this.measureAndDraw();
    if (keepFocus && this.current >= 0) this.focusCurrent();
    this.onSelect(this.selectedItem, this.current);
  }

  clearRows() {
    for (const row of this.rows.values()) row.remove();
    this.rows.clear();
  }

  /** Redraws one item in place (its content changed). */
  refresh(index) {
    const row = this.rows.get(index);
    if (!row) return;
    const hadFocus = row === document.activeElement;
    const fresh = this.buildRow(index);
    row.replaceWith(fresh);
    this.rows.set(index, fresh);
    if (hadFocus) fresh.focus({ preventScroll: true });
  }

  select(index, { focus = false, scroll = true } = {}) {
    if (!this.items.length) return;
    const next = Math.max(0, Math.min(index, this.items.length - 1));
    const changed = next !== this.current;
    const previous = this.rows.get(this.current);
    this.current = next;
    if (previous) this.markRow(previous, Number(previous.dataset.index));
    if (scroll) this.scrollToCurrent();
    this.draw();
    const row = this.rows.get(next);
    if (row) this.markRow(row, next);
    if (focus) this.focusCurrent();
    if (changed) this.onSelect(this.selectedItem, this.current);
  }

  /** Moves the current row; from outside the list the first press only goes to the list. */
  move(delta, options = { focus: true }) {
    if (!this.items.length) return;
    if (options.focus && !this.hasFocus() && this.current >= 0) {
      this.focusCurrent();
      return;
    }
    this.select((this.current < 0 ? 0 : this.current) + delta, options);
  }

  focusCurrent() {
    if (this.current < 0) return;
    this.scrollToCurrent();
    this.draw();
    this.rows.get(this.current)?.focus({ preventScroll: true });
  }

  /** The row element of the current item (drawn when needed), for returning the focus. */
  currentRow() {
    if (this.current < 0) return null;
    this.draw();
    return this.rows.get(this.current) || null;
  }

  scrollToCurrent() {
    const top = this.current * this.rowHeight;
    const view = this.element;
    if (top < view.scrollTop) view.scrollTop = top;
    else if (top + this.rowHeight > view.scrollTop + view.clientHeight) view.scrollTop = top + this.rowHeight - view.clientHeight;
  }

  onKey(event) {
    if (event.altKey || event.ctrlKey || event.metaKey) return;
    const page = Math.max(1, Math.floor(this.element.clientHeight / this.rowHeight) - 1);
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: page, PageUp: -page };
    if (event.key in moves) {
      event.preventDefault();
      this.move(moves[event.key]);
    } else if (event.key === "Home") {
      event.preventDefault();
      this.select(0, { focus: true });
    } else if (event.key === "End") {
      event.preventDefault();
      this.select(this.items.length - 1, { focus: true });
    } else if (event.key === "Enter" || event.key === " ") {
      event.preventDefault();
      if (this.selectedItem) this.onOpen(this.selectedItem, this.current);
    }
  }

  measureAndDraw() {
    const value = parseFloat(getComputedStyle(this.element).getPropertyValue("--row-h"));
    this.rowHeight = Number.isFinite(value) && value > 0 ? value : FALLBACK_ROW_HEIGHT;
    // Assigned through the style object, which a strict content policy allows.
    this.canvas.style.height = `${this.items.length * this.rowHeight}px`;
    this.draw();
  }

  schedule() {
    if (this.frame) return;
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      this.draw();
    });
  }

  /** Puts the rows of the visible window (plus a margin, plus the current row) in the page. */
  draw() {
    if (!this.rowHeight) return;
    const height = this.element.clientHeight || this.rowHeight * 8;
    const first = Math.max(0, Math.floor(this.element.scrollTop / this.rowHeight) - OVERSCAN);
    const last = Math.min(this.items.length - 1, Math.ceil((this.element.scrollTop + height) / this.rowHeight) + OVERSCAN);
    const wanted = new Set();
    for (let i = first; i <= last; i++) wanted.add(i);
    if (this.current >= 0) wanted.add(this.current);
    for (const [index, row] of this.rows) {
      // The focused row stays until the focus leaves it, so that scrolling never drops focus.
      if (!wanted.has(index) && row !== document.activeElement) {
        row.remove();
        this.rows.delete(index);
      }
    }
    for (const index of wanted) {
      if (this.rows.has(index)) continue;
      const row = this.buildRow(index);
      this.rows.set(index, row);
      this.canvas.append(row);
    }
  }

  buildRow(index) {
    const item = this.items[index];
    const row = el("div", {
      role: "option",
      class: "vlist-row",
      "aria-posinset": String(index + 1),
      "aria-setsize": String(this.items.length),
      dataset: { index: String(index), key: String(this.keyOf(item)) },
    });
    row.style.top = `${index * this.rowHeight}px`;
    row.style.height = `${this.rowHeight}px`;
    this.renderRow(row, item, index);
    this.markRow(row, index);
    return row;
  }

  markRow(row, index) {
    const isCurrent = index === this.current;
    row.setAttribute("aria-selected", isCurrent ? "true" : "false");
    row.tabIndex = isCurrent ? 0 : -1;
  }
}
