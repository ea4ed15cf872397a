// The Settings view: appearance, the briefing, start at login, the access PIN and signing out,
// remote access, updates, and a way back to the setup wizard for the choices made there.
import { api, loginUrlForHere } from "./api.js";
import { icon } from "./icons.js";
import { pinForm } from "./pin-form.js";
import { remoteAccessCard } from "./remote-access.js";
import { briefingCard } from "./schedule.js";
import { countSentence, loadAttempts, ownerSentences, worthANotice } from "./sign-in-attempts.js";
import { onThemeChange, setTheme, storedTheme } from "./theme.js";
import { el, loadingState, replaceChildren, setBusy, toast } from "./ui.js";
import { updatesCard } from "./updates.js";
import { viewHeader } from "./view-parts.js";

export function mount(root, { onCleanup }) {
  const security = el("section", { class: "card", "aria-labelledby": "security-heading" }, loadingState());
  const startup = el("section", { class: "card", "aria-labelledby": "startup-heading", hidden: true });
  const remote = remoteAccessCard({ onCleanup, focusPin: () => focusPinForm(security) });
  root.append(
    viewHeader("Settings", "How Nimbal Email looks, when the briefing runs, who can open it and from where."),
    el("div", { class: "settings-grid" }, appearanceCard(onCleanup), briefingCard(), startup, security, remote.section, updatesCard({ onCleanup }), setupCard()),
  );
  // Remote access needs a PIN: its card follows the PIN card.
  loadSecurity(security, { onPinSaved: () => remote.reload() });
  loadStartup(startup);
}

/** Takes the user to the PIN form: its first field, in view. */
function focusPinForm(section) {
  const field = section.querySelector("input");
  if (!field) {
    section.querySelector("h2")?.scrollIntoView({ block: "start" });
    return;
  }
  field.scrollIntoView({ block: "center" });
  field.focus();
}

// ---- Run at login ----

/** The run-at-login switch; hidden where the server cannot register itself (no such route). */
async function loadStartup(section) {
  let state;
  try {
    state = await api("/api/autostart", { quiet: true });
  } catch (e) {
    if (e.redirecting || e.status === 404) return;
    replaceChildren(section, cardHeader("startup-heading", "Start at login", e.message));
    section.hidden = false;
    return;
  }
  const box = el("input", { type: "checkbox", id: "autostart-enabled", checked: Boolean(state?.enabled) });
  const status = el("p", { class: "status-line", role: "status" });
  box.addEventListener("change", async () => {
    const wanted = box.checked;
    box.disabled = true;
    status.className = "status-line";
    status.textContent = "Saving…";
    try {
      const saved = await api("/api/autostart", { method: "PUT", body: { enabled: wanted }, quiet: true });
      box.checked = Boolean(saved?.enabled);
      status.className = "status-line is-success";
      status.textContent = box.checked ? "Nimbal Email will start when you log in." : "Nimbal Email will not start by itself.";
    } catch (e) {
      if (e.redirecting) return;
      box.checked = !wanted;
      status.className = "status-line is-error";
      status.textContent = e.message;
    } finally {
      box.disabled = false;
      box.focus();
    }
  });
  replaceChildren(
    section,
    cardHeader("startup-heading", "Start at login", "Open Nimbal Email in the background when you log in to this computer, so the morning briefing is never missed."),
    el(
      "label",
      { class: "check", for: box.id },
      box,
      el("span", { class: "check-text" }, el("span", {}, "Start Nimbal Email when I log in"), el("span", { class: "hint" }, "Takes effect at your next login.")),
    ),
    status,
  );
  section.hidden = false;
}

function cardHeader(id, title, text) {
  return el("div", { class: "card-header" }, el("div", {}, el("h2", { id }, title), el("p", { class: "muted small" }, text)));
}

function appearanceCard(onCleanup) {
  const current = storedTheme();
  const options = [
    ["system", "System"],
    ["light", "Light"],
    ["dark", "Dark"],
  ].map(([value, label]) => {
    const input = el("input", { type: "radio", name: "theme", value, checked: current === value });
    input.addEventListener("change", () => setTheme(value));
    return el("label", {}, input, el("span", {}, label));
  });
  // The header's toggle changes the theme too; keep the choice shown here in step.
  onCleanup(
    onThemeChange(() => {
      for (const label of options) label.querySelector("input").checked = label.querySelector("input").value === storedTheme();
    }),
  );
  return el(
    "section",
    { class: "card", "aria-labelledby": "appearance-heading" },
    cardHeader("appearance-heading", "Appearance", "Follow the system, or always use a light or dark theme."),
    el("fieldset", {}, el("legend", { class: "visually-hidden" }, "Theme"), el("div", { class: "segmented" }, options)),
  );
}

/** Wrong PINs entered so far, and what they hold off; nothing when there were none. */
function attemptsNotice(state) {
  if (!(Number(state?.failed_attempts) > 0)) return null;
  const warn = worthANotice(state);
  return el(
    "div",
    { class: warn ? "notice notice-warning card-notice" : "notice card-notice", id: "pin-attempts", role: "status" },
    icon(warn ? "lock" : "info"),
    el("div", {}, el("strong", {}, countSentence(state)), ...ownerSentences(state).map((text) => el("p", {}, text))),
  );
}

async function loadSecurity(section, { focusSubmit = false, onPinSaved } = {}) {
  let status;
  const attempts = loadAttempts();
  try {
    status = await api("/api/auth/status");
  } catch (e) {
    if (!e.redirecting) replaceChildren(section, cardHeader("security-heading", "Access PIN", e.message));
    return;
  }
  const children = [
    cardHeader(
      "security-heading",
      "Access PIN",
      status.pin_configured
        ? "A PIN protects this dashboard. Changing it signs out every other browser; signing out signs out all of them."
        : "No PIN is set: anyone who can reach this dashboard can use it. Set one before turning on remote access.",
    ),
    status.pin_configured ? attemptsNotice(await attempts) : null,
    pinForm({
      idPrefix: "settings-pin",
      submitLabel: status.pin_configured ? "Change PIN" : "Set PIN",
      onSaved: (message) => {
        toast(message, "success");
        // The card is drawn again ("Change PIN"); the focus goes to its button, where it was.
        loadSecurity(section, { focusSubmit: true, onPinSaved });
        onPinSaved?.();
      },
    }),
  ];
  if (status.pin_configured) {
    const signOut = el("button", { type: "button", class: "btn" }, icon("logout", "icon icon-sm"), "Sign out everywhere");
    signOut.addEventListener("click", async () => {
      const restore = setBusy(signOut);
      try {
        await api("/api/auth/logout", { method: "POST" });
        location.assign(loginUrlForHere());
      } catch {
        restore();
      }
    });
    children.push(el("div", { class: "btn-row section-gap" }, signOut));
  }
  replaceChildren(section, children);
  if (focusSubmit) section.querySelector("button[type=submit]")?.focus();
}

function setupCard() {
  return el(
    "section",
    { class: "card", "aria-labelledby": "setup-heading" },
    cardHeader("setup-heading", "Setup", "The API key, remote access, phone notifications and the briefing time are set in the setup wizard."),
    el("a", { class: "btn", href: "/setup" }, "Open the setup wizard"),
  );
}
