// The setup wizard: the steps in their display order, each with its state read from
// GET /api/setup/status, and a panel per step. The server's `next_step` says where a returning
// user resumes; every step that succeeds moves on to the next one and carries its message over.
// The status is polled, so the list stays true when something changes elsewhere (another tab,
// the Google tab coming back, a restart of the app).
import { api } from "./api.js";
import { clearFormErrors, showFieldErrors, showServerError, watchForm } from "./forms.js";
import { icon } from "./icons.js";
import { pinForm } from "./pin-form.js";
import { addressBlock, provisionErrorText, provisionTunnel, remoteUrl } from "./remote-access.js";
import { connectForm, googleCloudHelp, savedAttempt } from "./setup-gmail.js";
import { SCHEDULE_ZONE } from "./schedule.js";
import { mountThemeToggle } from "./theme.js";
import {
  clearInlineError,
  el,
  loadingState,
  replaceChildren,
  secretInput,
  setBusy,
  showInlineError,
  showInlineSuccess,
  wireSkipLink,
} from "./ui.js";

const STEPS = [
  { id: "welcome", title: "Welcome" },
  { id: "anthropic_key", title: "Anthropic API key" },
  { id: "add_account", title: "Gmail account" },
  { id: "access_pin", title: "Access PIN" },
  { id: "remote_access", title: "Remote access" },
  { id: "push", title: "Phone notifications" },
  { id: "telemetry", title: "Usage data" },
  { id: "schedule", title: "Briefing time" },
  { id: "finish", title: "Finish" },
];
const STEP_IDS = STEPS.map((s) => s.id);
// The server's order of the steps it counts; its next_step is the first one not complete.
const SERVER_ORDER = ["anthropic_key", "add_account", "access_pin", "remote_access", "push", "telemetry", "schedule", "done"];

const STATE_LABELS = {
  intro: "Start here",
  done: "Done",
  skipped: "Skipped",
  todo: "To do",
  next: "Up next",
  unavailable: "Not in this build",
};

const STATUS_POLL_MS = 10_000;
// The server knows no fact of its own for the briefing time (there always is one): that it was
// saved on this page is kept for the tab.
const SCHEDULE_SAVED_KEY = "nimbal.setup.schedule-saved";
const PACIFIC = "Pacific time";

const listEl = document.getElementById("step-list");
const panel = document.getElementById("step-panel");
const progressText = document.getElementById("setup-progress-text");
const progressBar = document.getElementById("setup-progress-bar");
const offline = document.getElementById("setup-offline");
const announcer = document.getElementById("setup-announcer");

let facts = null; // what the server told us, see loadFacts()
let selected = null;
let panelCleanups = []; // timers of the panel shown now, stopped when another one is drawn

mountThemeToggle(document.getElementById("theme-toggle"));
wireSkipLink(document.querySelector(".skip-link"), () => document.getElementById("step-heading") || panel);

// ---- Facts from the server ----

async function loadFacts() {
  const quiet = { quiet: true };
  const [status, auth, accounts] = await Promise.all([
    api("/api/setup/status", quiet),
    api("/api/auth/status", quiet),
    api("/api/accounts", quiet),
  ]);
  return {
    status: status && typeof status === "object" ? status : {},
    auth,
    accounts: Array.isArray(accounts?.accounts) ? accounts.accounts : [],
    remote: status?.remote_access_available ? await loadRemote() : null,
  };
}

/** Whether remote access is set up already (GET /api/remote-access); null when unknown. */
async function loadRemote() {
  try {
    return await api("/api/remote-access", { quiet: true });
  } catch (e) {
    if (e.redirecting) throw e;
    return null;
  }
}

/** The state of every step ("intro", "done", "skipped", "todo", "unavailable") and the one to do next. */
function stepStates(f) {
  const s = f.status;
  const complete = Boolean(s.setup_completed);
  const at = SERVER_ORDER.indexOf(s.next_step);
  const passed = (id) => complete || (at >= 0 && at > SERVER_ORDER.indexOf(id));
  // A step with its own fact is done when that fact holds; one the server counts as complete
  // without it was passed over.
  const pick = (done, id) => (done ? "done" : passed(id) ? "skipped" : "todo");

  const states = {
    welcome: "intro",
    anthropic_key: pick(s.has_anthropic_key, "anthropic_key"),
    add_account: pick(s.enabled_accounts_count > 0, "add_account"),
    access_pin: pick(s.has_access_pin, "access_pin"),
    // Set up is done; passed over is skipped, whether this build offers it or not.
    remote_access: !s.remote_access_available
      ? passed("remote_access") ? "skipped" : "unavailable"
      : f.remote?.provisioned ? "done" : pick(false, "remote_access"),
    push: pick(s.has_ntfy_topic, "push"),
    telemetry: pick(s.telemetry_decided, "telemetry"),
    schedule: passed("schedule") || scheduleSaved() ? "done" : "todo",
    finish: complete ? "done" : "todo",
  };

  let next = null;
  if (!complete) next = s.next_step === "done" ? "finish" : STEP_IDS.includes(s.next_step) ? s.next_step : null;
  if (next === "schedule" && states.schedule === "done") next = "finish";
  return { states, next };
}

