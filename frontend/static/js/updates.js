// Updates: the banner above every view of the dashboard when a new version is out (install it
// now, at the next start, or download the installer), and the Settings card that says where
// things stand and checks now. Both read GET /api/update-status and share what they learnt, so
// an action in one shows in the other at once.
import { api } from "./api.js";
import { icon } from "./icons.js";
import { dayOnly, fullWhen, parseUtc } from "./inbox-format.js";
import { clearInlineError, el, replaceChildren, setBusy, showInlineError } from "./ui.js";

const BANNER_POLL_MS = 5 * 60_000;
// While a check runs here, its download's progress is read this often.
const CHECK_POLL_MS = 1000;
const HEALTH_POLL_MS = 500;
// A restart is over when /health answers after it did not; one too quick to be seen down is
// taken as over after this long.
const RESTART_UNSEEN_MS = 15_000;
const RESTART_SLOW_MS = 90_000;
const DISMISSED_KEY = "nimbal.update.dismissed";
const TRUST_VERIFIED = "Nimbal Email installs an update only when its publisher has signed it.";
const TRUST_UNVERIFIED = "This build does not verify who published an update: it trusts the release service alone.";

// ---- The shared state ----

let latest = null;
const listeners = new Set();

// The server names the release it shows and, separately, one already handed over to the next
// start: when they are the same the banner says it is scheduled.
function normalise(status) {
  if (status.available && !status.scheduled_on_restart && status.pending_version && status.pending_version === status.version) {
    return { ...status, scheduled_on_restart: true };
  }
  return status;
}

function publish(status) {
  if (!status || typeof status !== "object") return;
  status = normalise(status);
  latest = status;
  for (const fn of [...listeners]) fn(status);
}

function subscribe(fn) {
  listeners.add(fn);
  if (latest) fn(latest);
  return () => listeners.delete(fn);
}

async function readStatus() {
  const status = await api("/api/update-status", { quiet: true });
  publish(status);
  return status;
}

// ---- Words ----

function megabytes(bytes) {
  return `${(bytes / 1_000_000).toLocaleString(undefined, { maximumFractionDigits: 1 })} MB`;
}

/** "Downloading… 42%", or the amount so far when the size is not known. */
export function progressText(progress) {
  if (!progress || typeof progress !== "object") return "";
  const received = Math.max(0, Number(progress.received) || 0);
  const total = Math.max(0, Number(progress.total) || 0);
  if (total > 0) return `Downloading… ${Math.min(100, Math.floor((received * 100) / total))}%`;
  return `Downloading… ${megabytes(received)}`;
}

function when(text) {
  const date = parseUtc(text);
  return date ? fullWhen(date) : text || "";
}

/** The release notes: a link when they are an http(s) address, else text (never markup). */
function releaseNotes(notes, version) {
  const text = typeof notes === "string" ? notes.trim() : "";
  if (!text) return null;
  if (/^https?:\/\/\S+$/i.test(text)) {
    let url = null;
    try {
      url = new URL(text);
    } catch {
      url = null;
    }
    if (url && (url.protocol === "https:" || url.protocol === "http:"))
      return el(
        "p",
        { class: "update-notes" },
        el("a", { href: url.href, target: "_blank", rel: "noopener noreferrer" }, `Release notes for ${version}`, el("span", { class: "visually-hidden" }, " (opens in a new tab)")),
      );
  }
  // A line or two is shown as it is; more waits behind "What's new".
  if (text.length <= 160 && !text.includes("\n")) return el("p", { class: "update-notes" }, text);
  return el("details", { class: "update-notes" }, el("summary", {}, `What's new in ${version}`), el("p", { class: "update-notes-text" }, text));
}

/** The state of the updates in one sentence, and its kind for the colour. */
export function describeStatus(status) {
  if (!status) return { kind: "neutral", text: "" };
  if (status.configured === false) return { kind: "neutral", text: "Updates are not configured in this build." };
  if (status.progress) return { kind: "accent", text: progressText(status.progress) };
  if (status.checking) return { kind: "accent", text: "Checking for updates…" };
  if (status.available && status.scheduled_on_restart) return { kind: "accent", text: `Nimbal Email ${status.version} will be installed the next time it starts.` };
  if (status.available) return { kind: "accent", text: `Nimbal Email ${status.version} is available.` };
  if (status.packaged && !status.installer_platform) return { kind: "neutral", text: "This copy was installed from a package: new versions arrive through your system's package manager." };
  if (status.last_error) return { kind: "warning", text: `The last check failed: ${status.last_error}` };
  if (!status.last_checked_at) return { kind: "neutral", text: "Nimbal Email has not checked for updates yet." };
  return { kind: "success", text: "Nimbal Email is up to date." };
}

