// The Chat view: a conversation with the assistant about the selected account's mail, over the
// server's WebSocket at /ws/chat (one JSON object per text frame). The user's messages, the
// reply as it streams, the tools the assistant runs with their results, and a card for every
// write (labelling, archiving) that runs only once the user approves it here.
//
// The conversation lives as long as its socket: the server keeps the history per connection,
// so a new socket is a new conversation and the page says so. The socket and the log outlive
// the view: going to the Inbox and back keeps the conversation (and a card waiting for an
// answer); only a reload ends it.
//
// Replies, tool inputs and error texts come from the model, from mail and from the server:
// they enter the page as text only, never as markup.
import { api, loginUrlForHere } from "./api.js";
import { accountLabel, getAccounts, getLoadError, getSelectedAccount, isLoaded, onAccountsChange, onSelectedAccountChange } from "./account-store.js";
import { icon } from "./icons.js";
import { plural } from "./inbox-format.js";
import { accountPath } from "./outbox.js";
import { el, replaceChildren, toast } from "./ui.js";
import { renderMarkdown } from "./markdown.js";
import { accountsUnavailableState, viewHeader } from "./view-parts.js";

const SOCKET_PATH = "/ws/chat";
// The server's close code for a connection without a valid session while a PIN is set.
const CLOSE_UNAUTHORIZED = 4401;
const NO_KEY = /^ANTHROPIC_API_KEY not set/;
const DETAIL_MAX = 160;
const MAX_MESSAGE = 40_000;
// An error that refuses a message at idle comes without "done"; a failed turn's "done" follows
// its error at once.
const REFUSAL_WAIT_MS = 2_000;

// What a tool does, in words: while it runs, once it ran, and (writes) what the user approves.
const TOOL_WORDS = {
  search_emails: { doing: "Searching mail", done: "Searched mail" },
  get_email_detail: { doing: "Reading a message", done: "Read a message" },
  label_emails: { doing: "Labelling messages", done: "Labelled messages", ask: "Label messages" },
  archive_emails: { doing: "Archiving messages", done: "Archived messages", ask: "Archive messages" },
  find_follow_ups: { doing: "Looking for threads awaiting a reply", done: "Looked for threads awaiting a reply" },
  get_stats: { doing: "Counting classified mail", done: "Counted classified mail" },
  compose_with_voice: { doing: "Writing in your voice", done: "Wrote in your voice" },
};

const SUGGESTIONS = ["What needs my attention today?", "Which threads am I still waiting on?", "Summarise the newsletters I got this week."];

let session = null;

/** The Chat view: its header and the conversation. */
export function mount(root, { onCleanup }) {
  const s = attach((s) => {
    s.root.append(s.panel);
    root.append(s.root);
  }, onCleanup);
  const onKey = (event) => {
    if (isFocusKey(event)) {
      event.preventDefault();
      focusChatInput();
    }
  };
  document.addEventListener("keydown", onKey);
  onCleanup(() => document.removeEventListener("keydown", onKey));
  return s;
}

/**
 * The same conversation without the view's header, appended to `container` (the Inbox's dock).
 * One session, one set of nodes: it moves between the Chat view and the dock.
 */
export function mountChatPanel(container, { onCleanup }) {
  attach((s) => container.append(s.panel), onCleanup);
}

function attach(place, onCleanup) {
  if (!session) session = createSession();
  const s = session;
  place(s);
  s.mounted += 1;
  renderAccount(s);
  scrollToEnd(s);
  onCleanup(() => {
    s.mounted = Math.max(0, s.mounted - 1);
  });
  return s;
}

/** Whether `event` is the "/" that puts the focus in the composer: not while typing, nor under a dialog. */
export function isFocusKey(event) {
  if (event.key !== "/" || event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey) return false;
  const t = event.target;
  if (t instanceof Element && t.closest("input, textarea, select, [contenteditable]:not([contenteditable=false])")) return false;
  return !document.querySelector("dialog[open]");
}

/** Puts the focus in the composer (of a mounted panel). */
export function focusChatInput() {
  if (!session?.panel.isConnected) return false;
  const s = session;
  const target = s.form.hidden ? s.notice.querySelector("a, button") || s.log : s.input;
  target.focus();
  if (s.form.contains(target)) s.form.scrollIntoView({ block: "nearest" });
  return true;
}

