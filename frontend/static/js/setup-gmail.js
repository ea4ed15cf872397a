// The Gmail step of the setup wizard: the guide to a Google OAuth client for a non-developer,
// and connecting an account: its client file uploaded, the Google sign-in in a tab of its own,
// the wait for it polled, and the account added once Google said yes.
import { api } from "./api.js";
import { ACCOUNT_SERVER_RULES, accountFields, checkAccountInputs } from "./account-form.js";
import { safeConsentUrl } from "./consent-url.js";
import { clearFormErrors, setFieldError, showFieldErrors, showServerError, watchForm } from "./forms.js";
import { el, replaceChildren, setBusy, showInlineError } from "./ui.js";

// The permissions the Google sign-in asks for, named on the Gmail step.
const GMAIL_SCOPES = [
  {
    scope: "https://www.googleapis.com/auth/gmail.modify",
    use: "read and label your mail, archive it, save reply drafts and send your briefing to you. It cannot delete mail permanently.",
  },
  {
    scope: "https://www.googleapis.com/auth/gmail.settings.basic",
    use: "manage basic mail settings, such as filters.",
  },
];

const OAUTH_POLL_MS = 1_500;
const OAUTH_TIMEOUT_S = 180;
const ATTEMPT_KEY = "nimbal.setup.oauth";

/** A link that opens in a new tab and says so to screen readers. */
function externalLink(href, text) {
  return el("a", { href, target: "_blank", rel: "noopener noreferrer" }, text, el("span", { class: "visually-hidden" }, " (opens in a new tab)"));
}

// ---- Gmail: the Google Cloud help ----

export function googleCloudHelp(open) {
  const step = (title, ...text) => el("li", {}, el("strong", {}, title), " ", text);
  return el(
    "section",
    { class: "setup-section", "aria-labelledby": "google-help-heading" },
    el("h3", { id: "google-help-heading" }, "Before you start: a Google OAuth client"),
    el(
      "p",
      {},
      "Google lets a program on your own computer read your Gmail only through an OAuth client that you create. It is free, takes about five minutes, and one client file serves all your accounts.",
    ),
    el(
      "details",
      { class: "guide", open },
      el("summary", {}, "How to make the client file in Google Cloud"),
      el(
        "ol",
        { class: "guide-steps" },
        step(
          "Create a project.",
          "Open the ",
          externalLink("https://console.cloud.google.com/projectcreate", "Google Cloud Console"),
          " and sign in with your Google account. Name the project (for example “Nimbal Email”), press Create, and make sure the new project is selected at the top of the page.",
        ),
        step("Turn on the Gmail API.", "Open the ", externalLink("https://console.cloud.google.com/apis/library/gmail.googleapis.com", "Gmail API page"), " and press Enable."),
        step(
          "Set up the consent screen and add yourself as a test user.",
          "Open ",
          externalLink("https://console.cloud.google.com/auth/overview", "Google Auth Platform"),
          " (in older menus: APIs & Services → OAuth consent screen) and press Get started. Enter an app name and your e-mail address, and choose the audience External. Then, under Audience → Test users, press Add users and add the Gmail address you are connecting. The app can stay in Testing.",
        ),
        step(
          "Create an OAuth client of type “Desktop app”.",
          "Under ",
          externalLink("https://console.cloud.google.com/auth/clients", "Clients"),
          " (in older menus: Credentials → Create credentials → OAuth client ID), press Create client, choose the application type Desktop app, give it any name and press Create.",
        ),
        step(
          "Download its JSON file.",
          "In the dialog that follows, press Download JSON. The file is named like client_secret_….apps.googleusercontent.com.json; choose it below.",
        ),
      ),
    ),
    el("p", { class: "section-gap-xs" }, "When you sign in, Google asks you to allow these two permissions:"),
    el(
      "ul",
      { class: "scope-list" },
      GMAIL_SCOPES.map(({ scope, use }) => el("li", {}, el("code", {}, scope), el("span", {}, ` — to ${use}`))),
    ),
    el("p", { class: "muted small" }, "Google may warn that it hasn't verified the app: it is your own app in testing, so choose Continue."),
  );
}

// ---- Gmail: connecting an account ----

/** The sign-in attempt in progress, kept for this tab so a reload picks it up again. */
export function savedAttempt() {
  try {
    const attempt = JSON.parse(sessionStorage.getItem(ATTEMPT_KEY) || "null");
    return attempt && typeof attempt.name === "string" ? attempt : null;
  } catch {
    return null;
  }
}

function saveAttempt(attempt) {
  try {
    if (attempt) sessionStorage.setItem(ATTEMPT_KEY, JSON.stringify(attempt));
    else sessionStorage.removeItem(ATTEMPT_KEY);
  } catch {
    /* storage off: a reload starts over */
  }
}

