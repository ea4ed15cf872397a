// The triaged inbox of the selected account: the briefing's lists by category, a message reader
// with its reply editor, and the triage actions (archive, move to a category, VIP) from the
// keyboard or the toolbar.
//
// Every action changes the page at once and is sent to the server afterwards; when the server
// refuses, the change is undone and the reason shown. Subjects, senders, snippets and bodies
// come from mail, so they are attacker-controlled: they enter the page as text only.
import { api } from "./api.js";
import { getLoadError, getSelectedAccount, isLoaded, onAccountsChange, onSelectedAccountChange } from "./account-store.js";
import { categoryName, fullWhen, HIDDEN_CATEGORIES, parseUtc, plural, shortWhen } from "./inbox-format.js";
import { VirtualList } from "./inbox-list.js";
import { mountBacklog, renderBriefing, renderStats, renderVips } from "./inbox-panels.js";
import { focusChatInput, isFocusKey, mountChatPanel } from "./chat.js";
import { openCompose } from "./compose.js";
import { replyEditor, senderRuleLine } from "./reply.js";
import { icon } from "./icons.js";
import { el, emptyState, loadingState, openDialog, replaceChildren, setBusy, toast } from "./ui.js";
import { accountSubtitle, accountsUnavailableState, viewHeader } from "./view-parts.js";

// The inbox's lists, in the order the server sends them.
const LISTS = [
  { key: "important", title: "Important" },
  { key: "action_needed", title: "Action needed" },
  { key: "personal", title: "Personal" },
  { key: "vip", title: "VIP" },
  { key: "follow_up", title: "Follow-up" },
  { key: "uncategorized", title: "Other" },
];
const ROUTED = new Set(["important", "action_needed", "personal", "follow_up"]);
// Label keys that are marks, not categories a message can be moved to.
const NOT_CATEGORIES = new Set(["vip", "briefed", "follow_up"]);

export const SHORTCUTS = [
  ["j", "↓", "Next message"],
  ["k", "↑", "Previous message"],
  ["o", "Enter", "Open the message"],
  ["e", null, "Archive"],
  ["l", null, "Move to a category"],
  ["v", null, "VIP sender: confirm, snooze or dismiss"],
  ["r", null, "Reply to the message (Draft with my voice writes it)"],
  ["c", null, "Write a new message"],
  ["/", null, "Ask the assistant"],
  ["Ctrl+Enter", null, "Send from the reply or message editor"],
  ["?", null, "Show these shortcuts"],
  ["Esc", null, "Close a dialog; unsent text is kept until sent or discarded"],
];

// Whether the assistant is docked beside the inbox, remembered across visits.
const DOCK_KEY = "nimbal.inbox.assistant";

function accountPath(account, rest) {
  return `/api/accounts/${encodeURIComponent(account.name)}/${rest}`;
}

/** Which list a message belongs to, the way the server files it. */
function listOf(message, vips) {
  // Mail sorted away is never listed, also a VIP's.
  if (HIDDEN_CATEGORIES.has(message.category)) return null;
  if (message.sender_email && vips.get(message.sender_email.toLowerCase()) === "confirmed") return "vip";
  return ROUTED.has(message.category) ? message.category : "uncategorized";
}

function senderText(m) {
  return m.sender_name || m.sender_email || "Unknown sender";
}

/** The sender in full, name and address, as the reader shows it and a row's title holds it. */
function senderFull(m) {
  return m.sender_name && m.sender_email ? `${m.sender_name} <${m.sender_email}>` : senderText(m);
}

function subjectText(m) {
  return m.subject || "(no subject)";
}

