// The login page: one PIN field. After a correct PIN the browser opens the path named by the
// `return` query parameter, but only when it is a path on this server.
import { api } from "./api.js";
import { icon } from "./icons.js";
import { safeReturnPath } from "./return-path.js";
import { countSentence, loadAttempts, reopensSentence } from "./sign-in-attempts.js";
import { mountThemeToggle } from "./theme.js";
import { clearFormErrors, showFieldErrors, showServerError, watchForm } from "./forms.js";
import { el, replaceChildren, setBusy } from "./ui.js";

const target = safeReturnPath(new URLSearchParams(location.search).get("return"));

const form = document.getElementById("login-form");
const input = document.getElementById("pin");
const errorBox = document.getElementById("login-error");
const submit = document.getElementById("login-submit");
const notice = document.getElementById("login-notice");
const visibility = document.getElementById("pin-visibility");
const attempts = document.getElementById("login-attempts");

mountThemeToggle(document.getElementById("theme-toggle"));

visibility.append(icon("eye"));
visibility.addEventListener("click", () => {
  const show = input.type === "password";
  input.type = show ? "text" : "password";
  visibility.setAttribute("aria-pressed", String(show));
  replaceChildren(visibility, icon(show ? "eyeOff" : "eye"));
  input.focus();
});

watchForm(form, errorBox);

form.addEventListener("submit", async (event) => {
  event.preventDefault();
  clearFormErrors(form, errorBox);
  const pin = input.value;
  if (!pin) {
    showFieldErrors([{ input, message: "Enter your access PIN." }]);
    return;
  }
  const restore = setBusy(submit, "Checking…");
  try {
    await api("/api/auth/login", { method: "POST", body: { pin }, quiet: true });
    replaceChildren(submit, "Opening dashboard…");
    location.replace(target);
  } catch (e) {
    restore();
    // A wrong PIN and the PIN rules are about the field; a lock-out or a lost server is not.
    showServerError(e, { fields: { pin: { input, label: "Access PIN" } }, rules: [[/^(Incorrect PIN|PIN)\b/, "pin"]], box: errorBox });
    if (input.getAttribute("aria-invalid") === "true") input.select();
    if (e.status === 401 || e.status === 429) showAttempts();
  }
});

/** Wrong PINs so far (by anyone) and, while sign-in waits, when it opens again. */
async function showAttempts() {
  const state = await loadAttempts();
  if (!state || !(Number(state.failed_attempts) > 0)) {
    attempts.hidden = true;
    attempts.replaceChildren();
    return;
  }
  const reopens = reopensSentence(state);
  replaceChildren(
    attempts,
    el(
      "div",
      { class: reopens ? "notice notice-warning" : "notice", id: "login-attempts-notice" },
      icon(reopens ? "lock" : "info"),
      el("div", {}, el("strong", {}, countSentence(state)), reopens ? el("p", {}, reopens) : null),
    ),
  );
  attempts.hidden = false;
}

async function checkStatus() {
  let status;
  try {
    status = await api("/api/auth/status", { quiet: true });
  } catch {
    return; // the form still works; a failed login shows its own error
  }
  if (status?.authenticated && status?.pin_configured) {
    location.replace(target);
    return;
  }
  if (status && !status.pin_configured) {
    replaceChildren(
      notice,
      el(
        "div",
        { class: "notice", role: "status" },
        icon("info"),
        el(
          "div",
          {},
          el("strong", {}, "No access PIN is set"),
          el("p", {}, "This dashboard is open without a PIN. ", el("a", { href: target }, "Continue to the dashboard"), "."),
        ),
      ),
    );
    notice.hidden = false;
    notice.style.marginBottom = "var(--space-4)";
  }
}

checkStatus();
showAttempts();
