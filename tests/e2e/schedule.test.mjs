// The morning briefing in the dashboard against the real server: the schedule edited in
// Settings reaches the settings file and moves the next run at once, the wake section says
// what this system allows, and the status line above the views tells how today's briefing
// went and runs it on demand.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, startServer } from "./support.mjs";

let chromium;
let server;

before(async () => {
  chromium = await launchBrowser();
  server = await startServer({
    settings: { setup_completed: true, briefing_hour: 7, briefing_minute: 0, briefing_weekdays_only: true },
  });
});
after(async () => {
  await server?.stop();
  await chromium?.close();
});

async function withPage(body) {
  const { page, errors, close } = await openPage(chromium);
  try {
    await body(page);
    assert.deepEqual(errors, [], "script errors on the page");
  } finally {
    await close();
  }
}

/** The weekday ("Tuesday") of the next 21:15 on Pacific clocks, every day counting. */
function nextPacificWeekday(hour, minute) {
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat("en-US", { timeZone: "America/Los_Angeles", weekday: "long", hour: "numeric", minute: "numeric", hourCycle: "h23" })
      .formatToParts(new Date())
      .map((p) => [p.type, p.value]),
  );
  const days = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
  const today = days.indexOf(parts.weekday);
  const beforeTime = Number(parts.hour) * 60 + Number(parts.minute) < hour * 60 + minute;
  return days[(today + (beforeTime ? 0 : 1)) % 7];
}

describe("morning briefing", () => {
  test("the schedule is edited in Settings and moves the next run", async () => {
    await withPage(async (page) => {
      await page.goto(`${server.url}/#/settings`);
      const card = page.locator("section[aria-labelledby=briefing-schedule-heading]");
      await card.getByText(/^Next briefing: (Mon|Tue|Wed|Thu|Fri) 7:00 AM$/).waitFor();
      await card.getByText("Pacific time (America/Los_Angeles)", { exact: false }).first().waitFor();
      assert.equal(await card.getByLabel("Hour").inputValue(), "7");
      assert.equal(await card.getByLabel("Minute").inputValue(), "0");
      assert.equal(await card.getByLabel("Weekdays only").isChecked(), true);

      await card.getByLabel("Hour").selectOption({ label: "9 PM" });
      await card.getByLabel("Minute").selectOption({ label: "15" });
      await card.getByLabel("Weekdays only").uncheck();
      await card.getByRole("button", { name: "Save schedule" }).click();
      const weekday = nextPacificWeekday(21, 15);
      await card.getByText(`Schedule saved. Next briefing: ${weekday} 09:15 PM.`).waitFor();
      await card.getByText(`Next briefing: ${weekday} 09:15 PM`, { exact: true }).waitFor();

      const stored = await server.request("/api/setup/briefing-schedule");
      assert.deepEqual(stored.json, { hour: 21, minute: 15, weekdays_only: false, next_fire: "", enabled: true });
      // The status line follows at once.
      await page.locator("#briefing-status").getByText(`Next briefing ${weekday.slice(0, 3)} 9:15 PM (Pacific time)`).waitFor();
    });
  });

  test("the wake section says what this system allows", async () => {
    await withPage(async (page) => {
      await page.goto(`${server.url}/#/settings`);
      const wake = page.locator(".briefing-wake");
      await wake.getByText("Scheduled wake isn't supported on this OS.").waitFor();
      assert.equal(await wake.getByRole("button").count(), 0, "no action where the system has no wake");
    });
  });

  test("the status line tells how today went and runs the briefing on demand", async () => {
    const status = (page) => page.locator("#briefing-status");
    await withPage(async (page) => {
      await page.goto(`${server.url}/#/inbox`);
      await status(page).getByText(/^Next briefing .+ \(Pacific time\)$/).waitFor();
      await status(page).locator(".badge").filter({ hasText: /^(Scheduled|Late|Missed|Day off)$/ }).waitFor();

      // No account yet: nothing to brief, and the page says so.
      await status(page).getByRole("button", { name: "Run now" }).click();
      await page.locator(".toast").getByText("No account is enabled, so there was nothing to brief.").waitFor();

      // An account without Google access: the run fails, and the status line shows why.
      const created = await server.request("/api/accounts", { method: "POST", body: { name: "work", email: "work@example.com", enabled: true } });
      assert.equal(created.status, 201);
      await status(page).getByRole("button", { name: "Run now" }).click();
      await page.locator(".toast").getByText(/^Briefing for work failed: /).waitFor();
      await status(page).locator(".badge", { hasText: "Failed" }).waitFor();
      await status(page).getByText(/^The last briefing failed: /).waitFor();
      const health = await server.request("/api/briefing/health");
      assert.equal(health.json.state, "ran");
      assert.match(health.json.last_run_at, /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?-0[78]:00$/);
      assert.equal(typeof health.json.last_run_error, "string");
    });
  });

  test("the briefing can be paused in Settings and the status line says so", async () => {
    await withPage(async (page) => {
      await page.goto(`${server.url}/#/settings`);
      const card = page.locator("section[aria-labelledby=briefing-schedule-heading]");
      const every = card.getByLabel("Run the briefing every morning");
      assert.equal(await every.isChecked(), true);
      await every.uncheck();
      await card.getByRole("button", { name: "Save schedule" }).click();
      await card.getByText("Schedule saved. The briefing is paused.", { exact: false }).waitFor();
      await card.getByText("Paused: no briefing runs by itself.").waitFor();
      const status = page.locator("#briefing-status");
      await status.getByText("Morning briefing paused").waitFor();
      const health = await server.request("/api/briefing/health");
      assert.equal(health.json.enabled, false);
      assert.equal(health.json.next_fire, null);

      // After a reload the choice is still there; turning it back on brings the next run back.
      await page.reload();
      const again = page.locator("section[aria-labelledby=briefing-schedule-heading]").getByLabel("Run the briefing every morning");
      await again.waitFor();
      assert.equal(await again.isChecked(), false);
      await again.check();
      await page.locator("section[aria-labelledby=briefing-schedule-heading]").getByRole("button", { name: "Save schedule" }).click();
      await status.getByText(/^Next briefing .+ \(Pacific time\)$/).waitFor();
    });
  });
});
