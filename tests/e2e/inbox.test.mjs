// The Inbox view against the real server in sandbox mode: a briefing has sorted the emulator's
// unread mail, and the user triages it with the keyboard alone. Every change is checked where
// it matters, in the Gmail mailbox (through the emulator's control API), and a refusal of
// Gmail must put the message back and say why.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { eventually, launchBrowser, openPage, startSandbox } from "./support.mjs";

let chromium;
let server;

before(async () => {
  chromium = await launchBrowser();
  server = await startSandbox();
});
after(async () => {
  await server?.stop();
  await chromium?.close();
});

async function withInbox(body) {
  const { page, errors, close } = await openPage(chromium);
  try {
    await page.goto(`${server.url}/#/inbox`);
    await page.locator(".vlist-row").first().waitFor();
    await body(page);
    assert.deepEqual(errors, [], "script errors on the page");
  } finally {
    await close();
  }
}

/** The message id and list of what has the keyboard focus (a row of the list). */
function focusedRow(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    return el?.getAttribute("role") === "option" ? { id: el.dataset.key, label: el.getAttribute("aria-label") } : null;
  });
}

function currentTab(page) {
  return page.locator("[role=tab][aria-selected=true]").getAttribute("data-list");
}

async function gmailLabels(id) {
  const response = await server.gmail(`/_emulator/messages/${encodeURIComponent(id)}/labels`);
  assert.equal(response.status, 200);
  return response.json.labelNames;
}

async function inboxLists() {
  const response = await server.request("/api/accounts/sandbox/inbox");
  assert.equal(response.status, 200);
  return response.json;
}

function listHolding(lists, id) {
  return Object.keys(lists).find((key) => lists[key].some((m) => m.msg_id === id)) || null;
}