function scheduleSaved() {
  try {
    return sessionStorage.getItem(SCHEDULE_SAVED_KEY) === "1";
  } catch {
    return false;
  }
}

function markScheduleSaved() {
  try {
    sessionStorage.setItem(SCHEDULE_SAVED_KEY, "1");
  } catch {
    /* storage off: the step shows as to do until setup is finished */
  }
}

const isDone = (state) => state === "done" || state === "skipped";

// ---- Rendering ----

/** "3 of 8 steps done": every step but the welcome, a skipped one counting as decided. */
function progressSummary(states) {
  const steps = STEPS.filter((s) => s.id !== "welcome");
  const done = steps.filter((s) => isDone(states[s.id])).length;
  const text = states.finish === "done" ? "Setup is complete" : `${done} of ${steps.length} steps done`;
  return { text, share: done / steps.length };
}

function renderList() {
  const { states, next } = stepStates(facts);
  const progress = progressSummary(states);
  if (progressText.textContent !== progress.text) progressText.textContent = progress.text;
  progressBar.style.width = `${Math.round(progress.share * 100)}%`;

  replaceChildren(
    listEl,
    STEPS.map((step, index) => {
      const state = step.id === next ? "next" : states[step.id];
      const button = el(
        "button",
        {
          type: "button",
          class: "step-button",
          "aria-current": step.id === selected ? "step" : null,
          dataset: { step: step.id, state },
          on: { click: () => select(step.id, { focus: true }) },
        },
        el("span", { class: "step-marker", "aria-hidden": "true" }, isDone(state) ? icon("check", "icon icon-sm") : String(index + 1)),
        el("span", { class: "step-title" }, step.title),
        el("span", { class: "step-state" }, STATE_LABELS[state]),
      );
      return el("li", { class: `step-${state}` }, button);
    }),
  );
  // The panel's way forward follows its step's state (a topic saved, say).
  const forward = panel.querySelector("[data-role=forward]");
  if (forward && selected && forward.textContent !== forwardLabel(states[selected])) forward.textContent = forwardLabel(states[selected]);
}

function select(id, { focus = false, notice = null } = {}) {
  selected = STEP_IDS.includes(id) ? id : "welcome";
  if (location.hash !== `#${selected}`) history.replaceState(null, "", `#${selected}`);
  document.title = `${STEPS.find((s) => s.id === selected).title} · Set up · Nimbal Email`;
  renderList();
  renderPanel(notice);
  listEl.querySelector("[aria-current=step]")?.scrollIntoView({ block: "nearest", inline: "nearest" });
  if (focus) document.getElementById("step-heading")?.focus();
}

/**
 * The step after `id` in the display order, after it succeeded: the Google step is left out in
 * the sandbox, whose sample account is connected already.
 */
function stepAfter(id) {
  let next = STEP_IDS[STEP_IDS.indexOf(id) + 1] || "finish";
  if (next === "add_account" && facts.status.sandbox) next = "access_pin";
  return next;
}

/** Moves on after step `id` succeeded, with `notice` ({ title, message }) on top of the next panel. */
function moveOn(id, notice) {
  select(stepAfter(id), { focus: true, notice });
}

/** Says `text` through the page's polite live region (for what appears as the focus moves). */
function announce(text) {
  announcer.textContent = "";
  setTimeout(() => {
    announcer.textContent = text;
  }, 50);
}

/** Going forward without doing the step says so. */
function forwardLabel(state) {
  return state === "todo" || state === "unavailable" ? "Skip for now" : "Continue";
}

function stepNav(id, state) {
  const index = STEP_IDS.indexOf(id);
  const back =
    index > 0 ? el("button", { type: "button", class: "btn btn-ghost", on: { click: () => select(STEP_IDS[index - 1], { focus: true }) } }, "Back") : el("span");
  const forward =
    index < STEP_IDS.length - 1
      ? el("button", { type: "button", class: "btn", dataset: { role: "forward" }, on: { click: () => select(stepAfter(id), { focus: true }) } }, forwardLabel(state))
      : el("span");
  return el("div", { class: "step-footer" }, back, forward);
}

function renderPanel(notice = null) {
  for (const stop of panelCleanups.splice(0)) stop();
  const step = STEPS.find((s) => s.id === selected);
  const { states } = stepStates(facts);
  const { lede, content } = PANELS[step.id](states[step.id]);
  const flash = notice
    ? el(
        "div",
        { class: "form-success step-notice" },
        icon("check", "icon icon-sm"),
        el("div", {}, el("strong", {}, notice.title), notice.message ? el("p", {}, notice.message) : null),
      )
    : null;
  replaceChildren(
    panel,
    el("h2", { id: "step-heading", tabindex: "-1" }, step.title),
    flash,
    lede ? el("p", { class: "step-lede" }, lede) : null,
    el("div", { class: "step-content" }, content),
    stepNav(step.id, states[step.id]),
  );
  panel.removeAttribute("aria-busy");
  if (notice) announce([notice.title, notice.message].filter(Boolean).join(" "));
}

/** Reads every fact again and redraws the step list (the panel stays as the user left it). */
async function refresh() {
  try {
    facts = await loadFacts();
    showOffline(false);
  } catch (e) {
    if (!e.redirecting && e.status === 0) showOffline(true);
    return;
  }
  renderList();
}

