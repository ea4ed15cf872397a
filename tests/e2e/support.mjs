// Shared helpers of the browser tests: the real server binary on a free loopback port with a
// throw-away app home, and Debian's Chromium driven through playwright-core over CDP.
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createHash, createHmac, generateKeyPairSync, randomBytes, scryptSync, sign } from "node:crypto";
import { once } from "node:events";
import { copyFile, cp, link, mkdir, mkdtemp, readdir, readFile, readlink, rm, symlink, writeFile } from "node:fs/promises";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
/** The checkout these tests run from. */
export const REPO_ROOT = repoRoot;

export const SERVER_BIN = process.env.NIMBAL_EMAIL_BIN || path.join(repoRoot, "build", "test", "launcher", "nimbal-email");
export const CHROMIUM_BIN = process.env.NIMBAL_CHROMIUM || "/usr/bin/chromium";

const CHROMIUM_FLAGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  // Less background work, so the tests spend their CPU on the pages.
  "--disable-extensions",
  "--disable-default-apps",
  "--no-default-browser-check",
  "--mute-audio",
  "--password-store=basic",
  "--disable-breakpad",
  "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication",
];

// Variables that would make the server reach outside services or open a browser window.
const SERVER_ENV_DROPPED = ["DISPLAY", "WAYLAND_DISPLAY", "ANTHROPIC_API_KEY", "NTFY_TOPIC", "SITE_URL", "DATABASE_URL", "SORVANE_HOME"];

/**
 * A free loopback port below the kernel's ephemeral range (32768 and up on Linux), so that no
 * server another test binds to port 0, and no outgoing connection, can take it before our
 * server binds it.
 */
export async function freePort() {
  for (;;) {
    const port = 20000 + Math.floor(Math.random() * 12000);
    const server = net.createServer();
    const ok = await new Promise((resolve) => {
      server.once("error", () => resolve(false));
      server.listen(port, "127.0.0.1", () => resolve(true));
    });
    if (ok) {
      server.close();
      await once(server, "close");
      return port;
    }
  }
}

// Children still running when this process ends (a failed or timed-out run) are killed, so
// no server or browser outlives the test file.
const running = new Set();
process.on("exit", () => {
  for (const child of running) child.kill("SIGKILL");
});

function track(child) {
  running.add(child);
  child.on("exit", () => running.delete(child));
  return child;
}

/** Removes a temporary directory; helper processes that outlive their parent may still be
 *  writing into it for a moment, so a few retries are allowed and a leftover is not an error. */
async function removeDir(dir) {
  await rm(dir, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 }).catch(() => {});
}

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Waits for a child process to end; false when it did not within `ms`. */
async function waitForExit(child, ms) {
  if (child.exitCode !== null || child.signalCode !== null) return true;
  const timer = delay(ms).then(() => false);
  return Promise.race([once(child, "exit").then(() => true), timer]);
}

/**
 * Starts the server with a fresh app home. `settings` (an object) is written to settings.json
 * before the start, and `files` (name → text) into the app home; `args` are passed on the
 * command line and `env` added to its environment. Resolves once /health answers.
 */
/**
 * A source install of its own, so that an update the test applies can never touch this
 * checkout (which, being a git working copy, refuses updates anyway): the server binary linked
 * into a throw-away tree beside its build, with the checkout's frontend and defaults, build
 * files and update runner, and no .git.
 */
async function makeSourceInstall() {
  const root = await mkdtemp(path.join(path.dirname(SERVER_BIN), "e2e-install-"));
  await mkdir(path.join(root, "launcher"));
  await mkdir(path.join(root, "backend"));
  await mkdir(path.join(root, "scripts"));
  const bin = path.join(root, "launcher", "nimbal-email");
  await link(SERVER_BIN, bin).catch(() => copyFile(SERVER_BIN, bin));
  await symlink(path.join(repoRoot, "frontend"), path.join(root, "frontend"));
  await symlink(path.join(repoRoot, "backend", "_defaults"), path.join(root, "backend", "_defaults"));
  await writeFile(path.join(root, "CMakeLists.txt"), "");
  await copyFile(path.join(repoRoot, "scripts", "updater_runner"), path.join(root, "scripts", "updater_runner"));
  return { root, bin };
}

