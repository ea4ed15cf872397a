// A new e-mail from the selected account: the recipient, a subject and a few words of what it
// should say; "Draft with my voice" writes it, the user edits it in a plain textarea and sends
// it. Everything typed is kept for the account until it is sent or discarded, also when the
// dialog is closed with Escape or a send fails.
import { api } from "./api.js";
import { accountLabel } from "./account-store.js";
import { clearFieldError, clearFormErrors, emailProblem, showFieldErrors, showServerError } from "./forms.js";
import { icon } from "./icons.js";
import { accountPath, draftInto, entry, forget, inWords, isSendKey, update, watch } from "./outbox.js";
import { clearInlineError, el, openDialog, setBusy, showInlineError, toast } from "./ui.js";

function composeKey(account) {
  return `compose:${account.name}`;
}

function field(id, label, control, hint) {
  return el("div", { class: "field" }, el("label", { for: id }, label), control, hint ? el("p", { class: "hint", id: `${id}-hint` }, hint) : null);
}

/**
 * Opens the new-message dialog for `account`. On close the focus returns to the control that
 * opened it, or to what `returnFocus()` names.
 */
export function openCompose({ account, returnFocus } = {}) {
  if (!account) {
    toast("Add a Gmail account first: new mail is sent from one of your accounts.", "error");
    return Promise.resolve("cancel");
  }
  if (document.querySelector("dialog[open]")) return Promise.resolve("cancel");
  const key = composeKey(account);
  const state = entry(key, { to: "", subject: "", instructions: "" });

  const to = el("input", { id: "compose-to", class: "input", type: "email", autocomplete: "off", spellcheck: "false", autocapitalize: "off", maxlength: "320", value: state.to });
  const subject = el("input", { id: "compose-subject", class: "input", type: "text", autocomplete: "off", maxlength: "998", value: state.subject });
  const instructions = el("textarea", {
    id: "compose-instructions",
    class: "textarea compose-instructions",
    rows: "2",
    maxlength: "4000",
    "aria-describedby": "compose-instructions-hint",
    value: state.instructions,
  });
  const draftButton = el("button", { type: "button", class: "btn" }, icon("sparkle", "icon icon-sm"), "Draft with my voice");
  const progress = el(
    "div",
    { class: "reply-progress", hidden: true },
    el("progress", { class: "reply-progress-bar", "aria-label": "Writing the draft" }),
    el("span", {}, "Writing the message in your voice… this takes a few seconds."),
  );
  const status = el("p", { class: "visually-hidden", role: "status" });
  const errorBox = el("div", { hidden: true });
  const body = el("textarea", { id: "compose-body", class: "textarea reply-body", rows: "9", spellcheck: "true", "aria-describedby": "compose-body-hint", value: state.body });
  const restoreButton = el("button", { type: "button", class: "btn btn-sm btn-ghost", hidden: true }, "Restore my earlier text");

  const content = [
    el("p", { class: "muted small compose-from" }, `From ${accountLabel(account)} · ${account.email}`),
    errorBox,
    field("compose-to", "To", to),
    field("compose-subject", "Subject", subject),
    el(
      "div",
      { class: "field" },
      el("label", { for: instructions.id }, "What should it say?"),
      instructions,
      el("p", { class: "hint", id: "compose-instructions-hint" }, "A few words for Draft with my voice, which writes the message from them."),
      el("div", { class: "btn-row" }, draftButton),
    ),
    progress,
    status,
    field("compose-body", "Message", body, "Ctrl+Enter sends. Closing keeps what you wrote until you send or discard it."),
    el("div", { class: "btn-row" }, restoreButton),
  ];

  let sentTo = "";
  const result = openDialog({
    title: "New message",
    content,
    buttons: [
      { value: "cancel", label: "Close" },
      { value: "discard", label: "Discard", className: "btn-ghost btn-quiet-danger" },
      { value: "send", label: "Send", className: "btn-primary" },
    ],
    onSubmit: async (value) => {
      if (value === "discard") {
        forget(key);
        return true;
      }
      return send();
    },
    returnFocus,
  });
  const dialog = [...document.querySelectorAll("dialog[open]")].pop();
  dialog.classList.add("dialog-wide", "compose-dialog");
  const form = dialog.querySelector("form");
  const sendButton = dialog.querySelector('button[value="send"]');
  sendButton.setAttribute("aria-keyshortcuts", "Control+Enter");
  const fields = {
    to: { input: to, label: "To" },
    subject: { input: subject, label: "Subject" },
    instructions: { input: instructions, label: "What should it say" },
    body_text: { input: body, label: "Message" },
  };

  let draftBusy = null;
  let lastDrafting = false;
  function render(value) {
    if (!value) return;
    if (body.value !== value.body) body.value = value.body;
    progress.hidden = !value.drafting;
    body.readOnly = value.drafting;
    if (value.drafting) body.setAttribute("aria-busy", "true");
    else body.removeAttribute("aria-busy");
    restoreButton.hidden = !value.previous || value.drafting;
    if (value.error) showInlineError(errorBox, value.error);
    else clearInlineError(errorBox);
    if (value.drafting && !draftBusy) draftBusy = setBusy(draftButton, "Drafting…");
    if (!value.drafting && draftBusy) {
      draftBusy();
      draftBusy = null;
    }
    if (lastDrafting && !value.drafting) {
      status.textContent = value.error ? "" : "The draft is ready. Edit it, then send it.";
      if (!value.error && dialog.contains(document.activeElement) && [draftButton, instructions].includes(document.activeElement)) {
        body.focus();
        body.setSelectionRange(0, 0);
        body.scrollTop = 0;
      }
    } else if (value.drafting && !lastDrafting) status.textContent = "Writing the draft…";
    lastDrafting = value.drafting;
  }
  const unwatch = watch(key, render);
  render(entry(key));

  // Every keystroke is kept; an error goes as soon as its field is edited.
  for (const [input, name] of [[to, "to"], [subject, "subject"], [instructions, "instructions"], [body, "body"]])
    input.addEventListener("input", () => {
      if (input.getAttribute("aria-invalid") === "true") clearFieldError(input);
      update(key, { [name]: input.value, ...(name === "body" ? { previous: "" } : {}), error: "" });
    });
  form.addEventListener("keydown", (event) => {
    if (isSendKey(event)) {
      event.preventDefault();
      sendButton.click();
      return;
    }
    // Enter in a one-line field moves on instead of pressing the dialog's first button.
    if (event.key === "Enter" && event.target instanceof HTMLInputElement) {
      event.preventDefault();
      (event.target === to ? subject : instructions).focus();
    }
  });
  draftButton.addEventListener("click", () => draft());
  restoreButton.addEventListener("click", () => {
    update(key, { body: entry(key).previous, previous: "" });
    body.focus();
  });

  async function draft() {
    if (entry(key).drafting) return;
    clearFormErrors(form, errorBox);
    const problems = [];
    const address = to.value.trim();
    const toProblem = emailProblem(address, "Recipient's address");
    if (toProblem) problems.push({ input: to, message: toProblem });
    if (!instructions.value.trim()) problems.push({ input: instructions, message: "Say in a few words what the message should say." });
    if (showFieldErrors(problems)) return;
    draftInto(key, async () => {
      const answer = await api(accountPath(account.name, "compose-draft"), {
        method: "POST",
        body: { to: address, subject: subject.value.trim(), instructions: instructions.value.trim() },
        quiet: true,
      });
      return { body: answer?.draft_text || "" };
    }).catch((error) => {
      if (!dialog.isConnected || error.redirecting) return;
      if (error.status === 400 && /instructions/.test(error.message)) {
        update(key, { error: "" });
        showFieldErrors([{ input: instructions, message: "Say in a few words what the message should say." }]);
      } else if (error.problems?.length) {
        update(key, { error: "" });
        showServerError(error, { fields, box: errorBox });
      }
    });
  }

  async function send() {
    if (entry(key).drafting) {
      status.textContent = "Wait for the draft to finish before sending.";
      return false;
    }
    clearFormErrors(form, errorBox);
    const problems = [];
    const address = to.value.trim();
    const toProblem = emailProblem(address, "Recipient's address");
    if (toProblem) problems.push({ input: to, message: toProblem });
    if (!body.value.trim()) problems.push({ input: body, message: "Write the message before sending it, or use Draft with my voice." });
    if (showFieldErrors(problems)) return false;
    try {
      const answer = await api(accountPath(account.name, "compose-send"), {
        method: "POST",
        body: { to: address, subject: subject.value.trim(), body_text: body.value },
        quiet: true,
      });
      sentTo = answer?.to || address;
      forget(key);
      return true;
    } catch (error) {
      if (error.redirecting) return false;
      if (error.problems?.length) showServerError(error, { fields, box: errorBox });
      else {
        update(key, { error: `The message was not sent: ${inWords(error)} Your text is kept, so you can try again.` });
        errorBox.scrollIntoView({ block: "nearest" });
      }
      return false;
    }
  }

  return result.then((value) => {
    unwatch();
    if (value === "send") toast(`Sent to ${sentTo}.`, "success");
    else if (value === "discard") toast("New message discarded.", "info");
    return value;
  });
}
