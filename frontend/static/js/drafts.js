// The Drafts view: the replies the morning briefing wrote on its own (pending drafts), each
// beside the message it answers, to edit and send or to discard; the auto-draft rules that
// decide which mail gets one; and a new message from the selected account.
//
// Subjects, senders, snippets and drafts come from mail and from the model: they enter the
// page as text only, and the editor is a plain textarea. An edit is kept in memory until the
// draft is sent or discarded, also when the list is drawn again.
import { api } from "./api.js";
import { accountLabel, getAccounts, getLoadError, getSelectedAccount, isLoaded, onAccountsChange, onSelectedAccountChange } from "./account-store.js";
import { openCompose } from "./compose.js";
import { mountRules, rulesHeader } from "./drafts-rules.js";
import { clearFieldError, setFieldError } from "./forms.js";
import { fullWhen, parseUtc, plural } from "./inbox-format.js";
import { icon } from "./icons.js";
import { accountPath, entry, forget, hasEntry, inWords, isSendKey, listPending, pendingChanged, update } from "./outbox.js";
import { clearInlineError, confirmDialog, el, emptyState, loadingState, replaceChildren, setBusy, showInlineError, toast } from "./ui.js";
import { accountSubtitle, accountsUnavailableState, viewHeader } from "./view-parts.js";

const REFRESH_MS = 60_000;
const SENDING_RECHECK_MS = 4_000;

function draftKey(d) {
  return `pending:${d.account_name}:${d.id}`;
}

function senderText(d) {
  return d.sender_name || d.sender_email || "Unknown sender";
}

function senderFull(d) {
  return d.sender_name && d.sender_email ? `${d.sender_name} <${d.sender_email}>` : senderText(d);
}

function typingIn(target) {
  return target instanceof Element && Boolean(target.closest("input, textarea, select, [contenteditable]:not([contenteditable=false])"));
}

export function mount(root, { onCleanup }) {
  const view = { alive: true, drafts: [], loadToken: 0, timer: 0, recheck: 0, loaded: false };
  onCleanup(() => {
    view.alive = false;
    clearInterval(view.timer);
    clearTimeout(view.recheck);
  });

  const subtitle = el("span");
  const compose = el("button", { type: "button", class: "btn btn-primary", "aria-keyshortcuts": "c" }, icon("drafts", "icon icon-sm"), "New message");
  compose.addEventListener("click", () => openCompose({ account: getSelectedAccount() }));
  const refresh = el("button", { type: "button", class: "btn" }, "Refresh");
  refresh.addEventListener("click", async () => {
    const restore = setBusy(refresh, "Refreshing…");
    try {
      await Promise.all([load(view), view.rules?.refresh()]);
    } finally {
      if (refresh.isConnected) restore();
    }
  });
  view.card = el("section", { class: "card pending-card", "aria-labelledby": "pending-heading" });
  view.rulesCard = el("section", { class: "card", "aria-labelledby": "rules-heading" });
  root.append(viewHeader("Drafts", subtitle, compose, refresh), el("div", { class: "drafts" }, view.card, view.rulesCard));

  const onKey = (event) => {
    if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey) return;
    if (typingIn(event.target) || document.querySelector("dialog[open]")) return;
    if (event.key === "c") {
      event.preventDefault();
      openCompose({ account: getSelectedAccount() });
    }
  };
  document.addEventListener("keydown", onKey);
  onCleanup(() => document.removeEventListener("keydown", onKey));

  let accountsKey = null;
  const render = () => {
    subtitle.textContent = accountSubtitle();
    const error = !isLoaded() ? getLoadError() : null;
    if (error) {
      accountsKey = null;
      replaceChildren(view.card, accountsUnavailableState(error));
      replaceChildren(view.rulesCard, rulesHeader(), el("p", { class: "muted" }, "The rules are shown once the accounts can be read."));
      return;
    }
    if (!isLoaded()) {
      replaceChildren(view.card, loadingState("Loading accounts…"));
      return;
    }
    if (!getAccounts().length) {
      accountsKey = null;
      const add = el("a", { class: "btn btn-primary", href: "#/accounts" }, "Add an account");
      replaceChildren(view.card, emptyState({ iconName: "drafts", title: "No account yet", message: "Add a Gmail account: replies drafted in your voice wait here for you.", action: add }));
      replaceChildren(view.rulesCard);
      view.rulesCard.hidden = true;
      return;
    }
    view.rulesCard.hidden = false;
    // Drawn again only when the accounts themselves change, not on every selection.
    const key = JSON.stringify(getAccounts().map((a) => [a.name, a.enabled, a.display_name || ""]));
    if (key === accountsKey) return;
    accountsKey = key;
    if (!view.loaded) replaceChildren(view.card, pendingHeader(), loadingState("Loading drafts…"));
    load(view);
    view.rules = mountRules(view.rulesCard, { accounts: getAccounts() });
  };
  onCleanup(onAccountsChange(render));
  onCleanup(onSelectedAccountChange(() => (subtitle.textContent = accountSubtitle())));
  render();

  // New drafts arrive with each briefing: look again now and then, but never under the
  // user's hands (while they write in one of the drafts).
  view.timer = setInterval(() => {
    if (document.hidden || view.card.contains(document.activeElement)) return;
    load(view, { quietly: true });
  }, REFRESH_MS);
}

