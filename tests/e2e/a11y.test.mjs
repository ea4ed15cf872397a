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

before(async () => {
  chromium = await launchBrowser();
  // The inbox with mail to triage: the sandbox's mailbox after a briefing.
  const sandboxStarted = startSandbox();
  server = await startServer({ settings: { setup_completed: true } });
  sandbox = await sandboxStarted;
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
    const inboxReady = async (page) => {
      await page.locator(".vlist-row").first().waitFor();
      await page.locator("#briefing-heading").waitFor();
      await page.locator(".backlog-runs > :not(.loading)").first().waitFor();
    };
    const toolbar = (name) => (page) => page.getByRole("toolbar").getByRole("button", { name });
    await gate.view("Inbox with mail", url, { ready: inboxReady, accept: ACCEPTED });
    await gate.dialog("Message reader", url, {
      ready: inboxReady,
      opener: (page) => page.locator(".vlist-row[aria-selected=true]"),
      act: (page, dialog) => dialog.locator(".message-body:not([aria-busy])").waitFor(),
      accept: ACCEPTED,
    });
    await gate.dialog("Move to a category", url, { ready: inboxReady, opener: toolbar("Move to…"), accept: ACCEPTED });
    await gate.dialog("VIP sender", url, { ready: inboxReady, opener: toolbar("VIP…"), accept: ACCEPTED });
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