function showOffline(shown) {
  if (offline.hidden === !shown) return;
  offline.hidden = !shown;
}

// The status, polled: a change elsewhere (another tab, a finished Google sign-in, a restart)
// shows in the step list without a reload. A page in the background is not polled; coming back
// to it reads at once.
let statusTimer = null;
async function pollStatus() {
  clearTimeout(statusTimer);
  if (!document.hidden && facts) {
    try {
      const status = await api("/api/setup/status", { quiet: true });
      showOffline(false);
      if (status && JSON.stringify(status) !== JSON.stringify(facts.status)) {
        const accountsChanged = status.accounts_count !== facts.status.accounts_count || status.enabled_accounts_count !== facts.status.enabled_accounts_count;
        facts.status = status;
        if (accountsChanged) await refresh();
        else renderList();
      }
    } catch (e) {
      if (!e.redirecting && e.status === 0) showOffline(true);
    }
  }
  statusTimer = setTimeout(pollStatus, STATUS_POLL_MS);
}
window.addEventListener("focus", () => pollStatus());
document.addEventListener("visibilitychange", () => {
  if (!document.hidden) pollStatus();
});

function doneNotice(title, message) {
  return el(
    "div",
    { class: "form-success" },
    el("strong", {}, title),
    message ? el("span", {}, ` ${message}`) : null,
  );
}

function infoNotice(title, message, { warning = false, action = null } = {}) {
  return el(
    "div",
    { class: warning ? "notice notice-warning" : "notice" },
    icon(warning ? "alert" : "info"),
    el(
      "div",
      {},
      el("strong", {}, title),
      message ? el("p", {}, message) : null,
      action ? el("div", { class: "btn-row section-gap-xs" }, action) : null,
    ),
  );
}

// ---- Welcome ----

function sandboxHelp(id) {
  const site = facts.status.site_url || "http://localhost:8000";
  return el(
    "div",
    { class: "notice sandbox-help", id, hidden: true },
    icon("info"),
    el(
      "div",
      {},
      el("strong", {}, "Try Nimbal Email on a sample mailbox first"),
      el(
        "p",
        {},
        "Sandbox mode runs Nimbal Email on a made-up mailbox, served by a built-in Gmail emulator, so you can try the inbox and the morning briefing before connecting your own account. It keeps its data in a folder of its own and changes nothing in this setup.",
      ),
      el("p", {}, "To start it, quit this copy of Nimbal Email, then run one of these in a terminal:"),
      el(
        "ul",
        { class: "command-list" },
        el("li", {}, el("code", {}, "make run"), " in the Nimbal Email source folder, or"),
        el("li", {}, el("code", {}, "nimbal-email --sandbox")),
      ),
      el("p", {}, `Then open ${site} again. To come back to your own setup, quit the sandbox and start Nimbal Email as usual.`),
    ),
  );
}