function pendingHeader() {
  return el(
    "div",
    { class: "card-header" },
    el(
      "div",
      {},
      el("h2", { id: "pending-heading", tabindex: "-1" }, "Waiting for review"),
      el("p", { class: "muted small" }, "Replies the morning briefing wrote in your voice. Nothing is sent until you send it."),
    ),
  );
}

// ---- Loading ----

async function load(view, { quietly = false, focusKey = null } = {}) {
  const token = ++view.loadToken;
  const accounts = getAccounts();
  const lists = await Promise.all(accounts.map((a) => listPending(a.name)));
  if (!view.alive || token !== view.loadToken) return;
  if (lists.some((l) => l.error?.redirecting)) return;
  view.loaded = true;
  if (lists.length && !lists.some((l) => l.available)) {
    replaceChildren(view.card, pendingHeader(), emptyState({ iconName: "drafts", title: "Drafts are not available yet", message: "This version of Nimbal Email cannot list drafted replies yet." }));
    return;
  }
  const failed = lists.map((l, i) => (l.error ? `${accountLabel(accounts[i])}: ${l.error.message}` : null)).filter(Boolean);
  const drafts = [];
  lists.forEach((l, i) => {
    for (const d of l.drafts) drafts.push({ ...d, account: accounts[i], created: parseUtc(d.created_at) });
  });
  drafts.sort((a, b) => (b.created?.getTime() ?? 0) - (a.created?.getTime() ?? 0) || b.id - a.id);
  view.drafts = drafts;
  view.failed = failed;
  draw(view, { focusKey });
  clearTimeout(view.recheck);
  // A draft being sent elsewhere right now: look again shortly to see how it ended.
  if (drafts.some((d) => d.status === "sending" && !d.needs_attention)) view.recheck = setTimeout(() => load(view, { quietly: true }), SENDING_RECHECK_MS);
  if (!quietly && failed.length) toast(`Some drafts could not be listed. ${failed.join(" ")}`, "error");
}

/**
 * Draws the queue. The focus stays on the control that had it (by its focus key), or goes to
 * `focusKey`, or, for a draft that left the list, to the draft that took its place.
 */
function draw(view, { focusKey = null, removedIndex = -1 } = {}) {
  const card = view.card;
  const active = card.contains(document.activeElement) ? document.activeElement : null;
  const keep = active?.dataset.focusKey || null;
  const selection = active instanceof HTMLTextAreaElement ? [active.selectionStart, active.selectionEnd, active.scrollTop] : null;
  const children = [pendingHeader()];
  if (view.failed?.length) children.push(el("div", { class: "notice notice-warning" }, icon("alert"), el("div", {}, el("strong", {}, "Some drafts could not be listed"), el("p", {}, view.failed.join(" ")))));
  if (!view.drafts.length) {
    children.push(
      emptyState({
        iconName: "check",
        title: "No drafts waiting",
        message: "Add a rule below and the next briefing drafts replies to the mail it matches. You can also reply from any message in the Inbox with r.",
      }),
    );
  } else {
    const several = getAccounts().length > 1;
    children.push(
      el("p", { class: "muted small pending-count" }, `${plural(view.drafts.length, "reply", "replies")} waiting.`),
      el("ol", { class: "pending-list" }, view.drafts.map((d) => draftItem(view, d, several))),
    );
  }
  replaceChildren(card, children);

  const find = (k) => (k ? card.querySelector(`[data-focus-key="${CSS.escape(k)}"]`) : null);
  let target = find(focusKey) || find(keep);
  if (!target && removedIndex >= 0) {
    const items = [...card.querySelectorAll(".pending-item")];
    const next = items[removedIndex] || items[removedIndex - 1];
    target = next?.querySelector("textarea, button") || null;
  }
  if (!target && active) target = card.querySelector("#pending-heading");
  if (!target) return;
  target.focus();
  if (selection && target instanceof HTMLTextAreaElement && target.dataset.focusKey === keep) {
    target.setSelectionRange(selection[0], selection[1]);
    target.scrollTop = selection[2];
  }
}