// ---- Dismissing the banner, for this browser session ----

function dismissedKey(status) {
  return `${status.version || ""}|${status.scheduled_on_restart ? "scheduled" : "available"}`;
}

function isDismissed(status) {
  try {
    return sessionStorage.getItem(DISMISSED_KEY) === dismissedKey(status);
  } catch {
    return false;
  }
}

function setDismissed(status) {
  try {
    if (status) sessionStorage.setItem(DISMISSED_KEY, dismissedKey(status));
    else sessionStorage.removeItem(DISMISSED_KEY);
  } catch {
    /* storage off: the banner comes back with the next page */
  }
}

// ---- The banner ----

const bannerControl = { show: null };

/**
 * Mounts the update banner into `container` (shown above every view) and keeps it current:
 * read now, every few minutes, when the tab comes back, and whenever the Settings card learns
 * something.
 */
export function mountUpdateBanner(container) {
  let restarting = false;
  let signature = "";
  // The banner's words change under the user (scheduled, saved, restarting): a live region
  // that stays while they change says so.
  const content = el("div", { class: "update-banner-main" });
  const live = el("p", { class: "visually-hidden", role: "status" });
  container.append(content, live);

  const render = (status) => {
    if (restarting) return;
    const shown = Boolean(status) && status.configured !== false && Boolean(status.available || status.progress) && !(status.available && isDismissed(status));
    const next = shown
      ? JSON.stringify([status.available, status.version, status.scheduled_on_restart, status.native, status.release_notes, status.released_at, progressText(status.progress)])
      : "";
    if (next === signature) return;
    const hadFocus = content.contains(document.activeElement);
    const focusKey = hadFocus ? document.activeElement.dataset.focusKey : null;
    signature = next;
    if (!shown) {
      container.hidden = true;
      content.replaceChildren();
      if (hadFocus) focusMain();
      return;
    }
    replaceChildren(content, bannerContent(status));
    container.hidden = false;
    if (hadFocus) (content.querySelector(`[data-focus-key="${focusKey}"]`) || content.querySelector("[data-focus-key=title]"))?.focus();
  };

  const title = (text) => el("p", { class: "update-title", id: "update-banner-title", tabindex: "-1", dataset: { focusKey: "title" } }, text);

  function bannerContent(status) {
    if (!status.available) {
      // The download of a check under way, before the version is offered.
      return [icon("clock"), el("div", { class: "update-banner-text" }, title("A Nimbal Email update is on its way"), el("p", { class: "update-progress" }, progressText(status.progress)))];
    }
    const version = status.version;
    const errorBox = el("div", { hidden: true });
    const note = el("p", { class: "update-result", hidden: true });
    const dismiss = el("button", { type: "button", class: "btn btn-ghost btn-sm update-dismiss", dataset: { focusKey: "dismiss" } }, "Dismiss");
    dismiss.addEventListener("click", () => {
      setDismissed(status);
      // The card in Settings offers to show it again.
      publish(latest || status);
    });

    const actions = [];
    if (status.scheduled_on_restart) {
      // Nothing left to do here: it is installed when Nimbal Email starts.
    } else if (status.apply_blocked) {
      // This copy cannot take the update itself (a git checkout): say how it is updated.
      note.textContent = status.apply_blocked;
      note.hidden = false;
    } else if (status.native) {
      const download = el("button", { type: "button", class: "btn btn-primary btn-sm", dataset: { focusKey: "download" } }, "Download & install");
      download.addEventListener("click", async () => {
        clearInlineError(errorBox);
        note.hidden = true;
        const restore = setBusy(download, "Downloading…");
        live.textContent = `Downloading the installer for Nimbal Email ${version}…`;
        try {
          const result = await api("/api/download-installer", { method: "POST", body: {}, quiet: true });
          restore();
          note.replaceChildren(`The installer for Nimbal Email ${result?.version || version} is saved at `, el("code", {}, result?.installer || ""), ". Open it to install the update.");
          note.hidden = false;
          live.textContent = note.textContent;
        } catch (e) {
          if (e.redirecting) return;
          restore();
          live.textContent = "";
          showInlineError(errorBox, `The installer could not be downloaded: ${e.message}`);
        }
      });
      actions.push(download);
    } else {
      const now = el("button", { type: "button", class: "btn btn-primary btn-sm", dataset: { focusKey: "now" } }, "Apply now");
      const later = el("button", { type: "button", class: "btn btn-sm", dataset: { focusKey: "later" } }, "On next restart");
      now.addEventListener("click", async () => {
        clearInlineError(errorBox);
        const restore = setBusy(now, "Applying…");
        try {
          await api("/api/apply-update-now", { method: "POST", body: {}, quiet: true });
        } catch (e) {
          if (e.redirecting) return;
          restore();
          showInlineError(errorBox, `The update could not be applied: ${e.message}`);
          return;
        }
        showRestarting(version);
      });
      later.addEventListener("click", async () => {
        clearInlineError(errorBox);
        const restore = setBusy(later, "Scheduling…");
        try {
          await api("/api/apply-update-on-restart", { method: "POST", body: {}, quiet: true });
        } catch (e) {
          if (e.redirecting) return;
          restore();
          showInlineError(errorBox, `The update could not be scheduled: ${e.message}`);
          return;
        }
        live.textContent = `Nimbal Email ${version} will be installed the next time it starts.`;
        // The banner is drawn again in its new state, the focus on its words.
        content.querySelector("[data-focus-key=title]")?.focus();
        await readStatus().catch(() => {});
        if (later.isConnected) restore();
      });
      actions.push(now, later);
    }

    const released = parseUtc(status.released_at);
    const text = status.scheduled_on_restart ? `Nimbal Email ${version} will be installed the next time it starts.` : `Nimbal Email ${version} is available`;
    return [
      icon(status.scheduled_on_restart ? "clock" : "sparkle"),
      el(
        "div",
        { class: "update-banner-text" },
        title(text),
        !status.scheduled_on_restart && released ? el("p", { class: "update-meta" }, `Released ${dayOnly(released)}`) : null,
        status.scheduled_on_restart ? null : releaseNotes(status.release_notes, version),
        status.progress ? el("p", { class: "update-progress" }, progressText(status.progress)) : null,
        errorBox,
        note,
        el("div", { class: "btn-row update-actions" }, actions, dismiss),
      ),
    ];
  }

  function showRestarting(version) {
    restarting = true;
    const words = el("p", { class: "update-title", id: "update-banner-title", tabindex: "-1" }, `Restarting Nimbal Email to install ${version}…`);
    const more = el("p", { class: "update-meta" }, "This page reloads by itself when Nimbal Email is back.");
    replaceChildren(content, el("span", { class: "update-spinner", "aria-hidden": "true" }), el("div", { class: "update-banner-text" }, words, more));
    content.classList.add("is-restarting");
    container.hidden = false;
    words.focus();
    live.textContent = `Restarting Nimbal Email to install ${version}…`;
    waitForRestart(() => {
      more.textContent = "Nimbal Email is not back yet. Installing can take a while; this page keeps trying.";
    });
  }

  bannerControl.show = () => {
    setDismissed(null);
    if (latest) publish(latest);
    content.querySelector("[data-focus-key=title]")?.focus();
  };

  const refresh = () => readStatus().catch(() => {});
  subscribe(render);
  refresh();
  setInterval(() => {
    if (!document.hidden && !restarting) refresh();
  }, BANNER_POLL_MS);
  document.addEventListener("visibilitychange", () => {
    if (!document.hidden && !restarting) refresh();
  });
}