export function mount(root, { onCleanup }) {
  const view = {
    root,
    alive: true,
    account: null,
    loadToken: 0,
    messages: [], // every listed message, newest first; archived ones stay with a flag
    vips: new Map(), // lower-case address → "confirmed" | "snoozed", this account only
    vipSuggestions: [], // [{ email, name, count }] as the server last sent them
    suggestionToken: 0,
    labels: [], // [{ key, name }] in configuration order
    tab: "important",
    tabChosen: false,
    lists: new Map(),
    cleanups: [],
  };
  onCleanup(() => {
    view.alive = false;
    for (const fn of view.cleanups.splice(0)) fn();
    view.list?.destroy();
  });

  const subtitle = el("span");
  const refresh = el("button", { type: "button", class: "btn" }, "Refresh");
  refresh.addEventListener("click", async () => {
    const restore = setBusy(refresh, "Refreshing…");
    try {
      view.backlogRefresh?.();
      await load(view, { keepPlace: true });
    } finally {
      if (refresh.isConnected) restore();
    }
  });
  const help = el("button", { type: "button", class: "btn", "aria-keyshortcuts": "?" }, "Shortcuts");
  help.addEventListener("click", () => openShortcuts());
  const compose = el("button", { type: "button", class: "btn", "aria-keyshortcuts": "c" }, icon("drafts", "icon icon-sm"), "New message");
  compose.addEventListener("click", () => openCompose({ account: getSelectedAccount() }));
  view.refreshButton = refresh;
  view.subtitle = subtitle;
  view.body = el("div", { class: "inbox" });
  const dock = buildDock(view);
  view.layout = el("div", { class: "inbox-layout" }, view.body, dock.node);
  root.append(viewHeader("Inbox", subtitle, dock.toggle, compose, help, refresh), view.layout);
  onCleanup(() => dock.close({ remember: false }));
  if (readDockOpen()) dock.open({ focus: false });

  const onKey = (event) => handleKey(view, event);
  document.addEventListener("keydown", onKey);
  onCleanup(() => document.removeEventListener("keydown", onKey));

  const render = () => {
    const error = !isLoaded() ? getLoadError() : null;
    const account = getSelectedAccount();
    subtitle.textContent = accountSubtitle();
    if (error) {
      resetAccount(view, null);
      replaceChildren(view.body, el("section", { class: "card" }, accountsUnavailableState(error)));
      return;
    }
    if (!isLoaded()) {
      replaceChildren(view.body, loadingState("Loading accounts…"));
      return;
    }
    if (!account) {
      resetAccount(view, null);
      const add = el("a", { class: "btn btn-primary", href: "#/accounts" }, "Add an account");
      replaceChildren(view.body, el("section", { class: "card" }, emptyState({ iconName: "inbox", title: "No account yet", message: "Add a Gmail account and its sorted mail shows up here.", action: add })));
      return;
    }
    if (view.account?.name === account.name && view.account?.email === account.email) return;
    resetAccount(view, account);
    buildLayout(view);
    load(view);
  };
  onCleanup(onSelectedAccountChange(render));
  onCleanup(onAccountsChange(render));
  render();
}

// ---- The assistant, docked ----

function readDockOpen() {
  try {
    return localStorage.getItem(DOCK_KEY) === "open";
  } catch {
    return false;
  }
}

function rememberDock(open) {
  try {
    localStorage.setItem(DOCK_KEY, open ? "open" : "closed");
  } catch {
    // Private mode: the choice lasts for this visit only.
  }
}

/** The Assistant button of the header and the panel it opens at the right of the inbox. */
function buildDock(view) {
  const toggle = el(
    "button",
    { type: "button", class: "btn inbox-dock-toggle", "aria-expanded": "false", "aria-controls": "inbox-assistant", "aria-keyshortcuts": "/" },
    icon("chat", "icon icon-sm"),
    "Assistant",
  );
  const close = el("button", { type: "button", class: "btn btn-ghost btn-icon btn-sm", "aria-label": "Close the assistant", title: "Close the assistant" }, icon("close", "icon icon-sm"));
  const host = el("div", { class: "inbox-dock-body" });
  const node = el(
    "aside",
    { id: "inbox-assistant", class: "card inbox-dock", "aria-labelledby": "inbox-dock-heading", hidden: true },
    el(
      "div",
      { class: "inbox-dock-head" },
      el("h2", { id: "inbox-dock-heading", class: "inbox-dock-title" }, icon("sparkle", "icon icon-sm"), "Assistant"),
      close,
    ),
    host,
  );
  const dock = { toggle, node, cleanup: null, isOpen: false };
  dock.open = ({ focus = true } = {}) => {
    if (!dock.isOpen) {
      dock.isOpen = true;
      node.hidden = false;
      view.layout?.classList.add("has-dock");
      toggle.setAttribute("aria-expanded", "true");
      mountChatPanel(host, { onCleanup: (fn) => (dock.cleanup = fn) });
      rememberDock(true);
    }
    if (focus) {
      focusChatInput();
      // Below the inbox on narrow screens: bring it into sight.
      if (!node.contains(document.activeElement)) node.scrollIntoView({ block: "nearest" });
    }
  };
  dock.close = ({ remember = true } = {}) => {
    if (!dock.isOpen) return;
    const hadFocus = node.contains(document.activeElement);
    dock.isOpen = false;
    dock.cleanup?.();
    dock.cleanup = null;
    host.replaceChildren();
    node.hidden = true;
    view.layout?.classList.remove("has-dock");
    toggle.setAttribute("aria-expanded", "false");
    if (remember) rememberDock(false);
    if (hadFocus && toggle.isConnected) toggle.focus();
  };
  toggle.addEventListener("click", () => (dock.isOpen ? dock.close() : dock.open()));
  close.addEventListener("click", () => dock.close());
  // Escape in the dock (outside the composer, where it stops an answer) closes it.
  node.addEventListener("keydown", (event) => {
    if (event.key !== "Escape" || event.defaultPrevented || event.target.closest?.("textarea, input, select")) return;
    event.preventDefault();
    dock.close();
  });
  view.dock = dock;
  return dock;
}

