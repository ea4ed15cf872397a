// The access PIN in the browser: the dashboard's redirect to the login page, the server's
// messages on the form, the safe handling of the `return` parameter, signing out, and what the
// login page and the dashboard say about wrong PINs (the wait, the lock-out of the tunnel).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { bounded, launchBrowser, loginFailuresFile, openPage, pinSettings, sessionCookieFor, setPin, startServer } from "./support.mjs";

const PIN = "2468";
let chromium;

before(async () => {
  chromium = await launchBrowser();
});
after(async () => {
  await chromium?.close();
});

/** A server whose setup is finished and whose dashboard is protected by PIN. */
async function protectedServer() {
  const server = await startServer({ settings: { setup_completed: true } });
  await setPin(server, PIN);
  return server;
}

async function submitPin(page, pin) {
  await page.fill("#pin", pin);
  await page.click("#login-submit");
}

describe("login page", () => {
  test("the dashboard sends a browser without a session to the login page; a wrong PIN is refused, the right one opens the dashboard", async () => {
    const server = await protectedServer();
    const { page, errors, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/`);
      const landed = new URL(page.url());
      assert.equal(landed.pathname, "/login");
      assert.equal(landed.searchParams.get("return"), "/");

      // An empty form is refused in the page, a wrong PIN by the server: both under the field,
      // tied to it, with the focus back in it; typing clears the stale message.
      await page.click("#login-submit");
      await page.locator("#pin-error").filter({ hasText: "Enter your access PIN." }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.id), "pin");
      await page.fill("#pin", "9");
      await page.locator("#pin-error").waitFor({ state: "detached" });
      assert.equal(await page.getAttribute("#pin", "aria-invalid"), null);

      await page.fill("#pin", "9999");
      await page.keyboard.press("Enter");
      // The field has the focus already, so the message is announced as an alert.
      await page.getByRole("alert").filter({ hasText: "Incorrect PIN." }).waitFor();
      assert.equal(new URL(page.url()).pathname, "/login");
      assert.equal(await page.getAttribute("#pin", "aria-invalid"), "true");
      assert.match(await page.getAttribute("#pin", "aria-describedby"), /\bpin-error\b/);
      assert.equal(await page.evaluate(() => document.activeElement.id), "pin");

      await submitPin(page, PIN);
      await page.waitForURL(`${server.url}/`);
      await page.getByRole("heading", { level: 1, name: "Inbox" }).waitFor();
      const status = await page.evaluate(() => fetch("/api/auth/status").then((r) => r.json()));
      assert.deepEqual(status, { authenticated: true, pin_configured: true });
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await server.stop();
    }
  });

  test("hostile return values land on the dashboard, a local one is honoured", async () => {
    const server = await protectedServer();
    // Five logins: the most one client may make per minute.
    const cases = [
      ["//evil.example", "/"],
      ["https://evil.example", "/"],
      ["/\\evil.example", "/"],
      ["/..//evil.example", "/"],
      ["/#/accounts", "/#/accounts"],
    ];
    const { context, page, errors, close } = await openPage(chromium);
    try {
      for (const [value, expected] of cases) {
        // Leave the dashboard first: its requests would otherwise meet the cleared session.
        await page.goto("about:blank");
        await bounded(context.clearCookies(), "clearing the cookies");
        await page.goto(`${server.url}/login?return=${encodeURIComponent(value)}`);
        await submitPin(page, PIN);
        await page.waitForURL((url) => url.pathname === "/" || url.origin !== server.url, { waitUntil: "commit" });
        assert.equal(page.url(), `${server.url}${expected}`, `return=${value}`);
      }
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await server.stop();
    }
  });

  test("the return path filter accepts only paths on this server", async () => {
    const server = await startServer();
    const { page, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/login`);
      const cases = [
        [null, "/"],
        ["", "/"],
        ["/", "/"],
        ["/setup", "/setup"],
        ["/?x=1#/drafts", "/?x=1#/drafts"],
        ["/#/accounts", "/#/accounts"],
        ["//evil.example", "/"],
        ["///evil.example", "/"],
        ["/\\evil.example", "/"],
        ["/x\\..\\\\evil.example", "/"],
        ["\\\\evil.example", "/"],
        ["https://evil.example/", "/"],
        ["http:evil.example", "/"],
        ["javascript:alert(1)", "/"],
        ["data:text/html,hi", "/"],
        ["evil.example", "/"],
        ["/\t/evil.example", "/"],
        ["/\n/evil.example", "/"],
        [" /setup", "/"],
        ["/login", "/"],
        ["/login?return=//evil.example", "/"],
        ["/..//evil.example", "/"],
        ["/.//evil.example", "/"],
        ["/%2e%2e//evil.example", "/"],
        ["/a/../..//evil.example", "/"],
        ["/a/../setup", "/setup"],
        ["/%2F%2Fevil.example", "/%2F%2Fevil.example"],
      ];
      const results = await page.evaluate(async (values) => {
        const { safeReturnPath } = await import("/static/js/return-path.js");
        return values.map((v) => safeReturnPath(v));
      }, cases.map(([value]) => value));
      cases.forEach(([value, expected], i) => assert.equal(results[i], expected, `safeReturnPath(${JSON.stringify(value)})`));
    } finally {
      await close();
      await server.stop();
    }
  });

  test("too many attempts show the server's rate-limit message", async () => {
    const server = await protectedServer();
    const { page, close } = await openPage(chromium);
    try {
      // Five wrong attempts from this machine use up the minute's allowance for 127.0.0.1.
      for (let i = 0; i < 5; i++) {
        const attempt = await server.request("/api/auth/login", { method: "POST", body: { pin: `000${i}` } });
        assert.equal(attempt.status, 401);
      }
      await page.goto(`${server.url}/login`);
      await submitPin(page, PIN);
      await page.getByRole("alert").filter({ hasText: "Too many attempts. Wait a minute, then try again." }).waitFor();
      assert.equal(new URL(page.url()).pathname, "/login");
    } finally {
      await close();
      await server.stop();
    }
  });

  test("without a PIN the page says so, and a login attempt shows the server's conflict message", async () => {
    const server = await startServer({ settings: { setup_completed: true } });
    const { page, errors, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/login?return=/%23/settings`);
      await page.getByText("No access PIN is set").waitFor();
      assert.equal(await page.getAttribute("text=Continue to the dashboard", "href"), "/#/settings");
      await submitPin(page, "1234");
      await page.getByRole("alert").filter({ hasText: "No access PIN is configured on this server." }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await server.stop();
    }
  });

  test("signing out ends the session and returns to the login page", async () => {
    const server = await protectedServer();
    const { page, errors, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/login?return=${encodeURIComponent("/#/settings")}`);
      await submitPin(page, PIN);
      await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
      await page.getByRole("button", { name: "Sign out", exact: true }).click();
      await page.waitForURL((url) => url.pathname === "/login");
      assert.equal(new URL(page.url()).searchParams.get("return"), "/#/settings");
      const status = await page.evaluate(() => fetch("/api/auth/status").then((r) => r.json()));
      assert.deepEqual(status, { authenticated: false, pin_configured: true });
      // A dashboard request without the session now sends the browser back to the login page.
      await page.goto(`${server.url}/`);
      assert.equal(new URL(page.url()).pathname, "/login");
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await server.stop();
    }
  });
});

