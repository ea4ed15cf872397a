// Updates in the browser against the real server and a local release service speaking its
// wire format, with a real .tar.gz release archive made here: the Settings card's words and
// its check, the banner above every view (the release notes as text or a link, on next
// restart, dismissed for the session), the installer of a packaged build, a release whose
// digest does not match, Apply now as the page sees it, and a whole Apply now and a whole
// hand-over at the next start with the real update runner on a throw-away source install, up
// to the new version serving the page.
import assert from "node:assert/strict";
import { readdir, readFile } from "node:fs/promises";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { REPO_ROOT, buildReleaseArchive, eventually, launchBrowser, makePublisherKey, openPage, processListeningOn, startFakeReleases, startServer } from "./support.mjs";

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
async function updatingServer(releases, env = {}) {
  releases.archive = archive.buffer;
  return startServer({ settings: { setup_completed: true }, env: { SORVANE_RELEASES_URL: releases.url, ...env }, sourceInstall: true });
}

const TRUST_VERIFIED = "Nimbal Email installs an update only when its publisher has signed it.";
const TRUST_UNVERIFIED = "This build does not verify who published an update: it trusts the release service alone.";

/**
 * A release that holds this checkout's dashboard, whose page names the release in a meta
 * element, and the update runner: what a source install needs to start again from it.
 */
async function releaseWithDashboard(version) {
  const index = await readFile(path.join(REPO_ROOT, "frontend", "templates", "index.html"), "utf8");
  return buildReleaseArchive(version, {
    trees: { frontend: path.join(REPO_ROOT, "frontend"), "backend/_defaults": path.join(REPO_ROOT, "backend", "_defaults") },
    files: {
      "backend/CMakeLists.txt": "project(nimbal_email)\n",
      "scripts/updater_runner": await readFile(path.join(REPO_ROOT, "scripts", "updater_runner")),
      "frontend/templates/index.html": index.replace("<head>", `<head>\n  <meta name="nimbal-release" content="${version}">`),
    },
  });
}

const releaseOfPage = (page) => page.evaluate(() => document.querySelector('meta[name="nimbal-release"]')?.content ?? null);