function resetAccount(view, account) {
  for (const fn of view.cleanups.splice(0)) fn();
  view.list?.destroy();
  view.list = null;
  view.account = account;
  view.messages = [];
  view.vips = new Map();
  view.vipSuggestions = [];
  view.suggestionToken++;
  view.tabChosen = false;
  view.loadToken++;
}

// ---- Layout ----

function buildLayout(view) {
  view.briefing = el("section", { class: "card", "aria-labelledby": "briefing-heading" }, loadingState("Loading the last briefing…"));
  view.stats = el("section", { class: "card", "aria-labelledby": "stats-heading" }, loadingState("Loading label counts…"));
  view.vipSection = el("section", { class: "card", "aria-labelledby": "vip-heading" }, loadingState("Loading VIP senders…"));
  view.backlog = el("section", { class: "card", "aria-labelledby": "backlog-heading" });
  view.announcer = el("div", { class: "visually-hidden", role: "status", "aria-live": "polite" });

  view.tabs = el("div", { class: "inbox-tabs", role: "tablist", "aria-label": "Inbox lists" });
  view.tabs.addEventListener("keydown", (event) => onTabKey(view, event));
  view.toolbar = buildToolbar(view);
  view.listHost = el("div", { class: "list-host", role: "tabpanel", id: "inbox-panel" });
  view.list = new VirtualList({
    label: "Messages",
    keyOf: (m) => m.msg_id,
    renderRow: (row, m) => renderRow(view, row, m),
    onOpen: (m) => openMessage(view, m),
    onSelect: () => updateToolbar(view),
  });
  const disabled =
    view.account.enabled === false
      ? el("div", { class: "notice notice-warning mail-notice" }, icon("alert"), el("div", {}, el("strong", {}, "This account is turned off"), el("p", {}, "Its mail can be read here, but archiving, moving and replying need the account turned on in Accounts.")))
      : null;
  const mail = el(
    "section",
    { class: "card mail-card", "aria-labelledby": "mail-heading" },
    el("h2", { id: "mail-heading", class: "visually-hidden" }, "Messages"),
    disabled,
    view.tabs,
    view.toolbar,
    view.listHost,
    view.announcer,
  );
  replaceChildren(view.body, mail, el("div", { class: "inbox-grid" }, view.briefing, view.stats), el("div", { class: "inbox-grid" }, view.vipSection, view.backlog));
  view.backlogRefresh = mountBacklog(view.backlog, {
    account: view.account,
    onCleanup: (fn) => view.cleanups.push(fn),
    onSweepFinished: () => load(view, { keepPlace: true, quietly: true }),
  }).refresh;
}

function buildToolbar(view) {
  const button = (label, key, iconName, handler) => {
    const b = el("button", { type: "button", class: "btn btn-sm", "aria-keyshortcuts": key, title: `${label} (${key})` }, iconName ? icon(iconName, "icon icon-sm") : null, label);
    b.addEventListener("click", () => {
      if (b.getAttribute("aria-disabled") === "true") return;
      handler();
    });
    return b;
  };
  view.actions = {
    open: button("Open", "o", "mail", () => view.list.selectedItem && openMessage(view, view.list.selectedItem)),
    archive: button("Archive", "e", "check", () => archive(view, view.list.selectedItem)),
    move: button("Move to…", "l", "flag", () => openMove(view, view.list.selectedItem)),
    vip: button("VIP…", "v", "sparkle", () => openVip(view, view.list.selectedItem)),
  };
  return el("div", { class: "btn-row inbox-toolbar", role: "toolbar", "aria-label": "Message actions", "aria-controls": "inbox-panel" }, Object.values(view.actions));
}

function updateToolbar(view) {
  const none = !view.list?.selectedItem;
  for (const b of Object.values(view.actions || {})) {
    if (none) b.setAttribute("aria-disabled", "true");
    else b.removeAttribute("aria-disabled");
  }
}

// ---- Loading ----

