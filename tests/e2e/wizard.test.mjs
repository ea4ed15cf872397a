// The whole setup wizard in the browser, from a fresh app home to the dashboard with a first
// briefing: the key tested against a local Anthropic, the Gmail account signed in through the
// Gmail emulator's OAuth endpoints (a bad client file, a refused consent, then a good one),
// the PIN, remote access skipped, the push topic with its QR code and a test push to a local
// ntfy, the usage-data choice, the briefing time, and finishing.
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, startFakeAnthropic, startFakeNtfy, startGmailEmulator, startServer } from "./support.mjs";

const GOOD_KEY = "sk-ant-api03-wizard-good-key-0123456789";
const BAD_KEY = "sk-ant-api03-wizard-bad-key-0123456789";

let chromium;
let anthropic;
let ntfy;
let gmail;

before(async () => {
  [chromium, anthropic, ntfy, gmail] = await Promise.all([launchBrowser(), startFakeAnthropic({ badKey: BAD_KEY }), startFakeNtfy(), startGmailEmulator()]);
  // Mail for the first briefing; the mailbox has none of the product's labels yet.
  for (const [from, subject] of [
    ['"Priya Raman" <priya.raman@example.org>', "Can you confirm the venue for Thursday?"],
    ['"Sam Okafor" <sam@example.net>', "Photos from the weekend"],
    ['"Billing" <billing@shop.example.com>', "Your receipt for order 4471"],
  ]) {
    const added = await gmail.control("/_emulator/messages", { method: "POST", body: { from, to: gmail.email, subject, text: `${subject}\n\nThanks!` } });
    assert.equal(added.status, 200, JSON.stringify(added.json));
  }
});

after(async () => {
  await chromium?.close();
  await Promise.all([anthropic?.stop(), ntfy?.stop(), gmail?.stop()]);
});

/** The hour half a day from now on Pacific clocks: the briefing never fires during the test. */
function quietHour() {
  const hour = new Intl.DateTimeFormat("en-US", { timeZone: "America/Los_Angeles", hour: "numeric", hourCycle: "h23" }).format(new Date());
  return (Number(hour) + 12) % 24;
}

