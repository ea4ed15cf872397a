// Remote access: the Settings card that sets up the tunnel, turns it on and off, shows the
// dashboard's public address with a QR code for the phone and says how the tunnel is doing;
// and the parts of it the setup wizard shares (setting up, the address, the error words).
import { api } from "./api.js";
import { icon } from "./icons.js";
import { plural } from "./inbox-format.js";
import { clearInlineError, el, replaceChildren, setBusy, showInlineError } from "./ui.js";

const POLL_MS = 5000;
// Right after the tunnel was asked to start, "not running" means "starting" (unless it has
// stopped unexpectedly since): it is polled faster for a while, and said so.
const STARTING_MS = 8000;
const STARTING_POLL_MS = 1000;

/** Tells the notice over every view what the card has just read, so that both agree. */
function shareState(state) {
  if (state && typeof state === "object") window.dispatchEvent(new CustomEvent("remote-access-state", { detail: state }));
}

/** The public address of a provisioned tunnel, from GET /api/remote-access. */
export function remoteUrl(state) {
  return state?.url || (state?.hostname ? `https://${state.hostname}` : "");
}

/** Asks the server to provision the tunnel and start it (POST /api/setup/remote-access). */
export function provisionTunnel() {
  return api("/api/setup/remote-access", { method: "POST", body: {}, quiet: true });
}

/** What to say when setting up failed: the server's words, with what they are about. */
export function provisionErrorText(error) {
  const message = error?.message || "Something went wrong.";
  if (error?.status === 502) {
    const hint = /^Could not reach/i.test(message) ? " Check this computer's internet connection, then try again." : "";
    return `Remote access could not be set up. ${message}${hint}`;
  }
  return message;
}

/** The address as a link that opens in a new tab. */
function addressLink(url) {
  return el("a", { href: url, target: "_blank", rel: "noopener noreferrer", class: "remote-url" }, url, el("span", { class: "visually-hidden" }, " (opens in a new tab)"));
}

/**
 * The address and its QR code. The code is drawn by the server; its address carries the host
 * name, so a tunnel set up again under another name never shows the old picture.
 */
export function addressBlock(state, { caption } = {}) {
  const url = remoteUrl(state);
  const image = el("img", {
    src: `/api/remote-access/qr?host=${encodeURIComponent(state.hostname || "")}`,
    width: 200,
    height: 200,
    alt: `QR code that opens ${url}`,
  });
  image.addEventListener("error", () => image.replaceWith(el("p", { class: "muted small" }, "The QR code could not be drawn; type the address on your phone instead.")));
  return el(
    "div",
    { class: "remote-address" },
    el("p", { class: "remote-url-line" }, el("span", { class: "field-label" }, "Address"), addressLink(url)),
    el("figure", { class: "qr-figure" }, image, el("figcaption", { class: "remote-qr-caption" }, caption || "Scan the code with your phone's camera to open the dashboard there.")),
  );
}

/** The tunnel's state in words: { kind, word, detail } for "Running", "Stopped", "Not running: …". */
export function tunnelState(state, { starting = false } = {}) {
  const status = state?.status || {};
  if (status.running) return { kind: "success", word: "Running", detail: "" };
  if (!state?.enabled) return { kind: "neutral", word: "Stopped", detail: "" };
  if (starting) return { kind: "accent", word: "Starting…", detail: "" };
  return { kind: "danger", word: "Not running", detail: status.last_error || "the tunnel has not started" };
}

function stateLine() {
  const mark = el("span", { class: "tunnel-mark", "aria-hidden": "true" });
  const word = el("strong", {});
  const detail = el("span", { class: "tunnel-detail" });
  const line = el("p", { class: "tunnel-state" }, mark, el("span", {}, "Status: "), word, detail);
  return {
    line,
    set({ kind, word: w, detail: d }) {
      line.dataset.kind = kind;
      if (word.textContent !== (d ? `${w}:` : w)) word.textContent = d ? `${w}:` : w;
      const text = d ? ` ${d}` : "";
      if (detail.textContent !== text) detail.textContent = text;
    },
  };
}

