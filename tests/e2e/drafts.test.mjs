// Outgoing mail in the dashboard against the real server in sandbox mode, with a local fake of
// Anthropic's Messages API as the model: a reply drafted from the message reader with the
// keyboard, edited and sent, found threaded in the Gmail emulator; a send Gmail refuses keeps
// the text; a new message composed and sent; the briefing's pending drafts sent and discarded
// from the queue; auto-draft rules added, switched and deleted.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { eventually, launchBrowser, openPage, startFakeAnthropic, startSandbox } from "./support.mjs";

const DRAFT_TEXT = "Thanks, see you Friday.";
const SEND_PATH = "/gmail/v1/users/*/messages/send";
const SQLITE = "/usr/bin/sqlite3";

let chromium;
let server;
let model;

before(async () => {
  model = await startFakeAnthropic({ text: DRAFT_TEXT });
  chromium = await launchBrowser();
  server = await startSandbox({ env: { ANTHROPIC_BASE_URL: model.url } });
  // The key is tested against the fake model and saved.
  const key = await server.request("/api/setup/anthropic-key", { method: "POST", body: { key: "sk-ant-e2e-0123456789abcdef" } });
  assert.equal(key.status, 200);
  assert.equal(key.json.ok, true, `the key test failed: ${JSON.stringify(key.json)}`);
});
after(async () => {
  await server?.stop();
  await chromium?.close();
  await model?.stop();
});

async function withPage(hash, body, { ready } = {}) {
  const { page, errors, close } = await openPage(chromium);
  try {
    await page.goto(`${server.url}/${hash}`);
    await (ready ? ready(page) : page.locator("h1").first().waitFor());
    await body(page);
    assert.deepEqual(errors, [], "script errors on the page");
  } finally {
    await close();
  }
}

const inboxReady = (page) => page.locator(".vlist-row").first().waitFor();
const draftsReady = async (page) => {
  await page.getByRole("heading", { level: 1, name: "Drafts" }).waitFor();
  await page.locator(".pending-card .pending-list, .pending-card .empty-state").first().waitFor();
  await page.locator(".rules-list-box .rule-list, .rules-list-box .empty-state").first().waitFor();
};

function focusedRowId(page) {
  return page.evaluate(() => (document.activeElement?.getAttribute("role") === "option" ? document.activeElement.dataset.key : null));
}

function isFocused(locator) {
  return locator.evaluate((node) => node === document.activeElement);
}

async function inboxMessage(id) {
  const lists = (await server.request("/api/accounts/sandbox/inbox")).json;
  for (const list of Object.values(lists)) {
    const found = Array.isArray(list) ? list.find((m) => m.msg_id === id) : null;
    if (found) return found;
  }
  assert.fail(`the server lists no message ${id}`);
}

async function sentMessages() {
  const response = await server.gmail("/_emulator/sent");
  assert.equal(response.status, 200);
  return response.json.messages.map((m) => ({ ...m, text: (m.text || "").replace(/\r\n/g, "\n") }));
}

function replySubject(subject) {
  const text = subject || "(no subject)";
  return /^re:/i.test(text) ? text : `Re: ${text}`;
}

async function pendingDrafts() {
  const response = await server.request("/api/accounts/sandbox/pending-drafts");
  assert.equal(response.status, 200, `pending-drafts answered ${response.status} ${JSON.stringify(response.json)}`);
  return response.json.drafts;
}

async function rules() {
  const response = await server.request("/api/auto-draft-rules");
  assert.equal(response.status, 200, `auto-draft-rules answered ${response.status} ${JSON.stringify(response.json)}`);
  return response.json.rules;
}

/** The app's database file under the server's throw-away home. */
function databaseFile() {
  const search = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) {
        const found = search(full);
        if (found) return found;
      } else if (entry.name.endsWith(".db") && entry.name !== "metrics.db") return full;
    }
    return null;
  };
  const file = search(server.home);
  assert.ok(file, "the server's database file");
  return file;
}

/**
 * Leaves pending drafts as a send cut short by a stop of the app leaves them: claimed for
 * sending ten minutes ago, never finished. Written with the sqlite3 tool, as the app's own
 * process would have left the row.
 */
