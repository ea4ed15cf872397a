// The dashboard frame and its Accounts view against the real server: every change made in the
// page reaches the registry, every refusal shows the server's message, and names from the
// registry are shown as text, never as markup.
import assert from "node:assert/strict";
import { mkdir, writeFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, startGmailEmulator, startServer } from "./support.mjs";

let chromium;

before(async () => {
  chromium = await launchBrowser();
});
after(async () => {
  await chromium?.close();
});

/** Runs `body` with a finished-setup server (no PIN) and a fresh page; checks for script errors. */
async function withDashboard(body, { viewport } = {}) {
  const server = await startServer({ settings: { setup_completed: true } });
  const { page, errors, close } = await openPage(chromium, viewport ? { viewport } : {});
  try {
    await body({ server, page });
    assert.deepEqual(errors, [], "script errors on the page");
  } finally {
    await close();
    await server.stop();
  }
}

async function accountsOnServer(server) {
  const response = await server.request("/api/accounts");
  assert.equal(response.status, 200);
  return response.json.accounts;
}

function accountRow(page, name) {
  return page.locator(`li.account-item[data-account="${name}"]`);
}

/** Waits until a closed dialog has handed the focus back (its close event comes a moment later). */
function focusSettled(page) {
  return page.waitForFunction(() => {
    const active = document.activeElement;
    return active && active !== document.body && !active.closest("dialog");
  });
}

/** What has the focus: "tag#id" plus its accessible label, for readable assertions. */
function focused(page) {
  return page.evaluate(() => {
    const el = document.activeElement;
    return `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""} ${el.getAttribute("aria-label") || el.textContent.trim()}`.trim();
  });
}

/** The error message tied to a field through aria-describedby, or null. */
function fieldError(locator) {
  return locator.evaluate((input) => {
    if (input.getAttribute("aria-invalid") !== "true") return null;
    const ids = (input.getAttribute("aria-describedby") || "").split(/\s+/);
    const node = ids.map((id) => document.getElementById(id)).find((n) => n?.classList.contains("field-error"));
    return node ? node.textContent : null;
  });
}

