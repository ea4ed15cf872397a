// The Accounts view: list, add, edit, enable or disable, remove, the state of each account's
// Google sign-in, and the primary voice. Names, addresses and descriptions come from the
// registry file and are shown as text only.
//
// After every action the focus stays where the user works: on the redrawn switch, back on the
// row's Edit button after the dialog, on the next row after a removal, on the field at fault
// after an error.
import { api, probe } from "./api.js";
import { ACCOUNT_SERVER_RULES, accountFields, checkAccountInputs } from "./account-form.js";
import { accountLabel, getAccounts, getLoadError, isLoaded, onAccountsChange, refreshAccounts } from "./account-store.js";
import { clearFieldError, clearFormErrors, setFieldError, showFieldErrors, showServerError, watchForm } from "./forms.js";
import { safeConsentUrl } from "./consent-url.js";
import { icon } from "./icons.js";
import { describeOAuthError, openBlankTab } from "./setup-gmail.js";
import { el, emptyState, loadingState, openDialog, replaceChildren, setBusy, toast } from "./ui.js";
import { accountsUnavailableState, viewHeader } from "./view-parts.js";

const CLASSIFIERS = [
  { value: "claude", label: "Claude model" },
  { value: "heuristic", label: "Heuristic rules" },
];

const OAUTH_POLL_MS = 1_500;
const OAUTH_WAIT_MS = 185_000; // the server gives up on a sign-in after three minutes

// What the Google sign-in check of an account found, in the user's words.
const AUTH_TEXTS = {
  ok: "Signed in to Google.",
  missing: "Not connected to Google: the Google client file is missing.",
  no_token: "Not signed in to Google yet.",
  expired: "The Google sign-in no longer works.",
};

function accountPath(name) {
  return `/api/accounts/${encodeURIComponent(name)}`;
}

function byFocusKey(root, key) {
  return root.querySelector(`[data-focus-key="${CSS.escape(key)}"]`);
}

export function mount(root, { onCleanup }) {
  const view = {
    root,
    auth: new Map(), // "name\nemail" → the sign-in check's answer, or "pending"
    voice: { known: false, name: null },
    mounted: true,
  };
  onCleanup(() => {
    view.mounted = false;
  });

  const addButton = el("button", { type: "button", class: "btn btn-primary", dataset: { focusKey: "add" } }, icon("plus", "icon icon-sm"), "Add account");
  addButton.addEventListener("click", () => openAccountDialog(view, null));

  view.list = el("div");
  const listSection = el(
    "section",
    { "aria-labelledby": "accounts-list-heading" },
    el("h2", { id: "accounts-list-heading", class: "visually-hidden" }, "Configured accounts"),
    view.list,
  );
  view.voiceSection = el("section", { class: "card section-gap", "aria-labelledby": "voice-heading", hidden: true });
  root.append(viewHeader("Accounts", "The Gmail accounts Nimbal Email triages.", addButton), listSection, view.voiceSection);

  view.render = () => {
    if (!view.mounted) return;
    // The focused control is redrawn: find its successor by the same key.
    const active = document.activeElement;
    const key = root.contains(active) ? active.dataset.focusKey : null;
    if (!isLoaded()) {
      const error = getLoadError();
      replaceChildren(view.list, error ? el("div", { class: "card" }, accountsUnavailableState(error)) : loadingState("Loading accounts…"));
      view.voiceSection.hidden = true;
      if (error && root.contains(active) && !active.isConnected) view.list.querySelector("button")?.focus();
      return;
    }
    renderList(view);
    renderVoice(view);
    if (key && !active.isConnected) byFocusKey(root, key)?.focus();
    checkSignIns(view);
  };
  onCleanup(onAccountsChange(view.render));

  view.render();
  refreshAccounts({ quiet: true }).catch(() => {
    /* drawn by the listener as the error state */
  });
  loadPrimaryVoice(view);
}

// ---- List ----