/**
 * The Settings card. `focusPin()` moves the user to the access PIN form. Returns
 * { section, reload }: reload() reads the state again (after the PIN was set, say).
 */
export function remoteAccessCard({ onCleanup, focusPin }) {
  const section = el("section", { class: "card remote-card", "aria-labelledby": "remote-heading" });
  const body = el("div", { class: "remote-body" }, el("div", { class: "loading", role: "status" }, "Loading…"));
  // One live region for the card's own results, kept across redraws so that they are heard.
  const status = el("p", { class: "status-line", role: "status" });
  section.append(
    el(
      "div",
      { class: "card-header" },
      el(
        "div",
        {},
        el("h2", { id: "remote-heading", tabindex: "-1" }, "Remote access"),
        el("p", { class: "muted small" }, "Reach this dashboard from your phone or another computer, away from this one, through a private encrypted tunnel."),
      ),
    ),
    body,
    status,
  );

  let drawn = null; // { mode, hostname, update(state) } of what the body shows now
  let shownState = null;
  let startingUntil = 0;
  let startingCrashes = 0;
  let timer = null;
  let stopped = false;
  let loading = null;

  const say = (text, kind = "") => {
    status.className = `status-line${kind ? ` is-${kind}` : ""}`;
    status.textContent = text;
  };
  const starting = () => Date.now() < startingUntil && (Number(shownState?.status?.crash_count) || 0) <= startingCrashes;
  const markStarting = () => {
    startingUntil = Date.now() + STARTING_MS;
    startingCrashes = Number(shownState?.status?.crash_count) || 0;
  };

  const schedule = () => {
    clearTimeout(timer);
    // Nothing changes in a build without the service: it is not asked again.
    if (stopped || section.hidden || drawn?.mode === "unavailable") return;
    timer = setTimeout(async () => {
      if (!document.hidden) await load();
      schedule();
    }, starting() ? STARTING_POLL_MS : POLL_MS);
  };
  onCleanup(() => {
    stopped = true;
    clearTimeout(timer);
  });

  // A PIN too short for the internet blocks setting up; a tunnel set up already is shown with
  // a warning, since it can no longer be switched on.
  const modeOf = (state) =>
    !state.available ? "unavailable" : !state.pin_set ? "no-pin" : !state.provisioned ? (state.pin_long_enough === false ? "short-pin" : "setup") : "provisioned";

  /** Draws the body for `state`, or only updates it when it shows that kind of state already. */
  const show = (state) => {
    shownState = state;
    const mode = modeOf(state);
    if (drawn && drawn.mode === mode && drawn.hostname === (state.hostname || "")) {
      drawn.update?.(state);
      return;
    }
    const hadFocus = body.contains(document.activeElement);
    const parts = { unavailable: unavailableBody, "no-pin": noPinBody, "short-pin": shortPinBody, setup: setupBody, provisioned: provisionedBody }[mode](state);
    replaceChildren(body, parts.nodes);
    drawn = { mode, hostname: state.hostname || "", update: parts.update };
    parts.update?.(state);
    // A control that went away with the old state hands the focus to the new state's own.
    if (hadFocus && !body.contains(document.activeElement)) (parts.focus || section.querySelector("h2"))?.focus?.();
  };

  async function load() {
    if (loading) return loading;
    loading = (async () => {
      try {
        const state = await api("/api/remote-access", { quiet: true });
        section.hidden = false;
        show(state || {});
        shareState(state);
      } catch (e) {
        if (e.redirecting) return;
        if (e.notAvailable) {
          // A server without this part at all: no card.
          section.hidden = true;
          return;
        }
        // A poll that failed keeps what is shown; a first load says why there is nothing.
        if (!drawn) {
          const retry = el("button", { type: "button", class: "btn" }, "Try again");
          retry.addEventListener("click", () => {
            replaceChildren(body, el("div", { class: "loading", role: "status" }, "Loading…"));
            load().then(schedule);
          });
          replaceChildren(body, el("p", { class: "form-error", role: "alert" }, e.message), el("div", { class: "btn-row" }, retry));
          drawn = { mode: "error", hostname: "" };
          if (document.activeElement === document.body) retry.focus();
        }
      } finally {
        loading = null;
      }
    })();
    return loading;
  }

  // ---- The states ----

  function unavailableBody() {
    return {
      nodes: el(
        "div",
        { class: "notice", role: "note" },
        icon("info"),
        el(
          "div",
          {},
          el("strong", {}, "Remote access is not available in this build"),
          el("p", {}, "This copy of Nimbal Email has no remote-access service. The dashboard works on this computer as before."),
        ),
      ),
    };
  }

  function noPinBody() {
    const go = el("button", { type: "button", class: "btn btn-sm" }, icon("lock", "icon icon-sm"), "Set an access PIN");
    go.addEventListener("click", () => focusPin());
    return {
      nodes: el(
        "div",
        { class: "notice notice-warning" },
        icon("alert"),
        el(
          "div",
          {},
          el("strong", {}, "An access PIN is required first"),
          el("p", {}, "Remote access puts this dashboard on the internet, so it works only with an access PIN. Set one in the Access PIN card, then come back here."),
          el("div", { class: "btn-row section-gap-xs" }, go),
        ),
      ),
      focus: go,
    };
  }

  function shortPinBody() {
    const go = el("button", { type: "button", class: "btn btn-sm" }, icon("lock", "icon icon-sm"), "Set a longer PIN");
    go.addEventListener("click", () => focusPin());
    return {
      nodes: el("div", { class: "notice notice-warning" }, icon("alert"), el("div", {}, longerPinText(), el("div", { class: "btn-row section-gap-xs" }, go))),
      focus: go,
    };
  }

  /** A button that provisions the tunnel; on success the card shows the new state. */
  function provisionButton(label, className, errorBox, { again = false } = {}) {
    const button = el("button", { type: "button", class: className }, label);
    button.addEventListener("click", async () => {
      clearInlineError(errorBox);
      const restore = setBusy(button, "Setting up…");
      say("Setting up remote access. This can take up to half a minute…");
      let result;
      try {
        result = await provisionTunnel();
      } catch (e) {
        if (e.redirecting) return;
        restore();
        say("");
        showInlineError(errorBox, provisionErrorText(e));
        button.focus();
        return;
      }
      markStarting();
      await load();
      if (button.isConnected) restore();
      const url = result?.hostname ? `https://${result.hostname}` : "";
      say(
        again
          ? `Remote access is set up again${url ? ` at ${url}` : ""}.${result?.reused ? " The address stayed the same." : ""}`
          : `Remote access is set up${url ? ` at ${url}` : ""}.`,
        "success",
      );
      schedule();
    });
    return button;
  }

  function setupBody() {
    const errorBox = el("div", { id: "remote-setup-error", hidden: true });
    const button = provisionButton("Set up remote access", "btn btn-primary", errorBox);
    return {
      nodes: [
        el(
          "p",
          { class: "small" },
          "Nimbal Email asks its remote-access service for a private address for this dashboard and starts the tunnel to it from this computer. Your access PIN protects it. Setting up takes up to half a minute.",
        ),
        errorBox,
        el("div", { class: "btn-row" }, button),
      ],
      focus: button,
    };
  }

  function provisionedBody(state) {
    const errorBox = el("div", { id: "remote-error", hidden: true });
    const toggle = el("button", {
      type: "button",
      id: "remote-access-switch",
      class: "switch",
      role: "switch",
      "aria-checked": Boolean(state.enabled),
      "aria-labelledby": "remote-access-switch-label",
      "aria-describedby": "remote-access-switch-hint",
    });
    const hint = el("span", { class: "hint", id: "remote-access-switch-hint" });
    const line = stateLine();
    const crashes = el("p", { class: "tunnel-crashes small muted", hidden: true });
    const shortPin = el("div", { class: "notice notice-warning", id: "remote-short-pin", hidden: true }, icon("alert"), el("div", {}, longerPinText()));
    const caption = el("span");
    const again = provisionButton("Set up again", "btn", errorBox, { again: true });
    again.setAttribute("aria-describedby", "remote-again-hint");

    let current = state;
    toggle.addEventListener("click", async () => {
      const wanted = !current.enabled;
      clearInlineError(errorBox);
      const restore = setBusy(toggle);
      say(wanted ? "Turning remote access on…" : "Turning remote access off…");
      try {
        const saved = await api("/api/remote-access", { method: "PUT", body: { enabled: wanted }, quiet: true });
        if (wanted) markStarting();
        restore();
        show(saved || {});
        shareState(saved);
        say(saved?.enabled ? "Remote access is on." : "Remote access is off: the address no longer opens this dashboard.", "success");
        schedule();
      } catch (e) {
        if (e.redirecting) return;
        restore();
        say("");
        showInlineError(errorBox, e.message);
      }
      // The switch stays where the user is (it is redrawn only when the whole state changes).
      if (toggle.isConnected) toggle.focus();
    });

    const update = (next) => {
      current = next;
      toggle.setAttribute("aria-checked", String(Boolean(next.enabled)));
      hint.textContent = next.enabled ? "On: the address below opens this dashboard, after your PIN." : "Off: the address below does not open this dashboard.";
      line.set(tunnelState(next, { starting: starting() }));
      const count = Number(next.status?.crash_count) || 0;
      crashes.hidden = count <= 0;
      shortPin.hidden = next.pin_long_enough !== false;
      if (count > 0) crashes.textContent = `The tunnel has stopped unexpectedly ${plural(count, "time")}.`;
      caption.textContent = next.enabled
        ? "Scan the code with your phone's camera to open the dashboard there."
        : "Turn remote access on, then scan the code with your phone's camera to open the dashboard there.";
    };

    const address = addressBlock(state);
    address.querySelector("figcaption").replaceChildren(caption);
    return {
      nodes: [
        el(
          "div",
          { class: "switch-row" },
          toggle,
          el("span", { class: "check-text" }, el("label", { id: "remote-access-switch-label", for: toggle.id }, "Allow remote access"), hint),
        ),
        line.line,
        crashes,
        shortPin,
        address,
        errorBox,
        el(
          "div",
          { class: "btn-row section-gap-sm" },
          again,
          el("span", { class: "small muted", id: "remote-again-hint" }, "Asks the remote-access service for the tunnel again, when it stopped working."),
        ),
      ],
      update,
      focus: toggle,
    };
  }

  load().then(schedule);
  return {
    section,
    reload: () => load().then(schedule),
  };
}

