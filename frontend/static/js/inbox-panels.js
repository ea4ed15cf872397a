// The cards around the Inbox view's message list: the last briefing, the label counts as a
// chart, the VIP senders and the backlog sweep. Text that comes from mail or from the model
// (the briefing's summary, addresses) enters the page as text only.
import { api } from "./api.js";
import { clearFormErrors, setFieldError, showFieldErrors, showServerError, watchForm } from "./forms.js";
import { categoryName, dayOnly, fullWhen, isoDay, parseUtc, plural } from "./inbox-format.js";
import { icon } from "./icons.js";
import { el, replaceChildren, setBusy, toast } from "./ui.js";

const SVG_NS = "http://www.w3.org/2000/svg";

export function cardHeader(id, title, text, ...actions) {
  return el(
    "div",
    { class: "card-header" },
    el("div", {}, el("h2", { id }, title), text ? el("p", { class: "muted small" }, text) : null),
    actions.length ? el("div", { class: "btn-row" }, actions) : null,
  );
}

// ---- Last briefing ----

/** The last briefing's time, counts and summary; `last` is null when it could not be read. */
export function renderBriefing(section, { last, error }) {
  const header = cardHeader("briefing-heading", "Last briefing");
  if (!last) {
    replaceChildren(section, header, el("p", { class: "muted" }, error?.message || "The last briefing could not be read."));
    return;
  }
  const finished = parseUtc(last.finished_at);
  const started = parseUtc(last.started_at);
  const children = [header];
  if (!started) {
    children.push(el("p", { class: "muted" }, "No briefing has run for this account yet. The first one runs at the time set in the setup wizard."));
  } else {
    children.push(
      el(
        "p",
        { class: "briefing-when" },
        finished ? `Finished ${fullWhen(finished)}` : `Started ${fullWhen(started)}, not finished`,
        last.triggered_by ? el("span", { class: "muted" }, ` · ${triggerText(last.triggered_by)}`) : null,
      ),
      el(
        "dl",
        { class: "stat-tiles" },
        tile("Messages", last.messages_processed),
        tile("Action needed", last.action_needed),
        tile("Personal", last.personal),
        tile("Follow-ups", last.follow_ups),
      ),
    );
    const sent = [last.digest_sent ? "digest mailed" : "no digest", last.notification_sent ? "phone notified" : "no push"];
    children.push(el("p", { class: "muted small" }, sent.join(" · ")));
  }
  if (last.summary) children.push(el("blockquote", { class: "briefing-summary" }, last.summary));
  if (last.error) children.push(el("div", { class: "notice notice-warning" }, icon("alert"), el("div", {}, el("strong", {}, "The briefing failed"), el("p", {}, last.error))));
  if (last.is_stale)
    children.push(
      el(
        "div",
        { class: "notice notice-warning" },
        icon("clock"),
        el("div", {}, el("strong", {}, "The briefing is overdue"), el("p", {}, "No briefing has started in the last 26 hours. Check that Nimbal Email was running at the briefing time.")),
      ),
    );
  replaceChildren(section, children);
}

function triggerText(by) {
  return { scheduled: "scheduled", manual: "started by hand", catchup: "caught up after a pause" }[by] || by;
}

function tile(label, value) {
  return el("div", { class: "stat-tile" }, el("dt", {}, label), el("dd", {}, Number(value || 0).toLocaleString()));
}

// ---- Label counts chart ----

/**
 * A grouped bar chart of the label counts of the last 7 days and of the last 24 hours, drawn
 * as SVG, with the same numbers in a table for screen readers.
 */
export function renderStats(section, { labels, week, day, error }) {
  const header = cardHeader("stats-heading", "Labels", "Messages per label: last 7 days and last 24 hours.");
  if (!week) {
    replaceChildren(section, header, el("p", { class: "muted" }, error?.message || "The label counts could not be read."));
    return;
  }
  const dayCounts = new Map((day || []).map((c) => [c.key, c.count]));
  const rows = week
    .filter((c) => c.key !== "briefed")
    .map((c) => ({ key: c.key, name: categoryName(labels, c.key), week: c.count || 0, day: dayCounts.get(c.key) || 0 }));
  if (!rows.some((r) => r.week || r.day)) {
    replaceChildren(section, header, el("p", { class: "muted" }, "No labelled mail in the last 7 days yet."));
    return;
  }
  replaceChildren(section, header, barChart(rows), legend(), countsTable(rows));
}

function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  for (const child of children) node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  return node;
}

