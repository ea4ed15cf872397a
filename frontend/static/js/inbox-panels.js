// The cards around the Inbox view's message list: the last briefing, the label counts as a
// chart, the VIP senders and the backlog sweep. Text that comes from mail or from the model
// (the briefing's summary, addresses) enters the page as text only.
import { api } from "./api.js";
import { clearFormErrors, setFieldError, showFieldErrors, showServerError, watchForm } from "./forms.js";
import { categoryName, dayLong, dayOnly, dayWeekday, fullWhen, HIDDEN_CATEGORIES, isoDay, parseDay, parseUtc, plural } from "./inbox-format.js";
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

// ---- Label counts ----

// The chart's series, bottom of a column first: the inbox's categories in the colours of their
// chips, then what no series names, then the mail sorted away, in one grey.
const SERIES = [
  { key: "important", of: ["important"] },
  { key: "action", of: ["action_needed"] },
  { key: "personal", of: ["personal", "vip"] },
  { key: "work", of: ["work"] },
  { key: "other", name: "Other" },
  { key: "away", name: "Sorted away", of: [...HIDDEN_CATEGORIES] },
];
const OTHER_SERIES = SERIES.find((s) => s.key === "other");

function seriesOf(key) {
  return SERIES.find((s) => s.of?.includes(key)) || OTHER_SERIES;
}

function seriesName(labels, series) {
  return series.name || categoryName(labels, series.of[0]);
}

/**
 * The label counts of the account: a stacked column per day of the last 7 (`daily`, oldest
 * first), then every label with its count of the last 7 days (`week`) and of the last 24 hours
 * (`day`). The columns are drawn as SVG, hidden from screen readers, which read the same
 * numbers in a table; the labels are a table of their own, with bars drawn beside the counts.
 */
export function renderStats(section, { labels, week, day, daily, error }) {
  const header = cardHeader("stats-heading", "Labels", "How the briefing sorted this account's mail over the last 7 days.");
  if (!week) {
    replaceChildren(section, header, el("p", { class: "muted" }, error?.message || "The label counts could not be read."));
    return;
  }
  const dayCounts = new Map((day || []).map((c) => [c.key, c.count]));
  const rows = week
    .filter((c) => c.key !== "briefed")
    .map((c) => ({ key: c.key, name: categoryName(labels, c.key), week: c.count || 0, day: dayCounts.get(c.key) || 0 }));
  const days = dailyColumns(labels, daily);
  if (!rows.some((r) => r.week || r.day) && !days?.some((d) => d.total)) {
    replaceChildren(section, header, el("p", { class: "muted" }, "No labelled mail in the last 7 days yet."));
    return;
  }
  const children = [header];
  if (days) children.push(el("h3", { class: "stats-subheading" }, "Per day"), dayChart(days), legend(labels, days), dayTable(labels, days));
  children.push(el("h3", { class: "stats-subheading" }, "Per label"), labelTable(rows));
  const quiet = rows.filter((r) => !r.week && !r.day).map((r) => r.name);
  if (quiet.length) children.push(el("p", { class: "muted small stats-quiet" }, `No mail in the last 7 days: ${quiet.join(", ")}.`));
  replaceChildren(section, children);
}

/** The days of the stats' `daily` member with their counts per series; null without one. */
function dailyColumns(labels, daily) {
  if (!Array.isArray(daily) || !daily.length) return null;
  return daily.map(({ day, counts = {} }) => {
    const byLabel = Object.entries(counts || {}).filter(([key, n]) => key !== "briefed" && n > 0);
    const bySeries = new Map();
    for (const [key, n] of byLabel) {
      const series = seriesOf(key);
      bySeries.set(series, (bySeries.get(series) || 0) + n);
    }
    return {
      day,
      date: parseDay(day),
      counts: new Map(byLabel),
      total: byLabel.reduce((sum, [, n]) => sum + n, 0),
      parts: SERIES.filter((s) => bySeries.has(s)).map((series) => ({ series, count: bySeries.get(series) })),
    };
  });
}

function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  for (const child of children) node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  return node;
}

/** The top of the value axis and the step of its lines: 1, 2 or 5 times a power of ten, at most 4 steps. */
function axisScale(max) {
  if (max <= 0) return { top: 1, step: 1 };
  for (let power = 1; ; power *= 10)
    for (const base of [1, 2, 5]) {
      const step = base * power;
      if (Math.ceil(max / step) <= 4) return { top: Math.ceil(max / step) * step, step };
    }
}

