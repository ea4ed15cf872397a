// The accessibility gate every page, view and dialog of the dashboard passes. One call per
// view or dialog:
//
//   const gate = await createGate(chromium);
//   await gate.view("Inbox", `${server.url}/#/inbox`);
//   await gate.dialog("Add account", `${server.url}/#/accounts`, { opener: (page) => page.getByRole("button", { name: "Add account" }) });
//
// In light and dark theme, at 1400×900 and at 390×844, and with forced colours, it checks:
//   - axe-core: no violation at all, except moderate or minor ones the caller accepts by rule
//     id with a reason (serious and critical ones cannot be accepted);
//   - the keyboard: Tab reaches every control, in reading order within each region (card by
//     card where cards stand side by side), never an invisible one and never one hidden
//     behind a sticky bar; each shows a focus mark whose pixels differ from the unfocused
//     ones by at least 3:1 over at least the control's perimeter (compared on screenshots,
//     so forced colours are judged as rendered);
//   - state marks: the two states of a switch, and the current item of a navigation, differ
//     visibly (3:1) in every mode, forced colours included;
//   - phones: no horizontal overflow of the page or of an open dialog, and a value cut short
//     with an ellipsis has its full text in a title;
//   - dialogs: Escape closes them and the focus returns to the control that opened them.
// All problems of a view are collected and reported together.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { inflateSync } from "node:zlib";

const AXE_SOURCE = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

export const DESKTOP = { width: 1400, height: 900 };
export const PHONE = { width: 390, height: 844 };

// Real-world values that are long without being absurd, for the narrow-screen check.
export const LONG_VALUES = {
  address: "alexandra.konstantinopoulou@finance-operations.example.co.uk", // 60 characters
  subject: "Re: Invoice 2026-0412 for the Q2 facilities maintenance contract: revised schedule, new rates and the signed annex B.pdf", // 120
  accountName: "Konstantinopoulou-Montgomery Finance & Operations (shared mailbox)",
  senderName: "Alexandra Konstantinopoulou-Montgomery (Finance & Operations, EMEA)",
  url: "https://portal.finance-operations.example.co.uk/contracts/2026-0412/annex-b/download?token=9f8e7d6c5b4a39281706f5e4d3c2b1a0&utm_source=email&utm_campaign=q2-facilities",
  shortName: "finance-operations-archive-2026", // the longest short name allowed: 31
  category: "accounts-payable-and-receivable-notifications",
};

// The Tab walk runs once per layout; the other colour modes recheck the focus mark of one
// control of each kind the walk met.
const MODES = [
  { key: "light desktop", colorScheme: "light", forcedColors: "none", viewport: DESKTOP, axe: true, walk: true, marks: true },
  { key: "dark desktop", colorScheme: "dark", forcedColors: "none", viewport: DESKTOP, axe: true, focusMarks: true, marks: true },
  { key: "light phone", colorScheme: "light", forcedColors: "none", viewport: PHONE, axe: true, walk: true, narrow: true },
  { key: "dark phone", colorScheme: "dark", forcedColors: "none", viewport: PHONE, axe: true, narrow: true },
  { key: "forced colours", colorScheme: "light", forcedColors: "active", viewport: DESKTOP, focusMarks: true, marks: true },
];

const UNACCEPTABLE = new Set(["serious", "critical"]);
const MIN_CONTRAST = 3;
const MAX_TAB_STOPS = 160;

// ---- Pixels ----

