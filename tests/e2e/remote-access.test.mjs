// Remote access in the browser against the real server: a local provisioning service speaking
// its wire format (a tunnel, or a refusal) and the fake tunnel daemon. Settings sets it up,
// shows the address with its QR code and how the tunnel is doing, turns it off and on; a
// refusal is said at the card; the wizard's step sets it up too, once there is a PIN.
import assert from "node:assert/strict";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, setPin, startFakeProvisioning, startServer } from "./support.mjs";

const FAKE_DAEMON = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "fakes", "fake-cloudflared");
// Remote access needs at least 6 characters.
const PIN = "246813";
// Waits that span the card's polling of the tunnel (every few seconds).
const TUNNEL_WAIT = { timeout: 30_000 };

let chromium;
let provisioning;

before(async () => {
  [chromium, provisioning] = await Promise.all([launchBrowser(), startFakeProvisioning()]);
});
after(async () => {
  await chromium?.close();
  await provisioning?.stop();
});

/**
 * A server with the provisioning service and the fake daemon (`daemonMode`: stay, exit, crash),
 * set up already unless `fresh`; with a PIN unless `pin` is false (`pin` may name it), its
 * session cookie on the page's browser.
 */
async function remoteServer(page, { service = provisioning, pin = true, daemonMode = "stay", fresh = false } = {}) {
  const server = await startServer({
    settings: fresh ? undefined : { setup_completed: true },
    env: { SORVANE_PROVISION_URL: service.url, CLOUDFLARED_BIN: FAKE_DAEMON, FAKE_CLOUDFLARED_MODE: daemonMode },
  });
  if (pin) {
    const cookie = await setPin(server, typeof pin === "string" ? pin : PIN);
    const at = cookie.indexOf("=");
    await page.context().addCookies([{ name: cookie.slice(0, at), value: cookie.slice(at + 1), url: server.url }]);
  }
  return server;
}

const card = (page) => page.locator("section.card", { has: page.getByRole("heading", { level: 2, name: "Remote access" }) });
const focused = (page) => page.evaluate(() => ({ id: document.activeElement?.id || "", text: document.activeElement?.textContent.trim() || "" }));
const provisionRequests = (service) => service.requests.filter((r) => r.method === "POST" && r.path === "/provision").length;

/** The page's own view of the server, with its session. */
const pageGet = (page, route) => page.evaluate((r) => fetch(r).then((response) => response.json()), route);