// With forced colours the system's two colours are all there is: the series are told apart by
// these fills (the table and the legend say which is which).
function patterns() {
  const pattern = (id, attrs, ...marks) =>
    svg("pattern", { id, patternUnits: "userSpaceOnUse", width: 5, height: 5, ...attrs }, svg("rect", { width: 5, height: 5, class: "pattern-ground" }), ...marks);
  return svg(
    "defs",
    {},
    pattern("chart-fill-action", { patternTransform: "rotate(45)" }, svg("rect", { width: 2, height: 5, class: "pattern-ink" })),
    pattern("chart-fill-personal", {}, svg("circle", { cx: 2.5, cy: 2.5, r: 1.3, class: "pattern-ink" })),
    pattern("chart-fill-work", { patternTransform: "rotate(45)" }, svg("rect", { width: 1.2, height: 5, class: "pattern-ink" }), svg("rect", { width: 5, height: 1.2, class: "pattern-ink" })),
    pattern("chart-fill-other", {}, svg("rect", { width: 5, height: 1.5, class: "pattern-ink" })),
  );
}

function dayChart(days) {
  const width = 320;
  const height = 176;
  const left = 26;
  const right = 4;
  const top = 18;
  const bottom = 34;
  const plot = height - top - bottom;
  const { top: axisTop, step } = axisScale(Math.max(...days.map((d) => d.total)));
  const y = (value) => top + plot - (value / axisTop) * plot;
  const band = (width - left - right) / days.length;
  const barW = Math.min(28, band * 0.62);
  const chart = svg("svg", { class: "day-chart", viewBox: `0 0 ${width} ${height}`, "aria-hidden": "true", focusable: "false" }, patterns());
  for (let value = 0; value <= axisTop; value += step) {
    chart.append(
      svg("line", { x1: left, x2: width - right, y1: y(value), y2: y(value), class: value ? "chart-grid" : "chart-axis" }),
      svg("text", { x: left - 6, y: y(value) + 4, class: "chart-tick", "text-anchor": "end" }, value.toLocaleString()),
    );
  }
  days.forEach((d, i) => {
    const x = left + band * (i + 0.5);
    const column = svg("g", { class: "day-column", "data-day": d.day });
    let below = 0;
    for (const part of d.parts) {
      const y0 = y(below);
      const y1 = y(below + part.count);
      column.append(svg("rect", { x: x - barW / 2, y: y1, width: barW, height: y0 - y1, class: `series series-${part.series.key}` }));
      below += part.count;
    }
    column.append(
      svg("text", { x, y: y(d.total) - 5, class: d.total ? "chart-total" : "chart-total chart-zero", "text-anchor": "middle" }, d.total.toLocaleString()),
      svg("text", { x, y: height - bottom + 15, class: "chart-day", "text-anchor": "middle" }, dayWeekday(d.date) || d.day),
      svg("text", { x, y: height - bottom + 29, class: "chart-date", "text-anchor": "middle" }, d.date ? String(d.date.getUTCDate()) : ""),
    );
    chart.append(column);
  });
  return el("div", { class: "chart-box" }, chart);
}

function swatch(series) {
  return svg("svg", { class: "legend-swatch", viewBox: "0 0 12 12", "aria-hidden": "true", focusable: "false" }, svg("rect", { width: 12, height: 12, class: `series series-${series.key}` }));
}

/** The series that hold mail this week, with their totals. */
function legend(labels, days) {
  const totals = new Map();
  for (const d of days) for (const { series, count } of d.parts) totals.set(series, (totals.get(series) || 0) + count);
  const shown = SERIES.filter((s) => totals.has(s));
  if (!shown.length) return null;
  return el(
    "ul",
    { class: "chart-legend small", "aria-hidden": "true" },
    shown.map((s) => el("li", {}, swatch(s), el("span", {}, seriesName(labels, s)), el("span", { class: "legend-count" }, totals.get(s).toLocaleString()))),
  );
}

/** The columns' numbers for screen readers: a row per day, a column per label that has mail. */
function dayTable(labels, days) {
  const keys = new Set(days.flatMap((d) => [...d.counts.keys()]));
  const order = labels.map((l) => l.key).filter((k) => keys.has(k));
  for (const key of keys) if (!order.includes(key)) order.push(key);
  // Wrapped: a table keeps its content's width whatever width it is given.
  return el(
    "div",
    { class: "visually-hidden" },
    el(
      "table",
      {},
      el("caption", {}, "Messages per day and label, by UTC day"),
      el("thead", {}, el("tr", {}, el("th", { scope: "col" }, "Day"), order.map((key) => el("th", { scope: "col" }, categoryName(labels, key))), el("th", { scope: "col" }, "Total"))),
      el(
        "tbody",
        {},
        days.map((d) =>
          el(
            "tr",
            {},
            el("th", { scope: "row" }, el("time", { datetime: d.day }, dayLong(d.date) || d.day)),
            order.map((key) => el("td", {}, String(d.counts.get(key) || 0))),
            el("td", {}, String(d.total)),
          ),
        ),
      ),
    ),
  );
}

