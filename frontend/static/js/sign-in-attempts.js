// Wrong PINs, as the server counts them for every client together: how many since when, when
// this browser may try again, and until when sign-in through remote access is closed. The login
// page, the Access PIN card and the notice above every view say it in the same words.
import { api } from "./api.js";
import { icon } from "./icons.js";
import { fullWhen, parseUtc, plural } from "./inbox-format.js";
import { el, replaceChildren } from "./ui.js";

/** The server's count, or null when it cannot be read (an older server, no server). */
export async function loadAttempts() {
  try {
    return await api("/api/auth/attempts", { quiet: true });
  } catch {
    return null;
  }
}

/** "12 wrong PINs since 3 Mar 2026, 09:14." */
export function countSentence(state) {
  const since = parseUtc(state?.since);
  const count = plural(Number(state?.failed_attempts) || 0, "wrong PIN");
  return since ? `${count} since ${fullWhen(since)}.` : `${count}.`;
}

/** When this browser may try again, in words; "" when it may now. */
export function reopensSentence(state, now = Date.now()) {
  const wait = Number(state?.retry_after_seconds) || 0;
  if (wait <= 0) return "";
  const at = new Date(now + wait * 1000);
  if (state.locked) return `Sign-in through remote access is closed until ${fullWhen(at)}.`;
  return wait < 120 ? `Sign-in opens again in ${plural(wait, "second")}.` : `Sign-in opens again at ${fullWhen(at)}.`;
}

/** For the signed-in owner: what the lock-out or the slowing means, and the way out. */
export function ownerSentences(state) {
  const until = parseUtc(state?.remote_locked_until);
  if (until) return [`Sign-in through remote access is closed until ${fullWhen(until)}. On this computer it stays open.`, "Setting a new PIN opens it again at once."];
  if (state?.slowed) return [reopensSentence(state), "Each further attempt has to wait longer. If these were not you, set a new PIN."].filter(Boolean);
  return [];
}

/** Whether the owner should be told above every view: sign-in has begun to hold guesses off. */
export function worthANotice(state) {
  return Boolean(state && (state.slowed || state.remote_locked_until));
}

const NOTICE_POLL_MS = 60_000;

/** The notice above every view while wrong PINs slow or close sign-in; hidden otherwise. */
export function mountSignInNotice(container) {
  let said = "";
  const render = (state) => {
    const show = worthANotice(state);
    const text = show ? [countSentence(state), ...ownerSentences(state)].join(" ") : "";
    if (text === said) return;
    said = text;
    if (!show) {
      container.hidden = true;
      container.replaceChildren();
      return;
    }
    replaceChildren(
      container,
      icon("lock"),
      el(
        "p",
        { class: "tunnel-notice-text" },
        el("strong", { id: "signin-notice-title" }, "Wrong PINs at sign-in. "),
        `${text} `,
        el("a", { href: "#/settings" }, "Access PIN settings"),
      ),
    );
    container.hidden = false;
  };
  const read = async () => {
    if (!document.hidden) render(await loadAttempts());
  };
  read();
  setInterval(read, NOTICE_POLL_MS);
  // A new PIN clears the count: the notice goes at once.
  window.addEventListener("access-pin-saved", read);
}