// ---- One draft ----

function draftItem(view, d, several) {
  const key = draftKey(d);
  const who = senderText(d);
  const headingId = `pending-${d.account_name}-${d.id}-heading`.replace(/[^A-Za-z0-9_-]/g, "_");
  const textId = headingId.replace(/-heading$/, "-text");
  const stuck = Boolean(d.needs_attention);
  const sendingNow = d.status === "sending" && !stuck;
  const disabled = d.account?.enabled === false;
  const text = el("textarea", {
    id: textId,
    class: "textarea pending-text",
    rows: "7",
    spellcheck: "true",
    readOnly: stuck || sendingNow,
    value: hasEntry(key) ? entry(key).body : d.draft_text || "",
    "aria-describedby": `${textId}-hint`,
    dataset: { focusKey: `${key}:text` },
  });
  const errorBox = el("div", { hidden: true });
  text.addEventListener("input", () => {
    if (text.getAttribute("aria-invalid") === "true") clearFieldError(text);
    clearInlineError(errorBox);
    update(key, { body: text.value });
  });

  const button = (label, action, className, aria) => {
    const b = el("button", { type: "button", class: `btn ${className}`.trim(), "aria-label": aria, dataset: { focusKey: `${key}:${action}` } }, label);
    return b;
  };
  const actions = [];
  if (stuck) {
    const release = button("Not in Sent: back to the queue", "release", "", `Not in Gmail's Sent folder: put the reply to ${who} back in the queue`);
    release.addEventListener("click", () => releaseDraft(view, d, release, errorBox));
    actions.push(release);
  } else if (!sendingNow && !disabled) {
    const send = button("Send", "send", "btn-primary", `Send the reply to ${who}`);
    send.setAttribute("aria-keyshortcuts", "Control+Enter");
    send.addEventListener("click", () => sendDraft(view, d, { send, text, errorBox }));
    text.addEventListener("keydown", (event) => {
      if (!isSendKey(event)) return;
      event.preventDefault();
      send.click();
    });
    actions.push(send);
  }
  if (!sendingNow) {
    const discard = button("Discard", "discard", "btn-ghost btn-quiet-danger", `Discard the reply to ${who}`);
    discard.addEventListener("click", () => discardDraft(view, d));
    actions.push(discard);
  }

  const notices = [];
  if (stuck)
    notices.push(
      el(
        "div",
        { class: "notice notice-warning" },
        icon("alert"),
        el(
          "div",
          {},
          el("strong", {}, "Check Gmail's Sent folder"),
          el(
            "p",
            {},
            `Nimbal Email stopped while sending this reply, so it may or may not have reached ${d.draft_to || "the recipient"}. Look for it in Gmail's Sent folder: if it is there, discard this copy; if it is not, put it back in the queue and send it again.`,
          ),
        ),
      ),
    );
  else if (sendingNow) notices.push(el("div", { class: "notice" }, icon("clock"), el("div", {}, el("strong", {}, "Being sent"), el("p", {}, "This reply is on its way to Gmail."))));
  else if (d.error)
    notices.push(
      el("div", { class: "notice notice-warning" }, icon("alert"), el("div", {}, el("strong", {}, "The last send failed"), el("p", {}, `${inWords({ message: d.error })} The reply is still here: send it again.`))),
    );
  if (disabled && !stuck)
    notices.push(el("div", { class: "notice" }, icon("info"), el("div", {}, el("strong", {}, "This account is turned off"), el("p", {}, "Turn it on in Accounts to send this reply. You can still discard it."))));

  const subject = d.original_subject || "(no subject)";
  const drafted = d.created ? `Drafted ${fullWhen(d.created)}` : "Drafted by the briefing";
  return el(
    "li",
    { class: "pending-item", dataset: { draftId: String(d.id), account: d.account_name } },
    el(
      "div",
      { class: "pending-original" },
      el("h3", { id: headingId, class: "pending-heading" }, `Reply to ${who}`),
      el("p", { class: "pending-kicker" }, "Original message"),
      el("p", { class: "pending-subject" }, subject),
      el("p", { class: "pending-from small" }, senderFull(d)),
      d.original_snippet ? el("p", { class: "pending-snippet small" }, d.original_snippet) : null,
      el("p", { class: "muted small pending-when" }, drafted, several ? ` · ${accountLabel(d.account) || d.account_name}` : ""),
    ),
    el(
      "div",
      { class: "pending-draft" },
      notices,
      el("p", { class: "small pending-meta" }, el("span", {}, `To ${d.draft_to || "(no recipient)"}`), d.draft_subject ? el("span", {}, ` · ${d.draft_subject}`) : null),
      el(
        "div",
        { class: "field" },
        el("label", { for: textId }, "Your reply"),
        text,
        el("p", { class: "hint", id: `${textId}-hint` }, stuck || sendingNow ? "It cannot be edited while its sending is unresolved." : "Edit freely; Ctrl+Enter sends. Your edits are kept until you send or discard."),
      ),
      errorBox,
      actions.length ? el("div", { class: "btn-row" }, actions) : null,
    ),
  );
}

