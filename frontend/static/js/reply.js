// Replying from the message reader: "Draft with my voice" asks the composer for a reply (it
// takes a few seconds, shown while it runs), the user edits it in a plain textarea and sends it
// into the conversation. What is typed is kept per message until it is sent or discarded, so
// closing the reader, a refused send or reading other mail on the way loses nothing.
//
// The reader's rule line is here too: "Always draft replies to this sender" adds an
// auto-draft rule for the message's sender.
import { api } from "./api.js";
import { clearFieldError, setFieldError } from "./forms.js";
import { icon } from "./icons.js";
import { accountPath, draftInto, entry, forget, hasEntry, inWords, isSendKey, listRules, replySubject, saveRule, update, watch } from "./outbox.js";
import { clearInlineError, el, replaceChildren, setBusy, showInlineError } from "./ui.js";

let generated = 0;

export function replyKey(account, msgId) {
  return `reply:${account.name}:${msgId}`;
}

/** True when the message has a reply in progress (text kept, or a draft being written). */
export function hasReply(account, msgId) {
  return hasEntry(replyKey(account, msgId));
}

/**
 * The reply part of the reader for `message` of `account`. Returns { element, open(), close,
 * isOpen(), destroy() }. It starts open when the message has a reply in progress.
 * `onSent(answer)` runs after a send (the reader closes then).
 */