describe("inbox", () => {
  test("keyboard triage: open, move to a category, archive, VIP; Gmail and the server follow", async () => {
    await withInbox(async (page) => {
      // j goes to the list; j again moves down; k back up.
      await page.keyboard.press("j");
      const first = await focusedRow(page);
      assert.ok(first, "j puts the focus on the first message");
      await page.keyboard.press("j");
      assert.notEqual((await focusedRow(page)).id, first.id);
      await page.keyboard.press("k");
      assert.equal((await focusedRow(page)).id, first.id);
      const id = first.id;
      const tab = await currentTab(page);
      const before = (await inboxLists())[tab].find((m) => m.msg_id === id);
      assert.ok(before, `${id} is listed under ${tab} by the server`);

      // o opens the reader: the body as text only, the focus inside; Escape returns to the row.
      await page.keyboard.press("o");
      const reader = page.locator("dialog[open]");
      await reader.locator(".message-body:not([aria-busy])").waitFor();
      assert.equal(await reader.getByRole("heading", { level: 2 }).textContent(), before.subject || "(no subject)");
      const body = reader.locator(".message-body");
      assert.ok((await body.textContent()).trim().length > 0, "the body is shown");
      assert.equal(await body.evaluate((n) => n.children.length), 0, "the body is plain text, no elements");
      assert.equal(await body.evaluate((n) => n === document.activeElement), true);
      await page.keyboard.press("Escape");
      await reader.waitFor({ state: "detached" });
      assert.equal((await focusedRow(page)).id, id);

      // l, then the category's digit: the row leaves the list at once, Gmail swaps the labels.
      const target = before.category === "personal" ? "Work" : "Personal";
      const targetKey = target.toLowerCase();
      await page.keyboard.press("l");
      const move = page.locator("dialog[open]");
      const option = move.getByRole("button", { name: new RegExp(`^\\d?\\s*${target}`) });
      const digit = await option.getAttribute("aria-keyshortcuts");
      await page.keyboard.press(digit);
      await move.waitFor({ state: "detached" });
      await page.locator(".toast-success").filter({ hasText: `Moved to ${target}` }).waitFor();
      assert.equal(await page.locator(`.vlist-row[data-key="${id}"]`).count(), 0, "the row left its list");
      const labels = await gmailLabels(id);
      assert.ok(labels.includes(`Nimbal/${target}`), `Gmail has the new label: ${labels}`);
      for (const name of labels) assert.ok(!name.startsWith("Nimbal/") || ["Nimbal/Briefed", `Nimbal/${target}`].includes(name), `old category label left in Gmail: ${name}`);
      const expectedList = targetKey === "personal" ? "personal" : "uncategorized";
      assert.equal(listHolding(await inboxLists(), id), expectedList);

      // The focus stayed in the list, on the next message: e archives it.
      const next = await focusedRow(page);
      assert.ok(next && next.id !== id, "the focus moved on to the next message");
      assert.ok((await gmailLabels(next.id)).includes("INBOX"));
      await page.keyboard.press("e");
      await page.locator(`.vlist-row[data-key="${next.id}"]`).waitFor({ state: "detached" });
      await eventually(async () => !(await gmailLabels(next.id)).includes("INBOX"), "Gmail to archive the message");
      await eventually(async () => listHolding(await inboxLists(), next.id) === null, "the server to drop the archived message");

      // v, Enter: the sender becomes a VIP and their mail moves under VIP.
      const third = await focusedRow(page);
      assert.ok(third, "the focus is on a message after the archive");
      const sender = (await inboxLists())[await currentTab(page)]?.find((m) => m.msg_id === third.id)?.sender_email;
      if (sender) {
        await page.keyboard.press("v");
        const vip = page.locator("dialog[open]");
        await vip.getByRole("button", { name: "Confirm as VIP" }).waitFor();
        await page.keyboard.press("Enter");
        await vip.waitFor({ state: "detached" });
        await page.locator(`#inbox-tab-vip .tab-count`).filter({ hasText: /^[1-9]/ }).waitFor();
        await eventually(async () => (await server.request("/api/vips")).json.confirmed.some((v) => v.email === sender), "the VIP to be stored");
        assert.equal(listHolding(await inboxLists(), third.id), "vip");
      }
    });
  });

  test("a refused archive comes back, says why, and Gmail keeps the message", async () => {
    await withInbox(async (page) => {
      await page.keyboard.press("j");
      const row = await focusedRow(page);
      const fault = await server.gmail("/_emulator/faults", { method: "POST", body: { method: "POST", path: "/gmail/v1/users/*/messages/*/modify", status: 403, count: 1 } });
      assert.equal(fault.status, 200);
      try {
        await page.keyboard.press("e");
        const error = page.locator(".toast-error");
        await error.waitFor();
        assert.match(await error.textContent(), /Could not archive .*Gmail archive failed/);
        await page.locator(`.vlist-row[data-key="${row.id}"]`).waitFor();
        assert.equal((await focusedRow(page))?.id, row.id, "the focus is back on the message");
        assert.ok((await gmailLabels(row.id)).includes("INBOX"));
        assert.ok(listHolding(await inboxLists(), row.id), "the server still lists the message");
      } finally {
        await server.gmail("/_emulator/faults", { method: "DELETE" });
      }
    });
  });

  test("a refused move is undone; ? lists the shortcuts", async () => {
    await withInbox(async (page) => {
      await page.keyboard.press("j");
      const row = await focusedRow(page);
      const tab = await currentTab(page);
      const before = await gmailLabels(row.id);
      await server.gmail("/_emulator/faults", { method: "POST", body: { method: "POST", path: "/gmail/v1/users/*/messages/*/modify", status: 400, count: 1 } });
      try {
        await page.keyboard.press("l");
        const move = page.locator("dialog[open]");
        const target = tab === "personal" ? "Work" : "Personal";
        await page.keyboard.press(await move.getByRole("button", { name: new RegExp(`^\\d?\\s*${target}`) }).getAttribute("aria-keyshortcuts"));
        await page.locator(".toast-error").filter({ hasText: "Gmail rejected the label call" }).waitFor();
        await page.locator(`.vlist-row[data-key="${row.id}"]`).waitFor();
        assert.equal(await currentTab(page), tab);
        assert.deepEqual(await gmailLabels(row.id), before);
      } finally {
        await server.gmail("/_emulator/faults", { method: "DELETE" });
      }

      await page.keyboard.press("?");
      const help = page.locator("dialog[open]");
      await help.getByRole("heading", { name: "Keyboard shortcuts" }).waitFor();
      for (const what of ["Next message", "Archive", "Move to a category"]) await help.getByRole("cell", { name: what }).waitFor();
      await page.keyboard.press("Escape");
      await help.waitFor({ state: "detached" });
    });
  });

  test("a backlog sweep started from its card sorts the window and reports its counters", async () => {
    await withInbox(async (page) => {
      const card = page.locator("section[aria-labelledby=backlog-heading]");
      const day = (offset) => new Date(Date.now() + offset * 86_400_000).toISOString().slice(0, 10);
      await card.getByLabel("From").fill(day(-3));
      await card.getByLabel("Through").fill("not a day");
      await card.getByRole("button", { name: "Start sweep" }).click();
      // Checked in the page before anything is sent, and tied to the field at fault.
      const through = card.getByLabel("Through");
      assert.equal(await through.getAttribute("aria-invalid"), "true");
      assert.equal(await through.evaluate((input) => input === document.activeElement), true);

      await through.fill(day(0));
      await through.press("Enter");
      await page.locator(".toast-success").filter({ hasText: "Backlog sweep queued." }).waitFor();
      const item = card.locator(".run-item").first();
      await item.locator(".badge", { hasText: "Completed" }).waitFor({ timeout: 60_000 });

      const status = await server.request("/api/backlog/status?account_name=sandbox&limit=1");
      const run = status.json.runs[0];
      assert.equal(run.state, "completed");
      assert.equal(run.since, `${day(-3)}T00:00:00`);
      assert.equal(run.until, `${day(1)}T00:00:00`, "the window ends after the last day chosen");
      assert.ok(run.processed_count + run.skipped_count > 0, "the window held mail");
      assert.match(await item.locator(".run-counters").textContent(), new RegExp(`${run.processed_count} sorted`));
      if (run.last_processed_msg_id) assert.ok((await gmailLabels(run.last_processed_msg_id)).some((name) => /briefed/i.test(name)));

      // The same window again: everything is already done.
      await card.getByRole("button", { name: "Start sweep" }).click();
      await eventually(async () => {
        const again = (await server.request("/api/backlog/status?account_name=sandbox&limit=1")).json.runs[0];
        return again.run_id !== run.run_id && again.state === "completed" && again.processed_count === 0;
      }, "the second sweep of the window");
    });
  });

  test("the list keeps only the visible rows in the page, also with 10,000 messages", async () => {
    await withInbox(async (page) => {
      const result = await page.evaluate(async () => {
        const { VirtualList } = await import("/static/js/inbox-list.js");
        const items = Array.from({ length: 10_000 }, (_, i) => ({ id: `m${i}`, text: `Message ${i}` }));
        const list = new VirtualList({ label: "Test", keyOf: (m) => m.id, renderRow: (row, m) => row.append(m.text) });
        document.body.append(list.element);
        list.setItems(items);
        list.select(0, { focus: true });
        const rowsAtTop = list.canvas.children.length;
        list.canvas.dispatchEvent(new KeyboardEvent("keydown", { key: "End", bubbles: true }));
        const last = document.activeElement;
        const out = { rowsAtTop, rowsAtEnd: list.canvas.children.length, lastText: last.textContent, pos: last.getAttribute("aria-posinset"), size: last.getAttribute("aria-setsize") };
        list.destroy();
        list.element.remove();
        return out;
      });
      assert.ok(result.rowsAtTop < 60, `rows in the page at the top: ${result.rowsAtTop}`);
      assert.ok(result.rowsAtEnd < 60, `rows in the page at the end: ${result.rowsAtEnd}`);
      assert.equal(result.lastText, "Message 9999");
      assert.equal(result.pos, "10000");
      assert.equal(result.size, "10000");
    });
  });

  test("the label card draws the last 7 days day by day, readable on a phone, with the counts of the stats in its table", async () => {
    await withInbox(async (page) => {
      await page.setViewportSize({ width: 390, height: 844 });
      const card = page.locator("section[aria-labelledby=stats-heading]");
      await card.locator(".day-chart").waitFor();
      const stats = (await server.request("/api/accounts/sandbox/stats")).json;
      assert.equal(stats.daily.length, 7);
      assert.ok(stats.daily.some((d) => Object.keys(d.counts).length), "the sandbox's mail is counted on some day");
      const sum = (counts) => Object.entries(counts).reduce((total, [key, n]) => total + (key === "briefed" ? 0 : n), 0);

      // One column per day, oldest first, its total on top and its weekday below; a day
      // without mail has no bar.
      const columns = await card.locator(".day-chart .day-column").evaluateAll((groups) =>
        groups.map((g) => ({
          day: g.dataset.day,
          bars: g.querySelectorAll("rect.series").length,
          total: g.querySelector(".chart-total").textContent,
          weekday: g.querySelector(".chart-day").textContent,
          expectedWeekday: new Intl.DateTimeFormat(undefined, { weekday: "short", timeZone: "UTC" }).format(new Date(`${g.dataset.day}T00:00:00Z`)),
        })),
      );
      assert.deepEqual(columns.map((c) => c.day), stats.daily.map((d) => d.day));
      columns.forEach((column, i) => {
        const total = sum(stats.daily[i].counts);
        assert.equal(column.total, String(total), `the total of ${column.day}`);
        assert.equal(column.bars > 0, total > 0, `the bars of ${column.day}`);
        assert.equal(column.weekday, column.expectedWeekday);
      });
      // The drawing scales with the card: its text must not shrink below 10 px at 390 px.
      const smallest = await card.locator(".day-chart").evaluate((chart) => {
        const scale = chart.getBoundingClientRect().width / chart.viewBox.baseVal.width;
        return Math.min(...[...chart.querySelectorAll("text")].map((t) => parseFloat(getComputedStyle(t).fontSize) * scale));
      });
      assert.ok(smallest >= 10, `the chart's smallest text is ${smallest.toFixed(1)} px on a phone`);

      // The table for screen readers: a row per day, a column per label with mail, and a total.
      const table = await card.locator("table", { has: page.locator("caption", { hasText: "per day" }) }).evaluate((t) => ({
        headers: [...t.tHead.rows[0].cells].map((c) => c.textContent),
        rows: [...t.tBodies[0].rows].map((r) => ({ day: r.querySelector("th time").getAttribute("datetime"), cells: [...r.cells].slice(1).map((c) => c.textContent) })),
      }));
      const names = new Map(stats.label_counts.map((c) => [c.key, c.name.split("/").pop()]));
      const keys = [...new Set(stats.daily.flatMap((d) => Object.keys(d.counts)))].filter((key) => key !== "briefed");
      assert.equal(table.headers[0], "Day");
      assert.equal(table.headers.at(-1), "Total");
      assert.deepEqual([...table.headers.slice(1, -1)].sort(), keys.map((key) => names.get(key) || key).sort());
      assert.deepEqual(table.rows.map((r) => r.day), stats.daily.map((d) => d.day));
      table.rows.forEach((row, i) => {
        const counts = stats.daily[i].counts;
        table.headers.slice(1, -1).forEach((header, column) => {
          const key = keys.find((k) => (names.get(k) || k) === header);
          assert.equal(row.cells[column], String(counts[key] || 0), `${header} on ${row.day}`);
        });
        assert.equal(row.cells.at(-1), String(sum(counts)), `the total on ${row.day}`);
      });
    });
  });

  test("a sender suggested as a VIP is confirmed from the VIP card; the focus moves on and their mail to VIP", async () => {
    // Three recent messages from one person, stored by a briefing, make them a suggestion.
    const person = { name: "Mara Lindqvist", email: "mara.lindqvist@lindqvist-studio.example" };
    for (const subject of ["Studio visit on Thursday", "The sketches you asked for", "Dinner after the opening?"]) {
      const added = await server.gmail("/_emulator/messages", {
        method: "POST",
        body: { from: `"${person.name}" <${person.email}>`, to: "jordan.lee@example.com", subject, text: `Hi Jordan,\n\n${subject}\n\nMara`, labels: ["INBOX", "UNREAD"] },
      });
      assert.equal(added.status, 200);
    }
    const briefing = await server.request("/api/briefing/run", { method: "POST", body: { account_name: "sandbox" } });
    assert.equal(briefing.status, 200);
    assert.equal(briefing.json.runs[0].error, null);
    const suggestions = async () => (await server.request("/api/accounts/sandbox/vip-suggestions")).json.suggestions;
    assert.ok((await suggestions()).some((s) => s.email === person.email && s.count === 3), "the server suggests the person");

    await withInbox(async (page) => {
      const card = page.locator("section[aria-labelledby=vip-heading]");
      const item = card.locator(`.vip-suggestion[data-email="${person.email}"]`);
      await item.waitFor();
      const text = await item.textContent();
      assert.ok(text.includes(person.name) && text.includes("3 messages"), `the suggestion shows the name and the count: ${text}`);
      const order = await card.locator(".vip-suggestion").evaluateAll((items) => items.map((i) => i.dataset.email));
      const at = order.indexOf(person.email);
      const neighbour = order[at + 1] ?? order[at - 1];
      // With the next suggestion (or the one before) to act on, the focus goes there; else to
      // the sender's new entry in the VIP list.
      const expectedFocus = neighbour ? `suggested:confirm:${neighbour}` : `vip:snooze:${person.email}`;

      // The request is held in the browser until the page has been checked: the card must
      // change before the server answers.
      let release;
      const held = new Promise((resolve) => (release = resolve));
      let posted = false;
      await page.route("**/api/vips", async (route) => {
        if (route.request().method() === "POST") {
          posted = true;
          await held;
        }
        await route.continue();
      });
      const confirm = item.getByRole("button", { name: `Confirm: ${person.email}` });
      await confirm.focus();
      const refreshed = page.waitForResponse((r) => r.url().endsWith("/api/accounts/sandbox/vip-suggestions") && r.request().method() === "GET");
      await page.keyboard.press("Enter");
      await card.locator(`.vip-item[data-vip-list="vip"][data-email="${person.email}"] .badge`, { hasText: "VIP" }).waitFor();
      assert.ok(posted, "the confirmation was sent");
      assert.equal(await item.count(), 0, "the suggestion left the list");
      const focusKey = () => page.evaluate(() => document.activeElement?.dataset.focusKey || null);
      assert.equal(await focusKey(), expectedFocus);
      release();

      await eventually(async () => (await server.request("/api/vips")).json.confirmed.some((v) => v.email === person.email && v.account_name === "sandbox"), "the VIP to be stored");
      assert.ok(!(await suggestions()).some((s) => s.email === person.email), "the server no longer suggests a confirmed VIP");
      assert.equal((await inboxLists()).vip.filter((m) => m.sender_email === person.email).length, 3, "their mail is listed under VIP");
      await page.locator("#inbox-tab-vip .tab-count").filter({ hasText: /^[1-9]/ }).waitFor();
      // The suggestions are read again after the action; the focus stays where it went.
      await refreshed;
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
      assert.equal(await card.locator(`.vip-suggestion[data-email="${person.email}"]`).count(), 0);
      assert.equal(await focusKey(), expectedFocus);
    });
  });
});