function renderList(view) {
  const accounts = getAccounts();
  if (!accounts.length) {
    const add = el("button", { type: "button", class: "btn btn-primary", dataset: { focusKey: "add-empty" } }, icon("plus", "icon icon-sm"), "Add account");
    add.addEventListener("click", () => openAccountDialog(view, null));
    replaceChildren(
      view.list,
      el("div", { class: "card" }, emptyState({ iconName: "mail", title: "No accounts yet", message: "Add a Gmail account and Nimbal Email starts sorting its mail.", action: add })),
    );
    return;
  }
  replaceChildren(view.list, el("ul", { class: "account-list" }, accounts.map((a) => accountItem(view, a))));
}

function authKey(account) {
  return `${account.name}\n${account.email}`;
}

function accountItem(view, account) {
  const label = accountLabel(account);
  const toggle = el("button", {
    type: "button",
    class: "switch",
    role: "switch",
    "aria-checked": Boolean(account.enabled),
    "aria-label": `Triage ${label}`,
    dataset: { focusKey: `toggle:${account.name}` },
  });
  toggle.addEventListener("click", () => toggleEnabled(account, toggle));

  const edit = el("button", { type: "button", class: "btn btn-sm", "aria-label": `Edit ${label}`, dataset: { focusKey: `edit:${account.name}` } }, "Edit");
  edit.addEventListener("click", () => openAccountDialog(view, account));
  const remove = el("button", { type: "button", class: "btn btn-sm btn-ghost btn-quiet-danger", "aria-label": `Remove ${label}`, dataset: { focusKey: `remove:${account.name}` } }, "Remove");
  remove.addEventListener("click", () => openRemoveDialog(view, account));

  const classifier = CLASSIFIERS.find((c) => c.value === account.classifier)?.label || account.classifier;
  const meta = `${account.name} · ${account.email}`;
  const item = el(
    "li",
    { class: `account-item${account.enabled ? "" : " is-disabled"}`, dataset: { account: account.name } },
    el("div", { class: "account-avatar", "aria-hidden": "true" }, Array.from(label)[0] || "?"),
    el(
      "div",
      { class: "account-main" },
      el(
        "div",
        { class: "account-title" },
        el("h3", { class: "account-name" }, label),
        el("span", { class: "badge", dataset: { role: "state" } }),
        el("span", { class: "badge" }, classifier),
        account.category ? el("span", { class: "badge badge-accent", title: account.category }, account.category) : null,
      ),
      el("p", { class: "account-meta" }, meta),
      account.description ? el("p", { class: "account-description" }, account.description) : null,
      el("p", { class: "account-auth", dataset: { role: "auth" } }),
    ),
    el(
      "div",
      { class: "account-actions" },
      el("span", { class: "switch-label" }, el("span", { "aria-hidden": "true" }, account.enabled ? "On" : "Off"), toggle),
      edit,
      remove,
    ),
  );
  showSignIn(view, item, account, view.auth.get(authKey(account)));
  return item;
}

/** Draws the row's state badge and sign-in line from the check's answer (or its absence). */
function showSignIn(view, item, account, result) {
  const badge = item.querySelector("[data-role=state]");
  const line = item.querySelector("[data-role=auth]");
  const known = result && result !== "pending";
  const works = known && result.ok === true;
  if (!account.enabled) {
    badge.className = "badge";
    badge.textContent = "Disabled";
  } else if (known && !works && result.reason !== "unknown_account") {
    badge.className = "badge badge-warning";
    badge.textContent = "Sign-in needed";
  } else {
    badge.className = works ? "badge badge-success" : "badge";
    badge.textContent = "Enabled";
  }

  if (!result || result === "pending") {
    replaceChildren(line, "Checking the Google sign-in…");
    line.className = "account-auth";
    return;
  }
  if (result.error) {
    replaceChildren(line, "The Google sign-in could not be checked.");
    line.className = "account-auth";
    return;
  }
  const text = AUTH_TEXTS[works ? "ok" : result.reason];
  if (!text) {
    line.replaceChildren();
    return;
  }
  line.className = works ? "account-auth is-ok" : "account-auth is-problem";
  const hadFocus = line.contains(document.activeElement);
  const action = signInAction(view, account, works, result.reason);
  replaceChildren(
    line,
    icon(works ? "check" : "alert", "icon icon-sm"),
    el("span", {}, text, result.detail ? el("span", { class: "account-auth-detail" }, ` ${result.detail}`) : null),
    action,
  );
  // The button the user pressed was replaced: its successor, or the row's Edit button.
  if (hadFocus) (action || item.querySelector(`[data-focus-key="edit:${CSS.escape(account.name)}"]`))?.focus();
}