// ---- The session: the view's nodes, its socket and the turn under way ----

function createSession() {
  const s = {
    root: null,
    panel: null,
    mounted: 0,
    ws: null,
    connection: "connecting", // "connecting" | "open" | "closed" | "nokey" | "leaving"
    opened: false,
    noKey: false,
    // Messages sent on the current socket: whether there is a conversation to lose.
    sent: 0,
    turn: null,
    lastAccountNote: null,
    uid: 0,
  };

  s.subtitle = el("span");
  s.newButton = el("button", { type: "button", class: "btn", hidden: true }, icon("plus", "icon icon-sm"), "New conversation");
  s.newButton.addEventListener("click", () => newConversation(s));

  s.connectionText = el("span", { class: "chat-connection-text" });
  s.connectionLine = el("p", { class: "chat-connection", role: "status" }, el("span", { class: "chat-dot", "aria-hidden": "true" }), s.connectionText);
  s.reconnect = el("button", { type: "button", class: "btn btn-sm", hidden: true }, "Reconnect");
  s.reconnect.addEventListener("click", () => reconnect(s));
  s.notice = el("div", { class: "chat-notice", hidden: true });

  s.intro = introNode(s);
  s.log = el("div", { class: "chat-log", role: "log", "aria-live": "polite", "aria-label": "Conversation", tabindex: "0" }, s.intro);

  s.input = el("textarea", {
    id: "chat-input",
    class: "textarea chat-input",
    rows: "2",
    placeholder: "Ask about your mail…",
    // Well under the server's frame limit (256 KiB) however the text is escaped in JSON.
    maxlength: String(MAX_MESSAGE),
    spellcheck: "true",
    "aria-describedby": "chat-hint chat-working",
  });
  s.sendButton = el("button", { type: "submit", class: "btn btn-primary chat-send", "aria-keyshortcuts": "Enter" }, icon("chat", "icon icon-sm"), "Send");
  s.stopButton = el("button", { type: "button", class: "btn chat-stop", "aria-keyshortcuts": "Escape", title: "Stop the answer (Esc)", hidden: true }, el("span", { class: "chat-stop-mark", "aria-hidden": "true" }), "Stop");
  s.stopButton.addEventListener("click", () => stopTurn(s));
  s.working = el("p", { id: "chat-working", class: "chat-working", role: "status" });
  s.hint = el("p", { id: "chat-hint", class: "chat-hint" });
  s.form = el(
    "form",
    { class: "chat-composer", novalidate: true },
    el("label", { for: "chat-input", class: "visually-hidden" }, "Message to the assistant"),
    el("div", { class: "chat-compose-row" }, s.input, s.stopButton, s.sendButton),
    el("div", { class: "chat-compose-foot" }, s.working, s.hint),
  );
  s.form.addEventListener("submit", (event) => {
    event.preventDefault();
    sendMessage(s);
  });
  s.input.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && s.turn && !event.isComposing) {
      event.preventDefault();
      stopTurn(s);
      return;
    }
    if (event.key !== "Enter" || event.shiftKey || event.isComposing || event.altKey) return;
    event.preventDefault();
    sendMessage(s);
  });
  s.input.addEventListener("input", () => fitInput(s));

  s.panel = el(
    "section",
    { class: "card chat-panel", "aria-labelledby": "chat-panel-heading" },
    el("h2", { id: "chat-panel-heading", class: "visually-hidden" }, "Conversation with the assistant"),
    el("div", { class: "chat-bar" }, s.connectionLine, s.reconnect),
    s.notice,
    s.log,
    s.form,
  );
  s.root = el("div", { class: "chat" }, viewHeader("Chat", s.subtitle, s.newButton));

  onSelectedAccountChange(() => renderAccount(s));
  onAccountsChange(() => renderAccount(s));
  connect(s);
  return s;
}

function introNode(s) {
  const buttons = SUGGESTIONS.map((text) => {
    const b = el("button", { type: "button", class: "btn btn-sm chat-suggestion" }, text);
    b.addEventListener("click", () => {
      s.input.value = text;
      fitInput(s);
      s.input.focus();
    });
    return b;
  });
  return el(
    "div",
    { class: "chat-intro" },
    el("div", { class: "empty-icon" }, icon("sparkle")),
    el("p", { class: "chat-intro-title" }, "Ask the assistant about your mail"),
    el("p", { class: "muted small" }, "It searches and reads the selected account's mail, finds threads waiting for a reply and drafts in your voice. It labels or archives only what you approve here."),
    el("div", { class: "chat-suggestions" }, buttons),
  );
}