// What went wrong with a Google sign-in. The server says it in words already; some cases get a
// hint of what to check, and a refusal of the client file is said in our words, with the
// server's own text beneath.
const OAUTH_ERRORS = [
  {
    pattern: /cancel|not granted|access_denied|denied/i,
    hint: "If you did not cancel it, check on Google Cloud's consent screen that your Gmail address is listed as a test user, then try again.",
  },
  { pattern: /no answer|timed? ?out|time-out/i, hint: "" },
  {
    pattern: /could not (reach|connect)|couldn't connect|resolve host|connection (refused|reset)/i,
    text: "Nimbal Email could not reach Google to finish the sign-in. Check this computer's internet connection, then try again.",
  },
  {
    pattern: /did not accept|invalid_client|unauthorized_client|redirect_uri/i,
    text: "Google did not accept the sign-in with this client file. Make sure it is the OAuth client of type “Desktop app” from the project where the Gmail API is enabled, choose it again, and retry.",
    field: "file",
  },
  { pattern: /scope/i, hint: "When Google asks, allow both permissions." },
];

export function describeOAuthError(raw) {
  const said = String(raw || "").trim() || "The Google sign-in did not succeed.";
  const known = OAUTH_ERRORS.find((e) => e.pattern.test(said));
  if (known?.text) return { text: known.text, field: known.field || null, detail: said };
  return { text: known?.hint ? `${said} ${known.hint}` : said, field: null, detail: null };
}

/** A blank tab opened inside the click (so no pop-up blocker stops it), sent to Google later. */
export function openBlankTab() {
  let tab = null;
  try {
    tab = window.open("", "_blank");
  } catch {
    tab = null;
  }
  if (!tab) return null;
  try {
    tab.opener = null;
    tab.document.title = "Google sign-in";
    tab.document.body.textContent = "Opening Google sign-in…";
  } catch {
    /* a tab we cannot write to is still one we can send on */
  }
  return tab;
}