function focusMain() {
  const main = document.getElementById("main");
  (main?.querySelector("h1") || main)?.focus();
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Polls /health until the server went away and came back, then reloads the page. */
async function waitForRestart(onSlow) {
  const started = Date.now();
  let wentDown = false;
  let slow = false;
  for (;;) {
    await delay(HEALTH_POLL_MS);
    let up = false;
    try {
      const response = await fetch("/health", { cache: "no-store", signal: AbortSignal.timeout(3000) });
      up = response.ok;
    } catch {
      up = false;
    }
    if (!up) wentDown = true;
    else if (wentDown || Date.now() - started > RESTART_UNSEEN_MS) break;
    if (!slow && Date.now() - started > RESTART_SLOW_MS) {
      slow = true;
      onSlow();
    }
  }
  location.reload();
}

// ---- The Settings card ----

/** The Settings card: the state in words and "Check for updates". Hidden where the server has no such route. */
export function updatesCard({ onCleanup }) {
  const section = el("section", { class: "card", "aria-labelledby": "updates-heading", hidden: true });
  const stateText = el("strong", {});
  const stateLine = el("p", { class: "update-state" }, el("span", { class: "tunnel-mark", "aria-hidden": "true" }), stateText);
  const checked = el("p", { class: "small muted update-checked" });
  // Whether this build checks who published a release, or takes the release service's word.
  const trust = el("p", { class: "small muted update-trust" });
  const lastError = el("p", { class: "form-error update-last-error", hidden: true });
  const show = el("button", { type: "button", class: "btn btn-sm", hidden: true }, "Show the update notice");
  const check = el("button", { type: "button", class: "btn" }, "Check for updates");
  const errorBox = el("div", { id: "update-check-error", hidden: true });
  const result = el("p", { class: "status-line", role: "status" });
  const controls = el("div", { class: "btn-row section-gap-sm" }, check, show);
  section.append(
    el(
      "div",
      { class: "card-header" },
      el("div", {}, el("h2", { id: "updates-heading" }, "Updates"), el("p", { class: "muted small" }, "Nimbal Email looks for new versions by itself now and then. Check now to know at once.")),
    ),
    stateLine,
    checked,
    trust,
    lastError,
    errorBox,
    controls,
    result,
  );
  show.addEventListener("click", () => bannerControl.show?.());

  let checking = false; // a check started here is running
  let checkButtonBusy = null;
  let followTimer = null;
  const render = (status) => {
    section.hidden = false;
    const said = describeStatus(status);
    stateLine.dataset.kind = said.kind;
    if (stateText.textContent !== said.text) stateText.textContent = said.text;
    const configured = status.configured !== false;
    controls.hidden = !configured;
    checked.hidden = !configured;
    checked.textContent = status.last_checked_at ? `Last checked ${when(status.last_checked_at)}.` : "Not checked yet.";
    trust.hidden = !configured;
    const verified = status.verifies_publisher === true;
    if (trust.dataset.verified !== String(verified)) {
      trust.dataset.verified = String(verified);
      replaceChildren(
        trust,
        icon(verified ? "lock" : "info", "icon icon-sm"),
        el("span", {}, verified ? TRUST_VERIFIED : TRUST_UNVERIFIED),
      );
    }
    // A failure beside another state (a version on offer, a check under way) has a line of its own.
    lastError.hidden = !configured || !status.last_error || said.text.includes(status.last_error);
    if (status.last_error) replaceChildren(lastError, icon("alert", "icon icon-sm"), el("span", {}, `The last check failed: ${status.last_error}`));
    show.hidden = !(status.available && isDismissed(status));
    // A check that runs without this page's asking (the server's own, another tab's) is
    // followed until it ends.
    if (checking) return;
    if (status.checking && !checkButtonBusy) checkButtonBusy = setBusy(check, "Checking…");
    if (!status.checking && checkButtonBusy) {
      checkButtonBusy();
      checkButtonBusy = null;
    }
    clearTimeout(followTimer);
    if (status.checking || status.progress) followTimer = setTimeout(() => readStatus().catch(() => {}), CHECK_POLL_MS);
  };

  check.addEventListener("click", async () => {
    checking = true;
    clearInlineError(errorBox);
    result.className = "status-line";
    result.textContent = "Checking for updates…";
    if (!checkButtonBusy) checkButtonBusy = setBusy(check, "Checking…");
    // The check may download the new version: its progress is read while it runs.
    const poll = setInterval(() => readStatus().catch(() => {}), CHECK_POLL_MS);
    try {
      const answer = await api("/api/update-check", { method: "POST", body: {}, quiet: true });
      const status = answer && typeof answer === "object" ? normalise(answer) : answer;
      clearInterval(poll);
      publish(status);
      if (status?.available) {
        result.className = "status-line is-success";
        result.textContent = status.scheduled_on_restart
          ? `Nimbal Email ${status.version} will be installed the next time it starts.`
          : `Found Nimbal Email ${status.version}. ${status.native ? "Download the installer from the notice at the top." : "Install it from the notice at the top."}`;
      } else if (status?.last_error) {
        result.className = "status-line is-error";
        result.textContent = `The check failed: ${status.last_error}`;
      } else {
        result.className = "status-line is-success";
        result.textContent = "Nimbal Email is up to date.";
      }
    } catch (e) {
      clearInterval(poll);
      if (e.redirecting) return;
      result.textContent = "";
      showInlineError(errorBox, `The check could not run: ${e.message}`);
    } finally {
      checking = false;
      checkButtonBusy?.();
      checkButtonBusy = null;
    }
  });

  onCleanup(subscribe(render));
  onCleanup(() => clearTimeout(followTimer));
  readStatus().catch((e) => {
    if (e.redirecting || e.notAvailable) return;
    section.hidden = false;
    stateText.textContent = "The state of updates could not be read.";
    checked.textContent = e.message;
  });
  return section;
}