const PANELS = {
  welcome() {
    const s = facts.status;
    const { next } = stepStates(facts);
    const start = el(
      "button",
      { type: "button", class: "btn btn-primary", on: { click: () => select(next && next !== "welcome" ? next : stepAfter("welcome"), { focus: true }) } },
      s.setup_completed ? "Review the steps" : "Get started",
    );
    const actions = [start];
    let help = null;
    if (!s.sandbox) {
      help = sandboxHelp("sandbox-help");
      const explore = el("button", { type: "button", class: "btn", "aria-expanded": "false", "aria-controls": help.id }, "Explore with a sample mailbox");
      explore.addEventListener("click", () => {
        const open = help.hidden;
        help.hidden = !open;
        explore.setAttribute("aria-expanded", String(open));
      });
      actions.push(explore);
    }
    return {
      lede: "Nimbal Email sorts your Gmail every morning, writes you a short briefing, and drafts replies in your own voice. It runs on this computer: your mail, keys and sign-ins stay here.",
      content: [
        s.sandbox
          ? infoNotice(
              "This is the sandbox",
              "Nimbal Email is running on a made-up mailbox served by its built-in Gmail emulator. The sample account is connected already, so the Google steps are skipped; nothing here touches a real account.",
            )
          : null,
        s.setup_completed ? doneNotice("Setup is complete.", "You can change any step here, or open the dashboard.") : null,
        el("h3", {}, "What gets set up"),
        el(
          "ul",
          { class: "setup-overview" },
          el("li", {}, el("strong", {}, "Your Anthropic API key"), " — Nimbal Email uses it to sort mail and write summaries."),
          s.sandbox
            ? el("li", {}, el("strong", {}, "A Gmail account"), " — in the sandbox, the sample account is connected already.")
            : el("li", {}, el("strong", {}, "Your Gmail account"), " — connected through a Google OAuth client of your own; this page walks you through making one."),
          el("li", {}, el("strong", {}, "Optional extras"), " — an access PIN, phone notifications, and whether to share anonymous usage data."),
          el("li", {}, el("strong", {}, "The time of your morning briefing"), ` — in ${PACIFIC}.`),
        ),
        el("p", { class: "muted" }, s.sandbox ? "It takes a minute or two." : "You'll need an Anthropic API key, your Gmail account, and about ten minutes."),
        el("div", { class: "btn-row" }, actions),
        help ? el("div", { class: "section-gap-sm" }, help) : null,
      ],
    };
  },

  // ---- Anthropic key ----

  anthropic_key(state) {
    const lede = "Nimbal Email uses your own Anthropic key to sort mail and write summaries. It checks the key with one tiny request, then keeps it on this computer.";
    const key = secretInput({ id: "anthropic-key", name: "key", what: "key", describedBy: "anthropic-key-hint" });
    const errorBox = el("div", { id: "anthropic-key-form-error", hidden: true });
    const submit = el("button", { type: "submit", class: "btn btn-primary" }, "Test and save");
    const form = el(
      "form",
      { class: "step-form", novalidate: true },
      el(
        "div",
        { class: "field" },
        el("label", { for: "anthropic-key" }, "API key"),
        key.wrapper,
        el("p", { class: "hint", id: "anthropic-key-hint" }, "Create one at console.anthropic.com under API keys. It starts with sk-ant-."),
      ),
      errorBox,
      el("div", { class: "btn-row" }, submit),
    );
    watchForm(form, errorBox);
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      clearFormErrors(form, errorBox);
      const value = key.input.value.trim();
      const local = !value
        ? "Enter the API key."
        : value.length < 10
          ? "That is too short to be an API key. Anthropic keys start with sk-ant- and are much longer."
          : null;
      if (local) {
        showFieldErrors([{ input: key.input, message: local }]);
        return;
      }
      const restore = setBusy(submit, "Testing…");
      let result;
      try {
        result = await api("/api/setup/anthropic-key", { method: "POST", body: { key: value }, quiet: true });
      } catch (e) {
        restore();
        if (!e.redirecting) showServerError(e, { fields: { key: { input: key.input, label: "API key" } }, box: errorBox });
        return;
      }
      if (!result?.ok) {
        restore();
        const message = result?.message || "The key was not accepted.";
        // Anthropic out of reach is not the key's fault; every other refusal is about the key.
        if (/^Could not reach/i.test(message)) showInlineError(errorBox, `${message} Check this computer's internet connection, then try again.`);
        else showFieldErrors([{ input: key.input, message }]);
        return;
      }
      await refresh();
      moveOn("anthropic_key", { title: result.message || "Key works.", message: "The key is saved on this computer." });
    });
    return {
      lede,
      content: [
        facts.status.sandbox && state !== "done"
          ? infoNotice("Optional in the sandbox", "The sample account sorts its mail with built-in rules; a key adds Claude's sorting and written summaries.")
          : null,
        state === "done" ? doneNotice("A key is saved.", "Enter a new one below to replace it.") : null,
        form,
      ],
    };
  },

  // ---- Gmail account ----

  add_account(state) {
    const accounts = facts.accounts;
    const list = accounts.length
      ? el(
          "ul",
          { class: "mini-list", "aria-label": "Connected accounts" },
          accounts.map((a) =>
            el(
              "li",
              {},
              el("strong", {}, a.display_name || a.name),
              el("span", { class: "muted" }, a.email),
              el("span", { class: a.enabled ? "badge badge-success" : "badge" }, a.enabled ? "Triaged" : "Not triaged"),
            ),
          ),
        )
      : null;
    if (facts.status.sandbox) {
      return {
        lede: "The Gmail account whose mail is sorted and briefed.",
        content: [
          infoNotice(
            "Nothing to connect in the sandbox",
            "The sample account reads a made-up mailbox from the built-in Gmail emulator, so there is no Google sign-in here. To connect a real Gmail account, start Nimbal Email without sandbox mode.",
          ),
          el("div", { class: "section-gap-sm" }, list),
        ],
      };
    }
    return {
      lede: "Connect the Gmail account to triage. Nimbal Email signs in with a Google OAuth client of your own, so your mail travels only between Google and this computer.",
      content: [
        state === "done" ? doneNotice(`${accounts.filter((a) => a.enabled).length === 1 ? "An account is" : "Accounts are"} connected.`, "Connect another one below, or continue.") : null,
        list,
        googleCloudHelp(accounts.length === 0),
        connectForm({
          accounts,
          onCleanup: (stop) => panelCleanups.push(stop),
          onConnected: async ({ email, message }) => {
            await refresh();
            moveOn("add_account", { title: `Connected ${email}.`, message });
          },
        }),
      ],
    };
  },

  // ---- Access PIN ----

  access_pin(state) {
    const lede = "Optional. A PIN keeps the dashboard private — worth it if you will open it from your phone or share this computer.";
    const form = pinForm({
      idPrefix: "setup-pin",
      submitLabel: state === "done" ? "Change PIN" : "Set PIN",
      onSaved: async (message) => {
        await refresh();
        moveOn("access_pin", { title: message, message: "This browser stays signed in." });
      },
    });
    return {
      lede,
      content: [
        state === "done" ? doneNotice("An access PIN is set.", facts.auth?.authenticated ? "This browser is signed in. You can change the PIN below." : "You can change it below.") : null,
        form,
      ],
    };
  },

  // ---- Remote access ----

  remote_access(state) {
    const s = facts.status;
    const lede = "Reach your dashboard from your phone or another computer, away from this one, through a private encrypted tunnel.";
    const errorBox = el("div", { id: "remote-setup-error", hidden: true });
    // Skip is the way on when there is nothing else to do here yet.
    const shortPin = s.has_access_pin && facts.remote?.pin_long_enough === false;
    const skipFirst = !isDone(state) && (!s.remote_access_available || !s.has_access_pin || shortPin);
    const skip = el("button", { type: "button", class: skipFirst ? "btn btn-primary" : "btn" }, "Skip");
    skip.addEventListener("click", async () => {
      clearInlineError(errorBox);
      const restore = setBusy(skip, "Skipping…");
      try {
        const result = await api("/api/setup/remote-access/skip", { method: "POST", errorTarget: errorBox });
        await refresh();
        moveOn("remote_access", { title: result?.message || "Remote access skipped.", message: "Nimbal Email works fully on this computer without it." });
      } catch {
        restore();
      }
    });

    if (!s.remote_access_available) {
      const notice = infoNotice(
        "Remote access is not available in this build",
        `This copy of Nimbal Email has no remote-access service. Everything works on this computer${s.site_url ? ` at ${s.site_url}` : ""}; choose Skip to go on.`,
      );
      return {
        lede,
        content: [state === "skipped" ? doneNotice("Remote access was skipped.") : null, notice, errorBox, el("div", { class: "btn-row section-gap-sm" }, skip)],
      };
    }

    // Set up already: the address, and its code for the phone.
    if (state === "done") {
      return {
        lede,
        content: [
          el("p", {}, "Remote access is set up. Open this address on your phone or another computer, or scan the code with your phone's camera; your access PIN opens the dashboard there."),
          addressBlock(facts.remote),
        ],
      };
    }

    if (!s.has_access_pin) {
      const toPin = el("button", { type: "button", class: "btn btn-sm", on: { click: () => select("access_pin", { focus: true }) } }, "Go to the Access PIN step");
      return {
        lede,
        content: [
          state === "skipped" ? doneNotice("Remote access was skipped.", "You can set it up here once a PIN is set.") : null,
          infoNotice(
            "Remote access needs an access PIN",
            "Set the PIN in the previous step first: once the dashboard can be reached from the internet, the PIN is what keeps it yours.",
            { warning: true, action: toPin },
          ),
          errorBox,
          el("div", { class: "btn-row section-gap-sm" }, skip),
        ],
      };
    }

    if (shortPin) {
      const toPin = el("button", { type: "button", class: "btn btn-sm", on: { click: () => select("access_pin", { focus: true }) } }, "Go to the Access PIN step");
      return {
        lede,
        content: [
          state === "skipped" ? doneNotice("Remote access was skipped.", "You can set it up here once the PIN is long enough.") : null,
          infoNotice(
            "Remote access needs a longer PIN",
            "Anyone on the internet can try PINs at the address of your dashboard, so remote access works only with a PIN of at least 6 characters. Set a longer one in the Access PIN step first.",
            { warning: true, action: toPin },
          ),
          errorBox,
          el("div", { class: "btn-row section-gap-sm" }, skip),
        ],
      };
    }

    const progress = el("p", { class: "oauth-progress", role: "status" });
    const setUp = el("button", { type: "button", class: "btn btn-primary" }, "Set up remote access");
    setUp.addEventListener("click", async () => {
      clearInlineError(errorBox);
      const restore = setBusy(setUp, "Setting up…");
      progress.classList.add("is-busy");
      progress.textContent = "Setting up remote access. This can take up to half a minute…";
      let result;
      try {
        result = await provisionTunnel();
      } catch (e) {
        progress.classList.remove("is-busy");
        progress.textContent = "";
        restore();
        if (!e.redirecting) showInlineError(errorBox, provisionErrorText(e));
        return;
      }
      await refresh();
      const url = remoteUrl(facts.remote) || (result?.hostname ? `https://${result.hostname}` : "");
      // The step stays open with the address and its code, for the phone; Continue goes on.
      select("remote_access", { notice: { title: "Remote access is set up.", message: url ? `Your dashboard is at ${url}.` : null } });
      (panel.querySelector("[data-role=forward]") || document.getElementById("step-heading"))?.focus();
    });
    return {
      lede,
      content: [
        state === "skipped" ? doneNotice("Remote access was skipped.", "You can still set it up now.") : null,
        el(
          "p",
          {},
          "Nimbal Email asks its remote-access service for a private address for your dashboard and starts the tunnel to it from this computer. Your access PIN protects it.",
        ),
        progress,
        errorBox,
        el("div", { class: "btn-row section-gap-sm" }, setUp, skip),
      ],
    };
  },

  // ---- Phone notifications ----

  push(state) {
    return {
      lede: "Get a short summary of each morning briefing on your phone through ntfy, a free notification app. Nimbal Email sends it to a private topic that only you know.",
      content: [state === "done" ? doneNotice("A topic is saved.", "Change it below, or continue.") : null, pushSetup()],
    };
  },

  // ---- Usage data ----

  telemetry(state) {
    const lede = "Help improve Nimbal Email by sharing anonymous usage events and crash reports. Nothing is sent unless you turn it on, and never the content of your mail.";
    const errorBox = el("div", { hidden: true });
    const submit = el("button", { type: "submit", class: "btn btn-primary" }, "Save choice");
    const form = el(
      "form",
      { class: "step-form", novalidate: true },
      el(
        "label",
        { class: "check" },
        el("input", { type: "checkbox", name: "events" }),
        el("span", { class: "check-text" }, el("span", {}, "Share anonymous usage events"), el("span", { class: "hint" }, "Counts and timings only: no addresses, subjects or names.")),
      ),
      el(
        "label",
        { class: "check" },
        el("input", { type: "checkbox", name: "crashes" }),
        el("span", { class: "check-text" }, el("span", {}, "Send crash reports"), el("span", { class: "hint" }, "Technical details of errors, with personal data removed.")),
      ),
      errorBox,
      el("div", { class: "btn-row" }, submit),
    );
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      clearInlineError(errorBox);
      const restore = setBusy(submit, "Saving…");
      try {
        const result = await api("/api/setup/telemetry", {
          method: "POST",
          body: { events: form.elements.events.checked, crashes: form.elements.crashes.checked },
          errorTarget: errorBox,
        });
        await refresh();
        moveOn("telemetry", { title: result?.message || "Saved." });
      } catch {
        restore();
      }
    });
    return { lede, content: [state === "done" ? doneNotice("Your choice is saved.", "You can change it below.") : null, form] };
  },

  // ---- Briefing time ----

  schedule(state) {
    const host = el("div", {}, loadingState("Loading the briefing time…"));
    loadSchedule(host);
    return {
      lede: `Choose when the morning briefing runs. It follows ${PACIFIC} (${SCHEDULE_ZONE}), whatever this computer's time zone.`,
      content: [state === "done" ? doneNotice("The briefing time is set.", "Change it below, or continue.") : null, host],
    };
  },

  // ---- Finish ----

  finish(state) {
    const lede = "When you finish, Nimbal Email runs its first briefing and sorts the last week of mail in the background. The dashboard shows the briefing as soon as it is ready.";
    const open = el("a", { class: "btn btn-primary", href: "/" }, "Open the dashboard");
    if (state === "done") return { lede, content: [doneNotice("Setup is complete."), el("div", { class: "btn-row" }, open)] };

    const s = facts.status;
    const { states } = stepStates(facts);
    const goTo = (id, text) => el("button", { type: "button", class: "btn btn-sm", on: { click: () => select(id, { focus: true }) } }, text);
    const warnings = [];
    if (!s.enabled_accounts_count)
      warnings.push(
        infoNotice("No Gmail account is connected yet", "The first briefing would have no mail to read.", {
          warning: true,
          action: goTo("add_account", "Connect an account"),
        }),
      );
    if (!s.has_anthropic_key && !s.sandbox)
      warnings.push(
        infoNotice("No Anthropic API key yet", "Without it, mail is sorted by simple rules only and the briefing has no written summary.", {
          warning: true,
          action: goTo("anthropic_key", "Add the key"),
        }),
      );

    const summary = el(
      "ul",
      { class: "setup-summary", "aria-label": "Your setup" },
      STEPS.filter((step) => step.id !== "welcome" && step.id !== "finish").map((step) =>
        el(
          "li",
          { class: `step-${states[step.id]}` },
          el("span", { class: "summary-title" }, step.title),
          el("span", { class: isDone(states[step.id]) ? "badge badge-success" : "badge" }, STATE_LABELS[states[step.id]]),
        ),
      ),
    );
    const errorBox = el("div", { hidden: true });
    const successBox = el("div", { hidden: true });
    const finish = el("button", { type: "button", class: "btn btn-primary" }, "Finish setup");
    finish.addEventListener("click", async () => {
      clearInlineError(errorBox);
      const restore = setBusy(finish, "Finishing…");
      try {
        const result = await api("/api/setup/complete", { method: "POST", errorTarget: errorBox });
        showInlineSuccess(successBox, `${result?.message || "Setup complete"}. Opening the dashboard…`);
        location.assign("/");
      } catch {
        restore();
      }
    });
    return { lede, content: [summary, warnings.length ? el("div", { class: "stack section-gap-sm" }, warnings) : null, errorBox, successBox, el("div", { class: "btn-row section-gap-sm" }, finish)] };
  },
};