/**
 * The action the sign-in line offers: with a working sign-in, the labels the briefing sorts
 * into are created where Gmail lacks them; without one, Google's sign-in again (only once the
 * client file is there: without it the setup wizard is the place to start).
 */
function signInAction(view, account, works, reason) {
  const label = accountLabel(account);
  if (works) {
    const create = el("button", { type: "button", class: "btn btn-sm btn-ghost", "aria-label": `Create missing labels for ${label}`, dataset: { focusKey: `labels:${account.name}` } }, "Create missing labels");
    create.addEventListener("click", () => createLabels(account, create));
    return create;
  }
  if (reason !== "no_token" && reason !== "expired") return null;
  const again = el("button", { type: "button", class: "btn btn-sm", "aria-label": `Sign in to Google again for ${label}`, dataset: { focusKey: `reauth:${account.name}` } }, "Sign in again");
  again.addEventListener("click", () => signInAgain(view, account, again));
  return again;
}

async function createLabels(account, button) {
  const restore = setBusy(button, "Creating…");
  try {
    const answer = await api(`${accountPath(account.name)}/create-labels`, { method: "POST", quiet: true });
    const created = Array.isArray(answer?.created) ? answer.created : [];
    toast(created.length ? `${answer.detail} ${created.join(", ")}` : answer?.detail || "Every label already exists.", "success");
  } catch (e) {
    if (!e.redirecting) toast(`The labels could not be created: ${e.message}`, "error");
  } finally {
    if (button.isConnected) restore();
  }
}

/**
 * Google's consent page in a new tab (opened inside the click, so no pop-up blocker stops it),
 * then the attempt polled until Google answered; the row's check runs again afterwards.
 */
async function signInAgain(view, account, button) {
  const tab = openBlankTab();
  const restore = setBusy(button, "Waiting for Google…");
  const done = () => {
    if (button.isConnected) restore();
  };
  let attempt;
  try {
    attempt = await api(`${accountPath(account.name)}/reauth`, { method: "POST", quiet: true });
  } catch (e) {
    tab?.close();
    done();
    if (!e.redirecting) toast(`Google sign-in could not start: ${e.message}`, "error");
    return;
  }
  // Only a consent page the wizard would open too (never a javascript: or data: address).
  const consentUrl = safeConsentUrl(attempt?.auth_url);
  if (!consentUrl) {
    tab?.close();
    done();
    toast("Google sign-in could not start: Nimbal Email did not get a Google sign-in address back.", "error");
    return;
  }
  if (tab) tab.location.href = consentUrl;
  else window.open(consentUrl, "_blank", "noopener");
  toast("Finish the sign-in in the Google tab; this page goes on by itself.", "info");
  const deadline = Date.now() + OAUTH_WAIT_MS;
  for (;;) {
    await new Promise((resolve) => setTimeout(resolve, OAUTH_POLL_MS));
    let status;
    try {
      status = await api("/api/setup/oauth-status", { query: { name: account.name }, quiet: true });
    } catch (e) {
      if (e.redirecting) return done();
      continue; // a moment without the server: ask again
    }
    if (status?.status === "pending" && Date.now() < deadline) continue;
    done();
    if (status?.status === "success") {
      toast(`Signed in to Google again: ${accountLabel(account)}.`, "success");
      // The check runs again; the row shows its answer.
      view.auth.delete(authKey(account));
      if (view.mounted) checkSignIns(view);
    } else if (status?.status === "error") {
      toast(describeOAuthError(status.error).text, "error");
    } else {
      toast("The Google sign-in did not finish in time. Press Sign in again to try once more.", "error");
    }
    return;
  }
}