describe("remote access in Settings", () => {
  test("a build without a provisioning service says so, with nothing to click", async () => {
    const server = await startServer({ settings: { setup_completed: true } });
    const { page, errors, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/#/settings`);
      await card(page).getByText("Remote access is not available in this build").waitFor();
      assert.equal(await card(page).locator("button, a[href], input, img").count(), 0);
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await close();
      await server.stop();
    }
  });

  test("without a PIN the card asks for one first and leads to the PIN form; once it is set, it offers to set up", async () => {
    const { page, errors, close } = await openPage(chromium);
    const server = await remoteServer(page, { pin: false });
    try {
      const before = provisionRequests(provisioning);
      await page.goto(`${server.url}/#/settings`);
      await card(page).getByText("An access PIN is required first").waitFor();
      assert.equal(await card(page).getByRole("button", { name: "Set up remote access" }).count(), 0);

      await card(page).getByRole("button", { name: "Set an access PIN" }).click();
      assert.equal((await focused(page)).id, "settings-pin-new");
      await page.keyboard.type(PIN);
      await page.getByLabel("Repeat the PIN").fill(PIN);
      await page.getByRole("button", { name: "Set PIN" }).click();
      await card(page).getByRole("button", { name: "Set up remote access" }).waitFor();
      assert.equal(await card(page).getByText("An access PIN is required first").count(), 0);
      assert.equal(provisionRequests(provisioning), before, "nothing was provisioned by the way");
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await close();
      await server.stop();
    }
  });

  test("a PIN shorter than 6 characters keeps remote access from being set up; once it is on, the PIN form refuses a short one", async () => {
    const { page, errors, close } = await openPage(chromium);
    const server = await remoteServer(page, { pin: "2468" });
    try {
      const before = provisionRequests(provisioning);
      await page.goto(`${server.url}/#/settings`);
      await card(page).getByText("Remote access needs a longer PIN").waitFor();
      assert.equal(await card(page).getByRole("button", { name: "Set up remote access" }).count(), 0);

      await card(page).getByRole("button", { name: "Set a longer PIN" }).click();
      assert.equal((await focused(page)).id, "settings-pin-new");
      assert.match(await page.locator("#settings-pin-hint").textContent(), /at least 6 characters for remote access/);
      await page.keyboard.type(PIN);
      await page.getByLabel("Repeat the PIN").fill(PIN);
      await page.getByRole("button", { name: "Change PIN" }).click();
      await card(page).getByRole("button", { name: "Set up remote access" }).click();
      await card(page).getByRole("switch", { name: "Allow remote access" }).waitFor();
      assert.equal(provisionRequests(provisioning), before + 1);

      await page.getByLabel("New PIN").fill("2468");
      await page.getByLabel("Repeat the PIN").fill("2468");
      await page.getByRole("button", { name: "Change PIN" }).click();
      await page.getByText("PIN must be at least 6 characters while remote access is on.").waitFor();
      assert.equal(await page.getAttribute("#settings-pin-new", "aria-invalid"), "true");
      assert.equal((await pageGet(page, "/api/remote-access")).pin_long_enough, true, "the PIN stayed as it was");
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await close();
      await server.stop();
    }
  });

  test("setting up shows the address, its QR code and the tunnel running; the switch stops and starts it; setting up again keeps the address", async () => {
    const { page, errors, close } = await openPage(chromium);
    const server = await remoteServer(page);
    const url = `https://${provisioning.hostname}`;
    try {
      const before = provisionRequests(provisioning);
      await page.goto(`${server.url}/#/settings`);
      const setUp = card(page).getByRole("button", { name: "Set up remote access" });
      await setUp.waitFor();

      // While the service works, the button is busy and the card says it takes a while.
      const release = provisioning.hold();
      await setUp.click();
      await card(page).getByRole("status").filter({ hasText: "This can take up to half a minute" }).waitFor();
      const busy = card(page).locator("button[aria-busy=true]", { hasText: "Setting up…" });
      await busy.waitFor();
      release();

      const link = card(page).getByRole("link", { name: url });
      await link.waitFor();
      assert.equal(await link.getAttribute("href"), url);
      const qr = card(page).getByRole("img", { name: `QR code that opens ${url}` });
      await qr.waitFor();
      await page.waitForFunction(() => document.querySelector(".remote-address img")?.naturalWidth > 0);
      await card(page).locator(".tunnel-state", { hasText: "Status: Running" }).waitFor(TUNNEL_WAIT);
      await card(page).getByRole("status").filter({ hasText: `Remote access is set up at ${url}.` }).waitFor();
      const toggle = card(page).getByRole("switch", { name: "Allow remote access" });
      assert.equal(await page.locator("#tunnel-notice").isHidden(), true, "no notice while the tunnel runs");
      assert.equal(await toggle.getAttribute("aria-checked"), "true");
      // The button went away with the state it belonged to; the focus is on the new state's switch.
      assert.equal((await focused(page)).id, "remote-access-switch");
      assert.equal(provisionRequests(provisioning), before + 1);
      const state = await pageGet(page, "/api/remote-access");
      assert.equal(state.url, url);
      assert.equal(state.status.running, true);

      // Off: stopped, in words, and the server agrees.
      await toggle.click();
      await card(page).locator(".tunnel-state", { hasText: "Status: Stopped" }).waitFor(TUNNEL_WAIT);
      assert.equal(await toggle.getAttribute("aria-checked"), "false");
      await card(page).getByRole("status").filter({ hasText: "Remote access is off" }).waitFor();
      assert.equal((await focused(page)).id, "remote-access-switch");
      const off = await pageGet(page, "/api/remote-access");
      assert.deepEqual([off.enabled, off.status.running], [false, false]);

      // On again: running again.
      await toggle.click();
      await card(page).locator(".tunnel-state", { hasText: "Status: Running" }).waitFor(TUNNEL_WAIT);
      assert.equal(await toggle.getAttribute("aria-checked"), "true");

      // Set up again: the service answers the same tunnel.
      await card(page).getByRole("button", { name: "Set up again" }).click();
      await card(page).getByRole("status").filter({ hasText: `Remote access is set up again at ${url}. The address stayed the same.` }).waitFor();
      assert.equal(provisionRequests(provisioning), before + 2);

      // A new page shows the same, from the server.
      await page.reload();
      await card(page).getByRole("link", { name: url }).waitFor();
      await card(page).locator(".tunnel-state", { hasText: "Status: Running" }).waitFor(TUNNEL_WAIT);
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await close();
      await server.stop();
    }
  });

  test("a refused set-up is said in words at the card, the focus kept on its button; it works once the service agrees", async () => {
    const service = await startFakeProvisioning({ hostname: "nimbal-e2e-refused.tunnel.example.net" });
    service.refusal = { status: 403, error: "This installation may not create tunnels." };
    const { page, errors, close } = await openPage(chromium);
    const server = await remoteServer(page, { service });
    try {
      await page.goto(`${server.url}/#/settings`);
      const setUp = card(page).getByRole("button", { name: "Set up remote access" });
      await setUp.click();
      const problem = card(page).getByRole("alert");
      await problem.waitFor();
      const said = await problem.textContent();
      assert.match(said, /^Remote access could not be set up\. Provisioning failed \(403\)/);
      assert.ok(said.includes("This installation may not create tunnels."), said);
      assert.equal(await setUp.getAttribute("aria-busy"), null);
      assert.equal((await focused(page)).text, "Set up remote access");
      assert.equal((await pageGet(page, "/api/remote-access")).provisioned, false);

      service.refusal = null;
      await setUp.click();
      await card(page).getByRole("link", { name: `https://${service.hostname}` }).waitFor();
      assert.equal(await card(page).getByRole("alert").count(), 0, "the old error is gone");
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await close();
      await server.stop();
      await service.stop();
    }
  });

  test("a tunnel daemon that keeps crashing is shown as not running, and once the server gives up, with its reason and how often it stopped", async () => {
    const { page, errors, close } = await openPage(chromium);
    const server = await remoteServer(page, { daemonMode: "crash" });
    try {
      await page.goto(`${server.url}/#/settings`);
      await card(page).getByRole("button", { name: "Set up remote access" }).click();
      await card(page).locator(".tunnel-state", { hasText: "Status: Not running:" }).waitFor(TUNNEL_WAIT);
      // The server restarts it with growing pauses and gives up after a few crashes (some 40 s):
      // then the card says so in the server's words, with its count.
      const crashes = card(page).locator(".tunnel-crashes");
      await crashes.waitFor({ timeout: 120_000 });
      const state = await pageGet(page, "/api/remote-access");
      assert.equal(state.status.running, false);
      assert.ok(state.status.crash_count > 1, JSON.stringify(state.status));
      await card(page).locator(".tunnel-state", { hasText: `Status: Not running: ${state.status.last_error}` }).waitFor(TUNNEL_WAIT);
      assert.equal(await crashes.textContent(), `The tunnel has stopped unexpectedly ${state.status.crash_count} times.`);

      // Above every view: remote access is switched on but down, and the way to fix it.
      const notice = page.locator("#tunnel-notice");
      await notice.getByText(`Remote access is not working. ${state.status.last_error}`).waitFor();
      await page.goto(`${server.url}/#/inbox`);
      await page.reload();
      await notice.getByText(state.status.last_error, { exact: false }).waitFor(TUNNEL_WAIT);
      await notice.getByRole("link", { name: "Remote access settings" }).click();
      await card(page).waitFor();
      // Switched off, the notice goes.
      await card(page).getByRole("switch", { name: "Allow remote access" }).click();
      await notice.waitFor({ state: "hidden" });
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await close();
      await server.stop();
    }
  });
});