/** Decodes an 8-bit, non-interlaced RGB or RGBA PNG (what Chromium's screenshots are). */
function decodePng(buffer) {
  let offset = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const data = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString("ascii", offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colorType, , , interlace] = body.subarray(8, 13);
      if (depth !== 8 || interlace !== 0 || (colorType !== 2 && colorType !== 6)) throw new Error(`unsupported PNG (depth ${depth}, colour type ${colorType})`);
      channels = colorType === 6 ? 4 : 3;
    } else if (type === "IDAT") {
      data.push(body);
    }
    offset += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(width * height * 3);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? line[i - channels] : 0;
      const up = previous[i];
      const upLeft = i >= channels ? previous[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = left;
      else if (filter === 2) add = up;
      else if (filter === 3) add = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const pa = Math.abs(p - left);
        const pb = Math.abs(p - up);
        const pc = Math.abs(p - upLeft);
        add = pa <= pb && pa <= pc ? left : pb <= pc ? up : upLeft;
      }
      line[i] = (line[i] + add) & 0xff;
    }
    for (let x = 0; x < width; x++) line.copy(out, (y * width + x) * 3, x * channels, x * channels + 3);
    previous = line;
  }
  return { width, height, rgb: out };
}

const LINEAR = Array.from({ length: 256 }, (_, v) => {
  const c = v / 255;
  return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
});

function luminance(rgb, i) {
  return 0.2126 * LINEAR[rgb[i]] + 0.7152 * LINEAR[rgb[i + 1]] + 0.0722 * LINEAR[rgb[i + 2]];
}

/** Pixels whose colours in the two images differ by at least 3:1 in contrast. */
function contrastingPixels(a, b) {
  let count = 0;
  for (let i = 0; i < a.rgb.length; i += 3) {
    const la = luminance(a.rgb, i);
    const lb = luminance(b.rgb, i);
    const ratio = (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05);
    if (ratio >= MIN_CONTRAST) count++;
  }
  return count;
}

// ---- The gate ----

/**
 * Creates the gate on one page of the launched browser (support.mjs launchBrowser()); every
 * view and dialog is checked on that page, so the gate costs no browser or context per view.
 */
