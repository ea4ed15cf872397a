// The morning briefing: when it runs (a Settings card with the time, the days and the
// computer's wake), and how today's went (a status line above every view, with "Run now").
// The schedule runs on Pacific time whatever this computer's zone, so times here are shown in
// that zone as the server writes them.
import { api } from "./api.js";
import { clearFormErrors, showFieldErrors, showServerError, watchForm } from "./forms.js";
import { icon } from "./icons.js";
import { clearInlineError, el, loadingState, replaceChildren, setBusy, showInlineError, showInlineSuccess, toast } from "./ui.js";

export const SCHEDULE_ZONE = "America/Los_Angeles";
const ZONE_LABEL = "Pacific time";
const CHANGED = "briefing-schedule-changed";
const REFRESH_MS = 60_000;

/** "7:00 AM" from an ISO date-time with offset, on the clock of that offset (Pacific). */
export function clockTime(iso) {
  const match = /T(\d{2}):(\d{2})/.exec(iso || "");
  if (!match) return "";
  const hour = Number(match[1]);
  return `${hour % 12 === 0 ? 12 : hour % 12}:${match[2]} ${hour < 12 ? "AM" : "PM"}`;
}

function hourLabel(hour) {
  return `${hour % 12 === 0 ? 12 : hour % 12} ${hour < 12 ? "AM" : "PM"}`;
}

// ---- Status line ----

/** What the status line says about today, from GET /api/briefing/health. */
export function describeHealth(health) {
  const at = clockTime(health.scheduled_at);
  if (health.enabled === false && health.state !== "ran")
    return { badge: "Paused", kind: "neutral", text: "The morning briefing is paused. Run now still works." };
  switch (health.state) {
    case "ran":
      if (health.last_run_error)
        return { badge: "Failed", kind: "danger", text: `The last briefing failed: ${health.last_run_error}` };
      return { badge: "Ran", kind: "success", text: `Today's briefing ran at ${clockTime(health.last_run_at)}.` };
    case "scheduled":
      return { badge: "Scheduled", kind: "accent", text: `Today's briefing runs at ${at}.` };
    case "pending":
      return { badge: "Late", kind: "warning", text: `Today's ${at} briefing hasn't run yet.` };
    case "missed":
      return {
        badge: "Missed",
        kind: "danger",
        text: health.can_catch_up ? `Today's ${at} briefing was missed. Run it now?` : `Today's ${at} briefing was missed.`,
      };
    case "not_scheduled_today":
      return { badge: "Day off", kind: "neutral", text: "No briefing today." };
    default:
      return { badge: "Unknown", kind: "neutral", text: "Today's briefing state is unknown." };
  }
}

/** Mounts the status line into `container` and keeps it current. */
export function mountBriefingStatus(container) {
  const next = el("span", { class: "briefing-next" }, icon("clock", "icon icon-sm"), el("span", {}, "Next briefing …"));
  const badge = el("span", { class: "badge", hidden: true });
  const text = el("span", { class: "briefing-health" });
  const runNow = el("button", { type: "button", class: "btn btn-sm" }, "Run now");
  replaceChildren(container, el("div", { class: "briefing-status-text" }, next, el("span", { class: "briefing-today" }, badge, text)), runNow);
  container.hidden = false;

  let loading = null;
  const refresh = async () => {
    if (loading) return loading;
    loading = (async () => {
      try {
        const health = await api("/api/briefing/health", { quiet: true });
        next.lastChild.textContent = health.next_fire
          ? `Next briefing ${health.next_fire} (${ZONE_LABEL})`
          : health.enabled === false
            ? "Morning briefing paused"
            : "No briefing scheduled";
        const said = describeHealth(health);
        badge.className = `badge badge-${said.kind}`;
        badge.textContent = said.badge;
        badge.hidden = false;
        text.textContent = said.text;
        runNow.classList.toggle("btn-primary", health.state === "missed");
      } catch (e) {
        if (e.redirecting) return;
        next.lastChild.textContent = "Briefing status unavailable";
        badge.hidden = true;
        text.textContent = "";
      } finally {
        loading = null;
      }
    })();
    return loading;
  };

  runNow.addEventListener("click", async () => {
    const restore = setBusy(runNow, "Running…");
    try {
      const { runs } = await api("/api/briefing/run", { method: "POST", body: {} });
      reportRuns(runs);
    } catch {
      // api() showed the server's message.
    } finally {
      restore();
      refresh();
    }
  });

  document.addEventListener(CHANGED, refresh);
  window.addEventListener("focus", refresh);
  const timer = setInterval(refresh, REFRESH_MS);
  refresh();
  return () => {
    clearInterval(timer);
    document.removeEventListener(CHANGED, refresh);
    window.removeEventListener("focus", refresh);
  };
}