// ---- Account and composer state ----

function renderAccount(s) {
  const account = getSelectedAccount();
  const error = !isLoaded() ? getLoadError() : null;
  if (account) s.subtitle.textContent = `Acts on ${accountLabel(account)} · ${account.email}${account.enabled === false ? " (turned off in Accounts)" : ""}`;
  else s.subtitle.textContent = error ? "Accounts unavailable" : isLoaded() ? "No account yet" : "Loading accounts…";

  // A later message may name another account; the history stays, and the log says so.
  if (account && s.sent && s.lastAccountNote !== account.name) {
    s.lastAccountNote = account.name;
    appendToLog(s, el("p", { class: "chat-note" }, icon("accounts", "icon icon-sm"), `From here on the assistant works on ${accountLabel(account)}.`));
  }
  renderNotice(s);
  renderComposer(s);
}

function renderNotice(s) {
  const error = !isLoaded() ? getLoadError() : null;
  let content = null;
  if (s.noKey) {
    const again = el("button", { type: "button", class: "btn btn-sm", dataset: { focus: "again" } }, "Check again");
    again.addEventListener("click", () => reconnect(s));
    content = el(
      "div",
      { class: "notice notice-warning" },
      icon("key"),
      el(
        "div",
        {},
        el("strong", {}, "The assistant needs an Anthropic API key"),
        el("p", {}, "It talks to Claude with your own key, which the setup wizard saves. Add the key there, then check again."),
        el(
          "div",
          { class: "btn-row chat-notice-actions" },
          el("a", { class: "btn btn-sm btn-primary", href: "/setup#anthropic_key" }, "Add the key in setup"),
          el("a", { class: "btn btn-sm", href: "#/settings" }, "Settings"),
          again,
        ),
      ),
    );
  } else if (error) {
    content = accountsUnavailableState(error);
  } else if (isLoaded() && !getAccounts().length) {
    content = el(
      "div",
      { class: "notice" },
      icon("accounts"),
      el(
        "div",
        {},
        el("strong", {}, "No account yet"),
        el("p", {}, "Add a Gmail account: the assistant works on the account chosen at the top of the page."),
        el("div", { class: "btn-row chat-notice-actions" }, el("a", { class: "btn btn-sm btn-primary", href: "#/accounts" }, "Add an account")),
      ),
    );
  }
  // Without a key there is nothing to ask: the notice alone, unless an earlier conversation
  // is still in the log.
  const unavailable = s.noKey && !s.log.querySelector(".chat-msg, .chat-tool, .chat-error");
  const active = document.activeElement;
  const hadFocus = s.notice.contains(active) || (unavailable && (s.form.contains(active) || s.log.contains(active)));
  replaceChildren(s.notice, content);
  s.notice.hidden = !content;
  s.log.hidden = unavailable;
  s.form.hidden = unavailable;
  if (hadFocus) (s.notice.querySelector("[data-focus=again]") || s.notice.querySelector("button, a") || s.input).focus();
}

/** Why nothing can be sent now, or "" when a message can go. */
function blockedReason(s) {
  if (s.connection === "nokey") return "The assistant needs an Anthropic API key first.";
  if (s.connection === "connecting") return "Connecting to the assistant…";
  if (s.connection !== "open") return "Not connected: reconnect to start a new conversation.";
  if (!getSelectedAccount()) return isLoaded() ? "Add an account first." : "Waiting for the accounts…";
  if (s.turn) return s.turn.confirm ? "Answer the question above first." : "The assistant is working; wait for its answer.";
  if (s.stopping) return "Stopping the answer…";
  return "";
}