function leaveStuck(ids) {
  const sql = `UPDATE pending_drafts SET status = 'sending', claimed_at = strftime('%Y-%m-%dT%H:%M:%S', 'now', '-10 minutes') WHERE id IN (${ids.map(Number).join(", ")});`;
  execFileSync(SQLITE, [databaseFile(), sql]);
}

/** Adds messages from `from` to the mailbox and runs a briefing; returns the new messages. */
async function mailAndBriefing(from, subjects) {
  const added = {};
  for (const subject of subjects) {
    const response = await server.gmail("/_emulator/messages", {
      method: "POST",
      body: { from, subject, text: `Hi,\n\nA question about ${subject.toLowerCase()}.\n\nBye`, labels: ["INBOX", "UNREAD"] },
    });
    assert.equal(response.status, 200);
    added[subject] = response.json;
  }
  const briefing = await server.request("/api/briefing/run", { method: "POST", body: { account_name: "sandbox" } });
  assert.equal(briefing.status, 200);
  assert.equal(briefing.json.runs[0].error, null);
  return added;
}

/** The name of the navigation's Drafts link, count included. */
function draftsLinkName(page) {
  return page
    .getByRole("navigation", { name: "Main" })
    .locator('.nav-link[data-view="drafts"]')
    .evaluate((link) => link.textContent.replace(/\s+/g, " ").trim());
}