function reportRuns(runs = []) {
  if (!runs.length) {
    toast("No account is enabled, so there was nothing to brief.", "info");
    return;
  }
  const failed = runs.filter((r) => r.error);
  for (const r of failed) toast(`Briefing for ${r.account_name} failed: ${r.error}`, "error");
  const done = runs.length - failed.length;
  if (!done) return;
  const messages = runs.reduce((sum, r) => sum + (r.error ? 0 : r.messages_processed), 0);
  const accounts = done === 1 ? "1 account" : `${done} accounts`;
  toast(`Briefing done: ${messages === 1 ? "1 message" : `${messages} messages`} sorted in ${accounts}.`, "success");
}

// ---- Settings card ----

/** The Settings card: time, days, next run and the computer's wake. */
export function briefingCard() {
  const section = el("section", { class: "card", "aria-labelledby": "briefing-schedule-heading" });
  section.append(
    el(
      "div",
      { class: "card-header" },
      el(
        "div",
        {},
        el("h2", { id: "briefing-schedule-heading" }, "Morning briefing"),
        el("p", { class: "muted small" }, `The briefing runs at this time of ${ZONE_LABEL} (${SCHEDULE_ZONE}), whatever this computer's time zone.`),
      ),
    ),
    loadingState(),
  );
  loadCard(section);
  return section;
}

async function loadCard(section) {
  let schedule, health;
  try {
    [schedule, health] = await Promise.all([
      api("/api/setup/briefing-schedule", { quiet: true }),
      api("/api/briefing/health", { quiet: true }).catch(() => null),
    ]);
  } catch (e) {
    if (!e.redirecting) section.lastChild.replaceWith(el("p", { class: "form-error", role: "alert" }, e.message));
    return;
  }
  const wake = el("div", { class: "briefing-wake section-gap" }, loadingState("Checking the wake schedule…"));
  section.lastChild.replaceWith(scheduleForm(schedule, health?.next_fire || "", wake), wake);
  loadWake(wake);
}

function select(id, values, current, label) {
  return el(
    "select",
    { id, class: "select" },
    values.map((value) => el("option", { value: String(value), selected: value === current }, label(value))),
  );
}