function removeDraft(view, d) {
  const index = view.drafts.indexOf(d);
  if (index >= 0) view.drafts.splice(index, 1);
  forget(draftKey(d));
  return index;
}

async function sendDraft(view, d, { send, text, errorBox }) {
  clearInlineError(errorBox);
  clearFieldError(text);
  if (!text.value.trim()) {
    setFieldError(text, "Write the reply before sending it, or discard it.");
    text.focus();
    return;
  }
  const restore = setBusy(send, "Sending…");
  let answer;
  try {
    answer = await api(accountPath(d.account_name, `pending-drafts/${encodeURIComponent(d.id)}/send`), { method: "POST", body: { body_text: text.value }, quiet: true });
  } catch (error) {
    if (error.redirecting) return;
    restore();
    if (error.status === 422 && /empty/i.test(error.message)) {
      setFieldError(text, "Write the reply before sending it, or discard it.");
      text.focus();
      return;
    }
    if (error.status === 409 || error.status === 404) {
      // Sent, discarded or being sent from elsewhere meanwhile: the list says how it stands.
      toast(error.message, "error");
      await load(view, { quietly: true, focusKey: `${draftKey(d)}:text` });
      return;
    }
    showInlineError(errorBox, `The reply was not sent: ${inWords(error)} Your text is kept, so you can try again.`);
    return;
  }
  if (!view.alive) return;
  const index = removeDraft(view, d);
  draw(view, { removedIndex: index });
  toast(answer?.detail || `Sent to ${d.draft_to}.`, "success");
  pendingChanged();
}

async function discardDraft(view, d) {
  const errorBox = el("div", { hidden: true });
  let removedAt = -1;
  await confirmDialog({
    title: "Discard this reply?",
    message: `The reply to ${senderText(d)} about “${d.original_subject || "(no subject)"}” is not sent, and no new one is drafted for that message.`,
    confirmLabel: "Discard",
    danger: true,
    extra: [errorBox],
    onConfirm: async () => {
      try {
        await api(accountPath(d.account_name, `pending-drafts/${encodeURIComponent(d.id)}/discard`), { method: "POST", quiet: true });
      } catch (error) {
        if (error.redirecting) return false;
        if (error.status === 409 || error.status === 404) {
          load(view, { quietly: true });
          showInlineError(errorBox, error.message);
          return false;
        }
        showInlineError(errorBox, `The reply was not discarded: ${inWords(error)}`);
        return false;
      }
      removedAt = removeDraft(view, d);
      draw(view);
      return true;
    },
    // The draft that took the discarded one's place, else the one before, else the heading.
    returnFocus: () => {
      if (removedAt < 0) return null;
      const items = [...view.card.querySelectorAll(".pending-item")];
      const next = items[removedAt] || items[removedAt - 1];
      return next?.querySelector("textarea, button") || view.card.querySelector("#pending-heading");
    },
  }).then((confirmed) => {
    if (!confirmed) return;
    toast(`The reply to ${senderText(d)} was discarded.`, "success");
    pendingChanged();
  });
}

async function releaseDraft(view, d, button, errorBox) {
  clearInlineError(errorBox);
  const restore = setBusy(button, "Putting it back…");
  try {
    const answer = await api(accountPath(d.account_name, `pending-drafts/${encodeURIComponent(d.id)}/release`), { method: "POST", quiet: true });
    toast(answer?.detail || "Back in the queue.", "success");
  } catch (error) {
    if (error.redirecting) return;
    restore();
    showInlineError(errorBox, `The reply could not be put back: ${inWords(error)}`);
    return;
  }
  await load(view, { quietly: true, focusKey: `${draftKey(d)}:text` });
  pendingChanged();
}