describe("drafts and replies", () => {
  test("r drafts a reply in the user's voice with visible progress; Escape keeps the edit; Ctrl+Enter sends it into the thread", async () => {
    await withPage(
      "#/inbox",
      async (page) => {
        await page.keyboard.press("j");
        const id = await focusedRowId(page);
        assert.ok(id, "j puts the focus on a message");
        const original = await inboxMessage(id);
        const requestsBefore = model.requests.length;

        const release = model.hold();
        const reader = page.locator("dialog[open]");
        try {
          await page.keyboard.press("r");
          const instructions = reader.getByLabel("Instructions for the draft (optional)");
          await instructions.waitFor();
          assert.equal(await isFocused(instructions), true, "r opens the reply with the focus on its instructions");
          await page.keyboard.type("Say yes to Friday");
          await page.keyboard.press("Enter");
          // The model is still writing: the page says so, and the editor waits for it.
          await reader.locator(".reply-progress").waitFor();
          assert.match(await reader.locator(".reply-progress").textContent(), /Writing a reply in your voice/);
          assert.equal(await reader.getByLabel("Your reply").getAttribute("aria-busy"), "true");
          assert.equal(await reader.getByRole("button", { name: "Drafting…" }).count(), 1);
        } finally {
          release();
        }
        const editor = reader.getByLabel("Your reply");
        await page.waitForFunction(() => document.activeElement?.matches("textarea.reply-body") && !document.activeElement.readOnly);
        await reader.locator(".reply-progress").waitFor({ state: "hidden" });
        assert.equal(await editor.inputValue(), DRAFT_TEXT);
        const asked = model.requests.slice(requestsBefore).map((r) => JSON.stringify(r));
        assert.ok(asked.some((r) => r.includes("Say yes to Friday")), "the instructions reach the model");

        // An edit, then Escape: the reader closes and the focus is back on the message.
        await page.keyboard.press("Control+End");
        await page.keyboard.type("\n\nBest,\nJordan");
        const edited = `${DRAFT_TEXT}\n\nBest,\nJordan`;
        await page.keyboard.press("Escape");
        await reader.waitFor({ state: "detached" });
        assert.equal(await focusedRowId(page), id);

        // Opened again, the reply is there with the edit.
        await page.keyboard.press("o");
        await reader.getByLabel("Your reply").waitFor();
        assert.equal(await reader.getByLabel("Your reply").inputValue(), edited);
        await reader.getByLabel("Your reply").focus();
        await page.keyboard.press("Control+Enter");
        await reader.waitFor({ state: "detached" });
        await page.locator(".toast-success").filter({ hasText: "Reply sent to" }).waitFor();
        assert.equal(await focusedRowId(page), id, "after sending, the focus is back on the message");

        // In Gmail: in the message's thread, answering it, with the reply subject.
        const sent = (await sentMessages()).filter((m) => m.text.includes("Best,\nJordan"));
        assert.equal(sent.length, 1, "the reply was sent once");
        assert.equal(sent[0].text.trim(), edited);
        assert.equal(sent[0].threadId, original.thread_id, "the reply joins the original's thread");
        assert.ok(sent[0].in_reply_to, "In-Reply-To names the original");
        assert.ok(sent[0].references.includes(sent[0].in_reply_to), "References end with the original");
        assert.equal(sent[0].subject, replySubject(original.subject));
        assert.ok(sent[0].to.toLowerCase().includes(original.sender_email.toLowerCase()), `sent to the sender: ${sent[0].to}`);

        // Sent is done: the message opens without a reply in progress.
        await page.keyboard.press("o");
        await reader.locator(".message-body").waitFor();
        assert.equal(await reader.locator("section.reply").isHidden(), true);
        await page.keyboard.press("Escape");
        await reader.waitFor({ state: "detached" });
      },
      { ready: inboxReady },
    );
  });

  test("a reply Gmail refuses stays in the editor with the reason; the next send goes through once", async () => {
    await withPage(
      "#/inbox",
      async (page) => {
        await page.keyboard.press("j");
        await page.keyboard.press("j");
        const id = await focusedRowId(page);
        const original = await inboxMessage(id);
        await page.keyboard.press("r");
        const reader = page.locator("dialog[open]");
        const editor = reader.getByLabel("Your reply");
        await reader.getByLabel("Instructions for the draft (optional)").waitFor();

        // Nothing written yet: the field says so, and nothing is sent.
        await reader.getByRole("button", { name: "Send reply" }).click();
        assert.equal(await editor.getAttribute("aria-invalid"), "true");
        assert.equal(await isFocused(editor), true);
        assert.match(await reader.locator(`#${await editor.getAttribute("id")}-error`).textContent(), /Write your reply/);

        const text = "I can't make it on Friday, sorry. Could we move it to Monday?";
        await editor.fill(text);
        assert.equal(await editor.getAttribute("aria-invalid"), null, "editing clears the error");
        const fault = await server.gmail("/_emulator/faults", { method: "POST", body: { method: "POST", path: SEND_PATH, status: 500, count: 1 } });
        assert.equal(fault.status, 200);
        try {
          await editor.press("Control+Enter");
          const error = reader.locator(".reply .form-error");
          await error.waitFor();
          assert.match(await error.textContent(), /The reply was not sent/);
          assert.match(await error.textContent(), /Your text is kept/);
          assert.equal(await reader.count(), 1, "the reader stays open");
          assert.equal(await editor.inputValue(), text);
          assert.equal((await sentMessages()).filter((m) => m.text.includes("move it to Monday")).length, 0);
        } finally {
          await server.gmail("/_emulator/faults", { method: "DELETE" });
        }

        // Escape and back: still there. Then it goes through.
        await page.keyboard.press("Escape");
        await reader.waitFor({ state: "detached" });
        await page.keyboard.press("r");
        await editor.waitFor();
        assert.equal(await editor.inputValue(), text);
        assert.equal(await isFocused(editor), true, "with text kept, r puts the focus in the editor");
        await page.keyboard.press("Control+Enter");
        await reader.waitFor({ state: "detached" });
        const sent = (await sentMessages()).filter((m) => m.text.includes("move it to Monday"));
        assert.equal(sent.length, 1);
        assert.equal(sent[0].threadId, original.thread_id);
      },
      { ready: inboxReady },
    );
  });

  test("c composes a new message: checked in the page, drafted from instructions, edited and sent", async () => {
    await withPage(
      "#/drafts",
      async (page) => {
        await page.keyboard.press("c");
        const dialog = page.locator("dialog[open]");
        await dialog.getByRole("heading", { name: "New message" }).waitFor();
        const to = dialog.getByLabel("To", { exact: true });
        assert.equal(await isFocused(to), true);

        // The recipient and the instructions are checked before the model is asked.
        await to.fill("sam.carter@example");
        await dialog.getByRole("button", { name: "Draft with my voice" }).click();
        assert.equal(await to.getAttribute("aria-invalid"), "true");
        assert.equal(await isFocused(to), true);
        assert.equal(await dialog.getByLabel("What should it say?").getAttribute("aria-invalid"), "true");

        await to.fill("sam.carter@example.net");
        await page.keyboard.press("Enter");
        assert.equal(await isFocused(dialog.getByLabel("Subject")), true, "Enter moves on to the subject");
        await page.keyboard.type("Lunch on Thursday");
        await page.keyboard.press("Enter");
        await page.keyboard.type("Invite Sam to lunch on Thursday at noon");
        const before = model.requests.length;
        await page.keyboard.press("Tab");
        assert.equal(await isFocused(dialog.getByRole("button", { name: "Draft with my voice" })), true);
        await page.keyboard.press("Enter");
        const body = dialog.getByLabel("Message", { exact: true });
        await page.waitForFunction(() => document.activeElement?.id === "compose-body");
        assert.equal(await body.inputValue(), DRAFT_TEXT);
        assert.ok(model.requests.slice(before).some((r) => JSON.stringify(r).includes("lunch on Thursday at noon")));

        // Escape keeps everything for the account; the dialog opened again shows it.
        await page.keyboard.press("End");
        await page.keyboard.type(" Noon at Rosa's?");
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        // The dialog's close event hands the focus back a moment after it closed.
        await page.waitForFunction(() => !document.activeElement?.closest("dialog"));
        await page.keyboard.press("c");
        await body.waitFor();
        assert.equal(await to.inputValue(), "sam.carter@example.net");
        assert.equal(await dialog.getByLabel("Subject").inputValue(), "Lunch on Thursday");
        assert.equal(await body.inputValue(), `${DRAFT_TEXT} Noon at Rosa's?`);

        await body.press("Control+Enter");
        await dialog.waitFor({ state: "detached" });
        await page.locator(".toast-success").filter({ hasText: "Sent to sam.carter@example.net" }).waitFor();
        const sent = (await sentMessages()).filter((m) => m.text.includes("Noon at Rosa's?"));
        assert.equal(sent.length, 1);
        assert.ok(sent[0].to.includes("sam.carter@example.net"));
        assert.equal(sent[0].subject, "Lunch on Thursday");
        assert.equal(sent[0].in_reply_to, "", "a new message answers nothing");

        // Sent: the next new message starts empty.
        await page.keyboard.press("c");
        await body.waitFor();
        assert.equal(await to.inputValue(), "");
        assert.equal(await body.inputValue(), "");
        await page.keyboard.press("Escape");
      },
      { ready: draftsReady },
    );
  });

  test("the briefing's pending drafts: shown beside their messages, one edited and sent into its thread, one discarded; the count follows", async () => {
    const sender = "pat.rivera@example.org";
    await withPage(
      "#/drafts",
      async (page) => {
        // A sender rule, added in the page (capitals and blanks are the server's to tidy).
        const form = page.locator("form.rule-form");
        await form.getByLabel("Sender's address").fill(` Pat.Rivera@Example.org `);
        await form.getByLabel("Sender's address").press("Enter");
        await page.locator(".toast-success").filter({ hasText: "Rule added" }).waitFor();
        assert.ok((await rules()).some((r) => r.account_name === "sandbox" && r.match_kind === "sender" && r.match_value === sender && r.enabled));
        await page.locator(".rule-item").filter({ hasText: sender }).waitFor();

        // Two new messages from that sender, then a briefing: each gets a pending draft.
        const originals = await mailAndBriefing(`Pat Rivera <${sender}>`, ["Quarterly numbers", "Team offsite in June"]);
        const queued = await pendingDrafts();
        assert.equal(queued.filter((d) => d.sender_email === sender).length, 2, `pending drafts: ${JSON.stringify(queued)}`);

        await page.reload();
        await draftsReady(page);
        const item = (subject) => page.locator(".pending-item").filter({ has: page.locator(".pending-subject", { hasText: subject }) });
        await item("Quarterly numbers").waitFor();
        await item("Team offsite in June").waitFor();
        assert.match(await draftsLinkName(page), /Drafts.*2 drafts waiting for review/);
        const first = item("Quarterly numbers");
        assert.match(await first.locator(".pending-original").textContent(), /Pat Rivera <pat\.rivera@example\.org>/);
        assert.match(await first.locator(".pending-snippet").textContent(), /quarterly numbers/);
        assert.equal(await first.getByLabel("Your reply").inputValue(), DRAFT_TEXT);

        // Edited and sent with Ctrl+Enter: it leaves the queue and the focus goes to the next.
        const editedText = "Thanks Pat, the numbers are in the shared folder.";
        await first.getByLabel("Your reply").fill(editedText);
        await first.getByLabel("Your reply").press("Control+Enter");
        await page.locator(".toast-success").filter({ hasText: `Sent to ${sender}` }).waitFor();
        await first.waitFor({ state: "detached" });
        const second = item("Team offsite in June");
        assert.equal(await isFocused(second.getByLabel("Your reply")), true, "the focus moves to the next draft");
        const sent = (await sentMessages()).filter((m) => m.text.includes(editedText));
        assert.equal(sent.length, 1);
        assert.equal(sent[0].threadId, originals["Quarterly numbers"].threadId);
        assert.ok(sent[0].in_reply_to, "In-Reply-To names the original");
        assert.equal(sent[0].subject, "Re: Quarterly numbers");
        const left = await pendingDrafts();
        assert.equal(left.length, 1);
        await eventually(async () => /1 draft waiting for review/.test(await draftsLinkName(page)), "the count to follow the send");

        // Discarded after a confirmation: the queue is empty and the count gone.
        await second.getByRole("button", { name: /^Discard the reply/ }).click();
        const confirm = page.locator("dialog[open]");
        await confirm.getByRole("heading", { name: "Discard this reply?" }).waitFor();
        await confirm.getByRole("button", { name: "Discard" }).click();
        await confirm.waitFor({ state: "detached" });
        await second.waitFor({ state: "detached" });
        await page.getByRole("heading", { name: "No drafts waiting" }).waitFor();
        assert.deepEqual(await pendingDrafts(), []);
        assert.equal((await sentMessages()).filter((m) => m.subject === "Re: Team offsite in June").length, 0, "a discarded draft is not sent");
        await eventually(async () => (await draftsLinkName(page)) === "Drafts", "the count to disappear");
      },
      { ready: draftsReady },
    );
  });

  test("a send cut short by a stop of the app: Check Gmail's Sent folder, then back to the queue and sent, or discarded", { skip: !existsSync(SQLITE) && "needs the sqlite3 tool" }, async () => {
    const sender = "lee.morgan@example.org";
    assert.equal((await server.request("/api/auto-draft-rules", { method: "POST", body: { account_name: "sandbox", match_kind: "sender", match_value: sender } })).status, 201);
    const originals = await mailAndBriefing(`Lee Morgan <${sender}>`, ["Invoice 4471", "Parking permit"]);
    const drafts = (await pendingDrafts()).filter((d) => d.sender_email === sender);
    assert.equal(drafts.length, 2);
    leaveStuck(drafts.map((d) => d.id));
    assert.ok((await pendingDrafts()).filter((d) => d.sender_email === sender).every((d) => d.status === "sending" && d.needs_attention));

    await withPage(
      "#/drafts",
      async (page) => {
        const item = (subject) => page.locator(".pending-item").filter({ has: page.locator(".pending-subject", { hasText: subject }) });
        for (const subject of ["Invoice 4471", "Parking permit"]) {
          const stuck = item(subject);
          await stuck.getByText("Check Gmail's Sent folder").waitFor();
          assert.match(await stuck.locator(".notice").textContent(), /may or may not have reached lee\.morgan@example\.org/);
          assert.equal(await stuck.getByRole("button", { name: /^Send/ }).count(), 0, "never sent again without the user's decision");
          assert.equal(await stuck.getByLabel("Your reply").evaluate((t) => t.readOnly), true);
        }

        // Not in Sent: back to the queue, then sent.
        const invoice = item("Invoice 4471");
        await invoice.getByRole("button", { name: /^Not in Gmail's Sent folder/ }).click();
        await page.locator(".toast-success").filter({ hasText: "Back in the queue" }).waitFor();
        const editor = invoice.getByLabel("Your reply");
        await invoice.getByRole("button", { name: /^Send the reply/ }).waitFor();
        assert.equal(await isFocused(editor), true, "the focus goes to the draft put back");
        assert.equal(await editor.evaluate((t) => t.readOnly), false);
        assert.equal((await pendingDrafts()).find((d) => d.id === drafts.find((x) => x.original_subject === "Invoice 4471").id).status, "pending");
        await editor.press("Control+Enter");
        await invoice.waitFor({ state: "detached" });
        const sent = (await sentMessages()).filter((m) => m.subject === "Re: Invoice 4471");
        assert.equal(sent.length, 1);
        assert.equal(sent[0].threadId, originals["Invoice 4471"].threadId);

        // Already in Sent: discarded.
        const permit = item("Parking permit");
        await permit.getByRole("button", { name: /^Discard the reply/ }).click();
        const confirm = page.locator("dialog[open]");
        await confirm.getByRole("button", { name: "Discard" }).click();
        await permit.waitFor({ state: "detached" });
        assert.equal((await pendingDrafts()).some((d) => d.sender_email === sender), false);
        assert.equal((await sentMessages()).filter((m) => m.subject === "Re: Parking permit").length, 0);
      },
      { ready: draftsReady },
    );
    const rule = (await rules()).find((r) => r.match_value === sender);
    assert.equal((await server.request(`/api/auto-draft-rules/${rule.id}`, { method: "DELETE" })).status, 204);
  });

  test("auto-draft rules: added by category and from the message reader, switched off and on, deleted", async () => {
    await withPage(
      "#/inbox",
      async (page) => {
        // From the reader: "Always draft replies to this sender".
        await page.keyboard.press("j");
        const original = await inboxMessage(await focusedRowId(page));
        await page.keyboard.press("o");
        const reader = page.locator("dialog[open]");
        await reader.getByRole("button", { name: "Always draft replies to this sender" }).click();
        const stop = reader.getByRole("button", { name: "Stop drafting for this sender" });
        await stop.waitFor();
        assert.equal(await isFocused(stop), true);
        const email = original.sender_email.toLowerCase();
        assert.ok((await rules()).some((r) => r.match_kind === "sender" && r.match_value === email && r.enabled));
        await page.keyboard.press("Escape");
        await reader.waitFor({ state: "detached" });

        await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Drafts" }).click();
        await draftsReady(page);
        const form = page.locator("form.rule-form");
        await form.getByRole("radio", { name: "A category" }).check();
        await form.getByLabel("Category", { exact: true }).selectOption("action_needed");
        await form.getByRole("button", { name: "Add rule" }).click();
        await page.locator(".toast-success").filter({ hasText: "Rule added" }).waitFor();
        const category = (await rules()).find((r) => r.match_kind === "category" && r.match_value === "action_needed");
        assert.ok(category?.enabled, "the category rule is stored and on");

        // Off and on again, with the focus staying on the switch.
        const row = page.locator(`.rule-item[data-rule-id="${category.id}"]`);
        const toggle = row.getByRole("switch");
        assert.equal(await toggle.getAttribute("aria-checked"), "true");
        await toggle.focus();
        await page.keyboard.press("Space");
        await page.locator(`.rule-item[data-rule-id="${category.id}"] [role=switch][aria-checked=false]`).waitFor();
        assert.equal(await isFocused(row.getByRole("switch")), true);
        assert.equal((await rules()).find((r) => r.id === category.id).enabled, false);
        await page.keyboard.press("Space");
        await page.locator(`.rule-item[data-rule-id="${category.id}"] [role=switch][aria-checked=true]`).waitFor();
        assert.equal((await rules()).find((r) => r.id === category.id).enabled, true);

        // Deleted: both go, and the focus stays in the card.
        for (const match of [category.match_value, email]) {
          const target = (await rules()).find((r) => r.match_value === match);
          await page.locator(`.rule-item[data-rule-id="${target.id}"]`).getByRole("button", { name: /^Delete the rule/ }).click();
          await page.locator(`.rule-item[data-rule-id="${target.id}"]`).waitFor({ state: "detached" });
          assert.equal((await rules()).some((r) => r.id === target.id), false);
          assert.ok(await page.evaluate(() => document.activeElement?.closest("section[aria-labelledby=rules-heading]") !== null), "the focus stays in the rules card");
        }

        // A sender that is not an address is refused in the page, under its field.
        await form.getByRole("radio", { name: "A sender" }).check();
        await form.getByLabel("Sender's address").fill("pat@localhost");
        await form.getByRole("button", { name: "Add rule" }).click();
        assert.equal(await form.getByLabel("Sender's address").getAttribute("aria-invalid"), "true");
      },
      { ready: inboxReady },
    );
  });
});