describe("wrong PINs", () => {
  test("after many wrong PINs the login page says how many since when, and how long sign-in waits, in words", async () => {
    // Eight wrong PINs a moment ago, from wherever: the next attempt waits 40 seconds.
    const server = await startServer({ settings: { setup_completed: true, ...pinSettings(PIN) }, files: { "login-failures.json": loginFailuresFile(8) } });
    const { page, errors, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/login`);
      const notice = page.locator("#login-attempts");
      await notice.getByText(/^8 wrong PINs since .+\.$/).waitFor();
      await notice.getByText(/^Sign-in opens again in \d+ seconds\.$/).waitFor();

      // Even the right PIN waits: the server does not look at it yet.
      await submitPin(page, PIN);
      const alert = page.getByRole("alert").filter({ hasText: /^Too many wrong PINs\. Try again in \d+ seconds\.$/ });
      await alert.waitFor();
      const seconds = Number((await alert.textContent()).match(/in (\d+) seconds/)[1]);
      assert.ok(seconds > 20 && seconds <= 40, `${seconds} seconds`);
      assert.equal(new URL(page.url()).pathname, "/login");
      assert.equal(await page.getAttribute("#pin", "aria-invalid"), null, "the wait is not about the PIN typed");
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await server.stop();
    }
  });

  test("through the tunnel's address a lock-out is said in words; on this computer sign-in is only slowed", async () => {
    const host = "quiet-otter.example";
    const browser = await launchBrowser({ args: [`--host-resolver-rules=MAP ${host} 127.0.0.1`] });
    const settings = { setup_completed: true, ...pinSettings("246813"), remote_access_enabled: true, tunnel_subdomain: host, site_url: `https://${host}` };
    const server = await startServer({ settings, files: { "login-failures.json": loginFailuresFile(10) } });
    const { page, errors, close } = await openPage(browser);
    try {
      await page.goto(`http://${host}:${server.port}/login`);
      const notice = page.locator("#login-attempts");
      await notice.getByText(/^10 wrong PINs since .+\.$/).waitFor();
      await notice.getByText(/^Sign-in through remote access is closed until .+\.$/).waitFor();
      await submitPin(page, "246813");
      await page
        .getByRole("alert")
        .filter({ hasText: "Too many wrong PINs. Sign-in through remote access is locked for 24 hours. On the computer that runs Nimbal Email it stays open." })
        .waitFor();

      await page.goto(`${server.url}/login`);
      await submitPin(page, "246813");
      await page.getByRole("alert").filter({ hasText: "Too many wrong PINs. Try again in 3 minutes." }).waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await server.stop();
      await browser.close();
    }
  });

  test("the signed-in owner sees the wrong PINs and the lock-out above every view and in Settings; a new PIN clears them", async () => {
    const settings = { setup_completed: true, ...pinSettings(PIN) };
    const server = await startServer({ settings, files: { "login-failures.json": loginFailuresFile(12) } });
    const { context, page, errors, close } = await openPage(chromium);
    try {
      await context.addCookies([{ ...sessionCookieFor(settings), url: server.url }]);
      await page.goto(`${server.url}/#/inbox`);
      const banner = page.locator("#signin-notice");
      await banner.getByText(/12 wrong PINs since .+\. Sign-in through remote access is closed until .+\. On this computer it stays open\./).waitFor();
      await banner.getByRole("link", { name: "Access PIN settings" }).click();

      await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
      const cardNotice = page.locator("#pin-attempts");
      await cardNotice.getByText(/^12 wrong PINs since /).waitFor();
      await cardNotice.getByText("Setting a new PIN opens it again at once.").waitFor();
      await page.getByText("at least 6 characters for remote access").waitFor();

      await page.getByLabel("New PIN").fill("135792");
      await page.getByLabel("Repeat the PIN").fill("135792");
      await page.getByRole("button", { name: "Change PIN" }).click();
      await page.locator("#settings-pin-new").waitFor();
      await cardNotice.waitFor({ state: "detached" });
      await banner.waitFor({ state: "hidden" });
      const attempts = await page.evaluate(() => fetch("/api/auth/attempts").then((r) => r.json()));
      assert.equal(attempts.failed_attempts, 0);
      assert.deepEqual(errors, []);
    } finally {
      await close();
      await server.stop();
    }
  });
});
