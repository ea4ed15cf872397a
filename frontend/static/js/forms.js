// Form errors, the same way on every page: checks that need no round trip run in the page;
// each problem is shown under the field at fault in plain words, tied to it with
// aria-describedby and aria-invalid, and the first such field takes the focus. A problem that
// belongs to no field goes to the form's error box. Editing a field clears its error.
import { icon } from "./icons.js";
import { clearInlineError, el, showInlineError } from "./ui.js";

let generatedIds = 0;

function idOf(input) {
  if (!input.id) input.id = `field-${++generatedIds}`;
  return input.id;
}

function describedBy(input) {
  return (input.getAttribute("aria-describedby") || "").split(/\s+/).filter(Boolean);
}

function setDescribedBy(input, ids) {
  if (ids.length) input.setAttribute("aria-describedby", ids.join(" "));
  else input.removeAttribute("aria-describedby");
}

/** Where a field's message goes: below the field's box (or its label for a checkbox). */
function messageHost(input) {
  return input.closest(".field, .check") || input.parentElement;
}

/**
 * Marks `input` as wrong with `message`. The message is announced when the field already has
 * the focus (moving the focus there announces it otherwise).
 */
export function setFieldError(input, message) {
  const errorId = `${idOf(input)}-error`;
  let node = document.getElementById(errorId);
  if (!node) {
    node = el("p", { class: "field-error", id: errorId });
    messageHost(input).append(node);
  }
  node.replaceChildren(icon("alert", "icon icon-sm"), el("span", {}, message));
  if (document.activeElement === input) node.setAttribute("role", "alert");
  else node.removeAttribute("role");
  input.setAttribute("aria-invalid", "true");
  const ids = describedBy(input);
  if (!ids.includes(errorId)) setDescribedBy(input, [...ids, errorId]);
}

export function clearFieldError(input) {
  if (!(input instanceof HTMLElement) || !input.id) return;
  const errorId = `${input.id}-error`;
  document.getElementById(errorId)?.remove();
  input.removeAttribute("aria-invalid");
  setDescribedBy(input, describedBy(input).filter((id) => id !== errorId));
}

/** Removes every field error of `form` and empties its error box. */
export function clearFormErrors(form, box) {
  for (const input of form.querySelectorAll("[aria-invalid=true]")) clearFieldError(input);
  clearInlineError(box);
}

/**
 * Clears a field's error as soon as the user edits it, and the form's box with it: an error
 * stays only as long as what it is about.
 */
export function watchForm(form, box) {
  const clear = (event) => {
    if (event.target.getAttribute?.("aria-invalid") === "true") clearFieldError(event.target);
    clearInlineError(box);
  };
  form.addEventListener("input", clear);
  form.addEventListener("change", clear);
}

/**
 * Shows a list of { input, message } problems: each under its field, the focus on the first.
 * Returns true when there was anything to show.
 */
export function showFieldErrors(problems) {
  const list = problems.filter((p) => p && p.input && p.message);
  for (const p of list) setFieldError(p.input, p.message);
  if (list.length) list[0].input.focus();
  return list.length > 0;
}

function sentenceLabel(label) {
  return label.charAt(0).toLowerCase() + label.slice(1);
}

/** One validation problem of the server in plain words, for the field labelled `label`. */
export function plainProblem(problem, label) {
  const msg = typeof problem.msg === "string" ? problem.msg : "";
  const number = msg.match(/(\d+)/)?.[1];
  switch (problem.type) {
    case "missing":
      return `Enter the ${sentenceLabel(label)}.`;
    case "string_too_short":
      return number === "1" ? `Enter the ${sentenceLabel(label)}.` : `${label} needs at least ${number} characters.`;
    case "string_too_long":
      return `${label} can have at most ${number} characters.`;
    case "literal_error":
      return `Choose one of the offered options for ${sentenceLabel(label)}.`;
    case "greater_than_equal":
      return `${label} must be at least ${number}.`;
    case "less_than_equal":
      return `${label} must be at most ${number}.`;
    default:
      return `${label} has a value the server does not accept.`;
  }
}

/**
 * Shows a refusal of the server on a form. `fields` maps request field names to
 * { input, label }; `rules` is a list of [pattern, fieldName] that ties the server's own clear
 * messages (kept word for word) to the field they are about. Anything else goes to `box`.
 */
export function showServerError(error, { fields = {}, rules = [], box }) {
  const problems = [];
  const unplaced = [];
  if (error?.problems?.length) {
    for (const p of error.problems) {
      const target = fields[p.field];
      if (target) problems.push({ input: target.input, message: plainProblem(p, target.label) });
      else unplaced.push(p.text);
    }
  } else {
    const message = error?.message || "Something went wrong.";
    const rule = rules.find(([pattern]) => pattern.test(message));
    const target = rule && fields[rule[1]];
    if (target) problems.push({ input: target.input, message });
    else unplaced.push(message);
  }
  if (unplaced.length === 1) showInlineError(box, unplaced[0]);
  else if (unplaced.length) showInlineError(box, { message: unplaced.join(" "), problems: unplaced.map((text) => ({ text })) });
  if (!showFieldErrors(problems)) box?.scrollIntoView({ block: "nearest" });
}

// ---- Checks that need no round trip ----

// A complete address: something before one @, and a domain with a dot and no empty label.
const EMAIL_PATTERN = /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/;

/** The problem with an e-mail address, or null. */
export function emailProblem(value, label = "E-mail address") {
  if (!value) return `Enter the ${sentenceLabel(label)}.`;
  if (!EMAIL_PATTERN.test(value)) return "Enter a complete address, such as name@gmail.com.";
  return null;
}
