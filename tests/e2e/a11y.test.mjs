// Every page, view and dialog of the dashboard through the accessibility gate (a11y.mjs), with
// long real-world values in the data. A new view or dialog is one more line below.
import assert from "node:assert/strict";
import { writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { LONG_VALUES, createGate } from "./a11y.mjs";
import {
  buildReleaseArchive,
  launchBrowser,
  loginFailuresFile,
  pinSettings,
  sessionCookieFor,
  setPin,
  startFakeAnthropic,
  startFakeProvisioning,
  startFakeReleases,
  startGmailEmulator,
  startSandbox,
  startServer,
} from "./support.mjs";

const FAKE_TUNNEL_DAEMON = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "fakes", "fake-cloudflared");

let chromium;
let server;
let sandbox;
let fresh; // a new install, for the wizard's steps
let gate;

// axe findings of moderate or minor impact accepted on purpose, by rule id, with the reason.
// Serious and critical ones are never accepted. (None are needed today.)
const ACCEPTED = {};

// The longest topic ntfy takes.
const LONG_TOPIC = "nimbal-email-finance-operations-archive-2026-notifications-0123";

// An OAuth client file whose consent page is never visited (the page's tab is not really
// opened): the wizard waits for Google. Its endpoints are those of the Gmail emulator that
// stands in for Google, the only loopback ones the product accepts.
function silentClient(google) {
  return {
    installed: {
      client_id: "1234567890-gate.apps.googleusercontent.com",
      client_secret: "gate-secret",
      auth_uri: `${google.url}/o/oauth2/auth`,
      token_uri: `${google.url}/token`,
      redirect_uris: ["http://localhost"],
    },
  };
}
let google; // the fresh install's stand-in for Google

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
  google = await startGmailEmulator();
  const freshStarted = startServer({ env: { NIMBAL_EMAIL_GMAIL_API_URL: google.url } });
  server = await startServer({ settings: { setup_completed: true } });
  sandbox = await sandboxStarted;
  fresh = await freshStarted;
  // The push step with a saved topic shows its QR code.
  assert.equal((await fresh.request("/api/setup/push/topic", { method: "POST", body: { topic: LONG_TOPIC, base_url: "https://ntfy.sh" } })).status, 200);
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
  await fresh?.stop();
  await google?.stop();
  await chromium?.close();
});

const heading = (level, name) => (page) => page.getByRole("heading", { level, name }).waitFor();
const accountsReady = async (page) => {
  await page.locator(`li.account-item[data-account="home"] .account-auth`).filter({ hasText: /Google/ }).waitFor();
  await page.locator(".voice-current").filter({ hasText: LONG_VALUES.accountName }).waitFor();
};
const stepReady = (name) => heading(2, name);
// The queue and the rules, loaded (listed or empty).
const draftsReady = async (page) => {
  await page.locator(".pending-card .pending-list, .pending-card .empty-state").first().waitFor();
  await page.locator(".rules-list-box .rule-list, .rules-list-box .empty-state").first().waitFor();
  await page.locator("#rule-form-heading").waitFor();
};
// The briefing card and the status line above the views, loaded.
const briefingReady = async (page) => {
  await page.locator(".briefing-wake").getByText("Scheduled wake isn't supported on this OS.").waitFor();
  await page.locator("#briefing-status .badge").waitFor();
};