/** What the update runner wrote (its log is named after the server that started it). */
async function runnerLog(home) {
  const dir = path.join(home, ".updates");
  const names = (await readdir(dir)).filter((name) => /^runner-\d+\.log$/.test(name));
  assert.equal(names.length, 1, `runner logs: ${names.join(", ")}`);
  return readFile(path.join(dir, names[0]), "utf8");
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
      assert.equal(await card(page).locator(".update-trust").isHidden(), true);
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
      // This build has no publisher key: it says so.
      await card(page).locator(".update-trust", { hasText: TRUST_UNVERIFIED }).waitFor();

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

  test("Apply now: the server ends, the update runner installs the release and starts Nimbal Email again on the same port, and the page reloads into the new version; a release left for the next start is not installed over it", async () => {
    const [older, newer] = await Promise.all([releaseWithDashboard("9.9.8"), releaseWithDashboard(VERSION)]);
    const releases = await startFakeReleases();
    const server = await updatingServer(releases);
    releases.archive = older.buffer;
    releases.latest = { version: "9.9.8", released_at: "2026-03-01T09:00:00Z", release_notes: "", sha256: older.sha256 };
    const { page, errors, close } = await openPage(chromium);
    try {
      assert.equal((await server.request("/api/update-check", { method: "POST", body: {} })).json?.version, "9.9.8");
      assert.equal((await server.request("/api/apply-update-on-restart", { method: "POST", body: {} })).status, 200);
      releases.archive = newer.buffer;
      releases.latest = manifest({ sha256: newer.sha256 });
      assert.equal((await server.request("/api/update-check", { method: "POST", body: {} })).json?.version, VERSION);

      await page.goto(`${server.url}/#/inbox`);
      await page.getByRole("heading", { level: 1, name: "Inbox" }).waitFor();
      assert.equal(await releaseOfPage(page), null, "the dashboard of the running version");
      const reloaded = page.waitForEvent("load", { timeout: 90_000 });
      reloaded.catch(() => {}); // awaited below; a failure before that is the one reported
      await banner(page).getByRole("button", { name: "Apply now" }).click();
      await banner(page).locator(".update-title", { hasText: `Restarting Nimbal Email to install ${VERSION}…` }).waitFor();
      assert.deepEqual(await server.exited, { code: 0, signal: null }, "the old server ends by itself");

      await reloaded;
      await page.getByRole("heading", { level: 1, name: "Inbox" }).waitFor();
      assert.equal(new URL(page.url()).port, String(server.port));
      assert.equal(await releaseOfPage(page), VERSION, "the page comes from the installed release");
      const successor = await processListeningOn(server.port);
      assert.ok(successor !== null, "a server listens on the same port again");
      const status = await pageGet(page, "/api/update-status");
      assert.deepEqual([status.available, status.pending_version], [false, null]);
      const log = await runnerLog(server.home);
      assert.match(log, new RegExp(`port ${server.port} is free`));
      assert.match(log, /done \(exit status 0\)/);
      assert.match(log, new RegExp(`listening on http://127\\.0\\.0\\.1:${server.port}`), "the new server writes to the runner's log");
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await close();
      await server.stop();
      await releases.stop();
    }
  });

  test("On next restart: the next start hands over to the update runner, which installs the release and starts Nimbal Email again on the same port", async () => {
    const release = await releaseWithDashboard(VERSION);
    const releases = await startFakeReleases();
    const server = await updatingServer(releases);
    releases.archive = release.buffer;
    releases.latest = manifest({ sha256: release.sha256 });
    const { page, errors, close } = await openPage(chromium);
    try {
      assert.equal((await server.request("/api/update-check", { method: "POST", body: {} })).json?.version, VERSION);
      assert.equal((await server.request("/api/apply-update-on-restart", { method: "POST", body: {} })).status, 200);
      await server.quit();
      server.launchAgain();
      assert.deepEqual(await server.exited, { code: 0, signal: null }, "the start hands over and ends");
      await eventually(async () => (await processListeningOn(server.port)) !== null, "a server on the same port again");

      await page.goto(`${server.url}/#/inbox`);
      await page.getByRole("heading", { level: 1, name: "Inbox" }).waitFor();
      assert.equal(await releaseOfPage(page), VERSION, "the page comes from the installed release");
      const status = await pageGet(page, "/api/update-status");
      assert.deepEqual([status.available, status.pending_version], [false, null]);
      const log = await runnerLog(server.home);
      assert.match(log, new RegExp(`port ${server.port} is free`));
      assert.match(log, /done \(exit status 0\)/);
      assert.equal(await banner(page).isHidden(), true);
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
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

  test("with a publisher key the card says updates must be signed; a release signed with another key is refused in words and not downloaded, the publisher's is offered", async () => {
    const publisher = makePublisherKey();
    const releases = await startFakeReleases();
    releases.latest = manifest();
    releases.publisher = makePublisherKey();
    const server = await updatingServer(releases, { SORVANE_RELEASE_PUBKEY: publisher.publicKey });
    const { page, errors, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/#/settings`);
      await card(page).locator(".update-trust", { hasText: TRUST_VERIFIED }).waitFor();
      assert.equal(await card(page).getByText(TRUST_UNVERIFIED).count(), 0);

      const check = card(page).getByRole("button", { name: "Check for updates" });
      await check.click();
      const refusal = "The newest release's signature does not match this build's publisher key, so it is not offered.";
      await card(page).getByRole("status").filter({ hasText: `The check failed: ${refusal}` }).waitFor(CHECK_WAIT);
      await card(page).locator(".update-state", { hasText: `The last check failed: ${refusal}` }).waitFor();
      assert.equal(await banner(page).isHidden(), true);
      assert.deepEqual(releases.requests.map((r) => `${r.method} ${r.path}`), ["GET /api/latest"], "nothing is downloaded");

      // Unsigned: refused too, in its own words.
      releases.publisher = null;
      await check.click();
      await card(page).getByRole("status").filter({ hasText: "The check failed: The newest release is not signed by its publisher, so it is not offered." }).waitFor(CHECK_WAIT);

      releases.publisher = publisher;
      await check.click();
      await card(page).getByRole("status").filter({ hasText: `Found Nimbal Email ${VERSION}.` }).waitFor(CHECK_WAIT);
      await banner(page).getByText(`Nimbal Email ${VERSION} is available`, { exact: true }).waitFor();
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