async function load(view, { keepPlace = false, quietly = false } = {}) {
  const account = view.account;
  const token = ++view.loadToken;
  if (!keepPlace) replaceChildren(view.listHost, loadingState("Loading messages…"));
  const get = (rest) => api(accountPath(account, rest), { quiet: true }).then(
    (data) => ({ data }),
    (error) => ({ error }),
  );
  const suggestionToken = ++view.suggestionToken;
  const [inbox, summary, stats, last, vips, suggestions] = await Promise.all([
    get("inbox"),
    get("summary"),
    get("stats"),
    get("last-briefing"),
    api("/api/vips", { quiet: true }).then((data) => ({ data }), (error) => ({ error })),
    get("vip-suggestions"),
  ]);
  if (!view.alive || token !== view.loadToken) return;
  if ([inbox, summary, stats, last, vips, suggestions].some((r) => r.error?.redirecting)) return;

  view.labels = (stats.data?.label_counts || summary.data?.label_counts || []).map(({ key, name }) => ({ key, name }));
  if (vips.data) {
    view.vips = new Map();
    for (const list of [vips.data.snoozed || [], vips.data.confirmed || []])
      for (const v of list) if (v.account_name === account.name) view.vips.set(String(v.email).toLowerCase(), v.status);
  }
  // Suggestions are an extra: when they cannot be read the card simply shows none.
  if (suggestionToken === view.suggestionToken) view.vipSuggestions = suggestionList(suggestions.data);
  renderBriefing(view.briefing, { last: last.data, error: last.error });
  renderCounts(view, { stats, summary });
  renderVipCard(view, vips.error);

  if (inbox.error) {
    view.messages = [];
    showListError(view, inbox.error);
    if (!quietly && !inbox.error.notAvailable) toast(inbox.error.message, "error");
    return;
  }
  const seen = new Set();
  const messages = [];
  for (const { key } of LISTS)
    for (const m of inbox.data?.[key] || []) {
      if (seen.has(m.msg_id)) continue;
      seen.add(m.msg_id);
      messages.push({ ...m, received: parseUtc(m.received_at) });
    }
  messages.sort((a, b) => (b.received?.getTime() ?? -Infinity) - (a.received?.getTime() ?? -Infinity));
  view.messages = messages;
  if (!view.tabChosen) {
    // Start where there is something to read.
    const lists = bucket(view);
    view.tab = LISTS.find((l) => lists.get(l.key).length)?.key || "important";
  }
  redraw(view, { keepFocus: view.list.hasFocus() });
}

function renderCounts(view, { stats, summary }) {
  renderStats(view.stats, { labels: view.labels, week: stats.data?.label_counts, day: summary.data?.label_counts, daily: stats.data?.daily, error: stats.error });
}

function suggestionList(data) {
  if (!Array.isArray(data?.suggestions)) return [];
  return data.suggestions
    .filter((s) => s && typeof s.email === "string" && s.email)
    .map((s) => ({ email: s.email.toLowerCase(), name: typeof s.name === "string" ? s.name : "", count: Number(s.count) || 0 }));
}

function renderVipCard(view, error) {
  const section = view.vipSection;
  const entries = [...view.vips].map(([email, status]) => ({ email, status })).sort((a, b) => a.email.localeCompare(b.email));
  // A sender acted on leaves the suggestions at once (and comes back if the server refuses).
  const suggestions = view.vipSuggestions.filter((s) => !view.vips.has(s.email));
  const focused = section.contains(document.activeElement) ? document.activeElement : null;
  const item = focused?.closest(".vip-item");
  const from = item && { list: item.dataset.vipList, email: item.dataset.email, index: [...item.parentElement.children].indexOf(item) };
  renderVips(section, { entries: error && !view.vips.size ? null : entries, suggestions, error, onAction: (email, action) => vipAction(view, email, action) });
  if (!focused) return;
  // The same button if it is still there; else the same sender's item; else the item that
  // took its place in its list (the next one), or the one before; else the sender's item in
  // the other list (a suggestion just confirmed); else the card's heading.
  const items = (list) => [...section.querySelectorAll(`.vip-item[data-vip-list="${list}"]`)];
  const first = (node) => node?.querySelector("button") || null;
  const target =
    (focused.dataset.focusKey && section.querySelector(`[data-focus-key="${CSS.escape(focused.dataset.focusKey)}"]`)) ||
    (from && first(items(from.list).find((i) => i.dataset.email === from.email))) ||
    (from && first(items(from.list)[from.index] || items(from.list)[from.index - 1])) ||
    (from && first([...section.querySelectorAll(".vip-item")].find((i) => i.dataset.email === from.email)));
  if (target) target.focus();
  else {
    const heading = section.querySelector("h2");
    heading.tabIndex = -1;
    heading.focus();
  }
}

/** Asks the server for the VIP suggestions again (after an action) and redraws the card. */
async function refreshSuggestions(view) {
  const account = view.account;
  const token = ++view.suggestionToken;
  let data;
  try {
    data = await api(accountPath(account, "vip-suggestions"), { quiet: true });
  } catch {
    return;
  }
  if (!view.alive || view.account !== account || token !== view.suggestionToken) return;
  view.vipSuggestions = suggestionList(data);
  renderVipCard(view);
}

function showListError(view, error) {
  replaceChildren(view.tabs);
  updateToolbar(view);
  if (error.notAvailable) {
    replaceChildren(view.listHost, emptyState({ iconName: "inbox", title: "The triaged inbox is not available yet", message: "This version of Nimbal Email cannot list sorted mail yet." }));
    return;
  }
  const retry = el("button", { type: "button", class: "btn" }, "Try again");
  retry.addEventListener("click", () => load(view));
  replaceChildren(view.listHost, emptyState({ iconName: "alert", title: "The inbox could not be loaded", message: error.message, action: retry }));
}

