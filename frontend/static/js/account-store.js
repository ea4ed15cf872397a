// The configured accounts and the one chosen in the header's switcher, shared by the views.
// The choice is remembered per browser.
import { api } from "./api.js";

const SELECTED_KEY = "nimbal.account";
let accounts = [];
let loaded = false;
let loadError = null;
let selected = readSelected();
const accountListeners = new Set();
const selectionListeners = new Set();

function readSelected() {
  try {
    return localStorage.getItem(SELECTED_KEY);
  } catch {
    return null;
  }
}

export function getAccounts() {
  return accounts;
}

export function isLoaded() {
  return loaded;
}

/**
 * Why the last reload failed (an ApiError), or null after a good one. Views use it to say that
 * the accounts are unknown rather than that there are none.
 */
export function getLoadError() {
  return loadError;
}

/** The selected account's summary, or null when there is none. */
export function getSelectedAccount() {
  return accounts.find((a) => a.name === selected) || null;
}

export function setSelectedAccount(name) {
  selected = name;
  try {
    if (name) localStorage.setItem(SELECTED_KEY, name);
    else localStorage.removeItem(SELECTED_KEY);
  } catch {
    /* storage disabled: the choice lasts for this page only */
  }
  for (const fn of selectionListeners) fn(getSelectedAccount());
}

/**
 * Reloads the list from the server; keeps the selection when it still exists. A failure keeps
 * the last list, is remembered for getLoadError() and tells the listeners, then rejects.
 */
export async function refreshAccounts(options = {}) {
  let data;
  try {
    data = await api("/api/accounts", options);
  } catch (e) {
    if (e?.redirecting) throw e;
    loadError = e;
    for (const fn of accountListeners) fn(accounts);
    for (const fn of selectionListeners) fn(getSelectedAccount());
    throw e;
  }
  loadError = null;
  accounts = Array.isArray(data?.accounts) ? data.accounts : [];
  loaded = true;
  if (!accounts.some((a) => a.name === selected)) {
    const fallback = accounts.find((a) => a.enabled) || accounts[0] || null;
    selected = fallback ? fallback.name : null;
  }
  for (const fn of accountListeners) fn(accounts);
  for (const fn of selectionListeners) fn(getSelectedAccount());
  return accounts;
}

export function onAccountsChange(fn) {
  accountListeners.add(fn);
  return () => accountListeners.delete(fn);
}

export function onSelectedAccountChange(fn) {
  selectionListeners.add(fn);
  return () => selectionListeners.delete(fn);
}

/** The name shown for an account: its display name, or its short name. */
export function accountLabel(account) {
  return (account && (account.display_name || account.name)) || "";
}