function barChart(rows) {
  const max = Math.max(1, ...rows.map((r) => Math.max(r.week, r.day)));
  const labelW = 120;
  const width = 480;
  const barArea = width - labelW - 44;
  const rowH = 30;
  const height = rows.length * rowH + 4;
  const chart = svg("svg", { class: "bar-chart", viewBox: `0 0 ${width} ${height}`, "aria-hidden": "true", focusable: "false", preserveAspectRatio: "xMinYMin meet" });
  rows.forEach((r, i) => {
    const y = i * rowH + 4;
    const name = r.name.length > 16 ? `${r.name.slice(0, 15)}…` : r.name;
    chart.append(svg("text", { x: labelW - 8, y: y + 15, class: "bar-label", "text-anchor": "end" }, name));
    const weekW = Math.max(r.week ? 2 : 0, (r.week / max) * barArea);
    const dayW = Math.max(r.day ? 2 : 0, (r.day / max) * barArea);
    chart.append(svg("rect", { x: labelW, y, width: weekW, height: 12, rx: 2, class: "bar-week" }));
    chart.append(svg("rect", { x: labelW, y: y + 13, width: dayW, height: 8, rx: 2, class: "bar-day" }));
    chart.append(svg("text", { x: labelW + weekW + 6, y: y + 15, class: "bar-value" }, r.week.toLocaleString()));
  });
  return el("div", { class: "chart-box" }, chart);
}

function legend() {
  return el(
    "p",
    { class: "chart-legend small muted", "aria-hidden": "true" },
    el("span", { class: "swatch swatch-week" }),
    "Last 7 days",
    el("span", { class: "swatch swatch-day" }),
    "Last 24 hours",
  );
}

function countsTable(rows) {
  // Wrapped: a table keeps its content's width whatever width it is given.
  return el(
    "div",
    { class: "visually-hidden" },
    el(
    "table",
    {},
    el("caption", {}, "Messages per label"),
    el("thead", {}, el("tr", {}, el("th", { scope: "col" }, "Label"), el("th", { scope: "col" }, "Last 7 days"), el("th", { scope: "col" }, "Last 24 hours"))),
    el(
      "tbody",
      {},
      rows.map((r) => el("tr", {}, el("th", { scope: "row" }, r.name), el("td", {}, String(r.week)), el("td", {}, String(r.day)))),
    ),
    ),
  );
}

// ---- VIP senders ----

/**
 * The account's VIP senders with their actions. `entries` is [{ email, status }];
 * `onAction(email, action)` runs "confirm", "snooze" or "remove".
 */
export function renderVips(section, { entries, error, onAction }) {
  const header = cardHeader("vip-heading", "VIP senders", "Mail from confirmed VIPs is listed under VIP. Press v on a message to change its sender.");
  if (!entries) {
    replaceChildren(section, header, el("p", { class: "muted" }, error?.message || "The VIP list could not be read."));
    return;
  }
  if (!entries.length) {
    replaceChildren(section, header, el("p", { class: "muted" }, "No VIP senders yet."));
    return;
  }
  const items = entries.map(({ email, status }) => {
    const actions = [];
    const button = (action, label, extra = "") => {
      const b = el("button", { type: "button", class: `btn btn-sm ${extra}`.trim(), "aria-label": `${label}: ${email}`, dataset: { focusKey: `vip:${action}:${email}` } }, label);
      b.addEventListener("click", () => onAction(email, action));
      return b;
    };
    if (status !== "confirmed") actions.push(button("confirm", "Confirm"));
    if (status !== "snoozed") actions.push(button("snooze", "Snooze"));
    actions.push(button("remove", "Dismiss", "btn-quiet-danger"));
    return el(
      "li",
      { class: "vip-item", dataset: { email } },
      el("div", { class: "vip-main" }, el("span", { class: "vip-email" }, email), el("span", { class: `badge ${status === "confirmed" ? "badge-accent" : ""}` }, status === "confirmed" ? "VIP" : "Snoozed")),
      el("div", { class: "btn-row" }, actions),
    );
  });
  replaceChildren(section, header, el("ul", { class: "vip-list" }, items));
}

// ---- Backlog sweep ----

const RUN_STATES = {
  queued: { text: "Queued", badge: "" },
  running: { text: "Running", badge: "badge-accent" },
  completed: { text: "Completed", badge: "badge-success" },
  failed: { text: "Failed", badge: "badge-danger" },
};
const INTERRUPTED = { text: "Interrupted", badge: "badge-warning" };
// While a sweep runs its card follows it closely; otherwise it looks now and then for sweeps
// started elsewhere (a new account, the command line).
const POLL_MS = 2000;
const IDLE_POLL_MS = 30000;

