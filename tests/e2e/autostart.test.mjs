// Start at login from Settings against the real executable: the switch writes the XDG
// autostart entry of this program (in a temporary config folder) and removes it again.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { launchBrowser, openPage, startServer } from "./support.mjs";

let chromium;
let server;
const configHome = mkdtempSync(path.join(os.tmpdir(), "nimbal-xdg-"));
const entry = path.join(configHome, "autostart", "nimbal-email.desktop");

before(async () => {
  chromium = await launchBrowser();
  server = await startServer({ settings: { setup_completed: true }, env: { XDG_CONFIG_HOME: configHome } });
});
after(async () => {
  await server?.stop();
  await chromium?.close();
  rmSync(configHome, { recursive: true, force: true });
});

describe("start at login", () => {
  test("the Settings switch registers the program and removes it again", async () => {
    const { page, errors, close } = await openPage(chromium);
    try {
      await page.goto(`${server.url}/#/settings`);
      const box = page.getByLabel("Start Nimbal Email when I log in");
      await box.waitFor();
      assert.equal(await box.isChecked(), false);

      await box.check();
      await page.locator(".status-line.is-success", { hasText: "Nimbal Email will start when you log in." }).waitFor();
      assert.ok(existsSync(entry), "the autostart entry is written");
      assert.match(readFileSync(entry, "utf8"), /^Exec="\/.+nimbal-email"$/m);
      assert.equal(await page.evaluate(() => document.activeElement?.id), "autostart-enabled");
      assert.deepEqual((await server.request("/api/autostart")).json, { enabled: true });

      await page.reload();
      await box.waitFor();
      assert.equal(await box.isChecked(), true, "the state comes from the system");
      await box.uncheck();
      await page.locator(".status-line.is-success", { hasText: "Nimbal Email will not start by itself." }).waitFor();
      assert.equal(existsSync(entry), false);
      assert.deepEqual(errors, [], "script errors on the page");
    } finally {
      await close();
    }
  });
});
