// The setup wizard: the steps in their display order, each with its state read from the
// server, and a panel per step. The page asks only for what this server version can answer
// (SERVER below), so it never reports a state it cannot know: steps whose server side has not
// arrived yet are shown as "Not available yet" and left out of the progress count.
import { api } from "./api.js";
import { ACCOUNT_SERVER_RULES, accountFields, checkAccountInputs } from "./account-form.js";
import { clearFormErrors, showFieldErrors, showServerError, watchForm } from "./forms.js";
import { icon } from "./icons.js";
import { pinForm } from "./pin-form.js";
import { mountThemeToggle } from "./theme.js";
import {
  clearInlineError,
  el,
  loadingState,
  replaceChildren,
  secretInput,
  setBusy,
  showInlineSuccess,
  toast,
  unavailableState,
  wireSkipLink,
} from "./ui.js";

// The wizard's server routes that this version serves. Asking for one it does not serve only
// fills the browser's log with 404s, so each group is switched on here when its routes land.
const SERVER = {
  wizard: false, // GET /api/setup/status; POST /api/setup/anthropic-key, /telemetry, /complete
  tunnel: false, // GET /api/tunnel/status; POST /api/setup/remote-access(/skip)
  schedule: false, // GET and PUT /api/setup/briefing-schedule
  oauth: false, // /api/setup/upload-client-secret, /start-oauth, /oauth-status
  push: true, // GET and POST /api/setup/push/topic, /qr, /test
};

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

const STATE_LABELS = {
  intro: "Start here",
  done: "Done",
  todo: "To do",
  next: "Up next",
  unavailable: "Not available yet",
};

const listEl = document.getElementById("step-list");
const panel = document.getElementById("step-panel");
const progressText = document.getElementById("setup-progress-text");
const progressBar = document.getElementById("setup-progress-bar");

let facts = null; // what the server told us, see loadFacts()
let selected = null;

mountThemeToggle(document.getElementById("theme-toggle"));
wireSkipLink(document.querySelector(".skip-link"), () => document.getElementById("step-heading") || panel);

// ---- Facts from the server ----

async function loadFacts() {
  const quiet = { quiet: true };
  const [auth, accounts, wizard, push] = await Promise.all([
    api("/api/auth/status", quiet),
    api("/api/accounts", quiet),
    SERVER.wizard ? api("/api/setup/status", quiet) : null,
    SERVER.push ? api("/api/setup/push/topic", quiet) : null,
  ]);
  return {
    auth,
    accounts: Array.isArray(accounts?.accounts) ? accounts.accounts : [],
    wizard: wizard && typeof wizard === "object" ? wizard : null,
    pushTopic: typeof push?.topic === "string" ? push.topic : "",
    has: { tunnel: SERVER.tunnel, push: SERVER.push, schedule: SERVER.schedule, oauth: SERVER.oauth },
  };
}

/** The state of every step: "intro", "done", "todo" or "unavailable"; plus the one to do next. */
function stepStates(f) {
  const w = f.wizard;
  const enabledAccounts = f.accounts.filter((a) => a.enabled).length;
  // The server's next step is the first one not complete, so every step before it in that
  // order is complete.
  const serverOrder = ["anthropic_key", "add_account", "access_pin", "remote_access", "push", "telemetry", "schedule", "done"];
  const passed = (id) => w && serverOrder.indexOf(w.next_step) > serverOrder.indexOf(id);
  const pick = (available, complete) => (complete ? "done" : available ? "todo" : "unavailable");

  const states = {
    welcome: "intro",
    anthropic_key: pick(Boolean(w), w?.has_anthropic_key),
    add_account: pick(true, enabledAccounts > 0),
    access_pin: pick(Boolean(f.auth), f.auth?.pin_configured),
    remote_access: pick(Boolean(w) && f.has.tunnel, passed("remote_access")),
    // A topic that is set is known without the wizard; choosing one has no controls here yet.
    push: pick(Boolean(w) && f.has.push, w?.has_ntfy_topic || Boolean(f.pushTopic)),
    telemetry: pick(Boolean(w), w?.telemetry_decided),
    schedule: pick(Boolean(w) && f.has.schedule, w?.setup_completed),
    finish: pick(Boolean(w), w?.setup_completed),
  };

  let next = null;
  if (w && STEP_IDS.includes(w.next_step)) next = w.next_step;
  else if (w && w.next_step === "done") next = w.setup_completed ? null : "finish";
  else next = STEP_IDS.find((id) => states[id] === "todo") || null;
  if (next && states[next] !== "todo") next = null;
  return { states, next };
}

