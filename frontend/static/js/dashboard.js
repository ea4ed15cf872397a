// The dashboard frame: header with the account switcher, the navigation, and a hash router
// that mounts one view module at a time into <main>.
import { api, loginUrlForHere } from "./api.js";
import {
  accountLabel,
  getAccounts,
  getLoadError,
  getSelectedAccount,
  isLoaded,
  onAccountsChange,
  onSelectedAccountChange,
  refreshAccounts,
  setSelectedAccount,
} from "./account-store.js";
import { hydrateIcons } from "./icons.js";
import { plural } from "./inbox-format.js";
import { onPendingCount, refreshPendingCount } from "./outbox.js";
import { mountBriefingStatus } from "./schedule.js";
import { mountThemeToggle } from "./theme.js";
import { el, replaceChildren, setBusy, wireSkipLink } from "./ui.js";
import { mountTunnelNotice } from "./remote-access.js";
import { mountSignInNotice } from "./sign-in-attempts.js";
import { mountUpdateBanner } from "./updates.js";
import * as accountsView from "./accounts.js";
import * as chatView from "./chat.js";
import * as draftsView from "./drafts.js";
import * as inboxView from "./inbox.js";
import * as settingsView from "./settings.js";

const VIEWS = {
  inbox: { title: "Inbox", module: inboxView },
  drafts: { title: "Drafts", module: draftsView },
  chat: { title: "Chat", module: chatView },
  accounts: { title: "Accounts", module: accountsView },
  settings: { title: "Settings", module: settingsView },
};
const DEFAULT_VIEW = "inbox";

const main = document.getElementById("main");
const switcher = document.getElementById("account-select");
const signOut = document.getElementById("sign-out");
let cleanups = [];
let currentView = null;

hydrateIcons(document);
mountThemeToggle(document.getElementById("theme-toggle"));
wireSkipLink(document.querySelector(".skip-link"), () => main.querySelector("h1") || main);

// ---- Account switcher ----

function renderSwitcher() {
  const accounts = getAccounts();
  const selected = getSelectedAccount();
  if (!isLoaded()) {
    replaceChildren(switcher, el("option", { value: "" }, getLoadError() ? "Accounts unavailable" : "Loading accounts…"));
    switcher.disabled = true;
    return;
  }
  if (!accounts.length) {
    replaceChildren(switcher, el("option", { value: "" }, "No accounts yet"));
    switcher.disabled = true;
    return;
  }
  replaceChildren(
    switcher,
    accounts.map((a) =>
      el("option", { value: a.name, selected: selected?.name === a.name }, a.enabled ? accountLabel(a) : `${accountLabel(a)} (disabled)`),
    ),
  );
  switcher.disabled = false;
}

switcher.addEventListener("change", () => setSelectedAccount(switcher.value));
onAccountsChange(renderSwitcher);
onSelectedAccountChange(renderSwitcher);

// ---- Drafts waiting for review ----

// The count over all enabled accounts beside "Drafts": after every send or discard here, and
// now and then for the drafts each briefing writes.
const PENDING_REFRESH_MS = 60_000;
const draftsBadge = el("span", { class: "nav-badge", hidden: true });
document.querySelector('.nav-link[data-view="drafts"]')?.append(draftsBadge);
onPendingCount((count) => {
  draftsBadge.hidden = !count;
  if (!count) {
    draftsBadge.replaceChildren();
    return;
  }
  replaceChildren(
    draftsBadge,
    el("span", { "aria-hidden": "true" }, count > 99 ? "99+" : String(count)),
    el("span", { class: "visually-hidden" }, `, ${plural(count, "draft")} waiting for review`),
  );
});
setInterval(() => {
  if (!document.hidden) refreshPendingCount();
}, PENDING_REFRESH_MS);
document.addEventListener("visibilitychange", () => {
  if (!document.hidden) refreshPendingCount();
});

// ---- Sign out ----

signOut.addEventListener("click", async () => {
  const restore = setBusy(signOut);
  try {
    await api("/api/auth/logout", { method: "POST" });
    location.assign(loginUrlForHere());
  } catch {
    restore();
  }
});

async function loadAuth() {
  try {
    const status = await api("/api/auth/status", { quiet: true });
    signOut.hidden = !status?.pin_configured;
  } catch {
    signOut.hidden = true;
  }
}

// ---- Router ----

function viewFromHash() {
  const name = location.hash.replace(/^#\/?/, "").split(/[/?]/)[0];
  return Object.hasOwn(VIEWS, name) ? name : DEFAULT_VIEW;
}

function mountView({ focus }) {
  const name = viewFromHash();
  for (const fn of cleanups) fn();
  cleanups = [];
  currentView = name;
  const view = VIEWS[name];
  document.title = `${view.title} · Nimbal Email`;
  for (const link of document.querySelectorAll(".nav-link")) {
    if (link.dataset.view === name) link.setAttribute("aria-current", "page");
    else link.removeAttribute("aria-current");
  }
  main.replaceChildren();
  view.module.mount(main, { onCleanup: (fn) => cleanups.push(fn) });
  if (focus) (main.querySelector("h1") || main).focus();
}

window.addEventListener("hashchange", () => {
  // In-page anchors such as the skip link ("#main") are not routes.
  if (location.hash && !location.hash.startsWith("#/")) return;
  if (viewFromHash() === currentView) return;
  mountView({ focus: true });
});

async function start() {
  loadAuth();
  mountUpdateBanner(document.getElementById("update-banner"));
  mountTunnelNotice(document.getElementById("tunnel-notice"));
  mountSignInNotice(document.getElementById("signin-notice"));
  mountBriefingStatus(document.getElementById("briefing-status"));
  try {
    await refreshAccounts({ quiet: true });
  } catch (e) {
    // The switcher and the view show the failure and offer to try again.
    if (e.redirecting) return;
  }
  mountView({ focus: false });
}

start();