export async function startServer({ settings, files = {}, args = [], env: extraEnv = {}, sourceInstall = false } = {}) {
  const install = sourceInstall ? await makeSourceInstall() : null;
  const home = await mkdtemp(path.join(os.tmpdir(), "nimbal-e2e-home-"));
  if (settings) await writeFile(path.join(home, "settings.json"), JSON.stringify(settings), { mode: 0o600 });
  for (const [name, text] of Object.entries(files)) await writeFile(path.join(home, name), text, { mode: 0o600 });
  const port = await freePort();
  const env = { ...process.env, NIMBAL_EMAIL_HOME: home, NIMBAL_EMAIL_PORT: String(port) };
  for (const name of SERVER_ENV_DROPPED) delete env[name];
  Object.assign(env, extraEnv);

  const output = [];
  const keep = (chunk) => {
    output.push(chunk.toString());
    if (output.length > 400) output.splice(0, output.length - 400);
  };
  const launch = () => {
    const started = track(spawn(install ? install.bin : SERVER_BIN, args, { env, stdio: ["ignore", "pipe", "pipe"] }));
    started.stdout.on("data", keep);
    started.stderr.on("data", keep);
    const ended = new Promise((resolve) => started.once("exit", (code, signal) => resolve({ code, signal })));
    return { started, ended };
  };
  let { started: child, ended: exited } = launch();
  const log = () => output.join("");

  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30_000;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      await removeDir(home);
      if (install) await removeDir(install.root);
      throw new Error(`server exited during start-up (${child.exitCode ?? child.signalCode}):\n${log()}`);
    }
    if (log().includes("server stopped") || log().includes("cannot start")) {
      // The port was taken after all: whatever answers there is not this server.
      child.kill("SIGKILL");
      await waitForExit(child, 5_000);
      await removeDir(home);
      if (install) await removeDir(install.root);
      return startServer({ settings, files, args, env: extraEnv, sourceInstall });
    }
    // Only once this server holds the port: until then another process may be listening there
    // (the port was free a moment ago), and one that never answers would hang the probe.
    if (log().includes(`listening on ${url}`)) {
      try {
        const response = await fetch(`${url}/health`, { signal: AbortSignal.timeout(5_000) });
        if (response.ok) break;
      } catch {
        /* not answering yet */
      }
    }
    if (Date.now() > deadline) {
      child.kill("SIGKILL");
      await removeDir(home);
      if (install) await removeDir(install.root);
      throw new Error(`server did not answer /health within 30 s:\n${log()}`);
    }
    await delay(50);
  }

  return {
    url,
    home,
    port,
    log,
    /** Resolves with { code, signal } once the process started here has ended. */
    get exited() {
      return exited;
    },
    installRoot: install?.root ?? null,
    /** A JSON request straight to the server (no browser). */
    async request(route, { method = "GET", body, cookie } = {}) {
      const headers = {};
      // As the dashboard does: state-changing requests always say they carry JSON.
      if (body !== undefined || !["GET", "HEAD"].includes(method)) headers["Content-Type"] = "application/json";
      if (cookie) headers.Cookie = cookie;
      // A bounded wait: an unanswered request fails the test with its route instead of
      // hanging it until the runner's time-out (fetch itself waits up to 300 s for headers).
      const response = await fetch(`${url}${route}`, {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        redirect: "manual",
        signal: AbortSignal.timeout(30_000),
      });
      const text = await response.text();
      let json = null;
      try {
        json = text ? JSON.parse(text) : null;
      } catch {
        json = null;
      }
      return { status: response.status, json, headers: response.headers };
    },
    /** Ends the process as Quit does, keeping its app home and install. */
    async quit() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        if (!(await waitForExit(child, 10_000))) {
          child.kill("SIGKILL");
          await waitForExit(child, 5_000);
        }
      }
    },
    /** Starts the program again on the same home, install and port (after quit()); the new
     *  process's end is `exited`. Does not wait for it to answer. */
    launchAgain() {
      ({ started: child, ended: exited } = launch());
    },
    async stop() {
      await this.quit();
      // An applied update started the install's server again, detached from this process.
      if (install) await stopSuccessor(port, install.bin);
      await removeDir(home);
      if (install) await removeDir(install.root);
    },
  };
}

/** The id of the process listening on 127.0.0.1:`port`, or null. */
export async function processListeningOn(port) {
  const wanted = port.toString(16).toUpperCase().padStart(4, "0");
  const inodes = new Set();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    const text = await readFile(table, "utf8").catch(() => "");
    for (const line of text.split("\n").slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length > 9 && fields[1].endsWith(`:${wanted}`) && fields[3] === "0A") inodes.add(fields[9]);
    }
  }
  if (inodes.size === 0) return null;
  for (const entry of await readdir("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    const fds = await readdir(`/proc/${entry}/fd`).catch(() => []);
    for (const fd of fds) {
      const target = await readlink(`/proc/${entry}/fd/${fd}`).catch(() => "");
      const inode = target.match(/^socket:\[(\d+)\]$/)?.[1];
      if (inode && inodes.has(inode)) return Number(entry);
    }
  }
  return null;
}

/** Ends the server that the update runner started on `port` from `bin`, if one runs. */
async function stopSuccessor(port, bin) {
  const pid = await processListeningOn(port);
  if (pid === null) return;
  const exe = await readlink(`/proc/${pid}/exe`).catch(() => "");
  if (exe !== bin) return;
  process.kill(pid, "SIGTERM");
  const deadline = Date.now() + 10_000;
  while ((await readlink(`/proc/${pid}/exe`).catch(() => null)) !== null) {
    if (Date.now() > deadline) {
      process.kill(pid, "SIGKILL");
      break;
    }
    await delay(50);
  }
}