function bucket(view) {
  const lists = new Map(LISTS.map((l) => [l.key, []]));
  for (const m of view.messages) {
    if (m.archived) continue;
    const key = listOf(m, view.vips);
    if (key) lists.get(key).push(m);
  }
  return lists;
}

/** Draws the tabs and the current list from the model; the current row stays current. */
function redraw(view, { keepFocus = false, preferKey = null } = {}) {
  const lists = bucket(view);
  view.lists = lists;
  const tabHadFocus = view.tabs.contains(document.activeElement);
  replaceChildren(
    view.tabs,
    LISTS.map((l) => {
      const selected = l.key === view.tab;
      const count = lists.get(l.key).length;
      const tab = el(
        "button",
        {
          type: "button",
          role: "tab",
          class: "inbox-tab",
          id: `inbox-tab-${l.key}`,
          "aria-selected": selected,
          "aria-controls": "inbox-panel",
          tabindex: selected ? "0" : "-1",
          dataset: { list: l.key },
        },
        el("span", {}, l.title),
        el("span", { class: "tab-count" }, count.toLocaleString()),
        el("span", { class: "visually-hidden" }, count === 1 ? " message" : " messages"),
      );
      tab.addEventListener("click", () => chooseTab(view, l.key));
      return tab;
    }),
  );
  if (tabHadFocus) view.tabs.querySelector("[aria-selected=true]")?.focus();
  view.listHost.setAttribute("aria-labelledby", `inbox-tab-${view.tab}`);
  const items = lists.get(view.tab);
  const title = LISTS.find((l) => l.key === view.tab).title;
  view.list.setLabel(`${title}: ${plural(items.length, "message")}`);
  if (!items.length) {
    const hadFocus = view.list.hasFocus();
    view.list.setItems([], { keepFocus: false });
    replaceChildren(view.listHost, emptyState({ iconName: "check", title: `Nothing in ${title}`, message: emptyText(view.tab) }));
    if (hadFocus) view.tabs.querySelector("[aria-selected=true]")?.focus();
  } else {
    if (!view.listHost.contains(view.list.element)) replaceChildren(view.listHost, view.list.element);
    view.list.setItems(items, { keepFocus, preferKey });
  }
  updateToolbar(view);
}

function emptyText(tab) {
  return {
    important: "No important mail in the last 7 days.",
    action_needed: "Nobody is waiting on you. Mail that asks for a reply or a decision lands here.",
    personal: "No personal mail in the last 7 days.",
    vip: "No recent mail from your VIP senders.",
    follow_up: "No sent mail is waiting for an answer.",
    uncategorized: "Everything else from the last 7 days lands here.",
  }[tab];
}

function chooseTab(view, key, { focusTab = true } = {}) {
  view.tab = key;
  view.tabChosen = true;
  redraw(view);
  if (focusTab) view.tabs.querySelector(`[data-list="${key}"]`)?.focus();
}

function onTabKey(view, event) {
  const keys = LISTS.map((l) => l.key);
  const index = keys.indexOf(view.tab);
  const moves = { ArrowRight: 1, ArrowLeft: -1 };
  let next = null;
  if (event.key in moves) next = keys[(index + moves[event.key] + keys.length) % keys.length];
  else if (event.key === "Home") next = keys[0];
  else if (event.key === "End") next = keys[keys.length - 1];
  if (next === null) return;
  event.preventDefault();
  chooseTab(view, next);
}

// ---- Rows ----

function renderRow(view, row, m) {
  const vip = listOf(m, view.vips) === "vip";
  const sender = senderText(m);
  const subject = subjectText(m);
  const category = categoryName(view.labels, m.category || "uncategorized");
  row.classList.toggle("is-vip", vip);
  row.append(
    el(
      "div",
      { class: "row-line" },
      vip ? el("span", { class: "vip-mark", title: "VIP sender" }, icon("sparkle", "icon icon-sm"), el("span", { class: "visually-hidden" }, "VIP")) : null,
      el("span", { class: "row-sender", title: senderFull(m) }, sender),
      el("time", { class: "row-time", datetime: m.received?.toISOString() || "", title: fullWhen(m.received) }, shortWhen(m.received)),
    ),
    el("div", { class: "row-subject", title: subject }, subject),
    el(
      "div",
      { class: "row-line" },
      el("span", { class: "row-snippet", title: m.snippet || "" }, m.snippet || ""),
      el("span", { class: `chip chip-${HIDDEN_CATEGORIES.has(m.category) ? "hidden" : m.category || "uncategorized"}`, title: category }, category),
    ),
  );
}

