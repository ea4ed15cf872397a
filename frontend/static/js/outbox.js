// Outgoing mail shared by the views: what the user has written and not sent yet, the drafts the
// model is writing right now, the count of pending drafts shown in the navigation, and the
// auto-draft rules.
//
// Unsent text lives in this page's memory, one entry per reply, new message or pending draft,
// until it is sent or discarded: closing an editor (Escape included), a failed send or moving
// to another view never loses it. A reload does lose it: mail text is not written to the
// browser's storage.
import { api, probe } from "./api.js";
import { getAccounts, isLoaded, onAccountsChange } from "./account-store.js";

export function accountPath(accountName, rest) {
  return `/api/accounts/${encodeURIComponent(accountName)}/${rest}`;
}

/** A refusal in words: the server's own text as a sentence, its bare 500 said plainly. */
export function inWords(error) {
  const text = (error?.message || "").trim();
  if (!text || text === "Internal Server Error") return "Gmail or the server refused it.";
  return /[.!?]$/.test(text) ? text : `${text}.`;
}

// ---- Unsent text ----

const entries = new Map(); // key → entry object
const listeners = new Map(); // key → Set of functions

/**
 * The entry of `key`, created with `defaults` when there is none. An entry is a plain object
 * the editors fill in (body, subject, instructions, to, …) plus:
 *   drafting: true while the model writes for it,
 *   error: the last failure in words (drafting or sending), or "",
 *   previous: the text a new draft replaced, so that it can be restored, or "".
 */
export function entry(key, defaults = {}) {
  let value = entries.get(key);
  if (!value) {
    value = { body: "", drafting: false, error: "", previous: "", ...defaults };
    entries.set(key, value);
  }
  return value;
}

export function hasEntry(key) {
  return entries.has(key);
}

/** True when the entry holds text the user would not want to lose. */
export function hasUnsentText(key) {
  const value = entries.get(key);
  return Boolean(value && (value.body.trim() || value.drafting));
}

/** Changes an entry and tells whoever shows it. */
export function update(key, patch) {
  Object.assign(entry(key), patch);
  for (const fn of listeners.get(key) || []) fn(entries.get(key));
}

/** Forgets an entry: after a send or a discard. */
export function forget(key) {
  entries.delete(key);
  for (const fn of listeners.get(key) || []) fn(null);
}

export function watch(key, fn) {
  if (!listeners.has(key)) listeners.set(key, new Set());
  listeners.get(key).add(fn);
  return () => {
    listeners.get(key)?.delete(fn);
    if (!listeners.get(key)?.size) listeners.delete(key);
  };
}

/**
 * Runs the model for an entry: `request()` resolves with the drafted text (and anything else to
 * keep, as an object). The entry shows the progress; when the draft arrives it replaces the
 * body, and the body it replaced is kept in `previous`. The request goes on when its editor is
 * closed, and the entry is filled in all the same.
 */
export async function draftInto(key, request) {
  const current = entry(key);
  if (current.drafting) return false;
  update(key, { drafting: true, error: "" });
  try {
    const { body, ...rest } = await request();
    const before = entries.get(key)?.body || "";
    update(key, { ...rest, body, previous: before.trim() && before !== body ? before : "", drafting: false, error: "" });
    return true;
  } catch (error) {
    if (error?.redirecting) return false;
    if (entries.has(key)) update(key, { drafting: false, error: `The draft could not be written: ${inWords(error)}` });
    throw error;
  }
}

// ---- Pending drafts ----

let pendingCount = null; // null while unknown or not available
let countToken = 0;
const countListeners = new Set();

export function getPendingCount() {
  return pendingCount;
}

export function onPendingCount(fn) {
  countListeners.add(fn);
  return () => countListeners.delete(fn);
}

/** Lists the pending drafts of one account: { available, drafts, error }. */
export async function listPending(accountName) {
  const { available, data, error } = await probe(accountPath(accountName, "pending-drafts"));
  return { available, drafts: Array.isArray(data?.drafts) ? data.drafts : [], error: available ? error : null };
}

/**
 * Counts the drafts waiting for review over all enabled accounts, for the navigation's badge.
 * An account whose list cannot be read counts as none; a server without the drafts routes
 * shows no badge at all.
 */
export async function refreshPendingCount() {
  if (!isLoaded()) return;
  const token = ++countToken;
  const accounts = getAccounts().filter((a) => a.enabled);
  const lists = await Promise.all(accounts.map((a) => listPending(a.name)));
  if (token !== countToken) return;
  const available = lists.length === 0 || lists.some((l) => l.available);
  const next = available ? lists.reduce((sum, l) => sum + l.drafts.length, 0) : null;
  if (next === pendingCount) return;
  pendingCount = next;
  for (const fn of countListeners) fn(pendingCount);
}

/** Says that pending drafts changed here (sent, discarded, released): the count follows. */
export function pendingChanged() {
  refreshPendingCount();
}

onAccountsChange(() => refreshPendingCount());

// ---- Auto-draft rules ----

let rulesCache = null; // { at, rules } of the last read

/** Every rule of every account; a recent read is reused unless `fresh`. */
export async function listRules({ fresh = false } = {}) {
  if (!fresh && rulesCache && Date.now() - rulesCache.at < 15_000) return rulesCache.rules;
  const data = await api("/api/auto-draft-rules", { quiet: true });
  const rules = Array.isArray(data?.rules) ? data.rules : [];
  rulesCache = { at: Date.now(), rules };
  return rules;
}

/** Creates a rule, or changes whether an existing one is on; resolves with the stored rule. */
export async function saveRule({ account_name, match_kind, match_value, enabled = true }) {
  const rule = await api("/api/auto-draft-rules", { method: "POST", body: { account_name, match_kind, match_value, enabled }, quiet: true });
  rulesCache = null;
  return rule;
}

export async function deleteRule(id) {
  await api(`/api/auto-draft-rules/${encodeURIComponent(id)}`, { method: "DELETE", quiet: true });
  rulesCache = null;
}

// ---- Editors ----

/** Ctrl+Enter (Cmd+Enter on a Mac) sends from an editor. */
export function isSendKey(event) {
  return event.key === "Enter" && (event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey;
}

/** "Re: …" as a reply's subject is shown before the server has drafted one. */
export function replySubject(subject) {
  const text = (subject || "").trim() || "(no subject)";
  return /^re:/i.test(text) ? text : `Re: ${text}`;
}