export async function createGate(launched) {
  const page = await launched.context.newPage();
  page.setDefaultTimeout(20_000);
  const cdp = await launched.context.newCDPSession(page);
  const scriptErrors = [];
  page.on("pageerror", (error) => scriptErrors.push(String(error)));
  const timings = [];
  // Kinds of control whose focus mark was checked, per colour mode: the header's controls are
  // judged once, not once per view.
  const checkedKinds = new Set();
  let currentMode = null;
  let tabStops = 0;
  let lastPhases = {};

  async function applyMode(mode) {
    await page.emulateMedia({ colorScheme: mode.colorScheme, forcedColors: mode.forcedColors, reducedMotion: "reduce" });
    await page.setViewportSize(mode.viewport);
    await page.mouse.move(0, 0);
    await settle();
    currentMode = mode;
  }

  function settle() {
    return page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
  }

  /** A screenshot of `clip`, given in viewport coordinates while the page is scrolled by `scroll`. */
  async function shot(clip, scroll) {
    const { data } = await cdp.send("Page.captureScreenshot", { format: "png", clip: { ...clip, x: clip.x + scroll.x, y: clip.y + scroll.y, scale: 1 } });
    return decodePng(Buffer.from(data, "base64"));
  }

  async function runAxe(scope, accept, problems, label) {
    // Evaluated through the debugging protocol, so a Content-Security-Policy cannot block it.
    if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(AXE_SOURCE);
    const violations = await page.evaluate(async (selector) => {
      const context = selector ? document.querySelector(selector) : document;
      const result = await window.axe.run(context, { resultTypes: ["violations"] });
      return result.violations.map((v) => ({
        id: v.id,
        impact: v.impact,
        help: v.help,
        nodes: v.nodes.slice(0, 4).map((n) => `${n.target.join(" ")}${n.failureSummary ? ` (${n.failureSummary.replace(/\s+/g, " ").slice(0, 200)})` : ""}`),
      }));
    }, scope);
    for (const v of violations) {
      if (accept[v.id] && !UNACCEPTABLE.has(v.impact)) continue;
      problems.push(`${label}: axe ${v.impact} ${v.id}: ${v.help}\n      ${v.nodes.join("\n      ")}`);
    }
  }

  /**
   * No horizontal overflow of the page, nor of an open dialog (`scope`; a dialog is fixed,
   * so what it cannot hold is cut off or scrolls sideways instead of widening the page); text
   * cut short by an ellipsis has its full value in a title.
   */
  async function checkNarrow(scope, problems, label) {
    const found = await page.evaluate((selector) => {
      const out = [];
      const dialog = selector ? document.querySelector(selector) : null;
      if (dialog) {
        const box = dialog.getBoundingClientRect();
        if (box.left < -1 || box.right > document.documentElement.clientWidth + 1) out.push(`the dialog (${Math.round(box.width)}px) does not fit in the viewport`);
        for (const el of [dialog, ...dialog.querySelectorAll("*")]) {
          const overflowX = getComputedStyle(el).overflowX;
          // Boxes cut short on purpose (an ellipsis, a visually hidden text) clip within themselves.
          if ((el === dialog || overflowX === "auto" || overflowX === "scroll") && el.scrollWidth > el.clientWidth + 1)
            out.push(`<${el.tagName.toLowerCase()} class="${el.className}"> in the dialog is ${el.scrollWidth}px wide inside ${el.clientWidth}px: its content ${el === dialog ? "is cut off" : "scrolls sideways"}`);
        }
      }
      const width = document.documentElement.clientWidth;
      if (document.documentElement.scrollWidth > width + 1 || document.body.scrollWidth > width + 1) {
        // Whether a box between the element and the page clips it: the chain of containing
        // blocks, so that an absolutely positioned element escapes a scroller that is not
        // positioned (the usual way a visually hidden text widens a page).
        const clipped = (el) => {
          let node = el;
          while (node && node !== document.body) {
            const position = getComputedStyle(node).position;
            if (position === "fixed") return true;
            let next = node.parentElement;
            if (position === "absolute") while (next && next !== document.body && getComputedStyle(next).position === "static") next = next.parentElement;
            if (next && next !== document.body && getComputedStyle(next).overflowX !== "visible") return true;
            node = next;
          }
          return false;
        };
        const wide = [...document.body.querySelectorAll("*")]
          .filter((el) => el.getBoundingClientRect().right > width + 1 && !clipped(el))
          .slice(0, 5)
          .map((el) => `<${el.tagName.toLowerCase()} class="${el.className}"> ${Math.round(el.getBoundingClientRect().right)}px`);
        out.push(`the page is ${document.documentElement.scrollWidth}px wide in a ${width}px viewport: ${wide.join(", ")}`);
      }
      for (const el of document.querySelectorAll("body *")) {
        const style = getComputedStyle(el);
        if (style.textOverflow !== "ellipsis" || el.scrollWidth <= el.clientWidth + 1) continue;
        const full = el.textContent.trim();
        const titled = el.closest("[title]")?.getAttribute("title") || "";
        if (!titled.includes(full)) out.push(`"${full.slice(0, 60)}" is cut short without its full text in a title`);
      }
      return out;
    }, scope);
    for (const f of found) problems.push(`${label}: ${f}`);
  }

  /**
   * Switches and current navigation items: the element drawn in its other state (the
   * attribute flipped for a moment, no click) must differ visibly from how it is drawn now.
   */
  async function checkStateMarks(problems, label) {
    const targets = await page.evaluate(() => {
      const seen = new Set();
      const out = [];
      const modal = [...document.querySelectorAll("dialog[open]")].find((d) => d.matches(":modal"));
      for (const el of document.querySelectorAll("[role=switch], [aria-current]")) {
        if (modal && !modal.contains(el)) continue;
        if (!el.checkVisibility()) continue;
        const attribute = el.getAttribute("role") === "switch" ? "aria-checked" : "aria-current";
        const kind = `${attribute}|${el.className}|${el.getAttribute(attribute)}`;
        if (seen.has(kind)) continue;
        seen.add(kind);
        el.scrollIntoView({ block: "center", inline: "nearest" });
        window.__a11yMarks = window.__a11yMarks || [];
        window.__a11yMarks.push(el);
        out.push({ index: window.__a11yMarks.length - 1, attribute, value: el.getAttribute(attribute), name: el.getAttribute("aria-label") || el.textContent.trim() });
      }
      return out;
    });
    for (const t of targets) {
      const { rect, scroll } = await page.evaluate((i) => {
        const r = window.__a11yMarks[i].getBoundingClientRect();
        return { rect: { x: r.x, y: r.y, width: r.width, height: r.height }, scroll: { x: scrollX, y: scrollY } };
      }, t.index);
      const clip = clipAround(rect, 0);
      if (!clip) continue;
      const before = await shot(clip, scroll);
      await page.evaluate(({ index, attribute, value }) => {
        const el = window.__a11yMarks[index];
        if (attribute === "aria-checked") el.setAttribute(attribute, value === "true" ? "false" : "true");
        else el.removeAttribute(attribute);
      }, t);
      const after = await shot(clip, scroll);
      await page.evaluate(({ index, attribute, value }) => window.__a11yMarks[index].setAttribute(attribute, value), t);
      const changed = contrastingPixels(before, after);
      const needed = 2 * Math.min(clip.width, clip.height);
      if (changed < needed) problems.push(`${label}: the ${t.attribute}="${t.value}" state of "${t.name}" is not visible (${changed} of ${needed} pixels change by 3:1)`);
    }
    await page.evaluate(() => {
      window.__a11yMarks = [];
    });
    await settle();
  }

  function clipAround(rect, margin) {
    const { width, height } = currentMode.viewport;
    const x = Math.max(0, Math.floor(rect.x - margin));
    const y = Math.max(0, Math.floor(rect.y - margin));
    const right = Math.min(width, Math.ceil(rect.x + rect.width + margin));
    const bottom = Math.min(height, Math.ceil(rect.y + rect.height + margin));
    if (right - x < 1 || bottom - y < 1) return null;
    return { x, y, width: right - x, height: bottom - y };
  }

  /** Describes the focused element; null when the focus is on the page itself. */
  function describeFocus() {
    return page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body || el === document.documentElement) return null;
      const ids = (window.__a11yIds = window.__a11yIds || new WeakMap());
      if (!ids.has(el)) ids.set(el, (window.__a11yNext = (window.__a11yNext || 0) + 1));
      (window.__a11yById = window.__a11yById || new Map()).set(ids.get(el), new WeakRef(el));
      const region = el.closest("dialog, header, nav, main, footer, aside, [role=dialog]") || document.body;
      // Positions within the nearest scrolling box below the region, so that scrolling while
      // tabbing does not reorder them.
      let scroller = null;
      for (let p = el.parentElement; p && p !== region; p = p.parentElement) {
        const style = getComputedStyle(p);
        if (/(auto|scroll)/.test(style.overflowX + style.overflowY)) {
          scroller = p;
          break;
        }
      }
      const base = (scroller || region).getBoundingClientRect();
      const r = el.getBoundingClientRect();
      const dx = scroller ? scroller.scrollLeft : region === document.body ? window.scrollX : 0;
      const dy = scroller ? scroller.scrollTop : region === document.body ? window.scrollY : 0;
      const boxOf = (rect) => ({ top: rect.top - base.top + dy, bottom: rect.bottom - base.top + dy, left: rect.left - base.left + dx, right: rect.right - base.left + dx });
      // The card (section) the control is in, within the same scrolling box: from one card to
      // the next, the cards' boxes give the order, so that cards side by side are read one
      // after the other.
      let card = el.closest("section");
      if (card && (card === region || !region.contains(card) || (scroller && !scroller.contains(card)))) card = null;
      if (card && !ids.has(card)) ids.set(card, (window.__a11yNext = (window.__a11yNext || 0) + 1));
      const cx = Math.min(Math.max(r.x + r.width / 2, 0), innerWidth - 1);
      const cy = Math.min(Math.max(r.y + r.height / 2, 0), innerHeight - 1);
      const hit = document.elementFromPoint(cx, cy);
      const covered = hit && !el.contains(hit) && !hit.contains(el) && !(el.labels && [...el.labels].some((l) => l.contains(hit)));
      let bg = "transparent";
      for (let p = el; p; p = p.parentElement) {
        const c = getComputedStyle(p).backgroundColor;
        if (c && c !== "transparent" && !/rgba\(.*,\s*0\)$/.test(c)) {
          bg = c;
          break;
        }
      }
      const name = (el.getAttribute("aria-label") || el.labels?.[0]?.textContent || el.textContent || el.getAttribute("name") || "").trim().replace(/\s+/g, " ").slice(0, 50);
      return {
        id: ids.get(el),
        name: `<${el.tagName.toLowerCase()}${el.type ? ` ${el.type}` : ""}> "${name}"`,
        region: `${region.tagName.toLowerCase()}${scroller ? `/${scroller.className || scroller.tagName}` : ""}`,
        box: boxOf(r),
        card: card ? { id: ids.get(card), box: boxOf(card.getBoundingClientRect()) } : null,
        rect: { x: r.x, y: r.y, width: r.width, height: r.height },
        scroll: { x: scrollX, y: scrollY },
        covered: covered ? `<${hit.tagName.toLowerCase()} class="${hit.className}">` : null,
        signature: [el.tagName, el.type, el.getAttribute("role"), el.className, el.getAttribute("aria-current"), el.getAttribute("aria-checked"), bg].join("|"),
      };
    });
  }

  /** The controls Tab should reach now: visible, enabled, not inert, one per radio group. */
  function expectedStops() {
    return page.evaluate(() => {
      const ids = (window.__a11yIds = window.__a11yIds || new WeakMap());
      const modal = [...document.querySelectorAll("dialog[open]")].find((d) => d.matches(":modal"));
      const scope = modal || document;
      const radios = new Set();
      const out = [];
      const positive = [];
      for (const el of scope.querySelectorAll("a[href], button, input, select, textarea, summary, iframe, [tabindex], [contenteditable]")) {
        if (el.tabIndex > 0) positive.push(el.outerHTML.slice(0, 80));
        if (el.tabIndex < 0 || el.matches(":disabled") || el.closest("[inert]") || (el.type === "hidden" && el.tagName === "INPUT")) continue;
        if (!el.checkVisibility({ visibilityProperty: true })) continue;
        if (el.type === "radio") {
          const group = `${el.form ? "" : "doc"}|${el.name}`;
          const checked = el.name ? scope.querySelector(`input[type=radio][name="${CSS.escape(el.name)}"]:checked`) : null;
          if (radios.has(group) || (checked && checked !== el)) continue;
          radios.add(group);
        }
        if (!ids.has(el)) ids.set(el, (window.__a11yNext = (window.__a11yNext || 0) + 1));
        out.push({ id: ids.get(el), name: `<${el.tagName.toLowerCase()}> "${(el.getAttribute("aria-label") || el.textContent || el.name || "").trim().slice(0, 40)}"` });
      }
      return { stops: out, positive };
    });
  }

  /**
   * Tabs once around the page (or the open dialog) and checks reachability, order, obscured
   * controls and the focus mark of each kind of control once per mode.
   */
  /**
   * The focus mark of the focused element (described by describeFocus()): the screenshot with
   * the focus against the one without, over the element and a margin for an outside outline.
   */
  async function checkFocusMark(focus, problems, label) {
    const clip = clipAround(focus.rect, 8);
    if (!clip) {
      problems.push(`${label}: ${focus.name} is outside the viewport when focused`);
      return;
    }
    const focused = await shot(clip, focus.scroll);
    await page.evaluate(() => document.activeElement?.blur());
    const unfocused = await shot(clip, focus.scroll);
    const changed = contrastingPixels(focused, unfocused);
    const needed = Math.round(2 * (Math.min(focus.rect.width, clip.width) + Math.min(focus.rect.height, clip.height)));
    if (changed < needed) problems.push(`${label}: the focus mark of ${focus.name} is too faint (${changed} of ${needed} pixels change by 3:1)`);
  }

  /**
   * Tabs once around the page (or the open dialog): every control is reached, in reading
   * order, none is hidden behind a sticky bar, and each kind of control (tag, classes, state,
   * background) shows a visible focus mark. Returns { signature: element id } of the kinds met,
   * for the other colour modes.
   */
  async function walk(problems, label, kinds) {
    const { stops, positive } = await expectedStops();
    for (const p of positive) problems.push(`${label}: positive tabindex changes the reading order: ${p}`);
    const visited = [];
    const seen = new Set();
    for (let i = 0; i < MAX_TAB_STOPS; i++) {
      await page.keyboard.press("Tab");
      const focus = await describeFocus();
      if (!focus) continue;
      if (seen.has(focus.id)) break;
      seen.add(focus.id);
      visited.push(focus);
      if (focus.covered) problems.push(`${label}: ${focus.name} is hidden behind ${focus.covered} when focused`);
      if (!kinds.has(focus.signature)) kinds.set(focus.signature, focus.id);
      const kind = `${currentMode.key}|${focus.signature}`;
      if (!checkedKinds.has(kind)) {
        checkedKinds.add(kind);
        await checkFocusMark(focus, problems, label);
      }
    }
    tabStops += visited.length;
    if (visited.length >= MAX_TAB_STOPS) problems.push(`${label}: Tab never came back to the first control (a focus trap?)`);

    const reached = new Set(visited.map((v) => v.id));
    for (const stop of stops) if (!reached.has(stop.id)) problems.push(`${label}: ${stop.name} cannot be reached with Tab`);
    const expected = new Set(stops.map((s) => s.id));
    for (const v of visited) if (!expected.has(v.id)) problems.push(`${label}: Tab stops on ${v.name}, which is not a visible control`);

    // Reading order within each region and scrolling box: the next control is below the
    // previous one, or on the same line further right; from one card to another, the same
    // holds for the cards.
    const start = visited.findIndex((v) => v.id === stops[0]?.id);
    const ordered = start > 0 ? [...visited.slice(start), ...visited.slice(0, start)] : visited;
    for (let i = 1; i < ordered.length; i++) {
      const a = ordered[i - 1];
      const b = ordered[i];
      if (a.region !== b.region) continue;
      // Cards compare as wholes only when neither holds the other: from a card nested in a step
      // to the step's own buttons, the controls themselves give the order.
      const encloses = (outer, inner) => outer.top <= inner.top && outer.bottom >= inner.bottom && outer.left <= inner.left && outer.right >= inner.right;
      const disjointCards = a.card && b.card && a.card.id !== b.card.id && !encloses(a.card.box, b.card.box) && !encloses(b.card.box, a.card.box);
      const [from, to] = disjointCards ? [a.card.box, b.card.box] : [a.box, b.box];
      const below = to.top >= from.bottom - 4;
      const sameLine = Math.min(from.bottom, to.bottom) - Math.max(from.top, to.top) > 0 && to.left >= from.left - 4;
      if (!below && !sameLine) problems.push(`${label}: Tab goes from ${a.name} back to ${b.name}, against the reading order`);
    }
  }

  /**
   * In the other colour modes the layout and the order are the same, only the colours change:
   * one control of each kind met by the walk is focused again (after a key press, so that it
   * shows its keyboard focus mark) and its mark checked.
   */
  async function recheckFocusMarks(problems, label, kinds) {
    for (const [signature, id] of kinds) {
      const kind = `${currentMode.key}|${signature}`;
      if (checkedKinds.has(kind)) continue;
      checkedKinds.add(kind);
      await page.keyboard.press("Shift");
      const focused = await page.evaluate((wanted) => {
        const el = (window.__a11yById || new Map()).get(wanted)?.deref();
        if (!el || !el.isConnected) return false;
        el.focus();
        return document.activeElement === el;
      }, id);
      if (!focused) continue;
      await settle();
      await checkFocusMark(await describeFocus(), problems, label);
    }
  }

  async function audit(label, { scope = null, accept = {}, prepare }) {
    for (const [id, reason] of Object.entries(accept)) assert.ok(typeof reason === "string" && reason.length > 10, `${label}: accepting ${id} needs a reason`);
    const problems = [];
    const kinds = new Map();
    const phases = {};
    const timed = async (phase, fn) => {
      const started = Date.now();
      await fn();
      phases[phase] = (phases[phase] || 0) + Date.now() - started;
    };
    for (const mode of MODES) {
      await timed("modes", () => applyMode(mode));
      if (prepare) await prepare();
      const where = `${label} [${mode.key}]`;
      if (mode.axe) await timed("axe", () => runAxe(scope, accept, problems, where));
      if (mode.narrow) await timed("narrow", () => checkNarrow(scope, problems, where));
      if (mode.marks) await timed("marks", () => checkStateMarks(problems, where));
      if (mode.walk) await timed("keyboard", () => walk(problems, where, kinds));
      else if (mode.focusMarks) await timed("keyboard", () => recheckFocusMarks(problems, where, kinds));
    }
    lastPhases = phases;
    await applyMode(MODES[0]);
    return problems;
  }

  async function load(url, ready) {
    // Views of one page that differ in the fragment are reached the way users reach them, by
    // the page's own router, which also spares loading axe again.
    await page.goto(url);
    await page.evaluate(() => window.scrollTo(0, 0));
    // Views follow the system theme here; a choice stored by another test would override it.
    await page.evaluate(() => {
      localStorage.removeItem("nimbal.theme");
      document.documentElement.removeAttribute("data-theme");
    });
    await applyMode(MODES[0]);
    if (ready) await ready(page);
    else await page.locator("h1").first().waitFor();
    await page.evaluate(() => document.fonts.ready);
  }

  function finish(label, started, problems) {
    const phases = [...Object.entries(lastPhases).map(([phase, ms]) => `${phase} ${ms}`), `${tabStops} Tab stops`].join(", ");
    tabStops = 0;
    timings.push([label, Date.now() - started, phases]);
    const errors = scriptErrors.splice(0);
    for (const e of errors) problems.push(`${label}: script error ${e}`);
    assert.deepEqual(problems, [], `${label} fails the accessibility gate:\n  ${problems.join("\n  ")}`);
  }

  return {
    page,
    timings,
    /**
     * Checks the page at `url` as it is once `ready(page)` resolves (default: an h1 is shown).
     * `accept`: { ruleId: reason } for moderate or minor axe findings that are acceptable here.
     */
    async view(label, url, { ready, accept = {} } = {}) {
      const started = Date.now();
      await load(url, ready);
      finish(label, started, await audit(label, { accept }));
    },
    /**
     * Opens a dialog from the page at `url` by keyboard (focus on `opener(page)`, Enter),
     * lets `act(page, dialog)` put it in the state to check (say, with errors shown), checks
     * it like a view, then closes it with Escape and checks that the focus is back on the
     * opener.
     */
    async dialog(label, url, { opener, ready, act, accept = {} }) {
      const started = Date.now();
      await load(url, ready);
      const button = opener(page);
      await button.focus();
      await page.keyboard.press("Enter");
      const dialog = page.locator("dialog[open]");
      await dialog.waitFor();
      if (act) await act(page, dialog);
      const problems = await audit(label, { scope: "dialog[open]", accept });
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" }).catch(() => problems.push(`${label}: Escape does not close the dialog`));
      if (!(await button.evaluate((el) => el === document.activeElement).catch(() => false))) {
        const where = await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 80));
        problems.push(`${label}: after Escape the focus is on ${where}, not on the control that opened the dialog`);
      }
      finish(label, started, problems);
    },
    async close() {
      await page.close();
    },
  };
}