const isActive = (run) => (run.state === "queued" || run.state === "running") && !run.interrupted;

/**
 * The backlog card: a form that starts a sweep of a date window for the account, and the
 * account's recent sweeps with their counters, polled while one is queued or running.
 */
export function mountBacklog(section, { account, onCleanup, onSweepFinished }) {
  const state = { runs: null, timer: 0, alive: true, announced: new Set() };
  onCleanup(() => {
    state.alive = false;
    clearTimeout(state.timer);
  });

  const today = new Date();
  const monthAgo = new Date(today.getTime() - 30 * 86_400_000);
  // Plain text fields in the form the server speaks: a date picker's parts would each be a
  // stop of their own for the Tab key.
  const dateInput = (id, name, value) =>
    el("input", { id, name, type: "text", class: "input", required: true, value, inputmode: "numeric", autocomplete: "off", spellcheck: "false", maxlength: "10", "aria-describedby": "backlog-hint" });
  const since = dateInput("backlog-since", "since", isoDay(monthAgo));
  const through = dateInput("backlog-through", "through", isoDay(today));
  const errorBox = el("div", { hidden: true });
  const submit = el("button", { type: "submit", class: "btn btn-primary" }, "Start sweep");
  const form = el(
    "form",
    { class: "backlog-form", novalidate: true, "aria-labelledby": "backlog-heading" },
    errorBox,
    el(
      "div",
      { class: "field-row" },
      el("div", { class: "field" }, el("label", { for: since.id }, "From"), since),
      el("div", { class: "field" }, el("label", { for: through.id }, "Through"), through),
    ),
    el("p", { class: "hint muted small", id: "backlog-hint" }, "Dates as YYYY-MM-DD, in UTC. Both days are included."),
    el("div", { class: "btn-row" }, submit),
  );
  watchForm(form, errorBox);
  const runsBox = el("div", { class: "backlog-runs" });
  replaceChildren(
    section,
    cardHeader("backlog-heading", "Backlog sweep", "Sort older mail of this account: every message in the window gets its label, the way the morning briefing sorts new mail."),
    form,
    el("h3", { class: "runs-heading" }, "Recent sweeps"),
    runsBox,
  );

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    clearFormErrors(form, errorBox);
    const problems = [];
    const dayProblem = (input, what) => {
      const value = input.value.trim();
      if (!value) return `Enter the ${what} day of the window.`;
      if (!/^\d{4}-\d{2}-\d{2}$/.test(value) || Number.isNaN(Date.parse(`${value}T00:00:00Z`)) || isoDay(new Date(`${value}T00:00:00Z`)) !== value)
        return "Enter a date such as 2026-03-01.";
      return null;
    };
    for (const [input, what] of [[since, "first"], [through, "last"]]) {
      input.value = input.value.trim();
      const message = dayProblem(input, what);
      if (message) problems.push({ input, message });
    }
    if (!problems.length && since.value > through.value) problems.push({ input: through, message: "The last day cannot be before the first day." });
    if (showFieldErrors(problems)) return;
    // The window's end is exclusive: the day after the last day chosen, at midnight UTC.
    const until = new Date(`${through.value}T00:00:00Z`);
    until.setUTCDate(until.getUTCDate() + 1);
    const restore = setBusy(submit, "Starting…");
    try {
      await start(`${since.value}T00:00:00`, `${isoDay(until)}T00:00:00`);
    } catch (e) {
      if (e.redirecting) return;
      if (e.status === 409 && /already/.test(e.message)) setFieldError(through, e.message);
      else showServerError(e, { fields: { since: { input: since, label: "From" }, until: { input: through, label: "Through" } }, box: errorBox });
    } finally {
      if (submit.isConnected) restore();
    }
  });

  async function start(sinceText, untilText) {
    const answer = await api("/api/backlog/run", {
      method: "POST",
      body: { account_name: account.name, since: sinceText, until: untilText },
      quiet: true,
    });
    toast(answer?.state === "running" ? "Backlog sweep resumed." : "Backlog sweep queued.", "success");
    await refresh();
  }

  // An interrupted sweep is taken up again by starting its window once more.
  async function resume(run, button) {
    const restore = setBusy(button, "Resuming…");
    try {
      await start(run.since, run.until);
    } catch (e) {
      if (!e.redirecting) toast(e.message, "error");
    } finally {
      if (button.isConnected) restore();
    }
  }

  async function refresh() {
    clearTimeout(state.timer);
    let data;
    try {
      data = await api("/api/backlog/status", { query: { account_name: account.name, limit: 10 }, quiet: true });
    } catch (e) {
      if (!state.alive || e.redirecting) return;
      replaceChildren(runsBox, el("p", { class: "muted" }, e.message));
      state.timer = setTimeout(refresh, POLL_MS * 3);
      return;
    }
    if (!state.alive) return;
    const runs = Array.isArray(data?.runs) ? data.runs : [];
    const active = runs.some(isActive);
    for (const run of runs) {
      const finished = run.state === "completed" || run.state === "failed";
      const wasActive = state.runs?.some((r) => r.run_id === run.run_id && isActive(r));
      if (finished && wasActive && !state.announced.has(run.run_id)) {
        state.announced.add(run.run_id);
        if (run.state === "completed") toast(`Backlog sweep finished: ${plural(run.processed_count, "message")} sorted.`, "success");
        else toast(`Backlog sweep failed: ${run.error || "unknown error"}`, "error");
        onSweepFinished?.();
      }
    }
    state.runs = runs;
    // Redrawing would drop the focus of a Resume button; keep it on the same run's button.
    const focusedRun = document.activeElement?.closest?.(".run-item")?.dataset.runId;
    renderRuns(runsBox, runs, resume);
    if (focusedRun) runsBox.querySelector(`.run-item[data-run-id="${focusedRun}"] button`)?.focus();
    state.timer = setTimeout(refresh, active ? POLL_MS : IDLE_POLL_MS);
  }

  replaceChildren(runsBox, el("p", { class: "muted" }, "Loading sweeps…"));
  refresh();
  return { refresh };
}