function announce(view, text) {
  if (!view.announcer) return;
  view.announcer.textContent = "";
  // A fresh text node is announced even when the same words come twice in a row.
  requestAnimationFrame(() => {
    if (view.announcer) view.announcer.textContent = text;
  });
}

// ---- Keyboard ----

function typingIn(target) {
  return target instanceof Element && Boolean(target.closest("input, textarea, select, [contenteditable]:not([contenteditable=false])"));
}

function handleKey(view, event) {
  if (isFocusKey(event)) {
    event.preventDefault();
    view.dock.open();
    return;
  }
  if (event.defaultPrevented || event.ctrlKey || event.metaKey || event.altKey) return;
  if (typingIn(event.target) || document.querySelector("dialog[open]")) return;
  // Keys pressed in the assistant's panel are its own, not the list's.
  if (view.dock?.node.contains(event.target)) return;
  if (event.key === "?") {
    event.preventDefault();
    openShortcuts();
    return;
  }
  if (event.key === "c" && view.account) {
    event.preventDefault();
    openCompose({ account: view.account });
    return;
  }
  if (!view.list || !view.account) return;
  const current = view.list.selectedItem;
  switch (event.key) {
    case "j":
      event.preventDefault();
      view.list.move(1);
      break;
    case "k":
      event.preventDefault();
      view.list.move(-1);
      break;
    case "o":
      if (!current) return;
      event.preventDefault();
      openMessage(view, current);
      break;
    case "e":
      if (!current) return;
      event.preventDefault();
      archive(view, current);
      break;
    case "l":
      if (!current) return;
      event.preventDefault();
      openMove(view, current);
      break;
    case "v":
      if (!current) return;
      event.preventDefault();
      openVip(view, current);
      break;
    case "r":
      if (!current) return;
      event.preventDefault();
      openMessage(view, current, { reply: true });
      break;
    default:
  }
}

/**
 * Where the focus goes when a dialog closes: the control that opened it while it is still in
 * the page, else the current row (the next one after an archive), else the list's tab.
 */
function returnTarget(view) {
  const opener = document.activeElement;
  return () => {
    if (opener instanceof HTMLElement && opener !== document.body && opener.isConnected && opener.getClientRects().length) return opener;
    return view.list?.currentRow() || view.tabs?.querySelector("[aria-selected=true]") || null;
  };
}

function lastDialog() {
  return [...document.querySelectorAll("dialog[open]")].pop();
}

// ---- Reader ----

function openMessage(view, m, { reply = false } = {}) {
  if (!m) return;
  const account = view.account;
  let sent = null;
  const editor = replyEditor({
    account,
    message: m,
    onSent: (answer) => {
      sent = answer || {};
      lastDialog()?.close("sent");
    },
  });
  const body = el("pre", { class: "message-body", tabindex: "0", autofocus: true, "aria-label": "Message text", "aria-busy": "true" }, "Loading the message…");
  const meta = el(
    "dl",
    { class: "message-meta" },
    el("dt", {}, "From"),
    el("dd", {}, senderFull(m)),
    el("dt", {}, "Received"),
    el("dd", {}, m.received ? fullWhen(m.received) : "Unknown"),
    el("dt", {}, "Category"),
    el("dd", {}, categoryName(view.labels, m.category || "uncategorized")),
  );
  const result = openDialog({
    title: subjectText(m),
    content: [meta, body, senderRuleLine(account, m), editor.element],
    buttons: [
      { value: "cancel", label: "Close" },
      { value: "reply", label: "Reply" },
      { value: "vip", label: "VIP…" },
      { value: "move", label: "Move to…" },
      { value: "archive", label: "Archive", className: "btn-primary" },
    ],
    // Reply opens the editor inside the reader instead of closing it.
    onSubmit: (value) => {
      if (value !== "reply") return true;
      editor.open();
      return false;
    },
    returnFocus: returnTarget(view),
  });
  const dialog = lastDialog();
  dialog.classList.add("dialog-wide", "message-dialog");
  // A reply in progress is there again, with its text, when the message is opened again.
  if (reply) editor.open();
  else if (editor.startsOpen) editor.open({ focus: false });
  const keys = { e: "archive", l: "move", v: "vip", r: "reply" };
  for (const [key, value] of Object.entries(keys)) dialog.querySelector(`button[value="${value}"]`)?.setAttribute("aria-keyshortcuts", key);
  let step = 0;
  dialog.addEventListener("keydown", (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey || typingIn(event.target)) return;
    // j and k read on: the next or previous message of the list replaces this one.
    if (event.key === "j" || event.key === "k") {
      event.preventDefault();
      step = event.key === "j" ? 1 : -1;
      dialog.close("cancel");
      return;
    }
    const value = keys[event.key];
    if (!value) return;
    event.preventDefault();
    dialog.querySelector(`button[value="${value}"]`)?.click();
  });

  api(accountPath(account, `messages/${encodeURIComponent(m.msg_id)}/body`), { quiet: true }).then(
    (data) => {
      body.removeAttribute("aria-busy");
      body.textContent = data?.body ? data.body : "This message has no text.";
    },
    (error) => {
      if (error.redirecting) return;
      body.removeAttribute("aria-busy");
      body.textContent = "";
      body.after(el("p", { class: "form-error", role: "alert" }, icon("alert", "icon icon-sm"), el("span", {}, `The message could not be loaded: ${error.message}`)));
      body.remove();
    },
  );

  result.then((value) => {
    editor.destroy();
    if (value === "sent") toast(`Reply sent to ${sent?.to || senderText(m)}.`, "success");
    if (!view.alive) return;
    if (step) {
      const before = view.list.current;
      view.list.select(before + step, { focus: true });
      if (view.list.current !== before) openMessage(view, view.list.selectedItem);
    } else if (value === "archive") archive(view, m);
    else if (value === "move") openMove(view, m);
    else if (value === "vip") openVip(view, m);
  });
}

