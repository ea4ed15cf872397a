// Updates in the browser against the real server and a local release service speaking its
// wire format, with a real .tar.gz release archive made here: the Settings card's words and
// its check, the banner above every view (the release notes as text or a link, on next
// restart, dismissed for the session), the installer of a packaged build, a release whose
// digest does not match, and Apply now up to the reload (the restart itself needs the update
// runner, which this test has not).
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { buildReleaseArchive, launchBrowser, openPage, startFakeReleases, startServer } from "./support.mjs";

const VERSION = "9.9.9";
const CHECK_WAIT = { timeout: 60_000 };

let chromium;
let archive;

before(async () => {
  [chromium, archive] = await Promise.all([launchBrowser(), buildReleaseArchive(VERSION)]);
});
after(async () => {
  await chromium?.close();
});

/** The release service's answer for `version`, with the digest of `archive` unless told. */
function manifest({ notes = "Faster briefings and fixes.", sha256 = archive.sha256 } = {}) {
  return { version: VERSION, released_at: "2026-03-02T09:00:00Z", release_notes: notes, sha256 };
}

/** A server set up already, asking `releases` (a fake release service) for new versions. */
async function updatingServer(releases) {
  releases.archive = archive.buffer;
  return startServer({ settings: { setup_completed: true }, env: { SORVANE_RELEASES_URL: releases.url }, sourceInstall: true });
}

const card = (page) => page.locator("section.card", { has: page.getByRole("heading", { level: 2, name: "Updates" }) });
const banner = (page) => page.locator("#update-banner");
const pageGet = (page, route) => page.evaluate((r) => fetch(r).then((response) => response.json()), route);