/** Starts Chromium with a fresh profile and connects to it; `args` are further command-line flags. */
export async function launchBrowser({ args = [] } = {}) {
  const profile = await mkdtemp(path.join(os.tmpdir(), "nimbal-e2e-chromium-"));
  const child = track(
    spawn(CHROMIUM_BIN, [...CHROMIUM_FLAGS, ...args, `--user-data-dir=${profile}`, "--remote-debugging-port=0", "about:blank"], {
      stdio: ["ignore", "ignore", "pipe"],
    }),
  );
  let stderr = "";
  const endpoint = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`Chromium did not start within 30 s:\n${stderr}`)), 30_000);
    child.stderr.on("data", (chunk) => {
      stderr += chunk.toString();
      const match = stderr.match(/DevTools listening on (ws:\/\/\S+)/);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`Chromium exited with ${code} before it was ready:\n${stderr}`));
    });
  });
  child.stderr.resume();
  const browser = await chromium.connectOverCDP(endpoint);
  const context = await browser.newContext();
  return {
    browser,
    context,
    async close() {
      await browser.close().catch(() => {});
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        if (!(await waitForExit(child, 5_000))) {
          child.kill("SIGKILL");
          await waitForExit(child, 5_000);
        }
      }
      await removeDir(profile);
    },
  };
}

/**
 * Opens a page that starts without cookies. The browser's one context is shared by the tests
 * of a file (a new context costs more than the page itself); every test talks to its own
 * server on its own port, so storage and cache are separate already and only the cookies,
 * which ignore the port, are cleared. Script errors on the page are collected in `errors`,
 * so a test can check that nothing broke.
 */
export async function openPage(launched, { viewport = { width: 1280, height: 860 } } = {}) {
  const { context } = launched;
  await bounded(context.clearCookies(), "clearing the cookies");
  const page = await bounded(context.newPage(), "opening a page");
  await bounded(page.setViewportSize(viewport), "sizing the page");
  page.setDefaultTimeout(20_000);
  const errors = [];
  page.on("pageerror", (error) => errors.push(String(error)));
  page.on("console", (message) => {
    // The browser logs every non-2xx answer; those are expected (probes, refused input).
    if (message.type() === "error" && !message.text().startsWith("Failed to load resource")) errors.push(message.text());
  });
  // A page that does not confirm its closing in time is left to the browser's own close at the
  // end of the file: the test's outcome is known by then.
  const close = () => bounded(page.close(), "closing the page").catch((error) => console.error(String(error)));
  return { context, page, errors, close };
}

/**
 * Calls without a time-out of their own (cookies, new pages, closing) go to the browser over
 * CDP; one that never answers would hang the file until the runner kills it minutes later.
 * Here it fails within `ms` with what it was doing.
 */