// ---- Archive ----

async function archive(view, m) {
  if (!m || m.archived) return;
  const account = view.account;
  m.archived = true;
  redraw(view, { keepFocus: view.list.hasFocus() });
  announce(view, `Archived: ${subjectText(m)}`);
  try {
    await api(accountPath(account, "archive"), { method: "POST", body: { msg_id: m.msg_id }, quiet: true });
    scheduleCountRefresh(view);
  } catch (error) {
    if (error.redirecting || view.account !== account) return;
    m.archived = false;
    redraw(view, { keepFocus: view.list.hasFocus(), preferKey: m.msg_id });
    toast(`Could not archive “${subjectText(m)}”: ${error.message}`, "error");
  }
}

// ---- Move to a category ----

function categories(view) {
  return view.labels.filter((l) => !NOT_CATEGORIES.has(l.key));
}

async function openMove(view, m) {
  if (!m) return;
  const options = categories(view);
  if (!options.length) {
    toast("No categories are configured in labels.yaml.", "error");
    return;
  }
  const digits = "1234567890";
  const buttons = options.map((label, i) =>
    el(
      "button",
      {
        type: "submit",
        value: label.key,
        class: "move-option",
        autofocus: label.key === m.category || (i === 0 && !options.some((o) => o.key === m.category)),
        "aria-keyshortcuts": digits[i] || null,
        "aria-current": label.key === m.category ? "true" : null,
      },
      digits[i] ? el("kbd", { "aria-hidden": "true" }, digits[i]) : el("span", { class: "kbd-gap" }),
      el("span", { class: "move-name" }, categoryName(view.labels, label.key)),
      label.key === m.category ? el("span", { class: "badge" }, "Current") : null,
      HIDDEN_CATEGORIES.has(label.key) ? el("span", { class: "muted small move-note" }, "leaves the inbox") : null,
    ),
  );
  const sender = m.sender_email || null;
  const result = openDialog({
    title: "Move to a category",
    content: [
      el("p", { class: "muted small move-lede" }, `“${subjectText(m)}”`, sender ? ` · Later mail from ${sender} goes there too.` : ""),
      el("div", { class: "move-options", role: "group", "aria-label": "Categories" }, buttons),
    ],
    buttons: [{ value: "cancel", label: "Cancel" }],
    returnFocus: returnTarget(view),
  });
  const dialog = lastDialog();
  dialog.addEventListener("keydown", (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const index = digits.indexOf(event.key);
    if (index >= 0 && buttons[index]) {
      event.preventDefault();
      buttons[index].click();
      return;
    }
    const at = buttons.indexOf(document.activeElement);
    const step = { ArrowDown: 1, ArrowUp: -1, j: 1, k: -1 }[event.key];
    if (step && at >= 0) {
      event.preventDefault();
      buttons[(at + step + buttons.length) % buttons.length].focus();
    }
  });
  const value = await result;
  if (!view.alive || value === "cancel" || value === m.category) return;
  resort(view, m, value);
}