// ---- Phone notifications ----

const TOPIC_PATTERN = /^[A-Za-z0-9_-]{1,64}$/;

function pushSetup() {
  const host = el("div", { class: "push-setup" }, loadingState("Loading the notification settings…"));
  api("/api/setup/push/topic", { quiet: true }).then(
    (current) => {
      if (host.isConnected) replaceChildren(host, pushForm(current || {}));
    },
    (e) => {
      if (!e.redirecting) replaceChildren(host, el("p", { class: "form-error", role: "alert" }, e.message));
    },
  );
  return host;
}

function pushForm(current) {
  const topic = el("input", { id: "push-topic", name: "topic", class: "input", value: current.topic || "", maxlength: 64, autocomplete: "off", spellcheck: "false", autocapitalize: "off", "aria-describedby": "push-topic-hint" });
  const server = el("input", { id: "push-server", name: "base_url", type: "url", class: "input", value: current.base_url || "https://ntfy.sh", autocomplete: "off", spellcheck: "false", autocapitalize: "off", "aria-describedby": "push-server-hint" });
  const errorBox = el("div", { id: "push-form-error", hidden: true });
  const resultBox = el("div", { hidden: true });
  const qr = el("div", { class: "push-qr" });
  const save = el("button", { type: "submit", class: "btn btn-primary" }, "Save topic");
  const random = el("button", { type: "button", class: "btn" }, "Make a random topic");
  const test = el("button", { type: "button", class: "btn" }, "Send a test notification");
  const form = el(
    "form",
    { class: "step-form", novalidate: true },
    el(
      "ol",
      { class: "guide-steps" },
      el("li", {}, "Install the ntfy app on your phone, from Google Play, F-Droid or the App Store."),
      el("li", {}, "Make a random topic here, or type one you already use, and save it."),
      el("li", {}, "In the app, press + and scan the code below (or subscribe to the topic by its name)."),
      el("li", {}, "Send a test notification to check that it arrives."),
    ),
    el(
      "div",
      { class: "field" },
      el("label", { for: topic.id }, "Topic"),
      topic,
      el("p", { class: "hint", id: "push-topic-hint" }, "Letters, digits, - and _. Anyone who knows the topic can read its notifications, so a random one is safest."),
    ),
    el(
      "div",
      { class: "field" },
      el("label", { for: server.id }, "ntfy server"),
      server,
      el("p", { class: "hint", id: "push-server-hint" }, "Leave it as it is unless you run an ntfy server of your own."),
    ),
    errorBox,
    resultBox,
    el("div", { class: "btn-row" }, save, random, test),
    qr,
  );
  watchForm(form, errorBox);
  form.addEventListener("input", () => {
    resultBox.hidden = true;
  });

  const check = ({ topicRequired = true } = {}) => {
    const problems = [];
    const t = topic.value.trim();
    if (topicRequired && !t) problems.push({ input: topic, message: "Enter a topic, or make a random one." });
    else if (t && !TOPIC_PATTERN.test(t)) problems.push({ input: topic, message: "Use only letters, digits, - and _ in the topic, at most 64 of them." });
    const url = server.value.trim();
    if (!/^https?:\/\/[^\s/]+/i.test(url)) problems.push({ input: server, message: "Enter the server's address, such as https://ntfy.sh." });
    return problems;
  };
  const fieldsOf = { topic: { input: topic, label: "Topic" }, base_url: { input: server, label: "ntfy server" } };

  const showQr = (saved) => {
    if (!saved.topic) {
      replaceChildren(qr);
      return;
    }
    const query = new URLSearchParams({ topic: saved.topic, base_url: saved.base_url || "" });
    const image = el("img", { src: `/api/setup/push/qr?${query}`, width: 200, height: 200, alt: `QR code that subscribes the ntfy app to the topic ${saved.topic}` });
    image.addEventListener("error", () => image.replaceWith(el("p", { class: "muted" }, "The QR code could not be drawn; subscribe to the topic by its name instead.")));
    replaceChildren(
      qr,
      el(
        "figure",
        { class: "qr-figure" },
        image,
        el("figcaption", {}, "Scan with the ntfy app to subscribe to ", el("code", {}, saved.topic), saved.base_url ? ` on ${saved.base_url}` : "", "."),
      ),
    );
  };
  showQr(current);

  const store = async (button, body, busyLabel) => {
    clearFormErrors(form, errorBox);
    resultBox.hidden = true;
    const restore = setBusy(button, busyLabel);
    try {
      const saved = await api("/api/setup/push/topic", { method: "POST", body, quiet: true });
      topic.value = saved?.topic || "";
      if (saved?.base_url) server.value = saved.base_url;
      showQr(saved || {});
      showInlineSuccess(resultBox, `Saved the topic ${saved?.topic}. Scan the code below with the ntfy app, then send a test.`);
      await refresh();
    } catch (e) {
      if (!e.redirecting) showServerError(e, { fields: fieldsOf, box: errorBox });
    } finally {
      restore();
    }
  };

  form.addEventListener("submit", (event) => {
    event.preventDefault();
    clearFormErrors(form, errorBox);
    if (showFieldErrors(check())) return;
    store(save, { topic: topic.value.trim(), base_url: server.value.trim() }, "Saving…");
  });
  random.addEventListener("click", () => {
    clearFormErrors(form, errorBox);
    if (showFieldErrors(check({ topicRequired: false }).filter((p) => p.input === server))) return;
    store(random, { topic: null, base_url: server.value.trim() }, "Making one…");
  });
  test.addEventListener("click", async () => {
    clearFormErrors(form, errorBox);
    resultBox.hidden = true;
    if (showFieldErrors(check())) return;
    const restore = setBusy(test, "Sending…");
    try {
      const result = await api("/api/setup/push/test", { method: "POST", body: { topic: topic.value.trim(), base_url: server.value.trim() }, quiet: true });
      if (result?.ok) showInlineSuccess(resultBox, result.message || "Test sent.");
      else showInlineError(errorBox, result?.message || "The test notification could not be sent.");
    } catch (e) {
      if (!e.redirecting) showServerError(e, { fields: fieldsOf, box: errorBox });
    } finally {
      restore();
    }
  });
  return form;
}