/** Polls `check` until it is true; fails the test after 10 s naming `what`. */
export async function eventually(check, what) {
  const deadline = Date.now() + 10_000;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export function bounded(promise, what, ms = 20_000) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the browser did not answer within ${ms / 1000} s: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

/**
 * The settings of an install whose access PIN is `pin`, as the server stores them: the hash, whether
 * the PIN is long enough for remote access, and a signing key. For a server that must start with a
 * PIN already set (setting one through the API forgets the wrong PINs a test has laid out).
 */
export function pinSettings(pin) {
  const salt = randomBytes(16);
  const key = scryptSync(pin, salt, 32, { N: 16384, r: 8, p: 1, maxmem: 64 * 1024 * 1024 });
  return {
    access_pin_hash: `scrypt$${salt.toString("hex")}$${key.toString("hex")}`,
    access_pin_long: [...pin].length >= 6,
    session_secret: randomBytes(32).toString("hex"),
  };
}

/** A session cookie ({ name, value }) signed with the key of `settings`, as a login sets it. */
export function sessionCookieFor(settings, ttlSeconds = 3600) {
  const payload = `${settings.install_id || "local"}.${Math.floor(Date.now() / 1000) + ttlSeconds}`;
  return { name: "session", value: `${payload}.${createHmac("sha256", settings.session_secret).update(payload).digest("hex")}` };
}

/** The server's count of wrong PINs (login-failures.json): `failures`, the first and the latest so long ago. */
export function loginFailuresFile(failures, { firstAgoSeconds = 600, lastAgoSeconds = 0 } = {}) {
  const at = (ago) => new Date(Date.now() - ago * 1000).toISOString().replace("T", " ").replace("Z", "000");
  return JSON.stringify({ failures, since: at(firstAgoSeconds), last_failure: at(lastAgoSeconds) });
}

/** Stores an access PIN through the server's API and returns its session cookie text. */
export async function setPin(server, pin) {
  const response = await server.request("/api/setup/access-pin", { method: "POST", body: { pin } });
  if (response.status !== 200) throw new Error(`setting the PIN failed: ${response.status} ${JSON.stringify(response.json)}`);
  return response.headers.get("set-cookie").split(";")[0];
}

/**
 * A briefing schedule half a day away from now on Pacific clocks: the sandbox account is
 * enabled, so a schedule near now would catch up a missed morning or fire the daily briefing
 * in the middle of a test.
 */
function quietSchedule() {
  const parts = Object.fromEntries(
    new Intl.DateTimeFormat("en-US", { timeZone: "America/Los_Angeles", hour: "numeric", minute: "numeric", hourCycle: "h23" })
      .formatToParts(new Date())
      .map((p) => [p.type, p.value]),
  );
  return { briefing_hour: (Number(parts.hour) + 12) % 24, briefing_minute: Number(parts.minute) };
}

/**
 * The server in sandbox mode: its built-in Gmail emulator (on a port chosen here, so that the
 * test can drive its control API) serves the made-up mailbox of the account "sandbox", and a
 * briefing has sorted the unread mail, so the inbox has something to triage. `gmail(route)`
 * talks to the emulator's control API. `env` is added to the server's environment (say, an
 * ANTHROPIC_BASE_URL of a fake model server).
 */
export async function startSandbox({ env = {} } = {}) {
  const gmailPort = await freePort();
  const server = await startServer({
    settings: quietSchedule(),
    args: ["--sandbox"],
    env: { ...env, NIMBAL_EMAIL_SANDBOX_GMAIL_PORT: String(gmailPort) },
  });
  const gmailUrl = `http://127.0.0.1:${gmailPort}`;
  server.gmail = async (route, { method = "GET", body } = {}) => {
    const response = await fetch(`${gmailUrl}${route}`, {
      method,
      headers: body === undefined ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    return { status: response.status, json: text ? JSON.parse(text) : null };
  };
  const briefing = await server.request("/api/briefing/run", { method: "POST", body: { account_name: "sandbox" } });
  if (briefing.status !== 200 || briefing.json.runs[0].error) {
    await server.stop();
    throw new Error(`the sandbox briefing failed: ${briefing.status} ${JSON.stringify(briefing.json)}`);
  }
  return server;
}

// ---- Outside services, as real local servers speaking their wire formats ----

export const GMAIL_EMULATOR_BIN =
  process.env.NIMBAL_GMAIL_EMULATOR || path.join(path.dirname(SERVER_BIN), "..", "sandbox", "nimbal-email-gmail-emulator");

/**
 * The Gmail emulator executable on a free port, with an empty mailbox unless `seed`. Its
 * OAuth endpoints approve a consent at once (the knob deny_consent refuses it). `control(route)`
 * talks to its control API (/_emulator/…); `clientFile()` is the installed-app client file
 * whose auth_uri and token_uri point at it.
 */
export async function startGmailEmulator({ seed = false, email } = {}) {
  const args = ["--port", "0"];
  if (seed) args.push("--seed");
  if (email) args.push("--email", email);
  const child = track(spawn(GMAIL_EMULATOR_BIN, args, { stdio: ["ignore", "pipe", "pipe"] }));
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk.toString();
  });
  const info = await new Promise((resolve, reject) => {
    let stdout = "";
    const timer = setTimeout(() => reject(new Error(`the Gmail emulator did not start within 30 s:\n${stderr}`)), 30_000);
    child.stdout.on("data", (chunk) => {
      stdout += chunk.toString();
      const newline = stdout.indexOf("\n");
      if (newline < 0) return;
      clearTimeout(timer);
      try {
        resolve(JSON.parse(stdout.slice(0, newline)));
      } catch (error) {
        reject(new Error(`the Gmail emulator printed no JSON line: ${stdout}`));
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the Gmail emulator exited with ${code}:\n${stderr}`));
    });
  });
  child.stdout.resume();
  const control = async (route, { method = "GET", body } = {}) => {
    const response = await fetch(`${info.base_url}${route}`, {
      method,
      headers: body === undefined && method === "GET" ? {} : { "Content-Type": "application/json" },
      body: body === undefined ? (method === "GET" ? undefined : "{}") : JSON.stringify(body),
      signal: AbortSignal.timeout(10_000),
    });
    const text = await response.text();
    return { status: response.status, json: text ? JSON.parse(text) : null };
  };
  return {
    url: info.base_url,
    email: info.email,
    info,
    control,
    async clientFile() {
      const { status, json } = await control("/_emulator/client");
      if (status !== 200) throw new Error(`GET /_emulator/client answered ${status}`);
      return json;
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        if (!(await waitForExit(child, 5_000))) child.kill("SIGKILL");
      }
    },
  };
}

/**
 * A local HTTP server; `handle(req, body)` returns (or resolves with) { status, json }.
 * Resolves with its URL.
 */
async function jsonServer(handle) {
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on("data", (chunk) => chunks.push(chunk));
    req.on("end", async () => {
      const body = Buffer.concat(chunks).toString();
      const { status = 200, json = {}, stream } = (await handle(req, body)) || {};
      if (stream) {
        // An answer written piece by piece (server-sent events); a failure cuts the connection.
        await stream(res).catch(() => res.destroy());
        return;
      }
      const text = JSON.stringify(json);
      res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
      res.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    stop: () =>
      new Promise((resolve) => {
        server.close(() => resolve());
        // An answer still being written (a stream a test left waiting) ends here.
        server.closeAllConnections();
      }),
  };
}

// ---- The Messages API's own checks of a request, as its 400 answers word them ----

// Content as a list of blocks: a string is shorthand for one text block.
function blocksOf(content) {
  if (typeof content === "string") return [{ type: "text", text: content }];
  return Array.isArray(content) ? content : [];
}

const isBlank = (text) => /^[ \n\r\t]*$/.test(text);

/** What the real API refuses in the messages, or null. */
function messagesProblem(messages) {
  if (!Array.isArray(messages)) return "messages: Input should be a valid list";
  if (!messages.length) return "messages: at least one message is required";
  const last = messages.length - 1;
  for (const [i, m] of messages.entries()) {
    if (!m || typeof m !== "object" || Array.isArray(m)) return `messages.${i}: Input should be an object`;
    if (m.role !== "user" && m.role !== "assistant") return `messages.${i}.role: Input should be 'user' or 'assistant'`;
    if (!("content" in m)) return `messages.${i}.content: Field required`;
    if (typeof m.content !== "string" && !Array.isArray(m.content)) return `messages.${i}.content: Input should be a valid list`;
    const finalAssistant = i === last && m.role === "assistant";
    if (!m.content.length) {
      if (finalAssistant) continue;
      return `messages.${i}: all messages must have non-empty content except for the optional final assistant message`;
    }
    for (const [j, block] of blocksOf(m.content).entries()) {
      if (!block || typeof block.type !== "string" || !block.type) return `messages.${i}.content.${j}.type: Field required`;
      if (block.type !== "text") continue;
      if (typeof block.text !== "string") return `messages.${i}.content.${j}.text: Field required`;
      if (!block.text) return "messages: text content blocks must be non-empty";
      if (isBlank(block.text) && !finalAssistant) return "messages: text content blocks must contain non-whitespace text";
    }
  }
  const finalBlocks = blocksOf(messages[last].content);
  const tail = finalBlocks[finalBlocks.length - 1];
  if (messages[last].role === "assistant" && tail?.type === "text" && /[ \n\r\t]$/.test(tail.text))
    return "messages: final assistant content cannot end with trailing whitespace";
  return null;
}

/** The conversation as the API reads it: consecutive messages of one role are one turn. */
export function turnsOf(body) {
  const turns = [];
  for (const m of Array.isArray(body?.messages) ? body.messages : []) {
    if (!turns.length || turns[turns.length - 1].role !== m?.role) turns.push({ role: m?.role, content: [] });
    turns[turns.length - 1].content.push(...blocksOf(m?.content));
  }
  return turns;
}

/**
 * Tool calls and their results: every tool_result answers a tool_use of the turn just before
 * and comes first in its turn, every tool_use is answered in the next turn, ids are unique, and
 * a request with either defines tools.
 */
function toolPairingProblem(body) {
  const turns = turnsOf(body);
  const seen = new Set();
  let toolBlocks = false;
  for (const turn of turns)
    for (const block of turn.content) {
      if (block.type === "tool_result") toolBlocks = true;
      if (block.type !== "tool_use") continue;
      toolBlocks = true;
      if (seen.has(block.id)) return `\`tool_use\` ids must be unique: ${block.id}`;
      seen.add(block.id);
    }
  if (toolBlocks && !(Array.isArray(body.tools) && body.tools.length)) return "Requests which include `tool_use` or `tool_result` blocks must define tools.";
  for (const [t, turn] of turns.entries()) {
    if (turn.role === "user") {
      const asked = new Set(t > 0 ? turns[t - 1].content.filter((b) => b.type === "tool_use").map((b) => b.id) : []);
      let other = false;
      for (const block of turn.content) {
        if (block.type !== "tool_result") {
          other = true;
          continue;
        }
        if (!asked.has(block.tool_use_id))
          return `unexpected \`tool_use_id\` found in \`tool_result\` blocks: ${block.tool_use_id}. Each \`tool_result\` block must have a corresponding \`tool_use\` block in the previous message.`;
        if (other) return "`tool_result` blocks must come before any other content in a user message.";
      }
    }
    if (turn.role !== "assistant" || t + 1 === turns.length) continue;
    const answered = new Set(turns[t + 1].content.filter((b) => b.type === "tool_result").map((b) => b.tool_use_id));
    const missing = turn.content.filter((b) => b.type === "tool_use" && !answered.has(b.id)).map((b) => b.id);
    if (missing.length)
      return `\`tool_use\` ids were found without \`tool_result\` blocks immediately after: ${missing.join(", ")}. Each \`tool_use\` block must have a corresponding \`tool_result\` block in the next message.`;
  }
  return null;
}

/** What the real API refuses in a request (headers and body), or null. */
function requestProblem(req, body) {
  if (!req.headers["anthropic-version"]) return "anthropic-version: header is required";
  if (!body || typeof body !== "object" || Array.isArray(body)) return "There was an issue with the format or content of your request.";
  for (const field of ["model", "max_tokens", "messages"]) if (!(field in body)) return `${field}: Field required`;
  if (Array.isArray(body.system) && body.system.some((b) => b?.type === "text" && !b.text)) return "system: text content blocks must be non-empty";
  const problem = messagesProblem(body.messages) || toolPairingProblem(body);
  if (problem) return problem;
  // The MCP connector's body member exists only behind its beta header.
  const betas = String(req.headers["anthropic-beta"] || "")
    .split(",")
    .map((b) => b.trim());
  if ("mcp_servers" in body && !betas.some((b) => b === "mcp-client-2025-04-04" || b === "mcp-client-2025-11-20")) return "mcp_servers: Extra inputs are not permitted";
  return null;
}

/** Splits text into the small fragments the real API streams: a word with its leading blanks. */
function streamFragments(text) {
  return text.match(/\s*\S+|\s+$/g) || [];
}

function sseEvent(name, data) {
  return `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
}

/**
 * A gate a fake's answers wait at: `close()` shuts it and returns the function that opens it
 * again; `current()` is the promise of the shut gate (null while open).
 */
function answerGate() {
  let held = null;
  return {
    close() {
      let release;
      const gate = new Promise((resolve) => (release = resolve));
      held = gate;
      return () => {
        if (held === gate) held = null;
        release();
      };
    },
    current: () => held,
  };
}

/**
 * Anthropic's Messages API, enough for a key test, a briefing, drafting and the chat: every key
 * is accepted but `badKey`, which gets Anthropic's 401. The keys sent are recorded in `keys`,
 * the parsed request bodies in `requests`. Point the server at it with ANTHROPIC_BASE_URL.
 *
 * A request without "stream": true is answered with the assistant's `text` (changeable later
 * through the returned object's `text`). `hold()` keeps every answer back until the function it
 * returns is called, so that a test can watch a page while the model "writes".
 *
 * A streamed request ("stream": true) is checked as the real API checks it (the shape of the
 * messages, every tool_result answering the tool_use just before it, the MCP beta header …)
 * and answered with the next reply of the script the test fills with `script(replies)`, as the
 * server-sent events of the real API. A reply is
 *   { text, tools: [{ id, name, input }] }  a message: the text block (if any), then one
 *                                            tool_use block per tool; stop reason "tool_use"
 *                                            when there are tools, else "end_turn";
 *   ... pause: promise                       the stream stops after its first text fragment
 *                                            until the promise settles;
 *   ... streamError: { type, message, afterBlocks }  an "error" event ends the stream after
 *                                            that many content blocks (default: all of them);
 *   { error: { status, type, message } }     an error answer instead of a stream.
 * A streamed request the real API would refuse gets its 400, and one with no reply left gets a
 * 400 too; both are listed in `problems`, which a test checks is empty: a product that swallows
 * the error cannot hide it. `streamed()` lists the streamed request bodies.
 */
export async function startFakeAnthropic({ badKey, text = "pong" } = {}) {
  const keys = [];
  const requests = [];
  const problems = [];
  const queue = [];
  const gate = answerGate();
  let serial = 0;
  const fake = { text };
  const errorJson = (type, message) => ({ type: "error", error: { type, message }, request_id: `req_fake${String(serial).padStart(6, "0")}` });

  const streamed = (body, reply) => async (res) => {
    const content = [];
    if (reply.text) content.push({ type: "text", text: reply.text });
    for (const tool of reply.tools || []) content.push({ type: "tool_use", id: tool.id, name: tool.name, input: tool.input ?? {} });
    const stopReason = reply.tools?.length ? "tool_use" : "end_turn";
    res.writeHead(200, { "Content-Type": "text/event-stream; charset=utf-8", "Cache-Control": "no-cache", "request-id": `req_fake${String(serial).padStart(6, "0")}` });
    const send = (name, data) => res.write(sseEvent(name, { type: name, ...data }));
    send("message_start", {
      message: { id: `msg_fake${serial}`, type: "message", role: "assistant", model: body.model, content: [], stop_reason: null, stop_sequence: null, usage: { input_tokens: 1, output_tokens: 1 } },
    });
    const failAt = reply.streamError ? (reply.streamError.afterBlocks ?? content.length) : -1;
    for (const [index, block] of content.entries()) {
      if (index === failAt) break;
      const delta = (d) => send("content_block_delta", { index, delta: d });
      send("content_block_start", { index, content_block: block.type === "text" ? { type: "text", text: "" } : { ...block, input: {} } });
      if (index === 0) send("ping", {});
      if (block.type === "text") {
        for (const [i, fragment] of streamFragments(block.text).entries()) {
          delta({ type: "text_delta", text: fragment });
          if (i === 0 && reply.pause) await reply.pause;
        }
      } else {
        delta({ type: "input_json_delta", partial_json: "" });
        const json = JSON.stringify(block.input);
        for (let i = 0; i < json.length; i += 12) delta({ type: "input_json_delta", partial_json: json.slice(i, i + 12) });
      }
      send("content_block_stop", { index });
    }
    if (failAt >= 0) {
      res.end(sseEvent("error", errorJson(reply.streamError.type || "overloaded_error", reply.streamError.message || "Overloaded")));
      return;
    }
    send("message_delta", { delta: { stop_reason: stopReason, stop_sequence: null }, usage: { output_tokens: content.length + 1 } });
    res.end(sseEvent("message_stop", { type: "message_stop" }));
  };

  const server = await jsonServer(async (req, body) => {
    if (req.method !== "POST" || !req.url.startsWith("/v1/messages")) return { status: 404, json: { type: "error", error: { type: "not_found_error", message: "Not found" } } };
    const key = req.headers["x-api-key"] || "";
    keys.push(key);
    if (key === badKey) return { status: 401, json: { type: "error", error: { type: "authentication_error", message: "invalid x-api-key" } } };
    let parsed;
    try {
      parsed = JSON.parse(body);
      requests.push(parsed);
    } catch {
      return { status: 400, json: { type: "error", error: { type: "invalid_request_error", message: "The body is not JSON" } } };
    }
    if (gate.current()) await gate.current();
    serial += 1;
    if (parsed?.stream === true) {
      const refused = requestProblem(req, parsed);
      if (refused) {
        problems.push(`request ${serial} refused with 400: ${refused}`);
        return { status: 400, json: errorJson("invalid_request_error", refused) };
      }
      const reply = queue.shift();
      if (!reply) {
        const last = turnsOf(parsed).filter((t) => t.role === "user").pop();
        const said = (last?.content || []).filter((b) => b.type === "text").map((b) => b.text).join(" ");
        problems.push(`request ${serial} had no scripted reply (last user text: "${said.slice(0, 120)}")`);
        return { status: 400, json: errorJson("invalid_request_error", "fake Messages API: no scripted reply for this request") };
      }
      if (reply.error) return { status: reply.error.status || 400, json: errorJson(reply.error.type || "invalid_request_error", reply.error.message || "Invalid request") };
      return { stream: streamed(parsed, reply) };
    }
    return {
      json: {
        id: "msg_1",
        type: "message",
        role: "assistant",
        model: "claude-haiku-4-5-20251001",
        content: [{ type: "text", text: fake.text }],
        stop_reason: "end_turn",
        stop_sequence: null,
        usage: { input_tokens: 1, output_tokens: 1 },
      },
    };
  });
  return Object.assign(fake, server, {
    keys,
    requests,
    problems,
    /** Adds replies for the next streamed requests, in order. */
    script(replies) {
      queue.push(...replies);
    },
    /** Drops the replies no request has taken (a test that failed half-way leaves some). */
    clearScript() {
      queue.length = 0;
    },
    /** How many scripted replies no request has taken yet. */
    scriptLeft() {
      return queue.length;
    },
    /** The streamed requests (the chat's), in order. */
    streamed() {
      return requests.filter((r) => r?.stream === true);
    },
    hold: gate.close,
  });
}

/** An ntfy server: JSON publishes to its root are recorded in `published`. */
export async function startFakeNtfy() {
  const published = [];
  const server = await jsonServer((req, body) => {
    let message = {};
    try {
      message = JSON.parse(body);
    } catch {
      return { status: 400, json: { code: 40001, http: 400, error: "invalid request: body must be JSON" } };
    }
    published.push(message);
    return { json: { id: `m${published.length}`, time: Math.floor(Date.now() / 1000), event: "message", topic: message.topic, message: message.message } };
  });
  return { ...server, published };
}

/**
 * The remote-access provisioning service: POST /provision answers a tunnel (token, host name,
 * id; `reused` from the second request on), or, while `refusal` is set ({ status, error }),
 * refuses with that status and {"error"}. Point the server at it with SORVANE_PROVISION_URL.
 * The requests are kept in `requests`. `hold()` keeps the answers back until the function it
 * returns is called, so that a test can watch the page while the service works.
 */
export async function startFakeProvisioning({ hostname = "nimbal-e2e-7f3a.tunnel.example.net" } = {}) {
  const requests = [];
  const gate = answerGate();
  const fake = {
    hostname,
    refusal: null,
    requests,
    hold: gate.close,
  };
  let provisioned = 0;
  const server = await jsonServer(async (req, body) => {
    if (gate.current()) await gate.current();
    let parsed = null;
    try {
      parsed = body ? JSON.parse(body) : null;
    } catch {
      parsed = body;
    }
    requests.push({ method: req.method, path: req.url, headers: req.headers, body: parsed });
    if (req.method !== "POST" || req.url.split("?")[0] !== "/provision") return { status: 404, json: { error: "not found" } };
    if (fake.refusal) return { status: fake.refusal.status || 403, json: { error: fake.refusal.error } };
    provisioned += 1;
    const token = Buffer.from(JSON.stringify({ a: "e2e-account", t: "5d2c9a41-0f6e-4b8a-9d3e-7c1b2a3f4e5d", s: "ZmFrZS10dW5uZWwtc2VjcmV0" })).toString("base64");
    return { json: { tunnel_token: token, hostname: fake.hostname, tunnel_id: "5d2c9a41-0f6e-4b8a-9d3e-7c1b2a3f4e5d", reused: provisioned > 1 } };
  });
  return Object.assign(fake, server);
}

/**
 * A release archive as the release service ships it (.tar.gz, made with the system's tar):
 * the source tree's top folders with a marker file, `trees` (name in the archive → folder
 * copied there) and then `files` (name → text). Resolves with { buffer, sha256 }.
 */
export async function buildReleaseArchive(version, { files = { "backend/CMakeLists.txt": "project(nimbal_email)\n" }, trees = {} } = {}) {
  const dir = await mkdtemp(path.join(os.tmpdir(), "nimbal-e2e-release-"));
  try {
    const tree = path.join(dir, "tree");
    for (const folder of ["backend", "frontend", "scripts"]) await mkdir(path.join(tree, folder), { recursive: true });
    for (const [name, source] of Object.entries(trees)) await cp(source, path.join(tree, name), { recursive: true });
    await writeFile(path.join(tree, "VERSION"), `${version}\n`);
    for (const [name, text] of Object.entries(files)) {
      await mkdir(path.dirname(path.join(tree, name)), { recursive: true });
      await writeFile(path.join(tree, name), text);
    }
    const out = path.join(dir, "release.tar.gz");
    execFileSync("tar", ["-czf", out, "-C", tree, "."]);
    const buffer = await readFile(out);
    return { buffer, sha256: createHash("sha256").update(buffer).digest("hex") };
  } finally {
    await removeDir(dir);
  }
}

/**
 * A release publisher's Ed25519 key: `publicKey` as a build takes it (base64 of the raw 32
 * bytes, SORVANE_RELEASE_PUBKEY), `privateKey` for the release service to sign with.
 */
export function makePublisherKey() {
  const { privateKey, publicKey } = generateKeyPairSync("ed25519");
  return { privateKey, publicKey: publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("base64") };
}

/** What a release publisher signs for a manifest (README: Publishing a release). */
function releaseSigningText({ version, sha256, assets }) {
  let text = `nimbal-email release\nversion ${version}\nsha256 ${sha256}\n`;
  for (const platform of Object.keys(assets || {}).sort()) text += `asset ${platform} ${assets[platform].sha256}\n`;
  return text;
}

/**
 * The release service: GET /api/latest answers the manifest in `latest` (404 while it is
 * null), signed with `publisher` (from makePublisherKey) when set and the manifest has no
 * `signature` of its own; POST /api/download answers {"url"} of the archive in `archive` (a
 * Buffer), which it serves itself. `holdDownload()` makes the next downloads send the first
 * half of the archive and keep the rest back until the function it returns is called. Point
 * the server at it with SORVANE_RELEASES_URL. The requests are kept in `requests`.
 */
export async function startFakeReleases() {
  const requests = [];
  const fake = { latest: null, archive: null, publisher: null, requests };
  const signed = (manifest) => {
    if (!fake.publisher || "signature" in manifest) return manifest;
    const signature = sign(null, Buffer.from(releaseSigningText(manifest)), fake.publisher.privateKey).toString("base64");
    return { ...manifest, signature };
  };
  const gate = answerGate();
  const server = await jsonServer((req, body) => {
    const route = req.url.split("?")[0];
    requests.push({ method: req.method, path: route, body });
    if (req.method === "GET" && route === "/api/latest") return fake.latest ? { json: signed(fake.latest) } : { status: 404, json: { detail: "No release has been published." } };
    if (req.method === "POST" && route === "/api/download") {
      if (!fake.archive) return { status: 404, json: { detail: "No release has been published." } };
      return { json: { url: `${fake.url}/files/nimbal-email-${fake.latest?.version || "release"}.tar.gz` } };
    }
    if (req.method === "GET" && route.startsWith("/files/") && fake.archive) {
      const archive = fake.archive;
      const held = gate.current();
      return {
        stream: async (res) => {
          res.writeHead(200, { "Content-Type": "application/gzip", "Content-Length": archive.length });
          if (held) {
            const half = Math.floor(archive.length / 2);
            res.write(archive.subarray(0, half));
            await held;
            res.end(archive.subarray(half));
          } else {
            res.end(archive);
          }
        },
      };
    }
    return { status: 404, json: { detail: "Not Found" } };
  });
  return Object.assign(fake, server, {
    holdDownload: gate.close,
  });
}