describe("accessibility gate", () => {
  test("dashboard views", async () => {
    const url = server.url;
    await gate.view("Inbox", `${url}/#/inbox`, { ready: heading(1, "Inbox"), accept: ACCEPTED });
    await gate.view("Drafts", `${url}/#/drafts`, { ready: draftsReady, accept: ACCEPTED });
    // No Anthropic key on this server: the view says where to add one.
    await gate.view("Chat without a key", `${url}/#/chat`, { ready: (page) => page.getByText("The assistant needs an Anthropic API key", { exact: true }).waitFor(), accept: ACCEPTED });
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
    const url = `${fresh.url}/setup`;
    // The step's panel drawn, then put in the state to check.
    const step = (name, then) => async (page) => {
      await heading(2, name)(page);
      if (then) await then(page);
    };
    await gate.view("Setup: welcome, the sample mailbox explained", `${url}#welcome`, {
      ready: step("Welcome", async (page) => {
        await page.getByRole("button", { name: "Explore with a sample mailbox" }).click();
        await page.locator("#sandbox-help").waitFor();
      }),
      accept: ACCEPTED,
    });
    await gate.view("Setup: Anthropic key refused", `${url}#anthropic_key`, {
      ready: step("Anthropic API key", async (page) => {
        await page.getByLabel("API key", { exact: true }).fill("not-a-key-0123456789");
        await page.getByRole("button", { name: "Test and save" }).click();
        await page.locator("#anthropic-key-error").waitFor();
      }),
      accept: ACCEPTED,
    });
    // Long values in the list of accounts, and problems under the fields.
    await gate.view("Setup: Gmail account with errors", `${server.url}/setup#add_account`, {
      ready: step("Gmail account", async (page) => {
        await page.locator(".mini-list li").filter({ hasText: LONG_VALUES.address }).waitFor();
        await page.getByLabel("Short name").fill("Home Mail");
        await page.getByLabel("Gmail address").fill("a@b");
        await page.getByRole("button", { name: "Sign in with Google" }).click();
        await page.locator("#account-email-error").waitFor();
      }),
      accept: ACCEPTED,
    });
    await gate.view("Setup: waiting for Google", `${url}#add_account`, {
      ready: step("Gmail account", async (page) => {
        await page.getByLabel("Short name").fill(LONG_VALUES.shortName);
        await page.getByLabel("Gmail address").fill(LONG_VALUES.address);
        await page.getByLabel("OAuth client file").setInputFiles({ name: "client_secret_1234567890-gate.apps.googleusercontent.com.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify(silentClient(google))) });
        // The Google tab is taken as opened without opening one: a page that opened another
        // is not painted again until it is shown, and the gate compares what is painted.
        await page.evaluate(() => {
          window.open = () => ({ closed: false, focus() {}, close() {} });
        });
        await page.getByRole("button", { name: "Sign in with Google" }).click();
        await page.locator(".oauth-waiting").waitFor();
      }),
      accept: ACCEPTED,
    });
    await gate.view("Setup: access PIN", `${url}#access_pin`, { ready: stepReady("Access PIN"), accept: ACCEPTED });
    await gate.view("Setup: remote access", `${url}#remote_access`, { ready: stepReady("Remote access"), accept: ACCEPTED });
    await gate.view("Setup: phone notifications", `${url}#push`, {
      ready: step("Phone notifications", (page) => page.waitForFunction(() => document.querySelector(".qr-figure img")?.naturalWidth > 0)),
      accept: ACCEPTED,
    });
    await gate.view("Setup: usage data", `${url}#telemetry`, { ready: stepReady("Usage data"), accept: ACCEPTED });
    await gate.view("Setup: briefing time", `${url}#schedule`, { ready: step("Briefing time", (page) => page.locator("#setup-briefing-hour").waitFor()), accept: ACCEPTED });
    await gate.view("Setup: finish", `${url}#finish`, { ready: step("Finish", (page) => page.locator(".setup-summary").waitFor()), accept: ACCEPTED });
    await gate.view("Setup: a finished install", `${server.url}/setup#finish`, { ready: step("Finish", (page) => page.getByText("Setup is complete.").waitFor()), accept: ACCEPTED });
    await gate.view("Setup: the sandbox", `${sandbox.url}/setup#welcome`, { ready: step("Welcome", (page) => page.getByText("This is the sandbox").waitFor()), accept: ACCEPTED });
  });

  test("drafts, the reply editor and a new message", async () => {
    // A mailbox of its own whose model (a local fake) drafts: a rule for the sender with long
    // values makes the briefing queue a reply to the long message.
    const model = await startFakeAnthropic({ text: `Hello Alexandra,\n\nThanks, the new rates are fine. The annex is here:\n${LONG_VALUES.url}\n\nBest,\nJordan` });
    const mail = await startSandbox({ env: { ANTHROPIC_BASE_URL: model.url } });
    try {
      assert.equal((await mail.request("/api/setup/anthropic-key", { method: "POST", body: { key: "sk-ant-gate-0123456789" } })).json?.ok, true);
      for (const rule of [
        { account_name: "sandbox", match_kind: "sender", match_value: LONG_VALUES.address },
        { account_name: "sandbox", match_kind: "category", match_value: "action_needed", enabled: false },
      ])
        assert.equal((await mail.request("/api/auto-draft-rules", { method: "POST", body: rule })).status, 201);
      const added = await mail.gmail("/_emulator/messages", {
        method: "POST",
        body: { from: `"${LONG_VALUES.senderName}" <${LONG_VALUES.address}>`, subject: LONG_VALUES.subject, text: `Could you confirm the new rates?\n${LONG_VALUES.url}`, labels: ["INBOX", "UNREAD"] },
      });
      assert.equal(added.status, 200);
      assert.equal((await mail.request("/api/briefing/run", { method: "POST", body: { account_name: "sandbox" } })).status, 200);
      assert.equal((await mail.request("/api/accounts/sandbox/pending-drafts")).json.drafts.length, 1);

      const drafts = `${mail.url}/#/drafts`;
      const queueReady = async (page) => {
        await draftsReady(page);
        await page.locator(".pending-item .pending-subject", { hasText: LONG_VALUES.subject }).waitFor();
        await page.locator(".rule-item").nth(1).waitFor();
      };
      await gate.view("Drafts waiting for review, with rules", drafts, { ready: queueReady, accept: ACCEPTED });
      await gate.dialog("Discard a pending draft", drafts, { ready: queueReady, opener: (page) => page.getByRole("button", { name: /^Discard the reply/ }), accept: ACCEPTED });
      await gate.dialog("New message with errors", drafts, {
        ready: queueReady,
        opener: (page) => page.getByRole("button", { name: "New message" }),
        act: async (page, dialog) => {
          await dialog.getByLabel("To", { exact: true }).fill(LONG_VALUES.address.replace(".co.uk", ""));
          await dialog.getByRole("button", { name: "Send" }).click();
          await dialog.locator("#compose-body-error").waitFor();
        },
        accept: ACCEPTED,
      });

      // The reader of the long message with a drafted reply, whose send Gmail refused.
      const lists = (await mail.request("/api/accounts/sandbox/inbox")).json;
      const list = Object.keys(lists).find((key) => Array.isArray(lists[key]) && lists[key].some((m) => m.msg_id === added.json.id));
      const inbox = `${mail.url}/#/inbox`;
      const row = (page) => page.locator(`.vlist-row[data-key="${added.json.id}"]`);
      await gate.dialog("Message reader with a refused reply", inbox, {
        ready: async (page) => {
          await page.locator(".vlist-row").first().waitFor();
          await page.locator(`#inbox-tab-${list}`).click();
          await row(page).waitFor();
        },
        opener: row,
        act: async (page, dialog) => {
          await dialog.getByRole("button", { name: "Reply", exact: true }).click();
          await dialog.getByRole("button", { name: "Draft with my voice" }).click();
          await page.waitForFunction(() => document.activeElement?.matches("textarea.reply-body") && document.activeElement.value.length > 0);
          assert.equal((await mail.gmail("/_emulator/faults", { method: "POST", body: { method: "POST", path: "/gmail/v1/users/*/messages/send", status: 500, count: 1 } })).status, 200);
          await page.keyboard.press("Control+Enter");
          await dialog.locator(".reply .form-error").waitFor();
        },
        accept: ACCEPTED,
      });
    } finally {
      await mail.stop();
      await model.stop();
    }
  });

  test("chat with a conversation and a card waiting for approval", async () => {
    // A mailbox of its own whose model (a local fake) streams a reply with long values, runs a
    // search, and asks to label two messages with a long label name.
    const model = await startFakeAnthropic();
    const mail = await startSandbox({ env: { ANTHROPIC_BASE_URL: model.url } });
    try {
      assert.equal((await mail.request("/api/setup/anthropic-key", { method: "POST", body: { key: "sk-ant-gate-0123456789" } })).json?.ok, true);
      const ids = [];
      for (const subject of [LONG_VALUES.subject, "Annex B, signed"]) {
        const added = await mail.gmail("/_emulator/messages", {
          method: "POST",
          body: { from: `"${LONG_VALUES.senderName}" <${LONG_VALUES.address}>`, subject, text: `The annex is here:\n${LONG_VALUES.url}`, labels: ["INBOX", "UNREAD"] },
        });
        assert.equal(added.status, 200);
        ids.push(added.json.id);
      }
      model.script([
        {
          text: `${LONG_VALUES.senderName} sent “${LONG_VALUES.subject}” with this link:\n${LONG_VALUES.url}\nLet me find the rest of the thread.`,
          tools: [{ id: "toolu_gate_search", name: "search_emails", input: { query: `from:${LONG_VALUES.address}` } }],
        },
        { text: "Two messages belong together. Shall I label them?", tools: [{ id: "toolu_gate_label", name: "label_emails", input: { msg_ids: ids, label_name: LONG_VALUES.category } }] },
      ]);
      await gate.view("Chat with a card waiting for approval", `${mail.url}/#/chat`, {
        ready: async (page) => {
          await page.locator(".chat-connection", { hasText: "Connected" }).waitFor();
          await page.getByRole("textbox", { name: "Message to the assistant" }).fill(`What did ${LONG_VALUES.address} send about the contract?`);
          await page.keyboard.press("Enter");
          await page.getByRole("group", { name: "Apply label" }).getByRole("button", { name: "Approve" }).waitFor();
          await page.locator('.chat-tool[data-tool-id="toolu_gate_search"][data-state="done"]').waitFor();
        },
        accept: ACCEPTED,
      });
      // The same conversation, with its card, docked beside the inbox.
      await gate.view("Inbox with the assistant docked", `${mail.url}/#/inbox`, {
        ready: async (page) => {
          await page.getByRole("heading", { level: 1, name: "Inbox" }).waitFor();
          const toggle = page.getByRole("button", { name: "Assistant", exact: true });
          if ((await toggle.getAttribute("aria-expanded")) !== "true") await toggle.click();
          await page.locator("#inbox-assistant").getByRole("group", { name: "Apply label" }).getByRole("button", { name: "Approve" }).waitFor();
        },
        accept: ACCEPTED,
      });
      assert.deepEqual(model.problems, []);
    } finally {
      await mail.stop();
      await model.stop();
    }
  });

  test("remote access and updates", async () => {
    // A server with a provisioning service, a release service with a new version whose notes
    // are long, and the fake tunnel daemon; first without a PIN, then with one, then set up.
    const provisioning = await startFakeProvisioning({ hostname: "nimbal-email-finance-operations-0f3a9c2e7b.tunnel.example.net" });
    const releases = await startFakeReleases();
    const archive = await buildReleaseArchive("9.9.9");
    releases.archive = archive.buffer;
    releases.latest = {
      version: "9.9.9",
      released_at: "2026-03-02T09:00:00Z",
      release_notes: `Faster morning briefings for mailboxes with many labels.\nReplies drafted in your voice keep the quoted thread.\nA fix for ${LONG_VALUES.address}, whose long address was cut short in the inbox.`,
      sha256: archive.sha256,
    };
    const remote = await startServer({
      settings: { setup_completed: true },
      env: { SORVANE_PROVISION_URL: provisioning.url, SORVANE_RELEASES_URL: releases.url, CLOUDFLARED_BIN: FAKE_TUNNEL_DAEMON, FAKE_CLOUDFLARED_MODE: "stay" },
    });
    try {
      const checked = await remote.request("/api/update-check", { method: "POST", body: {} });
      assert.equal(checked.json?.available, true, JSON.stringify(checked.json));
      const settings = `${remote.url}/#/settings`;
      const wizard = `${remote.url}/setup#remote_access`;
      const remoteCard = (page) => page.locator("section.card", { has: page.getByRole("heading", { level: 2, name: "Remote access" }) });
      const bannerShown = (page) => page.locator("#update-banner").getByText("Nimbal Email 9.9.9 is available", { exact: true }).waitFor();
      const settingsWith = (text) => async (page) => {
        await heading(1, "Settings")(page);
        await bannerShown(page);
        await page.locator(".update-state", { hasText: "Nimbal Email 9.9.9 is available." }).waitFor();
        await remoteCard(page).getByText(text).first().waitFor();
      };

      await gate.view("Settings: remote access before a PIN, an update on offer", settings, { ready: settingsWith("An access PIN is required first"), accept: ACCEPTED });
      await gate.view("Setup: remote access before a PIN", wizard, { ready: (page) => page.getByText("Remote access needs an access PIN").waitFor(), accept: ACCEPTED });

      const cookie = await setPin(remote, "246813");
      const at = cookie.indexOf("=");
      await chromium.context.addCookies([{ name: cookie.slice(0, at), value: cookie.slice(at + 1), url: remote.url }]);
      // The same address as the view before: the page is loaded again to read the new state.
      await gate.view("Setup: remote access offered", wizard, {
        ready: async (page) => {
          await page.reload();
          await page.getByRole("button", { name: "Set up remote access" }).waitFor();
        },
        accept: ACCEPTED,
      });

      provisioning.refusal = { status: 403, error: "This installation may not create tunnels for finance-operations.example.co.uk." };
      await gate.view("Settings: remote access refused", settings, {
        ready: async (page) => {
          await settingsWith("Set up remote access")(page);
          await remoteCard(page).getByRole("button", { name: "Set up remote access" }).click();
          await remoteCard(page).getByRole("alert").waitFor();
        },
        accept: ACCEPTED,
      });

      provisioning.refusal = null;
      const provisioned = await remote.request("/api/setup/remote-access", { method: "POST", body: {}, cookie });
      assert.equal(provisioned.status, 200, JSON.stringify(provisioned.json));
      const qrDrawn = (page) => page.waitForFunction(() => document.querySelector(".qr-figure img")?.naturalWidth > 0);
      await gate.view("Settings: remote access running, an update on offer", settings, {
        ready: async (page) => {
          await page.reload();
          await settingsWith("Allow remote access")(page);
          await remoteCard(page).locator(".tunnel-state", { hasText: "Status: Running" }).waitFor({ timeout: 30_000 });
          await qrDrawn(page);
        },
        accept: ACCEPTED,
      });
      await gate.view("Setup: remote access set up", wizard, { ready: qrDrawn, accept: ACCEPTED });

      // Switched on, but the tunnel cannot start (its token file is empty): the notice over
      // every view.
      await writeFile(path.join(remote.home, "credentials", "cloudflared.token"), "");
      for (const enabled of [false, true]) {
        const switched = await remote.request("/api/remote-access", { method: "PUT", body: { enabled }, cookie });
        assert.equal(switched.status, 200, JSON.stringify(switched.json));
      }
      await gate.view("Inbox: remote access down, an update on offer", `${remote.url}/#/inbox`, {
        ready: async (page) => {
          await bannerShown(page);
          await page.locator("#tunnel-notice").getByText("Remote access is not working.").waitFor();
        },
        accept: ACCEPTED,
      });
    } finally {
      await chromium.context.clearCookies();
      await remote.stop();
      await provisioning.stop();
      await releases.stop();
    }
  });

  test("wrong PINs at sign-in", async () => {
    const settings = { setup_completed: true, ...pinSettings("246813") };
    const guessed = await startServer({ settings, files: { "login-failures.json": loginFailuresFile(12) } });
    try {
      await chromium.context.clearCookies();
      await gate.view("Login: wrong PINs, sign-in waits", `${guessed.url}/login`, { ready: (page) => page.locator("#login-attempts-notice").waitFor(), accept: ACCEPTED });
      await chromium.context.addCookies([{ ...sessionCookieFor(settings), url: guessed.url }]);
      await gate.view("Inbox: wrong PINs at sign-in", `${guessed.url}/#/inbox`, { ready: (page) => page.locator("#signin-notice").waitFor(), accept: ACCEPTED });
      await gate.view("Settings: wrong PINs at sign-in", `${guessed.url}/#/settings`, { ready: (page) => page.locator("#pin-attempts").waitFor(), accept: ACCEPTED });
    } finally {
      await chromium.context.clearCookies();
      await guessed.stop();
    }
  });

  test("login page", async () => {
    // Last: once a PIN is set, the dashboard's pages need a session.
    assert.equal((await server.request("/api/setup/access-pin", { method: "POST", body: { pin: "2468" } })).status, 200);
    await chromium.context.clearCookies();
    await gate.view("Login", `${server.url}/login`, { ready: heading(1, "Enter your access PIN"), accept: ACCEPTED });
  });
});