/** Asks the server how each account's Google sign-in stands, once per name and address. */
function checkSignIns(view) {
  for (const account of getAccounts()) {
    const key = authKey(account);
    if (view.auth.has(key)) continue;
    view.auth.set(key, "pending");
    probe(`${accountPath(account.name)}/auth-check`).then(({ data, error }) => {
      const result = data && typeof data === "object" ? data : { error: error || true };
      view.auth.set(key, result);
      if (!view.mounted) return;
      const item = view.list.querySelector(`li[data-account="${CSS.escape(account.name)}"]`);
      const current = getAccounts().find((a) => a.name === account.name);
      if (item && current && authKey(current) === key) showSignIn(view, item, current, result);
    });
  }
}

async function toggleEnabled(account, toggle) {
  const restore = setBusy(toggle);
  const enabled = !account.enabled;
  try {
    await api(accountPath(account.name), { method: "PATCH", body: { enabled } });
  } catch {
    restore();
    return;
  }
  toast(`${accountLabel(account)} is now ${enabled ? "enabled" : "disabled"}.`, "success");
  // The list is drawn again and the focus moves to the new switch of this account.
  await refreshAccounts().catch(() => restore());
}

// ---- Add and edit ----

function field(id, labelText, control, hint) {
  return el(
    "div",
    { class: "field" },
    el("label", { for: id }, labelText),
    control,
    hint ? el("p", { class: "hint", id: `${id}-hint` }, hint) : null,
  );
}