function renderComposer(s) {
  const reason = blockedReason(s);
  // Not `disabled`: a disabled field drops the keyboard focus, and the user would have to find
  // their place again once the answer is there. It is read-only and announced as unavailable.
  s.input.readOnly = Boolean(reason);
  s.input.setAttribute("aria-disabled", String(Boolean(reason)));
  s.sendButton.setAttribute("aria-disabled", String(Boolean(reason)));
  s.form.classList.toggle("is-blocked", Boolean(reason));
  const busy = Boolean(s.turn);
  s.form.classList.toggle("is-working", busy);
  replaceChildren(s.working, busy ? [el("span", { class: "chat-spinner", "aria-hidden": "true" }), s.turn.confirm ? "Waiting for your approval" : "Working…"] : null);
  s.working.hidden = !busy;
  const account = getSelectedAccount();
  s.hint.textContent = busy ? "Esc stops the answer." : reason || `Enter sends, Shift+Enter adds a line. Acts on ${accountLabel(account)}.`;
  const stopHadFocus = document.activeElement === s.stopButton;
  s.stopButton.hidden = !busy;
  if (stopHadFocus && !busy) s.input.focus();
  s.newButton.hidden = !(s.sent || s.turn);
}

function fitInput(s) {
  s.input.style.height = "auto";
  s.input.style.height = `${Math.min(s.input.scrollHeight + 2, 220)}px`;
}

// ---- The socket ----

function socketUrl() {
  return `${location.protocol === "https:" ? "wss:" : "ws:"}//${location.host}${SOCKET_PATH}`;
}

function connect(s) {
  s.opened = false;
  s.stopping = false;
  s.noKey = false;
  s.sent = 0;
  s.lastAccountNote = getSelectedAccount()?.name || null;
  let ws;
  try {
    ws = new WebSocket(socketUrl());
  } catch {
    s.ws = null;
    setConnection(s, "closed");
    return;
  }
  s.ws = ws;
  setConnection(s, "connecting");
  ws.addEventListener("open", () => {
    if (s.ws !== ws) return;
    s.opened = true;
    setConnection(s, "open");
  });
  ws.addEventListener("message", (event) => {
    if (s.ws === ws && typeof event.data === "string") onFrame(s, event.data);
  });
  ws.addEventListener("close", (event) => {
    if (s.ws === ws) onClose(s, event);
  });
}

function setConnection(s, state) {
  s.connection = state;
  const words = {
    connecting: "Connecting…",
    open: "Connected",
    closed: s.opened ? "Disconnected: the conversation has ended" : "Can't reach the assistant",
    nokey: "Not available: no Anthropic API key",
    leaving: "Your session ended: opening the sign-in page…",
  };
  s.connectionLine.dataset.state = state;
  s.connectionText.textContent = words[state];
  s.reconnect.hidden = state !== "closed";
  renderNotice(s);
  renderComposer(s);
}

/** As for a 401 of the API: the session ended; sign in and come back here. */
function toLogin(s) {
  setConnection(s, "leaving");
  location.assign(loginUrlForHere());
}

function onClose(s, event) {
  s.ws = null;
  s.stopping = false;
  if (event.code === CLOSE_UNAUTHORIZED) {
    toLogin(s);
    return;
  }
  if (!s.opened && !s.noKey) {
    // A refused upgrade reaches the page as a bare failure (1006), whatever the reason: ask
    // whether the session is the reason before saying that the assistant is out of reach.
    api("/api/auth/status", { quiet: true })
      .catch(() => null)
      .then((status) => {
        if (s.ws) return;
        if (status?.pin_configured && !status.authenticated) toLogin(s);
        else closed(s);
      });
    return;
  }
  closed(s);
}

function closed(s) {
  const hadFocus = s.panel.contains(document.activeElement) && document.activeElement !== s.input;
  if (s.turn) endTurn(s, { interrupted: true });
  setConnection(s, s.noKey ? "nokey" : "closed");
  if (hadFocus && !s.panel.contains(document.activeElement)) (s.noKey ? s.notice.querySelector("a, button") : s.reconnect)?.focus();
  if (!s.mounted && s.sent && !s.noKey) toast("The chat's connection closed; its conversation has ended.", "error");
}

/** Opens a new socket, which is a new conversation; the log keeps the old one, marked. */
function reconnect(s) {
  if (s.ws) return;
  // Said once, also when the first attempts to reconnect fail.
  const hadMessages = s.log.querySelector(".chat-msg, .chat-tool") && !s.log.lastElementChild?.matches(".chat-divider");
  if (hadMessages)
    appendToLog(
      s,
      el("div", { class: "chat-divider", role: "separator" }, el("span", {}, "New conversation: the assistant does not remember the messages above.")),
      { stick: true },
    );
  connect(s);
  s.input.focus();
}