/** Every label with mail: its count of the week beside a bar, and of the last 24 hours. */
function labelTable(rows) {
  const shown = rows.filter((r) => r.week || r.day).sort((a, b) => b.week - a.week || b.day - a.day);
  const max = Math.max(1, ...shown.map((r) => r.week));
  return el(
    "table",
    { class: "label-table" },
    el("caption", { class: "visually-hidden" }, "Messages per label"),
    el(
      "thead",
      {},
      el("tr", {}, el("th", { scope: "col" }, "Label"), el("th", { scope: "col", class: "num" }, "7 days"), el("th", { scope: "col", class: "num" }, "24 hours")),
    ),
    el(
      "tbody",
      {},
      shown.map((r) => {
        const bar = el("span", { class: `label-bar series-${seriesOf(r.key).key}` });
        // Through the style object: the page's content policy refuses style attributes.
        bar.style.width = `${(r.week / max) * 100}%`;
        return el(
          "tr",
          {},
          el("th", { scope: "row" }, r.name),
          el(
            "td",
            { class: "num" },
            el("span", { class: "label-count" }, el("span", { class: "label-track", "aria-hidden": "true" }, bar), el("span", { class: "label-value" }, r.week.toLocaleString())),
          ),
          el("td", { class: "num" }, r.day.toLocaleString()),
        );
      }),
    ),
  );
}

// ---- VIP senders ----

/**
 * The account's VIP senders with their actions, then the senders suggested as VIPs.
 * `entries` is [{ email, status }]; `suggestions` is [{ email, name, count }] (mail of the last
 * 30 days); `onAction(email, action)` runs "confirm", "snooze" or "remove". Every item carries
 * its list and address (data-vip-list, data-email) and every button a focus key, so that a
 * redraw can keep the focus where it was.
 */
export function renderVips(section, { entries, suggestions = [], error, onAction }) {
  const header = cardHeader("vip-heading", "VIP senders", "Mail from confirmed VIPs is listed under VIP. Press v on a message to change its sender.");
  if (!entries) {
    replaceChildren(section, header, el("p", { class: "muted" }, error?.message || "The VIP list could not be read."));
    return;
  }
  const button = (list, email, action, label, extra = "") => {
    const b = el("button", { type: "button", class: `btn btn-sm ${extra}`.trim(), "aria-label": `${label}: ${email}`, dataset: { focusKey: `${list}:${action}:${email}` } }, label);
    b.addEventListener("click", () => onAction(email, action));
    return b;
  };
  const known = entries.map(({ email, status }) => {
    const actions = [];
    if (status !== "confirmed") actions.push(button("vip", email, "confirm", "Confirm"));
    if (status !== "snoozed") actions.push(button("vip", email, "snooze", "Snooze"));
    actions.push(button("vip", email, "remove", "Dismiss", "btn-quiet-danger"));
    return el(
      "li",
      { class: "vip-item", dataset: { email, vipList: "vip" } },
      el("div", { class: "vip-main" }, el("span", { class: "vip-email" }, email), el("span", { class: `badge ${status === "confirmed" ? "badge-accent" : ""}` }, status === "confirmed" ? "VIP" : "Snoozed")),
      el("div", { class: "btn-row" }, actions),
    );
  });
  const none = suggestions.length ? "No VIP senders yet: confirm a suggestion below, or press v on a message." : "No VIP senders yet.";
  const children = [header, known.length ? el("ul", { class: "vip-list" }, known) : el("p", { class: "muted" }, none)];
  if (suggestions.length) {
    const items = suggestions.map(({ email, name, count }) =>
      el(
        "li",
        { class: "vip-item vip-suggestion", dataset: { email, vipList: "suggested" } },
        el(
          "div",
          { class: "vip-main vip-who" },
          name ? el("span", { class: "vip-name" }, name) : null,
          el("span", { class: "vip-email" }, email),
          el("span", { class: "muted small vip-count" }, plural(count, "message")),
        ),
        el("div", { class: "btn-row" }, button("suggested", email, "confirm", "Confirm"), button("suggested", email, "snooze", "Snooze")),
      ),
    );
    children.push(
      el("h3", { class: "vip-subheading", id: "vip-suggested-heading" }, "Suggested"),
      el("p", { class: "muted small vip-hint" }, "People who wrote often in the last 30 days. Confirm to list their mail under VIP; snooze to stop suggesting them."),
      el("ul", { class: "vip-list", "aria-labelledby": "vip-suggested-heading" }, items),
    );
  }
  replaceChildren(section, children);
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