export function replyEditor({ account, message, onSent }) {
  const key = replyKey(account, message.msg_id);
  const id = `reply-${++generated}`;
  const sender = message.sender_email || "";
  const defaults = () => ({ subject: replySubject(message.subject), draftSubject: replySubject(message.subject), instructions: "", to: sender, cc: [] });

  const heading = el("h3", { id: `${id}-heading`, class: "reply-heading", tabindex: "-1" }, "Reply");
  const toLine = el("p", { class: "reply-to muted small" });
  const instructions = el("input", {
    id: `${id}-instructions`,
    class: "input",
    type: "text",
    autocomplete: "off",
    maxlength: "2000",
    placeholder: "For example: say yes, and suggest Friday",
    "aria-describedby": `${id}-instructions-hint`,
  });
  const draftButton = el("button", { type: "button", class: "btn" }, icon("sparkle", "icon icon-sm"), "Draft with my voice");
  const progress = el(
    "div",
    { class: "reply-progress", hidden: true },
    el("progress", { class: "reply-progress-bar", "aria-label": "Writing the draft" }),
    el("span", {}, "Writing a reply in your voice… this takes a few seconds."),
  );
  // Announces the draft's progress and its arrival; the bar above is what sighted users watch.
  const status = el("p", { class: "visually-hidden", role: "status" });
  const errorBox = el("div", { hidden: true });
  const subject = el("input", { id: `${id}-subject`, class: "input", type: "text", autocomplete: "off", maxlength: "998" });
  const body = el("textarea", {
    id: `${id}-body`,
    class: "textarea reply-body",
    rows: "8",
    spellcheck: "true",
    "aria-describedby": `${id}-body-hint`,
  });
  const restoreButton = el("button", { type: "button", class: "btn btn-sm btn-ghost", hidden: true }, "Restore my earlier text");
  const send = el("button", { type: "button", class: "btn btn-primary", "aria-keyshortcuts": "Control+Enter" }, "Send reply");
  const discard = el("button", { type: "button", class: "btn btn-ghost btn-quiet-danger" }, "Discard");

  const section = el(
    "section",
    { class: "reply", id, "aria-labelledby": heading.id, hidden: true },
    el("div", { class: "reply-top" }, heading, toLine),
    el(
      "div",
      { class: "field reply-instructions" },
      el("label", { for: instructions.id }, "Instructions for the draft (optional)"),
      el("div", { class: "reply-draft-row" }, instructions, draftButton),
      el("p", { class: "hint", id: `${id}-instructions-hint` }, "The draft is written in your voice from the message and these notes. Enter starts it."),
    ),
    progress,
    errorBox,
    el("div", { class: "field" }, el("label", { for: subject.id }, "Subject"), subject),
    el(
      "div",
      { class: "field" },
      el("label", { for: body.id }, "Your reply"),
      body,
      el("p", { class: "hint", id: `${id}-body-hint` }, "Ctrl+Enter sends. Closing the message keeps what you wrote until you send or discard it."),
    ),
    el("div", { class: "btn-row reply-actions" }, send, discard, restoreButton),
  );
  const element = el("div", { class: "reply-wrap" }, section, status);

  let open = false;
  let lastDrafting = false;
  let draftBusy = null;

  function render(state) {
    const value = state || entry(key, defaults());
    if (instructions.value !== value.instructions) instructions.value = value.instructions || "";
    if (subject.value !== value.subject) subject.value = value.subject || "";
    if (body.value !== value.body) body.value = value.body;
    const cc = Array.isArray(value.cc) && value.cc.length ? ` · Cc ${value.cc.join(", ")}` : "";
    toLine.textContent = value.to ? `To ${value.to}${cc}` : "To the sender";
    progress.hidden = !value.drafting;
    body.readOnly = value.drafting;
    if (value.drafting) body.setAttribute("aria-busy", "true");
    else body.removeAttribute("aria-busy");
    if (value.drafting) send.setAttribute("aria-disabled", "true");
    else if (send.getAttribute("aria-busy") !== "true") send.removeAttribute("aria-disabled");
    restoreButton.hidden = !value.previous || value.drafting;
    if (value.error) showInlineError(errorBox, value.error);
    else clearInlineError(errorBox);
    if (draftButton.getAttribute("aria-busy") !== "true" && value.drafting) draftBusy = setBusy(draftButton, "Drafting…");
    if (!value.drafting && draftBusy) {
      draftBusy();
      draftBusy = null;
    }
    if (lastDrafting && !value.drafting) {
      status.textContent = value.error ? "" : "The draft is ready. Edit it, then send it.";
      // Back to the text when the user waited for it here.
      if (!value.error && section.contains(document.activeElement) && document.activeElement !== subject) {
        body.focus();
        body.setSelectionRange(0, 0);
        body.scrollTop = 0;
      }
    } else if (value.drafting && !lastDrafting) {
      status.textContent = "Writing the draft…";
    }
    lastDrafting = value.drafting;
  }

  const unwatch = watch(key, (state) => {
    if (state) render(state);
  });

  instructions.addEventListener("input", () => update(key, { instructions: instructions.value }));
  subject.addEventListener("input", () => update(key, { subject: subject.value }));
  body.addEventListener("input", () => {
    if (body.getAttribute("aria-invalid") === "true") clearFieldError(body);
    update(key, { body: body.value, previous: "", error: "" });
  });
  section.addEventListener("keydown", (event) => {
    if (isSendKey(event)) {
      event.preventDefault();
      event.stopPropagation();
      sendReply();
      return;
    }
    // In the reader's form, Enter in a one-line field would press the dialog's first button.
    if (event.key === "Enter" && event.target instanceof HTMLInputElement) {
      event.preventDefault();
      if (event.target === instructions) draft();
      else body.focus();
    }
  });
  draftButton.addEventListener("click", () => draft());
  send.addEventListener("click", () => sendReply());
  discard.addEventListener("click", () => {
    forget(key);
    clearFieldError(body);
    hide();
    status.textContent = "Reply discarded.";
  });
  restoreButton.addEventListener("click", () => {
    const value = entry(key, defaults());
    update(key, { body: value.previous, previous: "" });
    body.focus();
  });

  async function draft() {
    const value = entry(key, defaults());
    if (value.drafting) return;
    clearFieldError(body);
    draftInto(key, async () => {
      const answer = await api(accountPath(account.name, "draft"), {
        method: "POST",
        body: { msg_id: message.msg_id, instructions: instructions.value.trim() || null },
        quiet: true,
      });
      const drafted = { body: answer?.draft_text || "" };
      if (answer?.to) drafted.to = answer.to;
      if (Array.isArray(answer?.cc)) drafted.cc = answer.cc;
      if (answer?.subject) {
        // The server's subject replaces the one shown, unless the user wrote their own.
        const current = entry(key);
        if (!current.subject || current.subject === current.draftSubject) drafted.subject = answer.subject;
        drafted.draftSubject = answer.subject;
      }
      return drafted;
    }).catch(() => {
      /* the entry shows the error */
    });
  }

  async function sendReply() {
    const value = entry(key, defaults());
    if (value.drafting || send.getAttribute("aria-busy") === "true") return;
    update(key, { error: "" });
    if (!body.value.trim()) {
      setFieldError(body, "Write your reply before sending it, or use Draft with my voice.");
      body.focus();
      return;
    }
    const typedSubject = subject.value.trim();
    const restore = setBusy(send, "Sending…");
    send.setAttribute("aria-disabled", "true");
    try {
      const answer = await api(accountPath(account.name, "reply"), {
        method: "POST",
        body: {
          msg_id: message.msg_id,
          body_text: body.value,
          // The server builds the reply subject itself unless the user changed it.
          subject: typedSubject && typedSubject !== value.draftSubject ? typedSubject : null,
        },
        quiet: true,
      });
      forget(key);
      onSent?.(answer);
    } catch (error) {
      if (error.redirecting) return;
      restore();
      if (error.status === 400 && /body_text/.test(error.message)) {
        setFieldError(body, "Write your reply before sending it.");
        body.focus();
      } else {
        update(key, { error: `The reply was not sent: ${inWords(error)} Your text is kept, so you can try again.` });
      }
      return;
    }
    if (send.isConnected) restore();
  }

  function show({ focus = true } = {}) {
    entry(key, defaults());
    section.hidden = false;
    open = true;
    render();
    element.closest("dialog")?.classList.add("is-replying");
    if (!focus) return;
    const value = entry(key);
    const target = value.body.trim() ? body : instructions;
    target.focus();
    section.scrollIntoView({ block: "nearest" });
  }

  function hide() {
    section.hidden = true;
    open = false;
    element.closest("dialog")?.classList.remove("is-replying");
    // The reader's Reply button takes the focus back.
    element.closest("dialog")?.querySelector('button[value="reply"]')?.focus();
  }

  return {
    element,
    open: show,
    isOpen: () => open,
    startsOpen: hasEntry(key),
    destroy: unwatch,
  };
}

