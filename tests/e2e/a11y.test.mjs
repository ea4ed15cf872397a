// Every page, view and dialog of the dashboard through the accessibility gate (a11y.mjs), with
// long real-world values in the data. A new view or dialog is one more line below.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { LONG_VALUES, createGate } from "./a11y.mjs";
import { launchBrowser, startSandbox, startServer } from "./support.mjs";

let chromium;
let server;
let sandbox;
let gate;

// axe findings of moderate or minor impact accepted on purpose, by rule id, with the reason.
// Serious and critical ones are never accepted. (None are needed today.)
const ACCEPTED = {};

// The list of the triaged inbox that holds the message with long values (set in before()).
let longList;

/**
 * Puts a message with long values in the sandbox's mailbox and triages it with a briefing,
 * snoozes its sender as a VIP (the VIP card lists the address; the message stays in its
 * list), then sweeps the last days' backlog, so the backlog card lists a finished sweep.
 * Returns the inbox list that holds the long message.
 */
async function prepareSandboxInbox() {
  const added = await sandbox.gmail("/_emulator/messages", {
    method: "POST",
    body: {
      from: `"${LONG_VALUES.senderName}" <${LONG_VALUES.address}>`,
      to: "jordan.lee@example.com",
      subject: LONG_VALUES.subject,
      text: `Hello Jordan,\n\nThe revised schedule and the signed annex B are in the portal:\n${LONG_VALUES.url}\n\nCould you confirm the new rates by Friday?\n\nAlexandra`,
    },
  });
  assert.equal(added.status, 200);
  const briefing = await sandbox.request("/api/briefing/run", { method: "POST", body: { account_name: "sandbox" } });
  assert.equal(briefing.status, 200);
  assert.equal(briefing.json.runs[0].error, null);
  const inbox = (await sandbox.request("/api/accounts/sandbox/inbox")).json;
  const list = ["important", "action_needed", "personal", "vip", "follow_up", "uncategorized"].find((key) => inbox[key]?.some((m) => m.msg_id === added.json.id));
  assert.ok(list, "the briefing lists the message with long values");
  const vip = await sandbox.request("/api/vips", { method: "POST", body: { email: LONG_VALUES.address, action: "snooze", account_name: "sandbox" } });
  assert.equal(vip.status, 200);

  const day = (offset) => new Date(Date.now() + offset * 86_400_000).toISOString().slice(0, 10);
  const sweep = await sandbox.request("/api/backlog/run", {
    method: "POST",
    body: { account_name: "sandbox", since: `${day(-3)}T00:00:00`, until: `${day(1)}T00:00:00`, delay_seconds: 0 },
  });
  assert.equal(sweep.status, 202);
  for (const deadline = Date.now() + 30_000; ; ) {
    const run = (await sandbox.request("/api/backlog/status?account_name=sandbox&limit=1")).json.runs[0];
    if (run.run_id === sweep.json.run_id && run.state === "completed") break;
    assert.ok(run.state !== "failed", `the backlog sweep failed: ${run.error}`);
    assert.ok(Date.now() < deadline, "the backlog sweep did not finish within 30 s");
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  return list;
}

before(async () => {
  chromium = await launchBrowser();
  // The inbox with mail to triage: the sandbox's mailbox after a briefing.
  const sandboxStarted = startSandbox();
  server = await startServer({ settings: { setup_completed: true } });
  sandbox = await sandboxStarted;
  longList = await prepareSandboxInbox();
  const accounts = [
    {
      name: LONG_VALUES.shortName,
      email: LONG_VALUES.address,
      display_name: LONG_VALUES.accountName,
      category: LONG_VALUES.category,
      description: LONG_VALUES.subject,
      enabled: true,
    },
    { name: "home", email: "home@example.com", enabled: false },
  ];
  for (const body of accounts) assert.equal((await server.request("/api/accounts", { method: "POST", body })).status, 201);
  assert.equal((await server.request("/api/primary-voice", { method: "PUT", body: { name: LONG_VALUES.shortName } })).status, 200);
  gate = await createGate(chromium);
});

after(async () => {
  if (gate) console.log(gate.timings.map(([label, ms, phases]) => `${label}: ${ms} ms (${phases})`).join("\n"));
  await gate?.close();
  await server?.stop();
  await sandbox?.stop();
  await chromium?.close();
});

const heading = (level, name) => (page) => page.getByRole("heading", { level, name }).waitFor();
const accountsReady = async (page) => {
  await page.locator(`li.account-item[data-account="home"] .account-auth`).filter({ hasText: /Google/ }).waitFor();
  await page.locator(".voice-current").filter({ hasText: LONG_VALUES.accountName }).waitFor();
};
const stepReady = (name) => heading(2, name);
// The briefing card and the status line above the views, loaded.
const briefingReady = async (page) => {
  await page.locator(".briefing-wake").getByText("Scheduled wake isn't supported on this OS.").waitFor();
  await page.locator("#briefing-status .badge").waitFor();
};

describe("accessibility gate", () => {
  test("dashboard views", async () => {
    const url = server.url;
    await gate.view("Inbox", `${url}/#/inbox`, { ready: heading(1, "Inbox"), accept: ACCEPTED });
    await gate.view("Drafts", `${url}/#/drafts`, { ready: heading(1, "Drafts"), accept: ACCEPTED });
    await gate.view("Chat", `${url}/#/chat`, { ready: heading(1, "Chat"), accept: ACCEPTED });
    await gate.view("Accounts", `${url}/#/accounts`, { ready: accountsReady, accept: ACCEPTED });
    await gate.view("Settings", `${url}/#/settings`, { ready: heading(1, "Settings"), accept: ACCEPTED });
    await gate.view("Settings: morning briefing", `${url}/#/settings`, { ready: briefingReady, accept: ACCEPTED });
  });

  test("inbox with mail and its dialogs", async () => {
    const url = `${sandbox.url}/#/inbox`;
    const longRow = (page) => page.locator(".vlist-row").filter({ has: page.locator(".row-subject", { hasText: LONG_VALUES.subject }) });
    // The message with long values is the current row (the newest of its list), so the
    // reader and the dialogs below show it; the VIP card lists its sender, the backlog card
    // the finished sweep.
    const inboxReady = async (page) => {
      await page.locator(".vlist-row").first().waitFor();
      await page.locator("#briefing-heading").waitFor();
      await page.locator(".vip-email", { hasText: LONG_VALUES.address }).waitFor();
      await page.locator(".backlog-runs .run-item .badge", { hasText: "Completed" }).first().waitFor();
      const tab = page.locator(`#inbox-tab-${longList}`);
      if ((await tab.getAttribute("aria-selected")) !== "true") await tab.click();
      await longRow(page).and(page.locator("[aria-selected=true]")).waitFor();
    };
    const toolbar = (name) => (page) => page.getByRole("toolbar").getByRole("button", { name });
    const shows = (text) => (page, dialog) => dialog.getByText(text).first().waitFor();
    await gate.view("Inbox with mail", url, { ready: inboxReady, accept: ACCEPTED });
    await gate.dialog("Message reader", url, {
      ready: inboxReady,
      opener: longRow,
      act: async (page, dialog) => {
        await dialog.getByRole("heading", { name: LONG_VALUES.subject }).waitFor();
        await dialog.locator(".message-body:not([aria-busy])").filter({ hasText: LONG_VALUES.url }).waitFor();
      },
      accept: ACCEPTED,
    });
    await gate.dialog("Move to a category", url, { ready: inboxReady, opener: toolbar("Move to…"), act: shows(LONG_VALUES.subject), accept: ACCEPTED });
    await gate.dialog("VIP sender", url, { ready: inboxReady, opener: toolbar("VIP…"), act: shows(LONG_VALUES.address), accept: ACCEPTED });
    await gate.dialog("Keyboard shortcuts", url, { ready: inboxReady, opener: (page) => page.getByRole("button", { name: "Shortcuts" }), accept: ACCEPTED });
  });

  test("account dialogs", async () => {
    const url = `${server.url}/#/accounts`;
    const row = (page, name) => page.locator(`li.account-item[data-account="${name}"]`);
    await gate.dialog("Add account", url, { ready: accountsReady, opener: (page) => page.getByRole("button", { name: "Add account" }), accept: ACCEPTED });
    await gate.dialog("Add account with errors", url, {
      ready: accountsReady,
      opener: (page) => page.getByRole("button", { name: "Add account" }),
      act: async (page, dialog) => {
        await dialog.getByLabel("Gmail address").fill("a@b");
        await dialog.getByRole("button", { name: "Add account" }).click();
        await dialog.locator(".field-error").first().waitFor();
      },
      accept: ACCEPTED,
    });
    await gate.dialog("Edit account", url, { ready: accountsReady, opener: (page) => row(page, LONG_VALUES.shortName).getByRole("button", { name: /^Edit / }), accept: ACCEPTED });
    await gate.dialog("Remove account", url, { ready: accountsReady, opener: (page) => row(page, "home").getByRole("button", { name: /^Remove / }), accept: ACCEPTED });
  });

  test("setup wizard", async () => {
    const url = `${server.url}/setup`;
    await gate.view("Setup: welcome", `${url}#welcome`, { ready: stepReady("Welcome"), accept: ACCEPTED });
    await gate.view("Setup: Gmail account", `${url}#add_account`, { ready: stepReady("Gmail account"), accept: ACCEPTED });
    await gate.view("Setup: access PIN", `${url}#access_pin`, { ready: stepReady("Access PIN"), accept: ACCEPTED });
    await gate.view("Setup: a step not available yet", `${url}#finish`, { ready: stepReady("Finish"), accept: ACCEPTED });
  });

  test("login page", async () => {
    // Last: once a PIN is set, the dashboard's pages need a session.
    assert.equal((await server.request("/api/setup/access-pin", { method: "POST", body: { pin: "2468" } })).status, 200);
    await chromium.context.clearCookies();
    await gate.view("Login", `${server.url}/login`, { ready: heading(1, "Enter your access PIN"), accept: ACCEPTED });
  });
});