async function resort(view, m, key) {
  const label = view.labels.find((l) => l.key === key);
  if (!label) return;
  const account = view.account;
  const before = { category: m.category, classifier_used: m.classifier_used };
  const name = categoryName(view.labels, key);
  m.category = key;
  m.classifier_used = "manual";
  redraw(view, { keepFocus: view.list.hasFocus() });
  announce(view, `Moved to ${name}: ${subjectText(m)}`);
  try {
    const answer = await api(accountPath(account, "label"), { method: "POST", body: { msg_id: m.msg_id, label_name: label.name }, quiet: true });
    if (!answer?.applied) throw new Error(answer?.detail || "Gmail rejected the label call");
    if (view.account !== account) return;
    const others = answer.retro_queued || 0;
    if (answer.sender_rule_for) {
      // The server moves the sender's other stored mail too; show them where they will be.
      for (const other of view.messages)
        if (other !== m && other.sender_email && other.sender_email.toLowerCase() === answer.sender_rule_for) {
          other.category = key;
          other.classifier_used = "manual_retro";
        }
      redraw(view, { keepFocus: view.list.hasFocus() });
      const more = others ? ` ${plural(others, "earlier message")} from this sender ${others === 1 ? "is" : "are"} being moved too.` : "";
      toast(`Moved to ${name}. Later mail from ${answer.sender_rule_for} goes there too.${more}`, "success");
    }
    scheduleCountRefresh(view);
  } catch (error) {
    if (error.redirecting || view.account !== account) return;
    if (m.category === key) Object.assign(m, before);
    redraw(view, { keepFocus: view.list.hasFocus(), preferKey: view.list.hasFocus() ? m.msg_id : null });
    toast(`Could not move “${subjectText(m)}” to ${name}: ${error.message}`, "error");
  }
}

// ---- VIP ----

async function openVip(view, m) {
  if (!m) return;
  const email = m.sender_email ? m.sender_email.toLowerCase() : "";
  if (!email) {
    toast("This message has no sender address to mark as a VIP.", "error");
    return;
  }
  const status = view.vips.get(email) || null;
  const text = {
    confirmed: `${email} is a VIP: their mail is listed under VIP.`,
    snoozed: `VIP suggestions for ${email} are snoozed.`,
  }[status] || `Mark ${email} as a VIP and their mail is listed under VIP, whatever its category.`;
  const buttons = [{ value: "cancel", label: "Cancel" }];
  if (status) buttons.push({ value: "remove", label: "Dismiss" });
  if (status !== "snoozed") buttons.push({ value: "snooze", label: "Snooze" });
  if (status !== "confirmed") buttons.push({ value: "confirm", label: "Confirm as VIP", className: "btn-primary" });
  const result = openDialog({ title: "VIP sender", content: [el("p", { class: "vip-text" }, text)], buttons, returnFocus: returnTarget(view) });
  const dialog = lastDialog();
  (dialog.querySelector(".btn-primary") || dialog.querySelector("button[value=snooze]"))?.focus();
  const value = await result;
  if (!view.alive || value === "cancel") return;
  vipAction(view, email, value);
}

async function vipAction(view, email, action) {
  const account = view.account;
  const had = view.vips.get(email) || null;
  const next = { confirm: "confirmed", snooze: "snoozed", remove: null }[action];
  const apply = (status) => {
    if (status) view.vips.set(email, status);
    else view.vips.delete(email);
    redraw(view, { keepFocus: view.list.hasFocus() });
    renderVipCard(view);
  };
  apply(next);
  announce(view, { confirm: `${email} is a VIP`, snooze: `${email} snoozed`, remove: `${email} dismissed` }[action]);
  try {
    await api("/api/vips", { method: "POST", body: { email, action, account_name: account.name }, quiet: true });
    if (view.account === account) refreshSuggestions(view);
  } catch (error) {
    if (error.redirecting || view.account !== account) return;
    if ((view.vips.get(email) || null) === next) apply(had);
    toast(`Could not update ${email}: ${error.message}`, "error");
  }
}

// ---- Counts ----

function scheduleCountRefresh(view) {
  clearTimeout(view.countTimer);
  const account = view.account;
  view.countTimer = setTimeout(async () => {
    const get = (rest) => api(accountPath(account, rest), { quiet: true }).then((data) => ({ data }), (error) => ({ error }));
    const [stats, summary] = await Promise.all([get("stats"), get("summary")]);
    if (!view.alive || view.account !== account || stats.error) return;
    const hadFocus = view.stats.contains(document.activeElement);
    renderCounts(view, { stats, summary });
    if (hadFocus) view.stats.querySelector("h2")?.focus();
  }, 800);
}

// ---- Shortcuts ----

function openShortcuts() {
  if (document.querySelector("dialog[open]")) return;
  const rows = SHORTCUTS.map(([key, alt, what]) =>
    el("tr", {}, el("td", {}, el("kbd", {}, key), alt ? [" or ", el("kbd", {}, alt)] : null), el("td", {}, what)),
  );
  openDialog({
    title: "Keyboard shortcuts",
    content: [
      el("table", { class: "shortcuts" }, el("thead", {}, el("tr", {}, el("th", { scope: "col" }, "Key"), el("th", { scope: "col" }, "Action"))), el("tbody", {}, rows)),
      el("p", { class: "muted small" }, "In “Move to a category”, the digits pick a category. In the message reader, e, l, v and r act on the open message, and j and k open the next and previous one."),
    ],
    buttons: [{ value: "cancel", label: "Close" }],
  });
}