/** Ends this conversation on purpose and starts an empty one. */
function newConversation(s) {
  const old = s.ws;
  s.ws = null;
  if (s.turn) endTurn(s, { interrupted: true, silent: true });
  old?.close(1000);
  replaceChildren(s.log, s.intro);
  connect(s);
  toast("New conversation: the assistant starts without the earlier messages.");
  s.input.focus();
}

/**
 * Stops the turn under way. The server cancels it before its next step (no tool, least of all a
 * write, starts after that) and forgets it; the conversation goes on on the same connection.
 * What the server had already sent for the turn is dropped until its "done" arrives.
 */
function stopTurn(s) {
  if (!s.turn) return;
  if (!sendFrame(s, { type: "stop" })) return;
  s.stopping = true;
  endTurn(s, { interrupted: true, silent: true, stopped: true });
  appendToLog(
    s,
    el("div", { class: "chat-divider", role: "separator" }, el("span", {}, "You stopped the answer. The assistant forgets that question; the conversation goes on.")),
    { stick: true },
  );
  s.input.focus();
}

function sendFrame(s, frame) {
  if (!s.ws || s.ws.readyState !== WebSocket.OPEN) return false;
  s.ws.send(JSON.stringify(frame));
  return true;
}

// ---- Frames from the server ----

function textOf(value) {
  if (typeof value === "string") return value;
  if (value === null || value === undefined) return "";
  return typeof value === "object" ? JSON.stringify(value) : String(value);
}

function onFrame(s, data) {
  let frame;
  try {
    frame = JSON.parse(data);
  } catch {
    return;
  }
  if (!frame || typeof frame !== "object") return;
  if (s.stopping) {
    if (frame.type === "done") {
      s.stopping = false;
      renderComposer(s);
    }
    return;
  }
  switch (frame.type) {
    case "token":
      onToken(s, textOf(frame.text));
      break;
    case "tool_use":
      onToolUse(s, frame);
      break;
    case "confirm_action":
      onConfirmAction(s, frame);
      break;
    case "tool_result":
      onToolResult(s, frame);
      break;
    case "error":
      onError(s, textOf(frame.text));
      break;
    case "done":
      if (s.turn) endTurn(s, {});
      break;
    default:
      break;
  }
}

function onToken(s, text) {
  const turn = s.turn;
  if (!turn || !text) return;
  turn.progressed = true;
  if (!turn.bubble) {
    // While it streams the reply is shown but kept from screen readers, which would read out
    // every fragment; the finished reply replaces it and the log announces it once.
    const textNode = document.createTextNode("");
    const node = el("div", { class: "chat-msg chat-assistant is-streaming", "aria-hidden": "true" }, el("div", { class: "chat-bubble" }, el("div", { class: "chat-text" }, textNode)));
    turn.bubble = { node, textNode, text: "" };
    appendToLog(s, node);
  }
  const stick = nearEnd(s);
  turn.bubble.text += text;
  turn.bubble.textNode.appendData(text);
  if (stick) scrollToEnd(s);
}

/** Puts the finished reply in place of its streaming copy. */
function finishBubble(s, turn, { incomplete = false, stopped = false } = {}) {
  const bubble = turn.bubble;
  if (!bubble) return;
  turn.bubble = null;
  const text = bubble.text.trim();
  if (!text) {
    bubble.node.remove();
    return;
  }
  bubble.node.replaceWith(
    el(
      "div",
      { class: "chat-msg chat-assistant" },
      el(
        "div",
        { class: "chat-bubble" },
        el("span", { class: "visually-hidden" }, "Assistant: "),
        el("div", { class: "chat-text chat-md" }, renderMarkdown(text)),
        stopped ? el("p", { class: "chat-incomplete small" }, "(stopped)") : incomplete ? el("p", { class: "chat-incomplete small" }, "(cut short)") : null,
      ),
    ),
  );
}

function toolWords(name) {
  return TOOL_WORDS[name] || { doing: `Running ${name || "a tool"}`, done: `Ran ${name || "a tool"}` };
}

function shortText(text) {
  const t = textOf(text).replace(/\s+/g, " ").trim();
  return t.length > DETAIL_MAX ? `${t.slice(0, DETAIL_MAX - 1)}…` : t;
}