/** Opens the add dialog (account null) or the edit dialog of an account. */
function openAccountDialog(view, account) {
  const editing = Boolean(account);
  const errorBox = el("div", { id: "account-dialog-error", hidden: true });
  const inputs = {
    name: editing
      ? null
      : el("input", { id: "acc-name", name: "name", class: "input", required: true, maxlength: 31, autocomplete: "off", spellcheck: "false", autocapitalize: "off", "aria-describedby": "acc-name-hint" }),
    email: el("input", { id: "acc-email", name: "email", type: "email", class: "input", required: true, autocomplete: "off", spellcheck: "false", autocapitalize: "off", value: account?.email || "" }),
    display_name: el("input", { id: "acc-display", name: "display_name", class: "input", autocomplete: "off", value: account?.display_name || "", placeholder: account?.name || "" }),
    category: el("input", { id: "acc-category", name: "category", class: "input", autocomplete: "off", value: account?.category || "", placeholder: "personal, work…" }),
    description: el("textarea", { id: "acc-description", name: "description", class: "textarea", rows: 2, value: account?.description || "" }),
    classifier: el(
      "select",
      { id: "acc-classifier", name: "classifier", class: "select", "aria-describedby": "acc-classifier-hint" },
      CLASSIFIERS.map((c) => el("option", { value: c.value, selected: (account?.classifier || "claude") === c.value }, c.label)),
    ),
    enabled: el("input", { type: "checkbox", id: "acc-enabled", name: "enabled", checked: editing ? Boolean(account.enabled) : true }),
  };
  const fields = accountFields(inputs);

  const content = [
    editing ? el("p", { class: "muted" }, `Short name: ${account.name}`) : field("acc-name", "Short name", inputs.name, "Lowercase letters, digits, - or _, such as personal or work."),
    field("acc-email", "Gmail address", inputs.email),
    el("div", { class: "field-row" }, field("acc-display", "Display name", inputs.display_name), field("acc-category", "Category", inputs.category)),
    field("acc-description", "Description", inputs.description),
    field("acc-classifier", "Sorting", inputs.classifier, "The Claude model reads each message; heuristic rules work offline."),
    el(
      "label",
      { class: "check" },
      inputs.enabled,
      el("span", { class: "check-text" }, el("span", {}, "Triage this account"), el("span", { class: "hint" }, "Include it in the morning briefing.")),
    ),
    errorBox,
  ];

  const submit = async (_value, form) => {
    clearFormErrors(form, errorBox);
    if (showFieldErrors(checkAccountInputs({ name: inputs.name, email: inputs.email }))) return false;
    const values = {
      email: inputs.email.value.trim(),
      display_name: inputs.display_name.value.trim(),
      classifier: inputs.classifier.value,
      category: inputs.category.value.trim(),
      description: inputs.description.value.trim(),
      enabled: inputs.enabled.checked,
    };
    try {
      if (editing) {
        const changed = {};
        for (const [k, v] of Object.entries(values)) {
          const before = k === "enabled" ? Boolean(account.enabled) : account[k] ?? "";
          if (v !== before) changed[k] = v;
        }
        if (!Object.keys(changed).length) return true;
        const saved = await api(accountPath(account.name), { method: "PATCH", body: changed, quiet: true });
        toast(`Saved ${accountLabel(saved) || account.name}.`, "success");
      } else {
        const created = await api("/api/accounts", { method: "POST", body: { name: inputs.name.value.trim(), ...values }, quiet: true });
        toast(`Added ${accountLabel(created)}.`, "success");
        view.added = created?.name;
      }
    } catch (e) {
      if (!e.redirecting) showServerError(e, { fields, rules: ACCOUNT_SERVER_RULES, box: errorBox });
      return false;
    }
    await refreshAccounts().catch(() => {});
    return true;
  };

  const dialog = openDialog({
    title: editing ? `Edit ${accountLabel(account)}` : "Add a Gmail account",
    content,
    buttons: [
      { value: "cancel", label: "Cancel" },
      { value: "save", label: editing ? "Save changes" : "Add account", className: "btn-primary" },
    ],
    onSubmit: submit,
    // After adding, the new account's row; after editing, its Edit button again.
    returnFocus: () => {
      const name = editing ? account.name : view.added;
      view.added = null;
      return name ? byFocusKey(view.root, `edit:${name}`) : null;
    },
  });
  watchForm(errorBox.closest("form"), errorBox);
  return dialog;
}

// ---- Remove ----

function openRemoveDialog(view, account) {
  const label = accountLabel(account);
  const errorBox = el("div", { hidden: true });
  const purge = el("input", { type: "checkbox", id: "remove-purge", name: "purge" });
  // Where the focus goes once the row is gone: the next row, else the one before, else "Add".
  const names = getAccounts().map((a) => a.name);
  const index = names.indexOf(account.name);
  const neighbours = [names[index + 1], names[index - 1]].filter(Boolean);
  return openDialog({
    title: `Remove ${label}?`,
    content: [
      el("p", { class: "muted" }, "Nimbal Email stops sorting this account. Nothing changes in Gmail itself."),
      el(
        "label",
        { class: "check" },
        purge,
        el("span", { class: "check-text" }, el("span", {}, "Also delete its saved Google sign-in"), el("span", { class: "hint" }, "You will need to sign in again if you add it back.")),
      ),
      errorBox,
    ],
    buttons: [
      { value: "cancel", label: "Keep account" },
      { value: "remove", label: "Remove account", className: "btn-danger" },
    ],
    onSubmit: async () => {
      clearFieldError(purge);
      errorBox.hidden = true;
      try {
        await api(accountPath(account.name), {
          method: "DELETE",
          query: { purge_credentials: purge.checked ? "true" : "false" },
          errorTarget: errorBox,
        });
      } catch {
        return false;
      }
      toast(`Removed ${label}.`, "success");
      await refreshAccounts().catch(() => {});
      return true;
    },
    returnFocus: () => {
      const still = byFocusKey(view.root, `remove:${account.name}`);
      if (still) return still;
      for (const name of neighbours) {
        const next = byFocusKey(view.root, `edit:${name}`);
        if (next) return next;
      }
      return byFocusKey(view.root, "add-empty") || byFocusKey(view.root, "add");
    },
  });
}