// ---- Rendering ----

/**
 * "2 of 3 steps done": only the steps whose state this page knows are counted; the others are
 * named apart, so a finished install never reads as barely started.
 */
function progressSummary(states) {
  const steps = STEPS.filter((s) => s.id !== "welcome");
  const known = steps.filter((s) => states[s.id] !== "unavailable");
  const done = known.filter((s) => states[s.id] === "done").length;
  const later = steps.length - known.length;
  const text = `${done} of ${known.length} ${known.length === 1 ? "step" : "steps"} done`;
  return {
    text: later ? `${text} · ${later} more ${later === 1 ? "arrives" : "arrive"} in a coming update` : text,
    share: known.length ? done / known.length : 0,
  };
}

function renderList() {
  const { states, next } = stepStates(facts);
  const progress = progressSummary(states);
  progressText.textContent = progress.text;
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
        el("span", { class: "step-marker", "aria-hidden": "true" }, state === "done" ? icon("check", "icon icon-sm") : String(index + 1)),
        el("span", { class: "step-title" }, step.title),
        el("span", { class: "step-state" }, STATE_LABELS[state]),
      );
      return el("li", { class: `step-${state}` }, button);
    }),
  );
}

function select(id, { focus = false } = {}) {
  selected = STEP_IDS.includes(id) ? id : "welcome";
  if (location.hash !== `#${selected}`) history.replaceState(null, "", `#${selected}`);
  renderList();
  renderPanel();
  listEl.querySelector("[aria-current=step]")?.scrollIntoView({ block: "nearest", inline: "nearest" });
  if (focus) document.getElementById("step-heading")?.focus();
}

function stepNav(id) {
  const index = STEP_IDS.indexOf(id);
  const back = index > 0 ? el("button", { type: "button", class: "btn btn-ghost", on: { click: () => select(STEP_IDS[index - 1], { focus: true }) } }, "Back") : el("span");
  const forward =
    index < STEP_IDS.length - 1
      ? el("button", { type: "button", class: "btn", on: { click: () => select(STEP_IDS[index + 1], { focus: true }) } }, "Continue")
      : el("span");
  return el("div", { class: "step-footer" }, back, forward);
}

function renderPanel() {
  const step = STEPS.find((s) => s.id === selected);
  const { states } = stepStates(facts);
  const builder = PANELS[step.id];
  const { lede, content } = builder(states[step.id]);
  replaceChildren(
    panel,
    el("h2", { id: "step-heading", tabindex: "-1" }, step.title),
    lede ? el("p", { class: "step-lede" }, lede) : null,
    el("div", { class: "step-content" }, content),
    stepNav(step.id),
  );
  panel.removeAttribute("aria-busy");
}

async function refresh() {
  try {
    facts = await loadFacts();
  } catch (e) {
    if (!e.redirecting) toast(e.message, "error");
    return;
  }
  renderList();
}

function doneNotice(title, message) {
  return el(
    "div",
    { class: "form-success", role: "status" },
    el("strong", {}, title),
    message ? el("span", {}, ` ${message}`) : null,
  );
}

// ---- Panels ----