function scheduleForm(schedule, nextFire, wake) {
  const hours = Array.from({ length: 24 }, (_, i) => i);
  const minutes = Array.from({ length: 60 }, (_, i) => i);
  const hour = select("briefing-hour", hours, schedule.hour, hourLabel);
  const minute = select("briefing-minute", minutes, schedule.minute, (m) => String(m).padStart(2, "0"));
  const weekdays = el("input", { type: "checkbox", id: "briefing-weekdays", checked: schedule.weekdays_only });
  const enabled = el("input", { type: "checkbox", id: "briefing-enabled", checked: schedule.enabled !== false });
  const errorBox = el("div", { hidden: true });
  const savedBox = el("div", { hidden: true });
  const next = el("p", { class: "status-line", id: "briefing-next-run" }, nextFire ? `Next briefing: ${nextFire}` : "");
  const submit = el("button", { type: "submit", class: "btn btn-primary" }, "Save schedule");

  const form = el(
    "form",
    { class: "step-form", novalidate: true },
    el(
      "fieldset",
      {},
      el("legend", {}, `Briefing time (${ZONE_LABEL})`),
      el(
        "div",
        { class: "field-row" },
        el("div", { class: "field" }, el("label", { for: hour.id }, "Hour"), hour),
        el("div", { class: "field" }, el("label", { for: minute.id }, "Minute"), minute),
      ),
    ),
    el(
      "label",
      { class: "check", for: weekdays.id },
      weekdays,
      el("span", { class: "check-text" }, el("span", {}, "Weekdays only"), el("span", { class: "hint" }, "No briefing on Saturday and Sunday.")),
    ),
    el(
      "label",
      { class: "check", for: enabled.id },
      enabled,
      el("span", { class: "check-text" }, el("span", {}, "Run the briefing every morning"), el("span", { class: "hint" }, "Turned off, the briefing keeps its time and runs only when you press Run now.")),
    ),
    errorBox,
    savedBox,
    el("div", { class: "btn-row" }, submit),
    next,
  );
  watchForm(form, errorBox);
  form.addEventListener("input", () => {
    savedBox.hidden = true;
  });

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    clearFormErrors(form, errorBox);
    savedBox.hidden = true;
    const body = { hour: Number(hour.value), minute: Number(minute.value), weekdays_only: weekdays.checked, enabled: enabled.checked };
    if (!Number.isInteger(body.hour) || !Number.isInteger(body.minute)) {
      showFieldErrors([{ input: hour, message: "Choose the hour and minute." }]);
      return;
    }
    const restore = setBusy(submit, "Saving…");
    try {
      const saved = await api("/api/setup/briefing-schedule", { method: "PUT", body, quiet: true });
      const when = saved.enabled === false ? " The briefing is paused." : saved.next_fire ? ` Next briefing: ${saved.next_fire}.` : "";
      const wakeNote = wake.dataset.enabled === "true" ? " The wake keeps its old time until you turn it off and on again." : "";
      showInlineSuccess(savedBox, `Schedule saved.${when}${wakeNote}`);
      next.textContent = saved.enabled === false ? "Paused: no briefing runs by itself." : saved.next_fire ? `Next briefing: ${saved.next_fire}` : "";
      document.dispatchEvent(new CustomEvent(CHANGED));
    } catch (e) {
      if (!e.redirecting)
        showServerError(e, {
          fields: {
            hour: { input: hour, label: "Hour" },
            minute: { input: minute, label: "Minute" },
            weekdays_only: { input: weekdays, label: "Weekdays only" },
            enabled: { input: enabled, label: "Run the briefing every morning" },
          },
          box: errorBox,
        });
    } finally {
      restore();
    }
  });
  return form;
}

async function loadWake(box, { focusAction = false } = {}) {
  let status;
  try {
    status = await api("/api/briefing/wake", { quiet: true });
  } catch (e) {
    if (!e.redirecting) replaceChildren(box, wakeHeading(), el("p", { class: "form-error", role: "alert" }, e.message));
    return;
  }
  box.dataset.enabled = String(Boolean(status.enabled));
  const children = [wakeHeading()];
  if (!status.supported) {
    children.push(
      el(
        "div",
        { class: "notice" },
        icon("info", "icon icon-sm"),
        el("div", {}, el("strong", {}, status.detail), el("p", {}, status.alternative || "If this computer sleeps through the briefing time, the briefing runs when Nimbal Email next starts that morning, or with Run now.")),
      ),
    );
    replaceChildren(box, children);
    return;
  }
  const result = el("div", { hidden: true });
  const action = el("button", { type: "button", class: "btn" }, status.enabled ? "Turn off wake" : "Turn on wake");
  action.addEventListener("click", async () => {
    clearInlineError(result);
    const restore = setBusy(action, status.enabled ? "Turning off…" : "Turning on…");
    try {
      const answer = await api(`/api/briefing/wake/${status.enabled ? "disable" : "enable"}`, { method: "POST", quiet: true });
      restore();
      await loadWake(box, { focusAction: true });
      toast(answer?.detail || (status.enabled ? "Scheduled wake turned off." : "Scheduled wake turned on."), "success");
    } catch (e) {
      restore();
      if (!e.redirecting) showInlineError(result, e);
    }
  });
  children.push(
    el("p", { class: "wake-detail" }, el("span", { class: `badge ${status.enabled ? "badge-success" : ""}` }, status.enabled ? "On" : "Off"), " ", status.detail),
    el("p", { class: "muted small" }, "Wakes this computer 5 minutes before the briefing, on its own clock. It keeps that time until you turn it on again."),
    result,
    el("div", { class: "btn-row" }, action),
  );
  replaceChildren(box, children);
  if (focusAction) action.focus();
}

function wakeHeading() {
  return el("h3", {}, "Wake this computer");
}
