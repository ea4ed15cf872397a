// Shared building blocks of the pages: safe element construction, toasts, inline errors,
// busy buttons, dialogs and the "not available yet" state.
//
// Text from outside (names, subjects, senders, server messages) only ever enters the page as
// text nodes: el() treats every string child as text and never parses HTML.
import { icon } from "./icons.js";

/**
 * Creates an element. attrs: plain attributes, plus `class`, `dataset`, `on` (event map),
 * and properties such as `value`, `checked`, `disabled`, `hidden`. Children may be nodes,
 * strings (inserted as text), or null/false (skipped).
 *
 * A boolean attribute given as false is left out (`novalidate: false` means no attribute);
 * ARIA states are tokens, so `"aria-checked": false` is written as "false" (and true as "true").
 */
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined) continue;
    if (typeof value === "boolean" && key.startsWith("aria-")) {
      node.setAttribute(key, String(value));
      continue;
    }
    if (value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key === "on") for (const [type, fn] of Object.entries(value)) node.addEventListener(type, fn);
    else if (key === "text") node.textContent = value;
    else if (["value", "checked", "disabled", "hidden", "selected", "required", "readOnly"].includes(key)) node[key] = value;
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

/** Replaces all children of a node. */
export function replaceChildren(node, ...children) {
  node.replaceChildren();
  append(node, children);
  return node;
}

// ---- Toasts ----

function toastRegion() {
  let region = document.getElementById("toasts");
  if (!region) {
    region = el("div", { id: "toasts", class: "toasts", role: "status", "aria-live": "polite" });
    document.body.append(region);
  }
  return region;
}

/** The modal dialog that is open now, if any. */
function openModal() {
  return [...document.querySelectorAll("dialog[open]")].find((d) => d.matches(":modal")) || null;
}

/**
 * Shows a short message in the corner. kind: "info", "success" or "error". The region is a
 * polite live region that exists from page load, so screen readers announce what is added;
 * errors are alerts and announced at once. Each toast stays until closed or timed out.
 *
 * While a modal dialog is open everything outside it is inert, the live region included, so
 * nothing would be announced (nor seen, under the backdrop): the toast waits until the dialog
 * has closed and focus is back on the page.
 */
export function toast(message, kind = "info", options = {}) {
  const modal = openModal();
  if (modal) {
    modal.addEventListener("close", () => toast(message, kind, options), { once: true });
    return;
  }
  const { timeout } = options;
  const region = toastRegion();
  const item = el(
    "div",
    { class: `toast toast-${kind}`, role: kind === "error" ? "alert" : null },
    icon(kind === "error" ? "alert" : kind === "success" ? "check" : "info"),
    el("div", { class: "toast-text" }, message),
  );
  const close = el("button", { type: "button", class: "btn btn-ghost btn-icon", "aria-label": "Dismiss" }, icon("close", "icon icon-sm"));
  close.addEventListener("click", () => item.remove());
  item.append(close);
  region.append(item);
  const ms = timeout ?? (kind === "error" ? 9000 : 4500);
  if (ms > 0) setTimeout(() => item.remove(), ms);
}

// ---- Inline errors ----

/** Shows an error message (text, or an Error with a list of problems) in an inline box. */
export function showInlineError(box, error) {
  if (!box) return;
  const problems = error && Array.isArray(error.problems) && error.problems.length > 1 ? error.problems.map((p) => p.text ?? String(p)) : null;
  const message = typeof error === "string" ? error : error?.message || "Something went wrong.";
  box.className = "form-error";
  box.setAttribute("role", "alert");
  replaceChildren(
    box,
    icon("alert", "icon icon-sm"),
    problems ? el("ul", {}, problems.map((p) => el("li", {}, p))) : el("span", { class: "error-text" }, message),
  );
  box.hidden = false;
}

export function clearInlineError(box) {
  if (!box) return;
  box.hidden = true;
  box.replaceChildren();
}

/** Shows a success message in an inline box (announced politely). */
export function showInlineSuccess(box, message) {
  if (!box) return;
  box.className = "form-success";
  box.setAttribute("role", "status");
  replaceChildren(box, message);
  box.hidden = false;
}

// ---- Busy buttons ----

/**
 * Marks a button as working: spinner, optional temporary label, and presses ignored until the
 * returned function restores it. The button is not `disabled`, because a disabled button loses
 * the keyboard focus and the user would have to find their place again; it is aria-disabled
 * and swallows clicks and its form's submissions instead.
 */
export function setBusy(button, label) {
  if (!button) return () => {};
  const original = [...button.childNodes];
  const swallow = (event) => {
    event.preventDefault();
    event.stopImmediatePropagation();
  };
  const form = button.form || null;
  button.setAttribute("aria-disabled", "true");
  button.setAttribute("aria-busy", "true");
  button.addEventListener("click", swallow, true);
  form?.addEventListener("submit", swallow, true);
  if (label) replaceChildren(button, label);
  return () => {
    button.removeAttribute("aria-disabled");
    button.removeAttribute("aria-busy");
    button.removeEventListener("click", swallow, true);
    form?.removeEventListener("submit", swallow, true);
    if (label) replaceChildren(button, original);
  };
}

/** True while setBusy() holds the button. */
export function isBusy(button) {
  return button?.getAttribute("aria-busy") === "true";
}

// ---- Dialogs ----

/** Where a dialog puts the focus first: a field to fill in, else the safe way out. */
function initialFocus(dialog) {
  return (
    dialog.querySelector("[autofocus]") ||
    dialog.querySelector("input:not([type=checkbox]):not([type=radio]):not([type=hidden]), select, textarea") ||
    dialog.querySelector("button[value=cancel]") ||
    dialog.querySelector("button")
  );
}