// ---- Briefing time ----

function hourLabel(hour) {
  return `${hour % 12 === 0 ? 12 : hour % 12} ${hour < 12 ? "AM" : "PM"}`;
}

function pacificNow() {
  return new Intl.DateTimeFormat("en-US", { timeZone: SCHEDULE_ZONE, weekday: "long", hour: "numeric", minute: "2-digit" }).format(new Date());
}

async function loadSchedule(host) {
  let schedule;
  try {
    schedule = await api("/api/setup/briefing-schedule", { quiet: true });
  } catch (e) {
    if (e.redirecting) return;
    const retry = el("button", { type: "button", class: "btn", on: { click: () => loadSchedule(host) } }, "Try again");
    replaceChildren(host, el("div", { class: "form-error", role: "alert" }, e.message), retry);
    return;
  }
  if (!host.isConnected) return;
  replaceChildren(host, scheduleForm(schedule || {}));
}

function scheduleForm(schedule) {
  const options = (count, current, label) =>
    Array.from({ length: count }, (_, i) => el("option", { value: String(i), selected: i === current }, label(i)));
  const hour = el("select", { id: "setup-briefing-hour", name: "hour", class: "select" }, options(24, schedule.hour ?? 7, hourLabel));
  const minute = el("select", { id: "setup-briefing-minute", name: "minute", class: "select" }, options(60, schedule.minute ?? 0, (m) => String(m).padStart(2, "0")));
  const weekdays = el("input", { type: "checkbox", id: "setup-briefing-weekdays", name: "weekdays_only", checked: schedule.weekdays_only !== false });
  const errorBox = el("div", { hidden: true });
  const submit = el("button", { type: "submit", class: "btn btn-primary" }, "Save briefing time");
  const form = el(
    "form",
    { class: "step-form", novalidate: true },
    el(
      "fieldset",
      { "aria-describedby": "setup-briefing-zone" },
      el("legend", {}, `Briefing time (${PACIFIC})`),
      el(
        "div",
        { class: "field-row" },
        el("div", { class: "field" }, el("label", { for: hour.id }, "Hour"), hour),
        el("div", { class: "field" }, el("label", { for: minute.id }, "Minute"), minute),
      ),
      el("p", { class: "hint", id: "setup-briefing-zone" }, `It is ${pacificNow()} in ${PACIFIC} now.`),
    ),
    el(
      "label",
      { class: "check", for: weekdays.id },
      weekdays,
      el("span", { class: "check-text" }, el("span", {}, "Weekdays only"), el("span", { class: "hint" }, "No briefing on Saturday and Sunday.")),
    ),
    errorBox,
    el("div", { class: "btn-row" }, submit),
  );
  watchForm(form, errorBox);
  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    clearFormErrors(form, errorBox);
    const body = { hour: Number(hour.value), minute: Number(minute.value), weekdays_only: weekdays.checked };
    const restore = setBusy(submit, "Saving…");
    let saved;
    try {
      saved = await api("/api/setup/briefing-schedule", { method: "PUT", body, quiet: true });
    } catch (e) {
      restore();
      if (!e.redirecting)
        showServerError(e, {
          fields: { hour: { input: hour, label: "Hour" }, minute: { input: minute, label: "Minute" }, weekdays_only: { input: weekdays, label: "Weekdays only" } },
          box: errorBox,
        });
      return;
    }
    const when =
      saved?.enabled === false
        ? "The briefing is paused; resume it in Settings."
        : saved?.next_fire
          ? `Next briefing: ${saved.next_fire} (${PACIFIC}).`
          : `The briefing runs at ${hourLabel(body.hour).replace(" ", `:${String(body.minute).padStart(2, "0")} `)} ${PACIFIC}.`;
    markScheduleSaved();
    await refresh();
    moveOn("schedule", { title: "Briefing time saved.", message: when });
  });
  return form;
}