// ---- Primary voice ----

async function loadPrimaryVoice(view) {
  const { data } = await probe("/api/primary-voice");
  if (!data || typeof data !== "object") return;
  view.voice = { known: true, name: typeof data.name === "string" && data.name ? data.name : null };
  if (view.mounted && isLoaded()) renderVoice(view, { keepForm: true });
}

function voiceSummary(view) {
  if (!view.voice.known) return null;
  const account = getAccounts().find((a) => a.name === view.voice.name);
  if (!account) return "No primary voice is set: each account's replies follow its own sent mail.";
  return `Replies for every account follow the writing style of ${accountLabel(account)} (${account.email}).`;
}

function renderVoice(view, { keepForm = false } = {}) {
  const section = view.voiceSection;
  const accounts = getAccounts();
  section.hidden = false;
  const current = el("p", { class: "voice-current", dataset: { role: "voice-current" } }, voiceSummary(view));
  if (keepForm && section.querySelector("[data-role=voice-current]")) {
    section.querySelector("[data-role=voice-current]").replaceWith(current);
    const select = section.querySelector("#voice-account");
    if (select && document.activeElement !== select) select.value = view.voice.name || "";
    return;
  }

  const status = el("p", { class: "status-line", role: "status" });
  const select = el(
    "select",
    { id: "voice-account", class: "select", disabled: !accounts.length, dataset: { focusKey: "voice-select" } },
    el("option", { value: "" }, accounts.length ? "Choose an account…" : "No accounts yet"),
    accounts.map((a) => el("option", { value: a.name, selected: a.name === view.voice.name }, accountLabel(a))),
  );
  const save = el("button", { type: "submit", class: "btn btn-primary", disabled: !accounts.length, dataset: { focusKey: "voice-save" } }, "Use this voice");
  const clear = el("button", { type: "button", class: "btn btn-ghost", disabled: !accounts.length, dataset: { focusKey: "voice-clear" } }, "Clear");

  const send = async (name, button) => {
    clearFieldError(select);
    status.className = "status-line";
    status.textContent = "Saving…";
    const restore = setBusy(button);
    try {
      await api("/api/primary-voice", { method: "PUT", body: { name }, quiet: true });
      view.voice = { known: true, name };
      section.querySelector("[data-role=voice-current]")?.replaceWith(el("p", { class: "voice-current", dataset: { role: "voice-current" } }, voiceSummary(view)));
      const account = accounts.find((a) => a.name === name);
      status.className = "status-line is-success";
      status.textContent = account ? `Saved. Replies now follow ${accountLabel(account)}'s writing style.` : "Saved. No primary voice is set now.";
    } catch (e) {
      if (e.redirecting) return;
      status.className = "status-line";
      status.textContent = "";
      setFieldError(select, e.message);
      select.focus();
    } finally {
      restore();
    }
  };

  const form = el(
    "form",
    { class: "step-form", novalidate: true },
    el("div", { class: "field" }, el("label", { for: "voice-account" }, "Account whose writing style to use"), select),
    el("div", { class: "btn-row" }, save, clear),
    status,
  );
  form.addEventListener("change", () => clearFieldError(select));
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    if (!select.value) {
      status.textContent = "";
      setFieldError(select, "Choose an account first.");
      select.focus();
      return;
    }
    send(select.value, save);
  });
  clear.addEventListener("click", () => {
    select.value = "";
    send(null, clear);
  });

  replaceChildren(
    section,
    el(
      "div",
      { class: "card-header" },
      el(
        "div",
        {},
        el("h2", { id: "voice-heading" }, "Primary voice"),
        el("p", { class: "muted small" }, "Replies for every account are written in the style of one account's sent mail. Pick the account that sounds most like you."),
        current,
      ),
    ),
    form,
  );
}
