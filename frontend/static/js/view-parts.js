// Pieces the dashboard views share: the view header, the state shown when the accounts could
// not be loaded, and the empty state of a view whose content arrives in a coming update.
import { accountLabel, getAccounts, getLoadError, getSelectedAccount, isLoaded, onAccountsChange, onSelectedAccountChange, refreshAccounts } from "./account-store.js";
import { el, emptyState, replaceChildren, setBusy } from "./ui.js";

/**
 * The heading row of a view; `subtitle` may be a string or a node. Long values (an address,
 * an account name) wrap instead of widening the page.
 */
export function viewHeader(title, subtitle, ...actions) {
  return el(
    "div",
    { class: "view-header" },
    el("div", { class: "view-title" }, el("h1", { tabindex: "-1" }, title), subtitle ? el("p", {}, subtitle) : null),
    actions.length ? el("div", { class: "btn-row" }, actions) : null,
  );
}

/**
 * The state of a view whose data depends on the accounts while they could not be loaded: the
 * reason and a way to try again, never "no accounts" (which would be false).
 */
export function accountsUnavailableState(error) {
  const retry = el("button", { type: "button", class: "btn" }, "Try again");
  retry.addEventListener("click", async () => {
    const restore = setBusy(retry, "Trying…");
    try {
      await refreshAccounts({ quiet: true });
    } catch {
      /* the state is drawn again with the new reason */
    } finally {
      if (retry.isConnected) restore();
    }
  });
  return emptyState({
    iconName: "alert",
    title: "Accounts could not be loaded",
    message: error?.message || "Try again in a moment.",
    action: retry,
  });
}

/** The line under a view's title that names the selected account, or why there is none. */
export function accountSubtitle() {
  const account = getSelectedAccount();
  if (!isLoaded() && getLoadError()) return "Accounts unavailable";
  if (account) return `${accountLabel(account)} · ${account.email}`;
  return isLoaded() ? "No account yet" : "Loading accounts…";
}

/**
 * A view that shows the selected account and a calm "coming soon" state. Used by the views
 * whose server side is not part of this version yet.
 */
export function mountPlaceholderView(root, { onCleanup }, { title, iconName, heading, message }) {
  const subtitle = el("span");
  const card = el("section", { class: "card" });
  const render = () => {
    // A press of "Try again" redraws the card: keep the user's place.
    const hadFocus = card.contains(document.activeElement);
    const error = !isLoaded() ? getLoadError() : null;
    subtitle.textContent = accountSubtitle();
    if (error) {
      replaceChildren(card, accountsUnavailableState(error));
      if (hadFocus) card.querySelector("button")?.focus();
      return;
    }
    const action = isLoaded() && !getAccounts().length ? el("a", { class: "btn btn-primary", href: "#/accounts" }, "Add an account") : null;
    replaceChildren(card, emptyState({ iconName, title: heading, message, action }));
    if (hadFocus) root.querySelector("h1")?.focus();
  };
  render();
  onCleanup(onSelectedAccountChange(render));
  onCleanup(onAccountsChange(render));
  root.append(viewHeader(title, subtitle), card);
}
