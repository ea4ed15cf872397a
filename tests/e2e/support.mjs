// Shared helpers of the browser tests: the real server binary on a free loopback port with a
// throw-away app home, and Debian's Chromium driven through playwright-core over CDP.
import { spawn } from "node:child_process";
import { once } from "node:events";
import { mkdtemp, rm, writeFile } from "node:fs/promises";
import http from "node:http";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");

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
 * before the start; `args` are passed on the command line and `env` added to its environment.
 * Resolves once /health answers.
 */
export async function startServer({ settings, args = [], env: extraEnv = {} } = {}) {
  const home = await mkdtemp(path.join(os.tmpdir(), "nimbal-e2e-home-"));
  if (settings) await writeFile(path.join(home, "settings.json"), JSON.stringify(settings), { mode: 0o600 });
  const port = await freePort();
  const env = { ...process.env, NIMBAL_EMAIL_HOME: home, NIMBAL_EMAIL_PORT: String(port) };
  for (const name of SERVER_ENV_DROPPED) delete env[name];
  Object.assign(env, extraEnv);

  const child = track(spawn(SERVER_BIN, args, { env, stdio: ["ignore", "pipe", "pipe"] }));
  const output = [];
  const keep = (chunk) => {
    output.push(chunk.toString());
    if (output.length > 400) output.splice(0, output.length - 400);
  };
  child.stdout.on("data", keep);
  child.stderr.on("data", keep);
  const log = () => output.join("");

  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30_000;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      await removeDir(home);
      throw new Error(`server exited during start-up (${child.exitCode ?? child.signalCode}):\n${log()}`);
    }
    if (log().includes("server stopped") || log().includes("cannot start")) {
      // The port was taken after all: whatever answers there is not this server.
      child.kill("SIGKILL");
      await waitForExit(child, 5_000);
      await removeDir(home);
      return startServer({ settings, args, env: extraEnv });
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
      throw new Error(`server did not answer /health within 30 s:\n${log()}`);
    }
    await delay(50);
  }

  return {
    url,
    home,
    port,
    log,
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
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill("SIGTERM");
        if (!(await waitForExit(child, 10_000))) {
          child.kill("SIGKILL");
          await waitForExit(child, 5_000);
        }
      }
      await removeDir(home);
    },
  };
}

/** Starts Chromium with a fresh profile and connects to it. */
export async function launchBrowser() {
  const profile = await mkdtemp(path.join(os.tmpdir(), "nimbal-e2e-chromium-"));
  const child = track(
    spawn(CHROMIUM_BIN, [...CHROMIUM_FLAGS, `--user-data-dir=${profile}`, "--remote-debugging-port=0", "about:blank"], {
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
export function bounded(promise, what, ms = 20_000) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`the browser did not answer within ${ms / 1000} s: ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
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
      const { status = 200, json = {} } = (await handle(req, body)) || {};
      const text = JSON.stringify(json);
      res.writeHead(status, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text) });
      res.end(text);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    stop: () => new Promise((resolve) => server.close(() => resolve())),
  };
}

/**
 * Anthropic's Messages API, enough for a key test, a briefing and drafting: every key is
 * accepted but `badKey`, which gets Anthropic's 401. Every answer is the assistant's `text`
 * (changeable later through the returned object's `text`). The keys sent are recorded in
 * `keys`, the parsed request bodies in `requests`. `hold()` keeps the answers back until the
 * function it returns is called, so that a test can watch a page while the model "writes".
 * Point the server at it with ANTHROPIC_BASE_URL.
 */
export async function startFakeAnthropic({ badKey, text = "pong" } = {}) {
  const keys = [];
  const requests = [];
  let held = null;
  const fake = { text };
  const server = await jsonServer(async (req, body) => {
    if (req.method !== "POST" || !req.url.startsWith("/v1/messages")) return { status: 404, json: { type: "error", error: { type: "not_found_error", message: "Not found" } } };
    const key = req.headers["x-api-key"] || "";
    keys.push(key);
    if (key === badKey) return { status: 401, json: { type: "error", error: { type: "authentication_error", message: "invalid x-api-key" } } };
    try {
      requests.push(JSON.parse(body));
    } catch {
      return { status: 400, json: { type: "error", error: { type: "invalid_request_error", message: "The body is not JSON" } } };
    }
    if (held) await held;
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
    hold() {
      let release;
      const gate = new Promise((resolve) => (release = resolve));
      held = gate;
      return () => {
        if (held === gate) held = null;
        release();
      };
    },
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