/** An element that can take the focus now: still in the page and shown. */
function focusable(node) {
  return node instanceof HTMLElement && node.isConnected && node.getClientRects().length > 0 ? node : null;
}

/**
 * Opens a modal dialog built from `content` (nodes) with footer buttons. Native <dialog>: the
 * page behind is inert and Escape closes it. Resolves with the value of the button used, or
 * "cancel". `onSubmit(value, form)` may return false (or a promise of false) to keep it open.
 *
 * On close the focus goes back where the user was: the element that had it when the dialog
 * opened, or, when the page was redrawn meanwhile, the element `returnFocus()` names (the
 * redrawn row, the next one after a removal). The view's heading is the last resort.
 */
export function openDialog({ title, content = [], buttons = [], onSubmit, labelledBy, returnFocus } = {}) {
  const opener = document.activeElement;
  return new Promise((resolve) => {
    const titleId = `dialog-title-${Math.random().toString(36).slice(2, 9)}`;
    const form = el("form", { method: "dialog", novalidate: true });
    const dialog = el("dialog", { class: "dialog", "aria-labelledby": labelledBy || titleId });
    const footer = el("div", { class: "dialog-footer" });
    // Closing hands the focus back at once, in the same task: a key pressed right after the
    // dialog went away goes where the user is, never to the closed dialog.
    let finished = false;
    const finish = (value) => {
      if (finished) return;
      finished = true;
      if (dialog.open) dialog.close(value);
      dialog.remove();
      const target = focusable(returnFocus?.()) || focusable(opener) || document.querySelector("main h1, main");
      target?.focus();
      resolve(value || dialog.returnValue || "cancel");
    };
    for (const b of buttons) {
      footer.append(
        el(
          "button",
          {
            type: b.value === "cancel" ? "button" : "submit",
            value: b.value,
            class: `btn ${b.className || ""}`.trim(),
            on: b.value === "cancel" ? { click: () => finish("cancel") } : {},
          },
          b.label,
        ),
      );
    }
    form.append(el("div", { class: "dialog-body" }, el("h2", { id: titleId }, title), content), footer);
    dialog.append(form);

    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      const submitter = event.submitter || footer.querySelector("button[type=submit]");
      const value = submitter?.value || "ok";
      if (onSubmit) {
        const restore = setBusy(submitter);
        let keepOpen = false;
        try {
          keepOpen = (await onSubmit(value, form)) === false;
        } finally {
          if (dialog.isConnected) restore();
        }
        if (keepOpen) return;
      }
      finish(value);
    });
    // Closed some other way (the browser's own close request).
    dialog.addEventListener("close", () => finish(dialog.returnValue || "cancel"));
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      finish("cancel");
    });
    document.body.append(dialog);
    dialog.showModal();
    initialFocus(dialog)?.focus();
  });
}

/** A yes/no confirmation. Resolves true when confirmed. */
export async function confirmDialog({ title, message, confirmLabel = "Confirm", danger = false, extra = [], onConfirm, returnFocus }) {
  const result = await openDialog({
    title,
    content: [el("p", { class: "muted" }, message), extra],
    buttons: [
      { value: "cancel", label: "Cancel" },
      { value: "confirm", label: confirmLabel, className: danger ? "btn-danger" : "btn-primary" },
    ],
    onSubmit: onConfirm,
    returnFocus,
  });
  return result === "confirm";
}

// ---- Skip links ----

/**
 * Makes a skip link move the focus without touching the address: the dashboard and the wizard
 * keep their place in the URL's fragment, and "#main" there would send a reload elsewhere.
 */
export function wireSkipLink(link, target) {
  link?.addEventListener("click", (event) => {
    event.preventDefault();
    const node = typeof target === "function" ? target() : target;
    if (!node) return;
    if (!node.hasAttribute("tabindex") && !node.matches("a[href], button, input, select, textarea")) node.setAttribute("tabindex", "-1");
    node.focus();
  });
}

// ---- States ----

/** The calm placeholder shown where a feature's server side is not part of this version yet. */
export function unavailableState(title, message) {
  return el(
    "div",
    { class: "notice", role: "note" },
    icon("clock"),
    el("div", {}, el("strong", {}, title || "Not available yet"), el("p", {}, message || "This part of Nimbal Email arrives in a coming update.")),
  );
}

export function emptyState({ iconName = "info", title, message, action = null }) {
  return el(
    "div",
    { class: "empty-state" },
    el("div", { class: "empty-icon" }, icon(iconName)),
    el("h2", {}, title),
    el("p", {}, message),
    action,
  );
}

export function loadingState(text = "Loading…") {
  return el("div", { class: "loading", role: "status" }, text);
}

/** A password field with a show/hide button. */
export function secretInput({ id, name, autocomplete = "off", maxlength, required = true, describedBy, what = "PIN" }) {
  const input = el("input", {
    id,
    name,
    type: "password",
    class: "input",
    autocomplete,
    maxlength,
    required,
    spellcheck: "false",
    autocapitalize: "off",
    "aria-describedby": describedBy,
  });
  const toggle = el("button", { type: "button", class: "btn btn-ghost btn-icon", "aria-label": `Show ${what}`, "aria-pressed": "false" }, icon("eye"));
  toggle.addEventListener("click", () => {
    const show = input.type === "password";
    input.type = show ? "text" : "password";
    toggle.setAttribute("aria-pressed", String(show));
    replaceChildren(toggle, icon(show ? "eyeOff" : "eye"));
    input.focus();
  });
  return { wrapper: el("div", { class: "input-with-action" }, input, toggle), input };
}