describe("dashboard", () => {
  test("adding an account: problems are checked in the page and shown at their field, then the server's refusals", async () => {
    await withDashboard(async ({ server, page }) => {
      const posts = [];
      page.on("request", (r) => {
        if (r.method() === "POST" && r.url().endsWith("/api/accounts")) posts.push(r.url());
      });
      await page.goto(`${server.url}/#/accounts`);
      await page.getByRole("heading", { level: 1, name: "Accounts" }).waitFor();
      await page.getByRole("heading", { name: "No accounts yet" }).waitFor();

      await page.getByRole("button", { name: "Add account" }).first().click();
      const dialog = page.getByRole("dialog");
      const name = dialog.getByLabel("Short name");
      const email = dialog.getByLabel("Gmail address");
      await name.fill("Bad Name");
      await email.fill("a@b");
      await dialog.getByRole("button", { name: "Add account" }).click();
      // Both problems at their fields, in words, and the focus on the first; nothing was sent.
      await dialog.locator(".field-error").nth(1).waitFor();
      assert.equal(await fieldError(name), "Use lowercase letters, digits, - or _ for the short name, starting with a letter or digit.");
      assert.equal(await fieldError(email), "Enter a complete address, such as name@gmail.com.");
      assert.equal(await focused(page), "input#acc-name");
      assert.deepEqual(posts, []);

      // Correcting a field clears its own error only.
      await name.fill("work");
      assert.equal(await fieldError(name), null);
      assert.equal(await fieldError(email), "Enter a complete address, such as name@gmail.com.");
      await dialog.getByRole("button", { name: "Add account" }).click();
      await page.waitForFunction(() => document.activeElement?.id === "acc-email");
      assert.deepEqual(posts, []);

      await email.fill("work@example.com");
      await dialog.getByLabel("Display name").fill("Work mail");
      // Whether a modal dialog was open when the confirmation reached the live region.
      await page.evaluate(() => {
        const region = document.getElementById("toasts");
        new MutationObserver(() => {
          window.__toastUnderModal ??= [...document.querySelectorAll("dialog[open]")].some((d) => d.matches(":modal"));
        }).observe(region, { childList: true });
      });
      await dialog.getByRole("button", { name: "Add account" }).click();
      await dialog.waitFor({ state: "detached" });
      await accountRow(page, "work").getByRole("heading", { level: 3, name: "Work mail" }).waitFor();
      // The confirmation reaches the live region once the dialog is gone (a modal makes the
      // rest of the page inert, so it would not be announced), and the focus is on the new row.
      await page.locator("#toasts").getByText("Added Work mail.").waitFor();
      assert.equal(await page.evaluate(() => window.__toastUnderModal), false);
      assert.equal(await focused(page), "button Edit Work mail");

      const [stored] = await accountsOnServer(server);
      assert.equal(stored.name, "work");
      assert.equal(stored.email, "work@example.com");
      assert.equal(stored.display_name, "Work mail");
      assert.equal(stored.enabled, true);
      assert.equal(await page.locator("#account-select").inputValue(), "work");

      // A taken name is refused by the server; its own message goes to the name field.
      await page.getByRole("button", { name: "Add account" }).first().click();
      await name.fill("work");
      await email.fill("other@example.com");
      await dialog.getByRole("button", { name: "Add account" }).click();
      await dialog.locator("#acc-name-error").waitFor();
      assert.equal(await fieldError(name), "Account 'work' already exists");
      assert.equal(await focused(page), "input#acc-name");

      // A refused request body is mapped to the fields in plain words, never the raw text.
      const shown = await page.evaluate(async () => {
        const { api } = await import("/static/js/api.js");
        const { showServerError } = await import("/static/js/forms.js");
        const form = document.querySelector("dialog form");
        try {
          await api("/api/accounts", { method: "POST", body: { name: "", email: "x@example.com", classifier: "magic" }, quiet: true });
        } catch (e) {
          showServerError(e, {
            fields: { name: { input: form.elements.name, label: "Short name" }, classifier: { input: form.elements.classifier, label: "Sorting" } },
            box: document.getElementById("account-dialog-error"),
          });
        }
        return [...form.querySelectorAll(".field-error")].map((n) => n.textContent);
      });
      assert.deepEqual(shown, ["Enter the short name.", "Choose one of the offered options for sorting."]);

      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal((await accountsOnServer(server)).length, 1);
    });
  });

  test("names and descriptions containing markup are shown as text", async () => {
    await withDashboard(async ({ server, page }) => {
      const hostile = '<img src=x onerror="window.__pwned=1">';
      const created = await server.request("/api/accounts", {
        method: "POST",
        body: { name: "mal", email: "mal@example.com", display_name: hostile, description: "<b>bold</b><script>window.__pwned=2</script>", enabled: true },
      });
      assert.equal(created.status, 201);
      let dialogs = 0;
      page.on("dialog", (d) => {
        dialogs += 1;
        d.dismiss();
      });

      await page.goto(`${server.url}/#/accounts`);
      const row = accountRow(page, "mal");
      await row.getByRole("heading", { name: hostile }).waitFor();
      assert.equal(await row.locator(".account-description").textContent(), "<b>bold</b><script>window.__pwned=2</script>");
      assert.equal(await page.locator("#account-select option").first().textContent(), hostile);
      assert.equal(await page.locator("main img, main b, main script, header select img").count(), 0);

      // The wizard lists the same account.
      await page.goto(`${server.url}/setup#add_account`);
      await page.locator(".mini-list li strong").filter({ hasText: hostile }).waitFor();
      assert.equal(await page.locator(".mini-list img").count(), 0);

      assert.equal(await page.evaluate(() => window.__pwned), undefined);
      assert.equal(dialogs, 0);
    });
  });

  test("editing, disabling, the primary voice and removing: each change is stored and the focus stays in place", async () => {
    await withDashboard(async ({ server, page }) => {
      for (const name of ["home", "work", "spare"]) {
        const r = await server.request("/api/accounts", { method: "POST", body: { name, email: `${name}@example.com`, enabled: true } });
        assert.equal(r.status, 201);
      }
      await page.goto(`${server.url}/#/accounts`);
      const work = accountRow(page, "work");
      await work.waitFor();

      // Disable with the keyboard: the list is drawn again, the focus stays on the switch.
      const toggle = work.getByRole("switch", { name: "Triage work" });
      assert.equal(await toggle.getAttribute("aria-checked"), "true");
      await toggle.focus();
      await page.keyboard.press("Space");
      await work.locator(".badge", { hasText: "Disabled" }).waitFor();
      assert.equal(await work.getByRole("switch").getAttribute("aria-checked"), "false");
      assert.equal(await focused(page), "button Triage work");
      assert.equal((await accountsOnServer(server)).find((a) => a.name === "work").enabled, false);
      assert.match(await page.locator("#account-select option[value=work]").textContent(), /\(disabled\)$/);

      // Edit: after saving, the focus is back on the row's Edit button.
      await work.getByRole("button", { name: "Edit work" }).focus();
      await page.keyboard.press("Enter");
      const dialog = page.getByRole("dialog");
      await dialog.getByLabel("Display name").fill("Office");
      await dialog.getByLabel("Description").fill("Colleagues and clients");
      await dialog.getByLabel("Sorting").selectOption("heuristic");
      await dialog.getByRole("button", { name: "Save changes" }).click();
      await dialog.waitFor({ state: "detached" });
      await work.getByRole("heading", { level: 3, name: "Office" }).waitFor();
      assert.equal(await focused(page), "button Edit Office");
      const edited = (await accountsOnServer(server)).find((a) => a.name === "work");
      assert.equal(edited.display_name, "Office");
      assert.equal(edited.description, "Colleagues and clients");
      assert.equal(edited.classifier, "heuristic");

      // Primary voice: confirmed in plain words, shown again after a reload, then cleared.
      const voice = page.getByLabel("Account whose writing style to use");
      await page.getByRole("button", { name: "Use this voice" }).click();
      assert.equal(await fieldError(voice), "Choose an account first.");
      await voice.selectOption("home");
      assert.equal(await fieldError(voice), null);
      await page.getByRole("button", { name: "Use this voice" }).click();
      await page.locator(".status-line", { hasText: "Saved. Replies now follow home's writing style." }).waitFor();
      await page.locator(".voice-current", { hasText: "follow the writing style of home (home@example.com)" }).waitFor();
      await page.reload();
      await page.locator(".voice-current", { hasText: "follow the writing style of home (home@example.com)" }).waitFor();
      assert.equal(await voice.inputValue(), "home");
      await page.getByRole("button", { name: "Clear", exact: true }).click();
      await page.locator(".status-line.is-success", { hasText: "No primary voice is set now." }).waitFor();
      await page.locator(".voice-current", { hasText: "No primary voice is set" }).waitFor();

      // Remove: the safe button has the first focus; Escape keeps the account and returns the
      // focus; confirming removes it and the focus moves to the next row.
      await work.getByRole("button", { name: "Remove Office" }).focus();
      await page.keyboard.press("Enter");
      await dialog.waitFor();
      assert.equal(await focused(page), "button Keep account");
      await page.keyboard.press("Escape");
      await dialog.waitFor({ state: "detached" });
      assert.equal(await focused(page), "button Remove Office");
      assert.equal((await accountsOnServer(server)).length, 3);
      await page.keyboard.press("Enter");
      await dialog.getByRole("button", { name: "Remove account" }).click();
      await dialog.waitFor({ state: "detached" });
      await work.waitFor({ state: "detached" });
      await page.locator("#toasts").getByText("Removed Office.").waitFor();
      await focusSettled(page);
      assert.equal(await focused(page), "button Edit spare");
      assert.deepEqual((await accountsOnServer(server)).map((a) => a.name), ["home", "spare"]);

      // The last row removed: the focus goes to the row before it.
      await accountRow(page, "spare").getByRole("button", { name: "Remove spare" }).click();
      await dialog.getByRole("button", { name: "Remove account" }).click();
      await accountRow(page, "spare").waitFor({ state: "detached" });
      await focusSettled(page);
      assert.equal(await focused(page), "button Edit home");
    });
  });

  test("a change refused by the server shows its message and keeps the dialog open", async () => {
    await withDashboard(async ({ server, page }) => {
      await server.request("/api/accounts", { method: "POST", body: { name: "gone", email: "gone@example.com" } });
      await page.goto(`${server.url}/#/accounts`);
      const row = accountRow(page, "gone");
      await row.waitFor();
      // The account disappears behind the page's back.
      assert.equal((await server.request("/api/accounts/gone", { method: "DELETE" })).status, 200);

      await row.getByRole("button", { name: "Edit gone" }).click();
      const dialog = page.getByRole("dialog");
      await dialog.getByLabel("Display name").fill("Still here?");
      await dialog.getByRole("button", { name: "Save changes" }).click();
      await dialog.getByRole("alert").filter({ hasText: "Unknown account: gone" }).waitFor();
      // Typing again clears the stale message.
      await dialog.getByLabel("Display name").fill("Still here");
      await dialog.locator("#account-dialog-error").waitFor({ state: "hidden" });
      await dialog.getByRole("button", { name: "Cancel" }).click();
      await dialog.waitFor({ state: "detached" });
      assert.equal(await focused(page), "button Edit gone");

      // The switch reports the same refusal as a toast and keeps the focus.
      await row.getByRole("switch").focus();
      await page.keyboard.press("Space");
      await page.getByRole("alert").filter({ hasText: "Unknown account: gone" }).waitFor();
      assert.equal(await focused(page), "button Triage gone");
      assert.equal(await row.getByRole("switch").getAttribute("aria-disabled"), null);

      const voice = page.getByLabel("Account whose writing style to use");
      await voice.selectOption("gone");
      await page.getByRole("button", { name: "Use this voice" }).click();
      await page.waitForFunction(() => document.activeElement?.id === "voice-account");
      assert.equal(await fieldError(voice), "Unknown account: gone");
    });
  });

  test("each account shows what the check of its Google sign-in found", async () => {
    await withDashboard(async ({ server, page }) => {
      for (const name of ["signed", "fresh", "stale"]) {
        await server.request("/api/accounts", { method: "POST", body: { name, email: `${name}@example.com`, enabled: true } });
      }
      const credentials = path.join(server.home, "credentials");
      await mkdir(path.join(credentials, "signed"), { recursive: true });
      await mkdir(path.join(credentials, "stale"), { recursive: true });
      await writeFile(path.join(credentials, "client_secret.json"), JSON.stringify({ installed: { client_id: "id", client_secret: "secret" } }));
      const token = { token: "ya29.test", refresh_token: "refresh", client_id: "id", client_secret: "secret" };
      await writeFile(path.join(credentials, "signed", "token.json"), JSON.stringify(token), { mode: 0o600 });
      await writeFile(path.join(credentials, "stale", "token.json"), JSON.stringify({ ...token, refresh_token: "", expiry: "2020-01-01T00:00:00Z" }), { mode: 0o600 });

      await page.goto(`${server.url}/#/accounts`);
      const expectations = [
        ["signed", "Enabled", "Signed in to Google."],
        ["fresh", "Sign-in needed", "Not signed in to Google yet."],
        ["stale", "Sign-in needed", "The Google sign-in no longer works."],
      ];
      for (const [name, badge, line] of expectations) {
        const row = accountRow(page, name);
        await row.locator(".account-auth").filter({ hasText: line }).waitFor();
        assert.equal(await row.locator("[data-role=state]").textContent(), badge, name);
      }
      assert.match(await accountRow(page, "stale").locator(".account-auth").textContent(), /Credentials for 'stale'/);
    });
  });

  test("an account without a working sign-in signs in to Google again from its row, then creates the missing labels", async () => {
    const gmail = await startGmailEmulator();
    const server = await startServer({ settings: { setup_completed: true }, env: { NIMBAL_EMAIL_GMAIL_API_URL: gmail.url } });
    const { context, page, errors, close } = await openPage(chromium);
    try {
      await server.request("/api/accounts", { method: "POST", body: { name: "mail", email: gmail.email, enabled: true } });
      await mkdir(path.join(server.home, "credentials"), { recursive: true });
      await writeFile(path.join(server.home, "credentials", "client_secret.json"), JSON.stringify(await gmail.clientFile()), { mode: 0o600 });

      await page.goto(`${server.url}/#/accounts`);
      const row = accountRow(page, "mail");
      await row.locator(".account-auth").filter({ hasText: "Not signed in to Google yet." }).waitFor();
      const tabOpened = context.waitForEvent("page");
      await row.getByRole("button", { name: "Sign in to Google again for mail" }).click();
      const tab = await tabOpened;
      // The emulator's consent page approves at once and sends the tab to the redirect listener.
      await tab.waitForURL((url) => url.searchParams.has("state"), { timeout: 20_000 });
      await tab.getByRole("heading", { name: "Signed in" }).waitFor();
      await tab.close();

      await page.locator("#toasts").getByText("Signed in to Google again: mail.").waitFor();
      await row.locator(".account-auth").filter({ hasText: "Signed in to Google." }).waitFor();
      assert.equal(await row.locator("[data-role=state]").textContent(), "Enabled");
      const create = row.getByRole("button", { name: "Create missing labels for mail" });
      await page.waitForFunction(() => document.activeElement?.dataset.focusKey === "labels:mail");
      // The sign-in created the labels already: a second look finds every one.
      await create.click();
      await page.locator("#toasts").getByText("Every label already exists.").waitFor();
      const again = await server.request("/api/accounts/mail/create-labels", { method: "POST" });
      assert.deepEqual(again.json.created, []);
      assert.ok(again.json.existing.includes("Nimbal/Important"), JSON.stringify(again.json));
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await close();
      await server.stop();
      await gmail.stop();
    }
  });

  test("a client file placed by hand that names another address is refused, and the sign-in tab closes again", async () => {
    const server = await startServer({ settings: { setup_completed: true } });
    const { context, page, errors, close } = await openPage(chromium);
    try {
      await server.request("/api/accounts", { method: "POST", body: { name: "mail", email: "mail@example.com", enabled: true } });
      const file = path.join(server.home, "credentials", "client_secret.json");
      await writeFile(file, JSON.stringify({ installed: { client_id: "id", client_secret: "secret", auth_uri: "javascript:alert(document.cookie)" } }), { mode: 0o600 });

      await page.goto(`${server.url}/#/accounts`);
      const row = accountRow(page, "mail");
      await row.locator(".account-auth").filter({ hasText: "Not signed in to Google yet." }).waitFor();
      await row.getByRole("button", { name: "Sign in to Google again for mail" }).click();
      const toast = page.locator("#toasts").getByText(`Google sign-in could not start: ${file} is not a usable OAuth client file: 'auth_uri' must be Google's sign-in page (https://accounts.google.com/o/oauth2/auth or https://accounts.google.com/o/oauth2/v2/auth).`);
      await toast.waitFor();
      for (const deadline = Date.now() + 10_000; context.pages().length > 1; ) {
        assert.ok(Date.now() < deadline, "the blank sign-in tab stays open");
        await page.waitForTimeout(50);
      }
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await close();
      await server.stop();
    }
  });

  test("the sign-in opens only an https address, or an http one on this machine", async () => {
    await withDashboard(async ({ server, page }) => {
      await page.goto(`${server.url}/#/accounts`);
      const cases = [
        ["https://accounts.google.com/o/oauth2/auth?client_id=x&state=y", true],
        ["http://127.0.0.1:24816/o/oauth2/auth?state=y", true],
        ["http://localhost:24816/o/oauth2/auth", true],
        ["http://[::1]:24816/o/oauth2/auth", true],
        ["javascript:alert(document.cookie)", false],
        ["JavaScript:alert(1)", false],
        [" javascript:alert(1)", false],
        ["java\nscript:alert(1)", false],
        ["data:text/html,<script>alert(1)</script>", false],
        ["vbscript:msgbox(1)", false],
        ["http://accounts.google.com/o/oauth2/auth", false],
        ["http://127.0.0.1.evil.example/", false],
        ["http://evil.example@127.0.0.1/", false],
        ["https://user:pass@accounts.google.com/", false],
        ["https:\\\\evil.example", false],
        ["//evil.example/o/oauth2/auth", false],
        ["/o/oauth2/auth", false],
        ["", false],
        [null, false],
        [42, false],
      ];
      const results = await page.evaluate(async (values) => {
        const { safeConsentUrl } = await import("/static/js/consent-url.js");
        return values.map((v) => safeConsentUrl(v));
      }, cases.map(([value]) => value));
      cases.forEach(([value, opens], i) => assert.equal(results[i], opens ? value : "", `safeConsentUrl(${JSON.stringify(value)})`));
    });
  });

  test("with the server unreachable the views say so and offer to try again, never that there are no accounts", async () => {
    await withDashboard(async ({ server, page }) => {
      await server.request("/api/accounts", { method: "POST", body: { name: "home", email: "home@example.com", enabled: true } });
      await page.route("**/api/accounts", (route) => route.abort("connectionrefused"));
      await page.goto(`${server.url}/#/inbox`);
      const card = page.locator("main .card");
      await card.getByRole("heading", { name: "Accounts could not be loaded" }).waitFor();
      await card.getByText("Can't reach Nimbal Email").waitFor();
      assert.equal(await page.getByText("No account selected").count(), 0);
      assert.equal(await page.getByRole("link", { name: "Add an account" }).count(), 0);
      assert.equal(await page.locator("#account-select option").first().textContent(), "Accounts unavailable");

      // The Accounts view reads the list again when it opens; that read must have failed too
      // before the server comes back, or it would bring the list by itself.
      const reread = page.waitForEvent("requestfailed", (request) => request.url().endsWith("/api/accounts"));
      await page.getByRole("navigation", { name: "Main" }).getByRole("link", { name: "Accounts" }).click();
      await reread;
      await page.getByRole("heading", { name: "Accounts could not be loaded" }).waitFor();
      assert.equal(await page.getByRole("heading", { name: "Primary voice" }).count(), 0);

      // Back online: "Try again" brings the list, the switcher and the voice card.
      await page.unroute("**/api/accounts");
      await page.getByRole("button", { name: "Try again" }).click();
      await accountRow(page, "home").waitFor();
      await page.getByRole("heading", { name: "Primary voice" }).waitFor();
      assert.equal(await page.locator("#account-select").inputValue(), "home");
    });
  });

  test("every view opens from the navigation, also at phone width, and the theme choice is remembered", async () => {
    await withDashboard(
      async ({ server, page }) => {
        await page.goto(`${server.url}/`);
        await page.getByRole("heading", { level: 1, name: "Inbox" }).waitFor();
        const nav = page.getByRole("navigation", { name: "Main" });
        assert.ok(await nav.isVisible());
        for (const view of ["Drafts", "Chat", "Accounts", "Settings", "Inbox"]) {
          await nav.getByRole("link", { name: view }).click();
          await page.getByRole("heading", { level: 1, name: view }).waitFor();
          assert.equal(await nav.getByRole("link", { name: view }).getAttribute("aria-current"), "page");
          assert.equal(await page.title(), `${view} · Nimbal Email`);
        }
        // Without an account the Inbox says what to do first.
        await page.getByRole("heading", { level: 2, name: "No account yet" }).waitFor();
        await page.getByRole("link", { name: "Add an account" }).waitFor();
        // The brand link keeps its name when the text is hidden on a phone.
        await page.getByRole("link", { name: "Nimbal Email" }).waitFor();
        await nav.getByRole("link", { name: "Settings" }).click();
        await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();

        // The skip link moves the focus to the view without changing the address, so a
        // reload still opens this view.
        await page.reload();
        await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
        await page.keyboard.press("Tab");
        assert.equal(await focused(page), "a Skip to content");
        await page.keyboard.press("Enter");
        assert.equal(await focused(page), "h1 Settings");
        assert.equal(new URL(page.url()).hash, "#/settings");
        // A hand-typed anchor is not a route either: the view stays.
        await page.evaluate(() => (location.hash = "#main"));
        await page.waitForFunction(() => location.hash === "#main");
        assert.equal(await page.getByRole("heading", { level: 1 }).textContent(), "Settings");
        await page.evaluate(() => (location.hash = "#/settings"));

        const before = await page.evaluate(() => document.documentElement.dataset.theme || "system");
        await page.locator("#theme-toggle").click();
        const chosen = await page.evaluate(() => document.documentElement.dataset.theme);
        assert.ok(chosen === "dark" || chosen === "light");
        assert.notEqual(chosen, before);
        // The appearance choice in Settings follows the header's toggle.
        assert.equal(await page.getByRole("radio", { name: chosen === "dark" ? "Dark" : "Light" }).isChecked(), true);
        await page.reload();
        await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
        assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), chosen);
      },
      { viewport: { width: 375, height: 740 } },
    );
  });
});