/** A few words about what the call is for, from its input. */
function toolDetail(name, input) {
  const i = input && typeof input === "object" ? input : {};
  const ids = Array.isArray(i.msg_ids) ? i.msg_ids.length : 0;
  switch (name) {
    case "search_emails":
      return i.query ? `“${shortText(i.query)}”` : "";
    case "get_email_detail":
      return i.msg_id ? `message ${shortText(i.msg_id)}` : "";
    case "label_emails":
      return `${plural(ids, "message")}${i.label_name ? ` as “${shortText(i.label_name)}”` : ""}`;
    case "archive_emails":
      return plural(ids, "message");
    case "find_follow_ups":
      return Number.isInteger(i.days_back) ? `the last ${plural(i.days_back, "day")}` : "";
    case "get_stats":
      return Number.isInteger(i.hours_back) ? `the last ${plural(i.hours_back, "hour")}` : "";
    case "compose_with_voice":
      return i.reply_to_msg_id ? `a reply to message ${shortText(i.reply_to_msg_id)}` : i.to ? `a message to ${shortText(i.to)}` : "";
    default:
      return "";
  }
}

function onToolUse(s, frame) {
  const turn = s.turn;
  if (!turn) return;
  turn.progressed = true;
  finishBubble(s, turn);
  const id = textOf(frame.id);
  const name = textOf(frame.name);
  const row = {
    id,
    name,
    write: frame.write === true,
    state: frame.write === true ? "asking" : "running",
    title: el("span", { class: "chat-tool-title" }),
    badge: el("span", { class: "badge" }),
    mark: el("span", { class: "chat-tool-mark", "aria-hidden": "true" }),
    summary: el("p", { class: "chat-tool-summary small", hidden: true }),
  };
  const detail = toolDetail(name, frame.input);
  row.node = el(
    "div",
    { class: "chat-tool", dataset: { toolId: id } },
    row.mark,
    el("div", { class: "chat-tool-body" }, el("p", { class: "chat-tool-line" }, row.title, detail ? el("span", { class: "chat-tool-detail" }, ` · ${detail}`) : null), row.summary),
    row.badge,
  );
  turn.tools.set(id, row);
  turn.toolCount += 1;
  drawTool(row);
  appendToLog(s, row.node);
}

function drawTool(row) {
  const words = toolWords(row.name);
  const states = {
    asking: [`${words.ask || words.doing}`, "Needs approval", "badge-warning", "clock"],
    running: [`${words.doing}…`, "Running", "badge-accent", null],
    done: [words.done, "Done", "badge-success", "check"],
    failed: [words.doing, "Failed", "badge-danger", "alert"],
    declined: [words.ask || words.doing, "Declined", "", "close"],
    stopped: [words.ask || words.doing, "Not run", "", "close"],
    cut: [words.doing, "Stopped", "", "close"],
  };
  const [title, badge, badgeClass, mark] = states[row.state];
  row.node.dataset.state = row.state;
  row.title.textContent = title;
  row.badge.className = `badge ${badgeClass}`.trim();
  row.badge.textContent = badge;
  replaceChildren(row.mark, mark ? icon(mark, "icon icon-sm") : el("span", { class: "chat-spinner" }));
}

function onToolResult(s, frame) {
  const row = s.turn?.tools.get(textOf(frame.id));
  if (!row) return;
  const declined = row.state === "declined";
  if (!declined) row.state = frame.ok === true ? "done" : "failed";
  row.summary.textContent = declined ? "Declined: nothing was changed." : textOf(frame.summary) || (frame.ok ? "ok" : "failed");
  row.summary.hidden = false;
  drawTool(row);
  if (s.turn.confirm?.id === row.id) s.turn.confirm = null;
  renderComposer(s);
}

function onConfirmAction(s, frame) {
  const turn = s.turn;
  if (!turn) return;
  finishBubble(s, turn);
  const id = textOf(frame.id);
  const row = turn.tools.get(id);
  const card = confirmCard(s, turn, { id, name: textOf(frame.name), input: frame.input, summary: textOf(frame.summary) });
  turn.confirm = { id, card };
  if (row) {
    row.state = "asking";
    drawTool(row);
    row.node.after(card.node);
  } else {
    appendToLog(s, card.node);
  }
  renderComposer(s);
  if (s.mounted) {
    reveal(s, card.node);
    card.approve.focus();
  } else {
    toast("The assistant is waiting for your approval in Chat.");
  }
}