/** Why a short PIN stops remote access, in the words of the Access PIN card. */
function longerPinText() {
  return [
    el("strong", {}, "Remote access needs a longer PIN"),
    el("p", {}, "Anyone on the internet can try PINs at the address of this dashboard, so remote access works only with a PIN of at least 6 characters. Set a longer one in the Access PIN card."),
  ];
}

// ---- The notice over every view ----

const NOTICE_POLL_MS = 30_000;

/**
 * A notice above every view while remote access is switched on but the tunnel is down: what
 * the server says is wrong, and the way to the Settings card. Hidden otherwise (also when the
 * server has no remote access at all).
 */
export function mountTunnelNotice(container) {
  let said = "";
  const render = (state) => {
    const down = Boolean(state?.available !== undefined && state.enabled && state.status && !state.status.running);
    const reason = down ? state.status.last_error || "The tunnel is not running." : "";
    if (reason === said) return;
    said = reason;
    if (!down) {
      container.hidden = true;
      container.replaceChildren();
      return;
    }
    replaceChildren(
      container,
      icon("alert"),
      el(
        "p",
        { class: "tunnel-notice-text" },
        el("strong", { id: "tunnel-notice-title" }, "Remote access is not working. "),
        `${reason} `,
        el("a", { href: "#/settings" }, "Remote access settings"),
      ),
    );
    container.hidden = false;
  };
  const read = async () => {
    try {
      render(await api("/api/remote-access", { quiet: true }));
    } catch {
      // Not signed in, an older server or no server: the views say so themselves.
    }
  };
  read();
  setInterval(read, NOTICE_POLL_MS);
  // What the Settings card reads or changes is shown at once.
  window.addEventListener("remote-access-state", (event) => render(event.detail));
}