const PANELS = {
  welcome() {
    const start = el(
      "button",
      {
        type: "button",
        class: "btn btn-primary",
        on: { click: () => select(stepStates(facts).next || "anthropic_key", { focus: true }) },
      },
      "Get started",
    );
    return {
      lede: "Nimbal Email sorts your Gmail every morning, writes you a short briefing, and drafts replies in your own voice. It runs on this computer: your mail, keys and tokens stay here.",
      content: [
        el("h3", {}, "You'll need"),
        el(
          "ul",
          { class: "muted" },
          el("li", {}, "An Anthropic API key"),
          el("li", {}, "A Gmail account, and a Google OAuth client file for it"),
          el("li", {}, "About five minutes"),
        ),
        el("div", { class: "btn-row" }, start),
      ],
    };
  },

  anthropic_key(state) {
    const lede = "Nimbal Email uses your own Anthropic key to sort mail and write summaries. It checks the key with one tiny request, then keeps it on this computer.";
    if (state === "unavailable") {
      return { lede, content: unavailableState("Not available yet", "Saving the key from this page arrives in a coming update.") };
    }
    const key = secretInput({ id: "anthropic-key", name: "key", what: "key", describedBy: "anthropic-key-hint" });
    const errorBox = el("div", { id: "anthropic-key-form-error", hidden: true });
    const successBox = el("div", { hidden: true });
    const submit = el("button", { type: "submit", class: "btn btn-primary" }, "Test and save");
    const form = el(
      "form",
      { class: "step-form", novalidate: true },
      el(
        "div",
        { class: "field" },
        el("label", { for: "anthropic-key" }, "API key"),
        key.wrapper,
        el("p", { class: "hint", id: "anthropic-key-hint" }, "Create one in the Anthropic console. It starts with sk-ant-."),
      ),
      errorBox,
      successBox,
      el("div", { class: "btn-row" }, submit),
    );
    watchForm(form, errorBox);
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      clearFormErrors(form, errorBox);
      successBox.hidden = true;
      if (!key.input.value.trim()) {
        showFieldErrors([{ input: key.input, message: "Enter the API key." }]);
        return;
      }
      const restore = setBusy(submit, "Testing…");
      try {
        const result = await api("/api/setup/anthropic-key", { method: "POST", body: { key: key.input.value }, quiet: true });
        if (result?.ok) {
          form.reset();
          showInlineSuccess(successBox, result.message || "Key works.");
          await refresh();
        } else {
          // The key test's own message: not a key, refused by Anthropic, or Anthropic unreachable.
          showFieldErrors([{ input: key.input, message: result?.message || "The key was not accepted." }]);
        }
      } catch (e) {
        if (!e.redirecting) showServerError(e, { fields: { key: { input: key.input, label: "API key" } }, box: errorBox });
      } finally {
        restore();
      }
    });
    return { lede, content: [state === "done" ? doneNotice("A key is saved.", "Enter a new one below to replace it.") : null, form] };
  },

  add_account(state) {
    const lede = "Add the Gmail account to triage. You can add more later from the Accounts page.";
    if (state === "unavailable") return { lede, content: unavailableState() };
    const accounts = facts.accounts;
    const errorBox = el("div", { id: "account-form-error", hidden: true });
    const successBox = el("div", { hidden: true });
    const submit = el("button", { type: "submit", class: "btn btn-primary" }, "Add account");
    const form = el(
      "form",
      { class: "step-form", novalidate: true },
      el(
        "div",
        { class: "field" },
        el("label", { for: "account-name" }, "Short name"),
        el("input", { id: "account-name", name: "name", class: "input", required: true, maxlength: 31, autocomplete: "off", spellcheck: "false", autocapitalize: "off", "aria-describedby": "account-name-hint" }),
        el("p", { class: "hint", id: "account-name-hint" }, "Lowercase letters, digits, - or _, such as personal or work."),
      ),
      el(
        "div",
        { class: "field" },
        el("label", { for: "account-email" }, "Gmail address"),
        el("input", { id: "account-email", name: "email", type: "email", class: "input", required: true, autocomplete: "email", spellcheck: "false", autocapitalize: "off" }),
      ),
      el(
        "div",
        { class: "field" },
        el("label", { for: "account-display" }, "Display name (optional)"),
        el("input", { id: "account-display", name: "display_name", class: "input", autocomplete: "off" }),
      ),
      el(
        "label",
        { class: "check" },
        el("input", { type: "checkbox", name: "enabled", checked: true }),
        el("span", { class: "check-text" }, el("span", {}, "Triage this account"), el("span", { class: "hint" }, "Include it in the morning briefing.")),
      ),
      errorBox,
      successBox,
      el("div", { class: "btn-row" }, submit),
    );
    const inputs = { name: form.elements.name, email: form.elements.email, display_name: form.elements.display_name, enabled: form.elements.enabled };
    watchForm(form, errorBox);
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      clearFormErrors(form, errorBox);
      successBox.hidden = true;
      if (showFieldErrors(checkAccountInputs(inputs))) return;
      const restore = setBusy(submit, "Adding…");
      let created;
      try {
        created = await api("/api/accounts", {
          method: "POST",
          body: {
            name: inputs.name.value.trim(),
            email: inputs.email.value.trim(),
            display_name: inputs.display_name.value.trim(),
            enabled: inputs.enabled.checked,
          },
          quiet: true,
        });
      } catch (e) {
        restore();
        if (!e.redirecting) showServerError(e, { fields: accountFields(inputs), rules: ACCOUNT_SERVER_RULES, box: errorBox });
        return;
      }
      await refresh();
      renderPanel();
      const box = panel.querySelector("[data-role=account-success]");
      showInlineSuccess(box, `Added ${created?.display_name || created?.name || "the account"}.`);
      // The form is drawn again: the focus goes back to its first field for the next account.
      panel.querySelector("#account-name")?.focus();
    });
    successBox.dataset.role = "account-success";

    const list = accounts.length
      ? el(
          "ul",
          { class: "mini-list", "aria-label": "Configured accounts" },
          accounts.map((a) =>
            el(
              "li",
              {},
              el("strong", {}, a.display_name || a.name),
              el("span", { class: "muted" }, a.email),
              el("span", { class: a.enabled ? "badge badge-success" : "badge" }, a.enabled ? "Enabled" : "Disabled"),
            ),
          ),
        )
      : null;
    const oauthNote = facts.has.oauth
      ? null
      : el("div", { class: "section-gap" }, unavailableState("Connecting to Google is not available yet", "Uploading the Google client file and signing in arrive in a coming update. Accounts you add now are kept and connect once that is in place."));
    return { lede, content: [list, form, oauthNote] };
  },

  access_pin(state) {
    const lede = "Optional. A PIN keeps the dashboard private — worth it if you will open it from your phone through remote access.";
    if (state === "unavailable") return { lede, content: unavailableState() };
    const form = pinForm({
      idPrefix: "setup-pin",
      submitLabel: state === "done" ? "Change PIN" : "Set PIN",
      onSaved: () => refresh(),
    });
    return {
      lede,
      content: [
        state === "done" ? doneNotice("An access PIN is set.", facts.auth?.authenticated ? "This browser is signed in. You can change the PIN below." : "You can change it below.") : null,
        form,
      ],
    };
  },

  remote_access(state) {
    return pendingStep(
      state,
      "Reach your dashboard from your phone through a private, encrypted tunnel.",
      "Remote access arrives in a coming update. Nimbal Email works fully on this computer without it.",
    );
  },

  push(state) {
    return pendingStep(
      state,
      "Get a short summary of the morning briefing on your phone.",
      "Phone notifications arrive in a coming update. The briefing still reaches your inbox by e-mail.",
    );
  },

  telemetry(state) {
    const lede = "Help improve Nimbal Email by sharing anonymous usage events and crash reports. Nothing is sent unless you turn it on, and never the content of your mail.";
    if (state === "unavailable") return { lede, content: unavailableState() };
    const errorBox = el("div", { hidden: true });
    const successBox = el("div", { hidden: true });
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
      successBox,
      el("div", { class: "btn-row" }, submit),
    );
    form.addEventListener("submit", async (event) => {
      event.preventDefault();
      clearInlineError(errorBox);
      successBox.hidden = true;
      const data = new FormData(form);
      const restore = setBusy(submit, "Saving…");
      try {
        const result = await api("/api/setup/telemetry", {
          method: "POST",
          body: { events: data.get("events") === "on", crashes: data.get("crashes") === "on" },
          errorTarget: errorBox,
        });
        showInlineSuccess(successBox, result?.message || "Saved.");
        await refresh();
      } catch {
        /* shown in errorBox */
      } finally {
        restore();
      }
    });
    return { lede, content: form };
  },

  schedule(state) {
    return pendingStep(
      state,
      "Choose when your morning briefing runs.",
      "Choosing the briefing time arrives in a coming update.",
    );
  },

  finish(state) {
    const lede = "Once you finish, Nimbal Email runs its first briefing and starts sorting recent mail in the background.";
    if (state === "unavailable") {
      return {
        lede,
        content: [
          unavailableState("Not available yet", "Finishing from this page arrives in a coming update. The dashboard opens by itself once an Anthropic key and an enabled account are configured."),
          el("div", { class: "btn-row section-gap" }, el("a", { class: "btn btn-primary", href: "/" }, "Open the dashboard")),
        ],
      };
    }
    const open = el("a", { class: "btn btn-primary", href: "/" }, "Open the dashboard");
    if (state === "done") return { lede, content: [doneNotice("Setup is complete."), el("div", { class: "btn-row" }, open)] };
    const errorBox = el("div", { hidden: true });
    const successBox = el("div", { hidden: true });
    const finish = el("button", { type: "button", class: "btn btn-primary" }, "Finish setup");
    finish.addEventListener("click", async () => {
      clearInlineError(errorBox);
      const restore = setBusy(finish, "Finishing…");
      try {
        const result = await api("/api/setup/complete", { method: "POST", errorTarget: errorBox });
        showInlineSuccess(successBox, result?.message || "Setup complete");
        finish.replaceWith(open);
        await refresh();
      } catch {
        restore();
      }
    });
    return { lede, content: [errorBox, successBox, el("div", { class: "btn-row" }, finish)] };
  },
};