function confirmCard(s, turn, { id, name, input, summary }) {
  const uid = ++s.uid;
  const titleId = `chat-confirm-${uid}`;
  const i = input && typeof input === "object" && !Array.isArray(input) ? input : {};
  const account = getAccounts().find((a) => a.name === turn.account);
  const facts = [el("dt", {}, "Account"), el("dd", {}, account ? `${accountLabel(account)} (${account.email})` : turn.account)];
  let idList = null;
  if (Array.isArray(i.msg_ids)) {
    idList = el(
      "ul",
      { class: "chat-ids" },
      i.msg_ids.map((m) => el("li", { dataset: { msgId: textOf(m) } }, el("code", {}, textOf(m)))),
    );
    facts.push(el("dt", {}, i.msg_ids.length === 1 ? "Message" : "Messages"), el("dd", {}, idList));
  }
  if ("label_name" in i) facts.push(el("dt", {}, "Label"), el("dd", {}, textOf(i.label_name)));
  for (const [key, value] of Object.entries(i)) {
    if (key === "msg_ids" || key === "label_name") continue;
    facts.push(el("dt", {}, key), el("dd", {}, el("code", {}, textOf(value))));
  }

  const approve = el("button", { type: "button", class: "btn btn-primary" }, icon("check", "icon icon-sm"), "Approve");
  const decline = el("button", { type: "button", class: "btn" }, icon("close", "icon icon-sm"), "Decline");
  const actions = el("div", { class: "btn-row chat-confirm-actions" }, approve, decline);
  const outcome = el("p", { class: "chat-confirm-outcome small", hidden: true });
  const node = el(
    "div",
    { class: "chat-confirm", role: "group", "aria-labelledby": titleId, dataset: { toolId: id } },
    el("p", { class: "chat-confirm-kicker" }, icon("alert", "icon icon-sm"), "Needs your approval"),
    el("h2", { id: titleId, class: "chat-confirm-title" }, summary || toolWords(name).ask || `Run ${name}`),
    el("dl", { class: "chat-confirm-facts" }, facts),
    el("p", { class: "muted small chat-confirm-note" }, "Nothing changes in Gmail unless you approve."),
    actions,
    outcome,
  );
  const card = { node, approve, decline, answered: false };
  const answer = (approved) => {
    if (card.answered) return;
    if (!sendFrame(s, { type: "confirm", id, approved })) return;
    card.answered = true;
    actions.remove();
    node.dataset.answer = approved ? "approved" : "declined";
    replaceChildren(outcome, icon(approved ? "check" : "close", "icon icon-sm"), approved ? "You approved this." : "You declined this. Nothing was changed.");
    outcome.hidden = false;
    const row = turn.tools.get(id);
    if (row) {
      row.state = approved ? "running" : "declined";
      drawTool(row);
    }
    if (turn.confirm?.id === id) turn.confirm = null;
    renderComposer(s);
    s.input.focus();
  };
  approve.addEventListener("click", () => answer(true));
  decline.addEventListener("click", () => answer(false));
  card.stop = () => {
    if (card.answered) return;
    card.answered = true;
    actions.remove();
    node.dataset.answer = "none";
    replaceChildren(outcome, icon("close", "icon icon-sm"), "Not answered before the conversation ended. Nothing was changed.");
    outcome.hidden = false;
  };
  // The senders and subjects make the card taller: keep its buttons in sight.
  if (idList) describeMessages(turn.account, idList).then(() => node.contains(document.activeElement) && reveal(s, node));
  return card;
}

/** Adds sender and subject to the ids the local inbox knows; best effort, ids stay as they are. */
async function describeMessages(accountName, list) {
  let lists;
  try {
    lists = await api(accountPath(accountName, "inbox"), { quiet: true });
  } catch {
    return;
  }
  const known = new Map();
  for (const rows of Object.values(lists || {})) if (Array.isArray(rows)) for (const m of rows) known.set(m.msg_id, m);
  for (const item of list.querySelectorAll("li[data-msg-id]")) {
    const m = known.get(item.dataset.msgId);
    if (!m) continue;
    item.append(el("span", { class: "chat-id-about" }, `${m.sender_name || m.sender_email || "Unknown sender"}: ${m.subject || "(no subject)"}`));
  }
}