function formatLeft(seconds) {
  const s = Math.max(0, Math.round(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

/**
 * The form that connects an account: its name and address, the client file, and the Google
 * sign-in with its wait. `accounts` are the configured ones (an account of the same name is
 * enabled again instead of added); `onCleanup(fn)` receives what stops the wait when the panel
 * goes; `onConnected({ email, message })` runs once the account is in place.
 */
export function connectForm({ accounts, onCleanup, onConnected }) {
  const nameInput = el("input", { id: "account-name", name: "name", class: "input", required: true, maxlength: 31, autocomplete: "off", spellcheck: "false", autocapitalize: "off", "aria-describedby": "account-name-hint" });
  const emailInput = el("input", { id: "account-email", name: "email", type: "email", class: "input", required: true, autocomplete: "email", spellcheck: "false", autocapitalize: "off" });
  const displayInput = el("input", { id: "account-display", name: "display_name", class: "input", autocomplete: "off" });
  const fileInput = el("input", { id: "account-client-file", name: "file", type: "file", class: "input input-file", accept: ".json,application/json", "aria-describedby": "account-client-file-hint" });
  const fields = el(
    "fieldset",
    { class: "plain-fieldset" },
    el("legend", { class: "visually-hidden" }, "The account"),
    el(
      "div",
      { class: "field" },
      el("label", { for: nameInput.id }, "Short name"),
      nameInput,
      el("p", { class: "hint", id: "account-name-hint" }, "Lowercase letters, digits, - or _, such as personal or work."),
    ),
    el("div", { class: "field" }, el("label", { for: emailInput.id }, "Gmail address"), emailInput),
    el("div", { class: "field" }, el("label", { for: displayInput.id }, "Display name (optional)"), displayInput),
    el(
      "div",
      { class: "field" },
      el("label", { for: fileInput.id }, "OAuth client file"),
      fileInput,
      el(
        "p",
        { class: "hint", id: "account-client-file-hint" },
        "The client_secret_….json file you downloaded. Already uploaded one for another account? You can leave this empty.",
      ),
    ),
  );
  const errorBox = el("div", { id: "account-form-error", hidden: true });
  const progress = el("div", { class: "oauth-progress", role: "status" });
  const waiting = el("div", { class: "oauth-waiting", hidden: true });
  const submit = el("button", { type: "submit", class: "btn btn-primary" }, "Sign in with Google");
  const form = el(
    "form",
    { class: "step-form", novalidate: true, id: "connect-form" },
    el("h3", {}, "Connect the account"),
    fields,
    errorBox,
    progress,
    waiting,
    el("div", { class: "btn-row" }, submit),
  );
  const inputs = { name: nameInput, email: emailInput, display_name: displayInput };
  watchForm(form, errorBox);

  let restoreSubmit = null;
  let stopWaiting = null;

  const setProgress = (text, { busy = true } = {}) => {
    progress.classList.toggle("is-busy", Boolean(text) && busy);
    progress.textContent = text || "";
  };
  const lock = (busyLabel) => {
    if (!restoreSubmit) restoreSubmit = setBusy(submit, busyLabel);
    fields.disabled = true;
  };
  const unlock = () => {
    fields.disabled = false;
    restoreSubmit?.();
    restoreSubmit = null;
  };
  /** Ends the attempt with `error` ({ text, detail, field }) shown, the form usable again. */
  const fail = (error) => {
    stopWaiting?.();
    saveAttempt(null);
    setProgress("");
    unlock();
    if (error.field === "file") {
      setFieldError(fileInput, error.text);
      fileInput.focus();
    } else if (error.field === "name") {
      setFieldError(nameInput, error.text);
      nameInput.focus();
    } else {
      showInlineError(errorBox, error.text);
    }
    if (error.detail && error.detail !== error.text) {
      // The server's own words beneath ours, for whoever helps the user further.
      const input = { file: fileInput, name: nameInput }[error.field];
      const message = input ? document.getElementById(`${input.id}-error`)?.lastElementChild : errorBox.querySelector(".error-text");
      message?.append(el("span", { class: "error-detail" }, `Details: ${error.detail}`));
    }
  };

  /** Polls the attempt of `attempt.name` until it ends; shows the wait meanwhile. */
  const wait = (attempt, { tabOpened }) => {
    lock("Waiting for Google…");
    // A saved attempt comes from the session's storage: its address is checked like a fresh one.
    const consentUrl = safeConsentUrl(attempt.auth_url);
    const reopen = consentUrl
      ? el("a", { href: consentUrl, target: "_blank", rel: "noopener noreferrer", class: tabOpened ? "" : "btn btn-primary" }, tabOpened ? "Open the Google sign-in page again" : "Open the Google sign-in page")
      : null;
    const left = el("span", { class: "oauth-left" });
    const cancel = el("button", { type: "button", class: "btn btn-sm" }, "Stop waiting");
    replaceChildren(
      waiting,
      tabOpened
        ? el("p", {}, "Sign in with your Google account in the new tab and allow the permissions. This page goes on by itself once Google answers.")
        : el("p", {}, "Your browser kept the Google tab from opening. Open the sign-in page yourself, then come back here."),
      el("div", { class: "btn-row" }, reopen, cancel),
      el("p", { class: "muted small" }, left),
    );
    waiting.hidden = false;
    setProgress("Waiting for you to finish in the Google tab…");

    let timer = null;
    let ticker = null;
    let stopped = false;
    let offlineSaid = false;
    const deadline = (attempt.started_ms || Date.now()) + OAUTH_TIMEOUT_S * 1000;
    const tick = () => {
      left.textContent = `This sign-in attempt stops in ${formatLeft((deadline - Date.now()) / 1000)} if it isn't finished.`;
    };
    tick();
    ticker = setInterval(tick, 1000);
    stopWaiting = () => {
      stopped = true;
      clearTimeout(timer);
      clearInterval(ticker);
      waiting.hidden = true;
      replaceChildren(waiting);
      stopWaiting = null;
    };
    onCleanup(() => stopWaiting?.());
    cancel.addEventListener("click", () => {
      stopWaiting();
      saveAttempt(null);
      setProgress("Stopped waiting. Press Sign in with Google to start again.", { busy: false });
      unlock();
      submit.focus();
    });

    const poll = async () => {
      if (stopped) return;
      let result;
      try {
        result = await api("/api/setup/oauth-status", { query: { name: attempt.name }, quiet: true });
      } catch (e) {
        if (stopped || e.redirecting) return;
        if (e.status === 0) {
          // The app is out of reach for a moment (a restart): keep trying, say it once.
          if (!offlineSaid) setProgress("Can't reach Nimbal Email right now. Still trying…");
          offlineSaid = true;
          timer = setTimeout(poll, OAUTH_POLL_MS);
          return;
        }
        fail({ text: e.message });
        return;
      }
      if (stopped) return;
      if (offlineSaid) {
        offlineSaid = false;
        setProgress("Waiting for you to finish in the Google tab…");
      }
      switch (result?.status) {
        case "pending":
          timer = setTimeout(poll, OAUTH_POLL_MS);
          return;
        case "success":
          stopWaiting();
          await register(attempt, result);
          return;
        case "error":
          fail(describeOAuthError(result.error));
          return;
        default:
          fail({ text: "This sign-in attempt is no longer known to Nimbal Email (the app may have restarted). Press Sign in with Google to start again." });
      }
    };
    timer = setTimeout(poll, OAUTH_POLL_MS);
  };

  /** After Google said yes: the account is added (or enabled again) and the wizard moves on. */
  const register = async (attempt, result) => {
    setProgress("Signed in with Google. Adding the account…");
    const existing = accounts.find((a) => a.name === attempt.name);
    try {
      if (existing)
        await api(`/api/accounts/${encodeURIComponent(attempt.name)}`, {
          method: "PATCH",
          body: { email: attempt.email, enabled: true, ...(attempt.display_name ? { display_name: attempt.display_name } : {}) },
          quiet: true,
        });
      else
        await api("/api/accounts", {
          method: "POST",
          body: { name: attempt.name, email: attempt.email, enabled: true, classifier: "claude", display_name: attempt.display_name },
          quiet: true,
        });
    } catch (e) {
      saveAttempt(null);
      setProgress("");
      unlock();
      if (!e.redirecting) showServerError(e, { fields: accountFields(inputs), rules: ACCOUNT_SERVER_RULES, box: errorBox });
      return;
    }
    saveAttempt(null);
    const labels = Array.isArray(result.labels_created) ? result.labels_created : null;
    const labelText = !labels
      ? ""
      : labels.length
        ? `Created ${labels.length === 1 ? "the Gmail label" : `${labels.length} Gmail labels`} the briefing uses: ${labels.join(", ")}.`
        : "The Gmail labels the briefing uses were there already.";
    await onConnected({ email: attempt.email, message: labelText });
  };

  /** Upload (when a file is chosen), start the attempt, send the tab to Google, then wait. */
  const connect = async ({ name, email, display_name, file, tab }) => {
    lock("Connecting…");
    if (file) {
      setProgress("Uploading the client file…");
      const data = new FormData();
      data.append("name", name);
      data.append("file", file, file.name);
      try {
        await api("/api/setup/upload-client-secret", { method: "POST", body: data, quiet: true });
      } catch (e) {
        tab?.close();
        if (e.redirecting) return;
        // The server's own clear words about the file (not JSON, not an OAuth client) or the name.
        if (/client_secret|JSON|installed|web|too large/i.test(e.message)) fail({ text: e.message, field: "file" });
        else if (ACCOUNT_SERVER_RULES.some(([pattern]) => pattern.test(e.message))) fail({ text: e.message, field: "name" });
        else fail({ text: e.message });
        return;
      }
    }
    setProgress("Starting the Google sign-in…");
    let started;
    try {
      started = await api("/api/setup/start-oauth", { method: "POST", body: { name }, quiet: true });
    } catch (e) {
      tab?.close();
      if (e.redirecting) return;
      if (/not found/i.test(e.message) && /client_secret/i.test(e.message))
        fail({ text: "No client file is saved yet. Choose the client_secret_….json file you downloaded from Google Cloud.", field: "file", detail: e.message });
      else fail({ text: e.message });
      return;
    }
    const authUrl = safeConsentUrl(started?.auth_url);
    if (!authUrl) {
      tab?.close();
      fail({ text: "Nimbal Email did not get a Google sign-in address back. Try again in a moment." });
      return;
    }
    let tabOpened = false;
    if (tab && !tab.closed) {
      try {
        tab.location.href = authUrl;
        tabOpened = true;
      } catch {
        tabOpened = false;
      }
    }
    const attempt = { name, email, display_name, auth_url: authUrl, started_ms: Date.now() };
    saveAttempt(attempt);
    wait(attempt, { tabOpened });
  };

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    clearFormErrors(form, errorBox);
    setProgress("");
    const problems = checkAccountInputs(inputs);
    const file = fileInput.files?.[0] || null;
    if (file && file.size > 1_000_000)
      problems.push({ input: fileInput, message: "This file is too large to be an OAuth client file. Choose the client_secret_….json file you downloaded from Google Cloud." });
    if (showFieldErrors(problems)) return;
    // The tab opens now, inside the press: a tab opened after the server's answer would be
    // stopped as a pop-up.
    const tab = openBlankTab();
    connect({ name: nameInput.value.trim(), email: emailInput.value.trim(), display_name: displayInput.value.trim(), file, tab });
  });

  // A sign-in started before a reload (or before leaving this step): pick it up again.
  const pending = savedAttempt();
  if (pending) {
    nameInput.value = pending.name;
    emailInput.value = pending.email || "";
    displayInput.value = pending.display_name || "";
    api("/api/setup/oauth-status", { query: { name: pending.name }, quiet: true }).then(
      (result) => {
        if (!form.isConnected) return;
        if (result?.status === "pending") wait(pending, { tabOpened: true });
        else if (result?.status === "success") {
          lock("Connecting…");
          register(pending, result);
        } else if (result?.status === "error") fail(describeOAuthError(result.error));
        else saveAttempt(null);
      },
      () => {
        /* the status is polled again when the user signs in */
      },
    );
  }
  return form;
}