// ---- "Always draft replies to this sender" ----

/**
 * The reader's line about auto-drafts for the sender: a button that adds the rule, or, when an
 * enabled rule exists, what it does and a button that turns it off.
 */
export function senderRuleLine(account, message) {
  const email = (message.sender_email || "").trim().toLowerCase();
  const line = el("div", { class: "reader-rule" });
  if (!email) return line;
  const errorBox = el("div", { hidden: true });
  let rule = null;

  const draw = ({ focus = false } = {}) => {
    const on = Boolean(rule?.enabled);
    const button = el(
      "button",
      { type: "button", class: "btn btn-sm btn-ghost" },
      icon(on ? "close" : "sparkle", "icon icon-sm"),
      on ? "Stop drafting for this sender" : "Always draft replies to this sender",
    );
    button.addEventListener("click", () => toggle(button));
    replaceChildren(
      line,
      errorBox,
      on ? el("p", { class: "small reader-rule-text" }, icon("check", "icon icon-sm"), el("span", {}, `Each briefing drafts a reply to new mail from ${email}; the drafts wait in Drafts.`)) : null,
      button,
    );
    if (focus) button.focus();
  };

  async function toggle(button) {
    const restore = setBusy(button, rule?.enabled ? "Stopping…" : "Adding…");
    clearInlineError(errorBox);
    try {
      rule = await saveRule({ account_name: account.name, match_kind: "sender", match_value: email, enabled: !rule?.enabled });
    } catch (error) {
      if (!error.redirecting) {
        restore();
        showInlineError(errorBox, `The rule was not saved: ${inWords(error)}`);
      }
      return;
    }
    draw({ focus: true });
  }

  draw();
  listRules()
    .then((rules) => {
      rule = rules.find((r) => r.account_name === account.name && r.match_kind === "sender" && r.match_value === email) || null;
      // Redrawn only when it changes what is shown, so that a focused button keeps the focus.
      if (rule?.enabled) draw({ focus: line.contains(document.activeElement) });
    })
    .catch(() => {
      /* the button still adds the rule */
    });
  return line;
}
