// The setup wizard in the browser: where a fresh install lands, the step list and its states,
// a finished install, the checks of the account form, the access PIN step carried out for real,
// the sandbox, and an app that stops answering. The whole walk is in wizard.test.mjs.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, setPin, startSandbox, startServer } from "./support.mjs";

const STEP_TITLES = [
  "Welcome",
  "Anthropic API key",
  "Gmail account",
  "Access PIN",
  "Remote access",
  "Phone notifications",
  "Usage data",
  "Briefing time",
  "Finish",
];
const STATE_LABELS = ["Start here", "Done", "Skipped", "To do", "Up next", "Not in this build"];

let chromium;

before(async () => {
  chromium = await launchBrowser();
});
after(async () => {
  await chromium?.close();
});

async function stepStates(page) {
  return page.locator("#step-list .step-button").evaluateAll((buttons) =>
    buttons.map((b) => [b.querySelector(".step-title").textContent, b.querySelector(".step-state").textContent]),
  );
}

describe("setup wizard", () => {
  test("a fresh install opens the wizard, which lists every step with its state", async () => {
    const server = await startServer();
    const { page, errors, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/`);
      assert.equal(new URL(page.url()).pathname, "/setup");
      await page.getByRole("heading", { level: 2, name: "Welcome" }).waitFor();

      const states = await stepStates(page);
      assert.deepEqual(states.map(([title]) => title), STEP_TITLES);
      for (const [title, state] of states) assert.ok(STATE_LABELS.includes(state), `${title}: ${state}`);
      assert.deepEqual(Object.fromEntries(states), {
        Welcome: "Start here",
        "Anthropic API key": "Up next",
        "Gmail account": "To do",
        "Access PIN": "To do",
        "Remote access": "Not in this build",
        "Phone notifications": "To do",
        "Usage data": "To do",
        "Briefing time": "To do",
        Finish: "To do",
      });
      assert.equal(await page.locator("#setup-progress-text").textContent(), "0 of 8 steps done");
      assert.ok(await page.getByRole("link", { name: "Dashboard" }).isVisible());

      // Keyboard: the steps are buttons that open their panel.
      await page.getByRole("button", { name: /Access PIN/ }).focus();
      await page.keyboard.press("Enter");
      await page.getByRole("heading", { level: 2, name: "Access PIN" }).waitFor();
      assert.equal(await page.getByRole("button", { name: /Access PIN/ }).getAttribute("aria-current"), "step");
      assert.equal(new URL(page.url()).hash, "#access_pin");
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await server.stop();
    }
  });

  test("a finished install is reported as it is, with the way back to the dashboard, and every request of the page is answered", async () => {
    const server = await startServer({ settings: { setup_completed: true } });
    const { page, errors, close } = await openPage(chromium);
    try {
      const failed = [];
      page.on("response", (r) => {
        if (r.status() >= 400) failed.push(`${r.status()} ${new URL(r.url()).pathname}`);
      });
      assert.equal((await server.request("/api/accounts", { method: "POST", body: { name: "home", email: "home@example.com", enabled: true } })).status, 201);
      assert.equal((await server.request("/api/setup/push/topic", { method: "POST", body: {} })).status, 200);
      await setPin(server, "2468").then((cookie) => page.context().addCookies([{ name: cookie.split("=")[0], value: cookie.split("=").slice(1).join("="), url: server.url }]));

      await page.goto(`${server.url}/setup`);
      await page.locator("#setup-progress-text").filter({ hasText: "Setup is complete" }).waitFor();
      await page.getByRole("heading", { level: 2, name: "Welcome" }).waitFor();
      await page.getByText("Setup is complete.").waitFor();
      const byTitle = Object.fromEntries(await stepStates(page));
      assert.equal(byTitle["Gmail account"], "Done");
      assert.equal(byTitle["Access PIN"], "Done");
      assert.equal(byTitle["Phone notifications"], "Done");
      // Finished without a key: passed over, not done.
      assert.equal(byTitle["Anthropic API key"], "Skipped");
      assert.equal(byTitle.Finish, "Done");
      assert.ok(!Object.values(byTitle).includes("Up next"));
      assert.equal(await page.getByRole("link", { name: "Dashboard" }).getAttribute("href"), "/");

      await page.locator(".step-button[data-step=finish]").click();
      await page.getByRole("heading", { level: 2, name: "Finish" }).waitFor();
      assert.equal(await page.getByRole("link", { name: "Open the dashboard" }).getAttribute("href"), "/");
      assert.equal(await page.getByRole("button", { name: "Finish setup" }).count(), 0);

      // The skip link moves the focus to the step without rewriting the address.
      await page.reload();
      await page.getByRole("heading", { level: 2, name: "Finish" }).waitFor();
      await page.keyboard.press("Tab");
      await page.keyboard.press("Enter");
      assert.equal(await page.evaluate(() => document.activeElement.id), "step-heading");
      assert.equal(new URL(page.url()).hash, "#finish");

      assert.deepEqual(failed, []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await server.stop();
    }
  });

  test("the account step checks the form in the page, ties each problem to its field, and opens no Google tab for it", async () => {
    const server = await startServer();
    const { context, page, errors, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/setup#add_account`);
      await page.getByRole("heading", { level: 2, name: "Gmail account" }).waitFor();
      const signIn = page.getByRole("button", { name: "Sign in with Google" });
      const cases = [
        { name: "", email: "home@example.com", field: "account-name", text: "Enter a short name, such as personal or work." },
        { name: "Home Mail", email: "home@example.com", field: "account-name", text: "Use lowercase letters, digits, - or _ for the short name" },
        { name: "home", email: "home@localhost", field: "account-email", text: "Enter a complete address, such as name@gmail.com." },
        { name: "home", email: "a@b", field: "account-email", text: "Enter a complete address, such as name@gmail.com." },
      ];
      for (const c of cases) {
        await page.getByLabel("Short name").fill(c.name);
        await page.getByLabel("Gmail address").fill(c.email);
        await signIn.click();
        await page.locator(`#${c.field}-error`).filter({ hasText: c.text }).waitFor();
        assert.equal(await page.evaluate(() => document.activeElement.id), c.field, JSON.stringify(c));
        assert.equal(await page.getAttribute(`#${c.field}`, "aria-invalid"), "true");
        assert.match(await page.getAttribute(`#${c.field}`, "aria-describedby"), new RegExp(`\\b${c.field}-error\\b`));
        assert.equal(await page.locator(".field-error").count(), 1, `only the field at fault is marked: ${JSON.stringify(c)}`);
      }
      // Editing the field clears its message.
      await page.getByLabel("Gmail address").fill("home@example.com");
      assert.equal(await page.locator("#account-email-error").count(), 0);
      assert.equal(await page.getAttribute("#account-email", "aria-invalid"), null);
      assert.equal(context.pages().length, 1, "no tab was opened for a form the page refused");
      assert.deepEqual((await server.request("/api/accounts")).json.accounts, []);
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await server.stop();
    }
  });

  test("a client file that names anything but Google's own addresses is refused under the file field", async () => {
    const server = await startServer();
    const { context, page, errors, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/setup#add_account`);
      await page.getByRole("heading", { level: 2, name: "Gmail account" }).waitFor();
      await page.getByLabel("Short name").fill("home");
      await page.getByLabel("Gmail address").fill("home@example.com");
      const google = { client_id: "123-abc.apps.googleusercontent.com", client_secret: "GOCSPX-abc", auth_uri: "https://accounts.google.com/o/oauth2/auth", token_uri: "https://oauth2.googleapis.com/token" };
      const cases = [
        { installed: { ...google, auth_uri: "javascript:alert(document.cookie)" }, text: "client_secret.json is not Google's OAuth client file: 'auth_uri' must be Google's sign-in page (https://accounts.google.com/o/oauth2/auth or https://accounts.google.com/o/oauth2/v2/auth)." },
        { installed: { ...google, token_uri: "https://oauth2.googleapis.com@evil.example/token" }, text: "client_secret.json is not Google's OAuth client file: 'token_uri' must be one of Google's token endpoints (https://oauth2.googleapis.com/token, https://accounts.google.com/o/oauth2/token or https://www.googleapis.com/oauth2/v4/token)." },
      ];
      for (const c of cases) {
        await page.getByLabel("OAuth client file").setInputFiles({ name: "client_secret.json", mimeType: "application/json", buffer: Buffer.from(JSON.stringify({ installed: c.installed })) });
        await page.getByRole("button", { name: "Sign in with Google" }).click();
        const message = page.locator("#account-client-file-error").filter({ hasText: c.text });
        await message.waitFor();
        assert.equal(await page.getAttribute("#account-client-file", "aria-invalid"), "true");
        assert.equal(await page.evaluate(() => document.activeElement.id), "account-client-file");
        for (const deadline = Date.now() + 10_000; context.pages().length > 1; ) {
          assert.ok(Date.now() < deadline, "the blank sign-in tab of a refused file stays open");
          await page.waitForTimeout(50);
        }
      }
      assert.equal((await server.request("/api/setup/oauth-status?name=home")).json.status, "idle");
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await server.stop();
    }
  });

  test("setting the PIN in the wizard shows the PIN rules' messages, then signs the browser in", async () => {
    const server = await startServer();
    const { page, errors, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/setup#access_pin`);
      const fill = async (pin, again = pin) => {
        await page.getByLabel("New PIN").fill(pin);
        await page.getByLabel("Repeat the PIN").fill(again);
        await page.getByRole("button", { name: "Set PIN" }).click();
      };
      // Each message under its field, tied to it, with the focus there.
      const shown = async (id, text) => {
        await page.locator(`#${id}-error`).filter({ hasText: text }).waitFor();
        assert.equal(await page.getAttribute(`#${id}`, "aria-invalid"), "true");
        assert.match(await page.getAttribute(`#${id}`, "aria-describedby"), new RegExp(`\\b${id}-error\\b`));
        assert.equal(await page.evaluate(() => document.activeElement.id), id);
      };

      await fill("123");
      await shown("setup-pin-new", "PIN must be at least 4 characters.");
      await fill("1111");
      await shown("setup-pin-new", "PIN cannot be all the same character.");
      await fill("2468", "2469");
      await shown("setup-pin-confirm", "The two PINs don't match.");
      assert.equal(await page.locator("#setup-pin-new-error").count(), 0, "the stale message is gone");
      assert.equal((await server.request("/api/auth/status")).json.pin_configured, false);

      await fill("2468");
      // Done: the wizard moves on with the message, and the focus on the next step's heading.
      await page.getByRole("heading", { level: 2, name: "Remote access" }).waitFor();
      await page.locator("#step-panel .step-notice").filter({ hasText: "Access PIN saved." }).waitFor();
      await page.locator("#setup-announcer").filter({ hasText: "Access PIN saved." }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), "step-heading");
      await page.locator(".step-button[data-step=access_pin] .step-state", { hasText: "Done" }).waitFor();
      const status = await page.evaluate(() => fetch("/api/auth/status").then((r) => r.json()));
      assert.deepEqual(status, { authenticated: true, pin_configured: true });

      // The session carries on: the wizard still loads its data after a reload.
      await page.goto(`${server.url}/setup#access_pin`);
      await page.getByText("An access PIN is set.").waitFor();
      assert.equal(new URL(page.url()).pathname, "/setup");
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await server.stop();
    }
  });

  test("once a PIN is set, another browser is sent to the login page and back to the wizard", async () => {
    const server = await startServer();
    const { page, errors, close } = await openPage(chromium);
    try {
      const set = await server.request("/api/setup/access-pin", { method: "POST", body: { pin: "2468" } });
      assert.equal(set.status, 200);
      await page.goto(`${server.url}/setup#add_account`);
      await page.waitForURL((url) => url.pathname === "/login");
      assert.equal(new URL(page.url()).searchParams.get("return"), "/setup#add_account");
      await page.fill("#pin", "2468");
      await page.click("#login-submit");
      await page.waitForURL(`${server.url}/setup#add_account`);
      await page.getByRole("heading", { level: 2, name: "Gmail account" }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await server.stop();
    }
  });

  test("in the sandbox the wizard says so, and the Google steps are skipped", async () => {
    const server = await startSandbox();
    const { page, errors, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/setup`);
      await page.getByRole("heading", { level: 2, name: "Welcome" }).waitFor();
      await page.getByText("This is the sandbox").waitFor();
      assert.equal(await page.getByRole("button", { name: "Explore with a sample mailbox" }).count(), 0);
      assert.equal(await page.locator(".step-button[data-step=add_account] .step-state").textContent(), "Done");

      // Going on from the key passes over the Gmail step.
      await page.locator(".step-button[data-step=anthropic_key]").click();
      await page.getByRole("heading", { level: 2, name: "Anthropic API key" }).waitFor();
      await page.locator("[data-role=forward]").click();
      await page.getByRole("heading", { level: 2, name: "Access PIN" }).waitFor();

      // The Gmail step itself has nothing to sign in to, and lists the sample account.
      await page.locator(".step-button[data-step=add_account]").click();
      await page.getByText("Nothing to connect in the sandbox").waitFor();
      assert.equal(await page.getByRole("button", { name: "Sign in with Google" }).count(), 0);
      await page.locator(".mini-list li strong").filter({ hasText: "Sandbox" }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await server.stop();
    }
  });

  test("an app that stops answering is said so in words", async () => {
    const server = await startServer();
    const { page, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/setup`);
      await page.getByRole("heading", { level: 2, name: "Welcome" }).waitFor();
      const offline = page.locator("#setup-offline");
      assert.equal(await offline.isVisible(), false);
      await server.stop();
      // Coming back to the page reads the status at once.
      await page.evaluate(() => window.dispatchEvent(new Event("focus")));
      await offline.filter({ hasText: "Can't reach Nimbal Email." }).waitFor();
      assert.equal(await offline.getAttribute("role"), "alert");
    } finally {
      await close();
      await server.stop();
    }
  });
});