function renderRuns(box, runs, resume) {
  if (!runs.length) {
    replaceChildren(box, el("p", { class: "muted" }, "No sweeps yet for this account."));
    return;
  }
  replaceChildren(box, el("ul", { class: "run-list" }, runs.map((run) => runItem(run, resume))));
}

function runItem(run, resume) {
  const info = run.interrupted ? INTERRUPTED : RUN_STATES[run.state] || { text: run.state, badge: "" };
  const since = parseUtc(run.since);
  const until = parseUtc(run.until);
  // The window is stored with an exclusive end; people read the last day included.
  const lastDay = until ? new Date(until.getTime() - 1) : null;
  const windowText = since && lastDay ? `${dayOnly(since)} – ${dayOnly(lastDay)}` : `Sweep #${run.run_id}`;
  const done = (run.processed_count || 0) + (run.skipped_count || 0) + (run.error_count || 0);
  const active = isActive(run);
  const barLabel = `Sweep #${run.run_id}: ${info.text.toLowerCase()}, ${plural(done, "message")} handled`;
  const progress = el("progress", { class: `run-progress run-${run.state}`, max: "1", "aria-label": barLabel });
  // Gmail does not say how many messages a window holds: a running sweep shows activity
  // (an indeterminate bar) and its counters, a finished one a full bar.
  if (run.interrupted) progress.value = 0;
  else if (!active) progress.value = 1;
  else if (run.state === "queued") progress.value = 0;
  const started = parseUtc(run.started_at);
  const finished = parseUtc(run.finished_at);
  return el(
    "li",
    { class: "run-item", dataset: { runId: String(run.run_id) } },
    el("div", { class: "run-top" }, el("strong", { class: "run-window" }, windowText), el("span", { class: `badge ${info.badge}`.trim() }, info.text)),
    progress,
    el(
      "p",
      { class: "run-counters small" },
      el("span", {}, `${(run.processed_count || 0).toLocaleString()} sorted`),
      el("span", {}, `${(run.skipped_count || 0).toLocaleString()} already done`),
      el("span", { class: run.error_count ? "run-errors" : "" }, plural(run.error_count || 0, "error")),
    ),
    el("p", { class: "muted small run-times" }, finished ? `Finished ${fullWhen(finished)}` : started ? `Started ${fullWhen(started)}` : ""),
    run.error ? el("p", { class: "run-error small" }, run.error) : null,
    run.interrupted ? interruptedNote(run, resume) : null,
  );
}

function interruptedNote(run, resume) {
  const button = el("button", { type: "button", class: "btn btn-sm" }, "Resume");
  button.setAttribute("aria-label", `Resume sweep #${run.run_id}`);
  button.addEventListener("click", () => resume(run, button));
  return el(
    "div",
    { class: "run-interrupted" },
    el("p", { class: "small" }, "The app stopped before this sweep finished. Resume it to sort the rest of the window; what is done stays done."),
    button,
  );
}