describe("updates", () => {
  test("a build without a release service says so, with nothing to check and no banner", async () => {
    const server = await startServer({ settings: { setup_completed: true } });
    const { page, errors, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/#/settings`);
      await card(page).getByText("Updates are not configured in this build.").waitFor();
      assert.equal(await card(page).getByRole("button").count(), 0);
      assert.equal(await banner(page).isHidden(), true);
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await close();
      await server.stop();
    }
  });

  test("a check finds nothing, then a new version, whose download shows its progress; the banner offers it on every view, and On next restart schedules it", async () => {
    const releases = await startFakeReleases();
    const server = await updatingServer(releases);
    const { page, errors, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/#/settings`);
      const check = card(page).getByRole("button", { name: "Check for updates" });
      await check.waitFor();
      await card(page).getByText("Nimbal Email has not checked for updates yet.").waitFor();

      // Nothing published: up to date, with the time of the check.
      await check.click();
      await card(page).getByRole("status").filter({ hasText: "Nimbal Email is up to date." }).waitFor(CHECK_WAIT);
      await card(page).locator(".update-state", { hasText: "Nimbal Email is up to date." }).waitFor();
      assert.match(await card(page).locator(".update-checked").textContent(), /^Last checked .+\.$/);
      assert.equal(await banner(page).isHidden(), true);

      // Published, with notes that look like markup: the check downloads it (its progress in
      // words while the archive is held half-way) and stages it.
      releases.latest = manifest({ notes: 'Faster briefings <img src=x onerror="window.injected=1"> and fixes.' });
      const release = releases.holdDownload();
      await check.click();
      await card(page).locator(".update-state", { hasText: /^Downloading… (\d+%|[\d.]+ MB)$/ }).waitFor(CHECK_WAIT);
      release();
      await card(page).getByRole("status").filter({ hasText: `Found Nimbal Email ${VERSION}.` }).waitFor(CHECK_WAIT);
      await card(page).locator(".update-state", { hasText: `Nimbal Email ${VERSION} is available.` }).waitFor();
      const asked = new Set(releases.requests.map((r) => `${r.method} ${r.path.startsWith("/files/") ? "/files/…" : r.path}`));
      assert.deepEqual([...asked], ["GET /api/latest", "POST /api/download", "GET /files/…"]);

      await banner(page).getByText(`Nimbal Email ${VERSION} is available`, { exact: true }).waitFor();
      await banner(page).getByText('Faster briefings <img src=x onerror="window.injected=1"> and fixes.').waitFor();
      assert.equal(await banner(page).locator("img").count(), 0, "the notes are text, never markup");
      assert.equal(await page.evaluate(() => window.injected), undefined);
      assert.ok(await banner(page).getByRole("button", { name: "Apply now" }).isVisible());
      assert.equal(await banner(page).getByRole("button", { name: "Download & install" }).count(), 0, "a source install gets no installer");

      // Above every view.
      await page.goto(`${server.url}/#/inbox`);
      await page.getByRole("heading", { level: 1, name: "Inbox" }).waitFor();
      const later = banner(page).getByRole("button", { name: "On next restart" });
      await later.click();
      await banner(page).locator(".update-title", { hasText: `Nimbal Email ${VERSION} will be installed the next time it starts.` }).waitFor();
      assert.equal(await banner(page).getByRole("button", { name: "Apply now" }).count(), 0);
      assert.equal(await page.evaluate(() => document.activeElement?.id), "update-banner-title");
      const status = await pageGet(page, "/api/update-status");
      // The release stays the banner's subject; the hand-over to the next start is named beside it.
      assert.deepEqual([status.available, status.version, status.scheduled_on_restart, status.pending_version], [true, VERSION, false, VERSION]);

      await page.goto(`${server.url}/#/settings`);
      await card(page).locator(".update-state", { hasText: `Nimbal Email ${VERSION} will be installed the next time it starts.` }).waitFor();
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await close();
      await server.stop();
      await releases.stop();
    }
  });

  test("notes that are an address are a link; Dismiss hides the banner for this session only; Apply now says it restarts and reloads once the server is back", async () => {
    const releases = await startFakeReleases();
    releases.latest = manifest({ notes: "https://releases.example.com/nimbal-email/9.9.9" });
    const server = await updatingServer(releases);
    const { context, page, errors, close } = await openPage(chromium);
    let other = null;
    try {
      const checked = await server.request("/api/update-check", { method: "POST", body: {} });
      assert.equal(checked.status, 200, JSON.stringify(checked.json));
      assert.equal(checked.json.available, true, JSON.stringify(checked.json));

      await page.goto(`${server.url}/#/inbox`);
      const notes = banner(page).getByRole("link", { name: `Release notes for ${VERSION}` });
      await notes.waitFor();
      assert.equal(await notes.getAttribute("href"), "https://releases.example.com/nimbal-email/9.9.9");

      // Dismissed: gone, the focus on the view's heading; still gone after a reload.
      await banner(page).getByRole("button", { name: "Dismiss", exact: true }).click();
      await banner(page).waitFor({ state: "hidden" });
      assert.equal(await page.evaluate(() => document.activeElement?.tagName), "H1");
      await page.goto(`${server.url}/#/settings`);
      await page.reload();
      const showAgain = card(page).getByRole("button", { name: "Show the update notice" });
      await showAgain.waitFor();
      assert.equal(await banner(page).isHidden(), true);

      // Settings offers it again.
      await showAgain.click();
      await banner(page).getByText(`Nimbal Email ${VERSION} is available`, { exact: true }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.id), "update-banner-title");

      // Another tab is another session: the banner is there.
      await banner(page).getByRole("button", { name: "Dismiss", exact: true }).click();
      other = await context.newPage();
      await other.goto(`${server.url}/#/inbox`);
      await banner(other).getByText(`Nimbal Email ${VERSION} is available`, { exact: true }).waitFor();
      await other.close();
      other = null;

      // Apply now: the real request, then the restart as the page sees it (the server's own
      // exit needs the update runner, so here /health is answered for it: down a few times,
      // then up again).
      await page.goto(`${server.url}/#/settings`);
      await card(page).getByRole("button", { name: "Show the update notice" }).click();
      const applied = [];
      await page.route("**/api/apply-update-now", async (route) => {
        applied.push({ method: route.request().method(), type: route.request().headers()["content-type"] });
        await route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify({ ok: true }) });
      });
      let healthChecks = 0;
      await page.route("**/health", async (route) => {
        healthChecks += 1;
        if (healthChecks <= 3) await route.abort("connectionrefused");
        else await route.continue();
      });
      await banner(page).getByRole("button", { name: "Apply now" }).click();
      const reloaded = page.waitForEvent("load", { timeout: 30_000 });
      reloaded.catch(() => {}); // awaited below; a failure before that is the one reported
      await banner(page).locator(".update-title", { hasText: `Restarting Nimbal Email to install ${VERSION}…` }).waitFor();
      assert.equal(await page.evaluate(() => document.activeElement?.id), "update-banner-title");
      await reloaded;
      await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
      assert.deepEqual(applied, [{ method: "POST", type: "application/json" }]);
      assert.ok(healthChecks > 3, "the page waited for the server to come back");
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await other?.close();
      await close();
      await server.stop();
      await releases.stop();
    }
  });

  test("a packaged build is offered the installer: Download & install says why it failed, or where the installer is", async () => {
    // A checkout is never a packaged build, so the page is told it is one: the server's own
    // status with "native" added. The first download goes to the server, which refuses it.
    const releases = await startFakeReleases();
    releases.latest = manifest();
    const server = await updatingServer(releases);
    const { page, errors, close } = await openPage(chromium);
    try {
      assert.equal((await server.request("/api/update-check", { method: "POST", body: {} })).json?.available, true);
      await page.route("**/api/update-status", async (route) => {
        const response = await route.fetch();
        await route.fulfill({ response, json: { ...(await response.json()), native: true } });
      });
      await page.goto(`${server.url}/#/inbox`);
      const download = banner(page).getByRole("button", { name: "Download & install" });
      await download.waitFor();
      assert.equal(await banner(page).getByRole("button", { name: "Apply now" }).count(), 0);

      await download.click();
      const problem = banner(page).getByRole("alert");
      await problem.waitFor();
      assert.equal(await problem.textContent(), "The installer could not be downloaded: not a native build");
      assert.equal(await download.evaluate((button) => button === document.activeElement), true);

      let finish;
      const answered = new Promise((resolve) => (finish = resolve));
      await page.route("**/api/download-installer", async (route) => {
        await answered;
        await route.fulfill({ json: { ok: true, version: VERSION, installer: "/home/jordan/Downloads/Nimbal Email 9.9.9.dmg" } });
      });
      await download.click();
      await banner(page).locator("button[aria-busy=true]", { hasText: "Downloading…" }).waitFor();
      finish();
      await banner(page).locator(".update-result", { hasText: `The installer for Nimbal Email ${VERSION} is saved at /home/jordan/Downloads/Nimbal Email 9.9.9.dmg. Open it to install the update.` }).waitFor();
      assert.equal(await banner(page).getByRole("alert").count(), 0, "the old error is gone");
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await close();
      await server.stop();
      await releases.stop();
    }
  });

  test("a release whose digest does not match is not offered, and the card says why in words", async () => {
    const releases = await startFakeReleases();
    releases.latest = manifest({ sha256: "0".repeat(64) });
    const server = await updatingServer(releases);
    const { page, errors, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/#/settings`);
      await card(page).getByRole("button", { name: "Check for updates" }).click();
      await card(page).getByRole("status").filter({ hasText: /^The check failed: .+/ }).waitFor(CHECK_WAIT);
      const status = await pageGet(page, "/api/update-status");
      assert.equal(status.available, false);
      assert.ok(status.last_error, "the server names the problem");
      await card(page).locator(".update-state", { hasText: `The last check failed: ${status.last_error}` }).waitFor();
      assert.equal(await banner(page).isHidden(), true);
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await close();
      await server.stop();
      await releases.stop();
    }
  });

  test("a git checkout is offered the release but told to update with git, with nothing to apply", async () => {
    const releases = await startFakeReleases();
    releases.archive = archive.buffer;
    releases.latest = manifest();
    // This very checkout: a git working copy.
    const server = await startServer({ settings: { setup_completed: true }, env: { SORVANE_RELEASES_URL: releases.url } });
    const { page, errors, close } = await openPage(chromium);
    try {
      const checked = await server.request("/api/update-check", { method: "POST", body: {} });
      assert.equal(checked.json.available, true, JSON.stringify(checked.json));
      await page.goto(`${server.url}/#/inbox`);
      await banner(page).getByText(/is a git checkout \(.+\); update it with git instead\.$/).waitFor();
      assert.equal(await banner(page).getByRole("button", { name: "Apply now" }).count(), 0);
      assert.equal(await banner(page).getByRole("button", { name: "On next restart" }).count(), 0);
      const refused = await server.request("/api/apply-update-on-restart", { method: "POST", body: {} });
      assert.equal(refused.status, 409);
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await close();
      await server.stop();
      await releases.stop();
    }
  });
});