describe("setup wizard, end to end", () => {
  test("a fresh install reaches the dashboard and a first briefing through the browser alone", async () => {
    const server = await startServer({ env: { NIMBAL_EMAIL_GMAIL_API_URL: gmail.url, ANTHROPIC_BASE_URL: anthropic.url } });
    const { context, page, errors, close } = await openPage(chromium);
    // The page's own requests, with its session once a PIN is set.
    const get = (route) => page.evaluate((r) => fetch(r).then((response) => response.json()), route);
    const heading = (name) => page.getByRole("heading", { level: 2, name }).waitFor();
    const focusedId = () => page.evaluate(() => document.activeElement?.id || "");
    const notice = () => page.locator("#step-panel .step-notice");
    try {
      // ---- Welcome ----
      await page.goto(`${server.url}/`);
      assert.equal(new URL(page.url()).pathname, "/setup");
      await heading("Welcome");
      await page.locator("#setup-progress-text").filter({ hasText: "0 of 8 steps done" }).waitFor();
      assert.ok(await page.getByRole("link", { name: "Dashboard" }).isVisible());

      // The sample mailbox is explained, and choosing it switches nothing.
      const before = await server.request("/api/setup/status");
      const explore = page.getByRole("button", { name: "Explore with a sample mailbox" });
      await explore.click();
      assert.equal(await explore.getAttribute("aria-expanded"), "true");
      const help = page.locator("#sandbox-help");
      await help.waitFor();
      for (const text of ["make run", "nimbal-email --sandbox"]) assert.ok(await help.getByText(text, { exact: true }).isVisible(), text);
      assert.deepEqual((await server.request("/api/setup/status")).json, before.json);
      assert.equal(before.json.sandbox, false);

      await page.getByRole("button", { name: "Get started" }).click();
      await heading("Anthropic API key");
      assert.equal(await focusedId(), "step-heading");

      // ---- Anthropic key: too short in the page, refused by Anthropic, then accepted ----
      const key = page.getByLabel("API key", { exact: true });
      const submitKey = page.getByRole("button", { name: "Test and save" });
      await key.fill("sk-ant");
      await submitKey.click();
      await page.locator("#anthropic-key-error").filter({ hasText: "too short" }).waitFor();
      assert.equal(await focusedId(), "anthropic-key");
      assert.deepEqual(anthropic.keys, [], "a key the page refuses is never sent");

      await key.fill(BAD_KEY);
      await submitKey.click();
      await page.locator("#anthropic-key-error").filter({ hasText: "Anthropic rejected the key" }).waitFor();
      assert.equal(await page.getAttribute("#anthropic-key", "aria-invalid"), "true");
      assert.match(await page.getAttribute("#anthropic-key", "aria-describedby"), /\banthropic-key-error\b/);
      assert.equal(await focusedId(), "anthropic-key");
      assert.equal((await server.request("/api/setup/status")).json.has_anthropic_key, false);

      await key.fill(GOOD_KEY);
      await submitKey.click();
      await heading("Gmail account");
      await notice().filter({ hasText: "Key works." }).waitFor();
      assert.deepEqual(anthropic.keys.slice(0, 2), [BAD_KEY, GOOD_KEY]);
      assert.equal((await server.request("/api/setup/status")).json.has_anthropic_key, true);
      await page.locator("#setup-progress-text").filter({ hasText: "1 of 8 steps done" }).waitFor();

      // ---- Gmail account ----
      // The help names the Google Cloud steps and the exact scopes.
      for (const text of ["Desktop app", "test user", "Gmail API", "https://www.googleapis.com/auth/gmail.modify", "https://www.googleapis.com/auth/gmail.settings.basic"])
        assert.ok((await page.locator("#step-panel").textContent()).includes(text), text);
      await page.getByLabel("Short name").fill("personal");
      await page.getByLabel("Gmail address").fill(gmail.email);
      const clientFile = page.getByLabel("OAuth client file");
      const signIn = page.getByRole("button", { name: "Sign in with Google" });

      // A bad client file is refused with the server's words, under the file field.
      const badFiles = [
        { name: "notes.json", text: "this is not JSON at all", expected: "client_secret.json is not valid JSON" },
        { name: "client_secret_web.json", text: JSON.stringify({ other: { client_id: "x" } }), expected: "client_secret.json must contain an 'installed' or 'web' object." },
      ];
      for (const bad of badFiles) {
        await clientFile.setInputFiles({ name: bad.name, mimeType: "application/json", buffer: Buffer.from(bad.text) });
        await signIn.click();
        await page.locator("#account-client-file-error").filter({ hasText: bad.expected }).waitFor();
        assert.equal(await page.getAttribute("#account-client-file", "aria-invalid"), "true", bad.name);
        assert.equal(await focusedId(), "account-client-file", bad.name);
        assert.equal(existsSync(path.join(server.home, "credentials", "personal", "client_secret.json")), false, `${bad.name}: nothing is written`);
      }
      // The blank tabs opened for those attempts were closed again.
      for (const deadline = Date.now() + 10_000; context.pages().length > 1; ) {
        assert.ok(Date.now() < deadline, "a tab of a refused upload stays open");
        await page.waitForTimeout(50);
      }

      // The emulator's own client file: the consent page is the emulator's.
      const client = Buffer.from(JSON.stringify(await gmail.clientFile()));
      await clientFile.setInputFiles({ name: "client_secret_123.apps.googleusercontent.com.json", mimeType: "application/json", buffer: client });
      const consent = async (expectedTitle) => {
        const tabOpened = context.waitForEvent("page");
        await signIn.click();
        const tab = await tabOpened;
        // The consent page answers at once and sends the tab to our redirect listener.
        await tab.waitForURL((url) => url.searchParams.has("state"), { timeout: 20_000 });
        await tab.getByRole("heading", { name: expectedTitle }).waitFor();
        await tab.close();
      };

      // Consent refused: the page waits, then says so in words.
      assert.equal((await gmail.control("/_emulator/knobs", { method: "POST", body: { deny_consent: true } })).status, 200);
      await consent("Sign-in not completed");
      const refused = page.locator("#account-form-error");
      await refused.filter({ hasText: "Google sign-in was cancelled: the permission was not granted." }).waitFor();
      assert.ok((await refused.textContent()).includes("test user"));
      assert.equal(await refused.getAttribute("role"), "alert");
      assert.deepEqual((await server.request("/api/accounts")).json.accounts, []);

      // Consent given: the labels are created, the account is added, the wizard moves on.
      assert.equal((await gmail.control("/_emulator/knobs", { method: "POST", body: { deny_consent: false } })).status, 200);
      const waiting = page.locator(".oauth-progress").filter({ hasText: "Waiting for you to finish in the Google tab…" });
      const waitShown = waiting.waitFor({ timeout: 20_000 });
      await consent("Signed in");
      await waitShown;
      await heading("Access PIN");
      await notice().filter({ hasText: `Connected ${gmail.email}.` }).waitFor();
      assert.ok((await notice().textContent()).includes("Nimbal/Important"), await notice().textContent());
      const accounts = (await server.request("/api/accounts")).json.accounts;
      assert.deepEqual(
        accounts.map((a) => [a.name, a.email, a.enabled]),
        [["personal", gmail.email, true]],
      );
      assert.equal(await page.locator(".step-button[data-step=add_account] .step-state").textContent(), "Done");

      // ---- Access PIN ----
      await page.getByLabel("New PIN").fill("2468");
      await page.getByLabel("Repeat the PIN").fill("2468");
      await page.getByRole("button", { name: "Set PIN" }).click();
      await heading("Remote access");
      await notice().filter({ hasText: "Access PIN saved." }).waitFor();

      // A reload without a step in the address resumes where the server says.
      await page.goto(`${server.url}/setup`);
      await heading("Remote access");
      assert.equal(await page.locator(".step-button[data-step=remote_access] .step-state").textContent(), "Up next");
      assert.match(await page.locator("#setup-progress-text").textContent(), /^[3-8] of 8 steps done$/);

      // ---- Remote access: not in this build, skipped ----
      await page.getByText("Remote access is not available in this build").waitFor();
      await page.getByRole("button", { name: "Skip", exact: true }).click();
      await heading("Phone notifications");
      await notice().filter({ hasText: "Remote access skipped" }).waitFor();
      assert.equal(await page.locator(".step-button[data-step=remote_access] .step-state").textContent(), "Skipped");

      // ---- Phone notifications ----
      const topic = page.getByLabel("Topic", { exact: true });
      await topic.waitFor();
      await page.getByLabel("ntfy server").fill(ntfy.url);
      await page.getByRole("button", { name: "Make a random topic" }).click();
      await page.locator("#step-panel .form-success").filter({ hasText: "Saved the topic nimbal-email-" }).waitFor();
      const random = await topic.inputValue();
      assert.match(random, /^nimbal-email-[A-Za-z0-9_-]{16}$/);
      const qr = page.locator(".qr-figure img");
      await qr.waitFor();
      await page.waitForFunction(() => {
        const img = document.querySelector(".qr-figure img");
        return img?.complete && img.naturalWidth > 0;
      });
      assert.match(await qr.getAttribute("alt"), new RegExp(random));

      await page.getByRole("button", { name: "Send a test notification" }).click();
      await page.locator("#step-panel .form-success").filter({ hasText: "Test sent." }).waitFor();
      assert.deepEqual(ntfy.published.map((m) => m.topic), [random]);

      await topic.fill("bad topic!");
      await page.getByRole("button", { name: "Save topic" }).click();
      await page.locator("#push-topic-error").filter({ hasText: "Use only letters, digits, - and _" }).waitFor();
      assert.equal(await focusedId(), "push-topic");
      await topic.fill("wizard-morning-topic");
      await page.getByRole("button", { name: "Save topic" }).click();
      await page.locator("#step-panel .form-success").filter({ hasText: "Saved the topic wizard-morning-topic." }).waitFor();
      assert.deepEqual(await get("/api/setup/push/topic"), { topic: "wizard-morning-topic", base_url: ntfy.url });
      await page.locator("[data-role=forward]").filter({ hasText: "Continue" }).click();

      // ---- Usage data ----
      await heading("Usage data");
      await page.getByRole("button", { name: "Save choice" }).click();
      await heading("Briefing time");
      await notice().filter({ hasText: "Saved (no data will be sent)." }).waitFor();

      // ---- Briefing time, on Pacific clocks ----
      await page.getByText(/in Pacific time now\.$/).waitFor();
      const hour = quietHour();
      await page.getByLabel("Hour").selectOption(String(hour));
      await page.getByLabel("Minute").selectOption("30");
      await page.getByLabel("Weekdays only").uncheck();
      await page.getByRole("button", { name: "Save briefing time" }).click();
      await heading("Finish");
      await notice().filter({ hasText: "Briefing time saved." }).waitFor();
      assert.match(await notice().textContent(), /Next briefing: .+ \(Pacific time\)\./);
      const schedule = await get("/api/setup/briefing-schedule");
      assert.deepEqual([schedule.hour, schedule.minute, schedule.weekdays_only], [hour, 30, false]);

      // ---- Finish ----
      const summary = Object.fromEntries(
        await page.locator(".setup-summary li").evaluateAll((items) => items.map((li) => [li.querySelector(".summary-title").textContent, li.querySelector(".badge").textContent])),
      );
      assert.deepEqual(summary, {
        "Anthropic API key": "Done",
        "Gmail account": "Done",
        "Access PIN": "Done",
        "Remote access": "Skipped",
        "Phone notifications": "Done",
        "Usage data": "Done",
        "Briefing time": "Done",
      });
      await page.getByRole("button", { name: "Finish setup" }).click();
      await page.waitForURL((url) => url.pathname === "/");
      try {
        await page.getByRole("heading", { level: 1, name: "Inbox" }).waitFor({ timeout: 30_000 });
      } catch (e) {
        console.log("DASH URL", page.url());
        console.log("DASH TEXT", JSON.stringify(await page.evaluate(() => document.body.innerText.slice(0, 600))));
        console.log("DASH TITLE", await page.title());
        console.log("SERVER", server.log().slice(-3000));
        throw e;
      }
      assert.equal((await get("/api/setup/status")).setup_completed, true);

      // The first briefing runs in the background and shows up on the dashboard.
      for (const deadline = Date.now() + 90_000; ; ) {
        const last = await get("/api/accounts/personal/last-briefing");
        if (last?.finished_at) {
          assert.equal(last.error ?? null, null, `the first briefing failed: ${last.error}`);
          break;
        }
        assert.ok(Date.now() < deadline, "the first briefing did not finish within 90 s");
        await page.waitForTimeout(250);
      }
      await page.reload();
      await page.locator("#briefing-heading").waitFor();
      await page.locator(".briefing-when").filter({ hasText: "Finished" }).waitFor();
      const processed = await page.locator(".stat-tile").filter({ hasText: "Messages" }).locator("dd").textContent();
      assert.ok(Number(processed) >= 3, `the briefing sorted ${processed} messages`);
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await server.stop();
    }
  });
});