function onError(s, text) {
  if (NO_KEY.test(text)) {
    s.noKey = true;
    renderNotice(s);
    return;
  }
  // While a card waits for its answer the server reads frames, and an error is about one of
  // them; otherwise an error during a turn is the turn's failure ("done" follows).
  const turn = s.turn && !s.turn.confirm ? s.turn : null;
  const body = [el("strong", {}, turn ? "The assistant could not finish" : "The assistant did not take that"), el("p", {}, text || "Something went wrong.")];
  if (turn) {
    finishBubble(s, turn, { incomplete: true });
    turn.failed = true;
    if (!turn.progressed)
      setTimeout(() => {
        if (s.turn === turn) endTurn(s, {});
      }, REFUSAL_WAIT_MS);
    body.push(el("p", { class: "small" }, "It does not remember this request; anything it already approved and ran has taken effect."));
    const again = el("button", { type: "button", class: "btn btn-sm" }, "Ask again");
    const repeat = turn.text;
    again.addEventListener("click", () => {
      if (blockedReason(s)) return;
      s.input.value = repeat;
      fitInput(s);
      sendMessage(s);
    });
    body.push(el("div", { class: "btn-row" }, again));
  }
  appendToLog(s, el("div", { class: "chat-error" }, icon("alert", "icon icon-sm"), el("div", {}, body)), { stick: true });
}

// ---- Turns ----

function sendMessage(s) {
  if (blockedReason(s)) return;
  const text = s.input.value.trim();
  if (!text) {
    s.input.focus();
    return;
  }
  const account = getSelectedAccount();
  if (!sendFrame(s, { type: "user", text, account: account.name })) return;
  s.sent += 1;
  s.lastAccountNote = account.name;
  s.intro.remove();
  const several = getAccounts().length > 1;
  appendToLog(
    s,
    el(
      "div",
      { class: "chat-msg chat-user" },
      el(
        "div",
        { class: "chat-bubble" },
        el("span", { class: "visually-hidden" }, "You: "),
        el("div", { class: "chat-text" }, text),
        several ? el("p", { class: "chat-meta small" }, `On ${accountLabel(account)}`) : null,
      ),
    ),
    { stick: true },
  );
  // progressed: a token or a tool call arrived, so the server is in the turn.
  s.turn = { text, account: account.name, bubble: null, tools: new Map(), toolCount: 0, confirm: null, failed: false, progressed: false };
  s.input.value = "";
  fitInput(s);
  renderComposer(s);
}

/** The turn is over: "done" arrived, or the connection went away under it. */
function endTurn(s, { interrupted = false, silent = false, stopped = false }) {
  const turn = s.turn;
  if (!turn) return;
  finishBubble(s, turn, { incomplete: interrupted || turn.failed, stopped });
  for (const row of turn.tools.values()) {
    if (row.state !== "asking" && row.state !== "running") continue;
    // A call that was running may have finished on the server without its result reaching us.
    if (row.state === "running" && stopped) {
      row.state = "cut";
      row.summary.textContent = "Stopped before its result came back; it may have run.";
      row.summary.hidden = false;
    } else row.state = "stopped";
    drawTool(row);
  }
  const pending = turn.confirm;
  if (pending) pending.card.stop();
  s.turn = null;
  if (interrupted && !silent)
    appendToLog(s, el("div", { class: "chat-error" }, icon("alert", "icon icon-sm"), el("div", {}, el("strong", {}, "The connection closed before the answer was complete"), el("p", {}, "Reconnect to start a new conversation."))), { stick: true });
  renderComposer(s);
}

// ---- The log ----

function nearEnd(s, slack = 48) {
  return s.log.scrollHeight - s.log.scrollTop - s.log.clientHeight < slack;
}

function scrollToEnd(s) {
  s.log.scrollTop = s.log.scrollHeight;
}

/** Scrolls the log so that all of `node` shows, or at least its end (where its buttons are). */
function reveal(s, node) {
  const margin = 16;
  const bottom = node.offsetTop + node.offsetHeight + margin;
  if (bottom > s.log.scrollTop + s.log.clientHeight) s.log.scrollTop = Math.min(node.offsetTop - margin, bottom - s.log.clientHeight);
}

function appendToLog(s, node, { stick = false } = {}) {
  const follow = stick || nearEnd(s);
  s.log.append(node);
  if (follow) scrollToEnd(s);
}
