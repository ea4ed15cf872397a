// The setup wizard in the browser: where a fresh install lands, the step list, and the access
// PIN step carried out for real.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, setPin, startServer } from "./support.mjs";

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
const STATE_LABELS = ["Start here", "Done", "To do", "Up next", "Not available yet"];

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
      const byTitle = Object.fromEntries(states);
      assert.equal(byTitle.Welcome, "Start here");
      assert.ok(["To do", "Up next"].includes(byTitle["Gmail account"]));
      assert.ok(["To do", "Up next"].includes(byTitle["Access PIN"]));
      // Only the steps this version can check are counted.
      assert.equal(await page.locator("#setup-progress-text").textContent(), "0 of 2 steps done · 6 more arrive in a coming update");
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

  test("a finished install is reported as it is, with the way back to the dashboard, and the page asks for nothing the server lacks", async () => {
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
      await page.locator("#setup-progress-text").filter({ hasText: "3 of 3 steps done · 5 more arrive in a coming update" }).waitFor();
      const byTitle = Object.fromEntries(await stepStates(page));
      assert.equal(byTitle["Gmail account"], "Done");
      assert.equal(byTitle["Access PIN"], "Done");
      assert.equal(byTitle["Phone notifications"], "Done");
      assert.equal(byTitle.Finish, "Not available yet");
      assert.equal(await page.getByRole("link", { name: "Dashboard" }).getAttribute("href"), "/");

      await page.locator(".step-button[data-step=finish]").click();
      await page.getByRole("heading", { level: 2, name: "Finish" }).waitFor();
      assert.equal(await page.getByRole("link", { name: "Open the dashboard" }).getAttribute("href"), "/");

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

  test("the account step checks the form in the page and ties each problem to its field", async () => {
    const server = await startServer();
    const { page, errors, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/setup#add_account`);
      await page.getByRole("heading", { level: 2, name: "Gmail account" }).waitFor();
      await page.getByLabel("Short name").fill("home");
      await page.getByLabel("Gmail address").fill("home@localhost");
      await page.getByRole("button", { name: "Add account" }).click();
      await page.locator("#account-email-error").filter({ hasText: "Enter a complete address, such as name@gmail.com." }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), "account-email");
      assert.match(await page.getAttribute("#account-email", "aria-describedby"), /\baccount-email-error\b/);
      assert.deepEqual((await server.request("/api/accounts")).json.accounts, []);

      await page.getByLabel("Gmail address").fill("home@example.com");
      await page.getByRole("button", { name: "Add account" }).click();
      await page.getByRole("status").filter({ hasText: "Added home." }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), "account-name");
      await page.locator(".step-button[data-step=add_account] .step-state", { hasText: "Done" }).waitFor();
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
      await page.getByRole("status").filter({ hasText: "Access PIN saved." }).waitFor();
      await page.locator(".step-button[data-step=access_pin] .step-state", { hasText: "Done" }).waitFor();
      const status = await page.evaluate(() => fetch("/api/auth/status").then((r) => r.json()));
      assert.deepEqual(status, { authenticated: true, pin_configured: true });

      // The session carries on: the wizard still loads its data after a reload.
      await page.reload();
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
});