describe("remote access in the setup wizard", () => {
  test("without a PIN the step says it needs the PIN first; skipping it says so in the server's words; with a PIN it sets up, shows the address and the code, and goes on", async () => {
    const { page, errors, close } = await openPage(chromium);
    const server = await remoteServer(page, { pin: false, fresh: true });
    const heading = (name) => page.getByRole("heading", { level: 2, name }).waitFor();
    const stepState = () => page.locator(".step-button[data-step=remote_access] .step-state").textContent();
    const url = `https://${provisioning.hostname}`;
    try {
      await page.goto(`${server.url}/setup#remote_access`);
      await heading("Remote access");
      await page.getByText("Remote access needs an access PIN").waitFor();
      assert.equal(await page.getByRole("button", { name: "Set up remote access" }).count(), 0);
      assert.notEqual(await stepState(), "Not in this build");

      // Skipped: the server's own words on the next step.
      await page.getByRole("button", { name: "Skip", exact: true }).click();
      await heading("Phone notifications");
      await page.locator("#step-panel .step-notice").filter({ hasText: "Remote access skipped. You can enable it later from the dashboard." }).waitFor();

      // The PIN, from the way the remote step points to.
      await page.locator(".step-button[data-step=remote_access]").click();
      await heading("Remote access");
      await page.getByRole("button", { name: "Go to the Access PIN step" }).click();
      await heading("Access PIN");
      assert.match(await page.locator("#setup-pin-hint").textContent(), /at least 6 characters for remote access/);
      // Four characters are a PIN, but not one for remote access: the step sends the user back.
      await page.getByLabel("New PIN").fill("2468");
      await page.getByLabel("Repeat the PIN").fill("2468");
      await page.getByRole("button", { name: "Set PIN" }).click();
      await heading("Remote access");
      await page.getByText("Remote access needs a longer PIN").waitFor();
      assert.equal(await page.getByRole("button", { name: "Set up remote access" }).count(), 0);
      await page.getByRole("button", { name: "Go to the Access PIN step" }).click();
      await heading("Access PIN");
      await page.getByLabel("New PIN").fill(PIN);
      await page.getByLabel("Repeat the PIN").fill(PIN);
      await page.getByRole("button", { name: "Change PIN" }).click();
      await heading("Remote access");

      // Set up: the address and its code stay on the step; Continue goes on.
      const setUp = page.getByRole("button", { name: "Set up remote access" });
      await setUp.waitFor();
      assert.ok(await page.getByRole("button", { name: "Skip", exact: true }).isVisible(), "Skip stays beside it");
      await setUp.click();
      await page.locator("#step-panel .step-notice").filter({ hasText: "Remote access is set up." }).waitFor();
      const link = page.locator("#step-panel").getByRole("link", { name: url });
      await link.waitFor();
      assert.equal(await link.getAttribute("href"), url);
      await page.locator("#step-panel").getByRole("img", { name: `QR code that opens ${url}` }).waitFor();
      await page.waitForFunction(() => document.querySelector("#step-panel .qr-figure img")?.naturalWidth > 0);
      assert.equal(await stepState(), "Done");
      assert.equal((await focused(page)).text, "Continue");
      assert.equal((await pageGet(page, "/api/remote-access")).provisioned, true);

      await page.keyboard.press("Enter");
      await heading("Phone notifications");
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await close();
      await server.stop();
    }
  });
});