function pendingStep(state, lede, unavailableMessage) {
  if (state === "done") return { lede, content: doneNotice("This step is done.") };
  if (state === "unavailable") return { lede, content: unavailableState("Not available yet", unavailableMessage) };
  return { lede, content: unavailableState("Almost here", "The controls for this step arrive with a coming update of this page.") };
}

// ---- Start ----

async function start() {
  replaceChildren(panel, loadingState("Loading setup…"));
  try {
    facts = await loadFacts();
  } catch (e) {
    if (e.redirecting) return;
    const retry = el("button", { type: "button", class: "btn", on: { click: start } }, "Try again");
    replaceChildren(panel, el("h2", { id: "step-heading", tabindex: "-1" }, "Setup could not load"), el("p", { class: "muted" }, e.message), retry);
    return;
  }
  const fromHash = location.hash.slice(1);
  const { states, next } = stepStates(facts);
  const anyDone = Object.values(states).includes("done");
  select(STEP_IDS.includes(fromHash) ? fromHash : anyDone && next ? next : "welcome");
}

// A step named in the address by hand, or reached with the browser's back button.
window.addEventListener("hashchange", () => {
  const id = location.hash.slice(1);
  if (facts && STEP_IDS.includes(id) && id !== selected) select(id, { focus: true });
});

start();