// ---- Start ----

async function start() {
  replaceChildren(panel, loadingState("Loading setup…"));
  try {
    facts = await loadFacts();
  } catch (e) {
    if (e.redirecting) return;
    const retry = el("button", { type: "button", class: "btn", on: { click: start } }, "Try again");
    replaceChildren(
      panel,
      el("h2", { id: "step-heading", tabindex: "-1" }, "Setup could not load"),
      el("p", { class: "muted" }, e.message),
      el("div", { class: "btn-row" }, retry, el("a", { class: "btn btn-ghost", href: "/" }, "Open the dashboard")),
    );
    return;
  }
  const fromHash = location.hash.slice(1);
  const { states, next } = stepStates(facts);
  // A fresh install starts with the welcome; one under way resumes where the server says.
  const begun = STEPS.some((s) => s.id !== "welcome" && isDone(states[s.id]));
  const resume = savedAttempt() ? "add_account" : begun && next ? next : "welcome";
  select(STEP_IDS.includes(fromHash) ? fromHash : resume);
  statusTimer = setTimeout(pollStatus, STATUS_POLL_MS);
}

// A step named in the address by hand, or reached with the browser's back button.
window.addEventListener("hashchange", () => {
  const id = location.hash.slice(1);
  if (facts && STEP_IDS.includes(id) && id !== selected) select(id, { focus: true });
});

start();
