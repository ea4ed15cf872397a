// The form that sets or changes the access PIN, shared by the setup wizard and Settings.
// The PIN rules live on the server; its messages are shown as they come, under the PIN field.
import { api } from "./api.js";
import { clearFormErrors, showFieldErrors, showServerError, watchForm } from "./forms.js";
import { el, setBusy, secretInput, showInlineSuccess } from "./ui.js";

/**
 * Builds the form. `onSaved(message)` runs after the server stored the PIN (the response also
 * carries a fresh session cookie, so the browser stays signed in).
 */
export function pinForm({ idPrefix = "pin", submitLabel = "Save PIN", onSaved } = {}) {
  const errorId = `${idPrefix}-error`;
  const hintId = `${idPrefix}-hint`;
  const pin = secretInput({ id: `${idPrefix}-new`, name: "pin", autocomplete: "new-password", maxlength: 64, describedBy: hintId });
  const confirm = secretInput({ id: `${idPrefix}-confirm`, name: "confirm", autocomplete: "new-password", maxlength: 64 });
  const errorBox = el("div", { id: errorId, hidden: true });
  const successBox = el("div", { hidden: true });
  const submit = el("button", { type: "submit", class: "btn btn-primary" }, submitLabel);

  const form = el(
    "form",
    { class: "step-form", novalidate: true },
    el(
      "div",
      { class: "field" },
      el("label", { for: pin.input.id }, "New PIN"),
      pin.wrapper,
      el("p", { class: "hint", id: hintId }, "At least 4 characters, not all the same; at least 6 characters for remote access. Letters and digits both work."),
    ),
    el("div", { class: "field" }, el("label", { for: confirm.input.id }, "Repeat the PIN"), confirm.wrapper),
    errorBox,
    successBox,
    el("div", { class: "btn-row" }, submit),
  );

  watchForm(form, errorBox);
  form.addEventListener("input", () => {
    successBox.hidden = true;
  });

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    clearFormErrors(form, errorBox);
    successBox.hidden = true;
    const local = !pin.input.value
      ? { input: pin.input, message: "Enter the new PIN." }
      : pin.input.value !== confirm.input.value
        ? { input: confirm.input, message: "The two PINs don't match." }
        : null;
    if (local) {
      showFieldErrors([local]);
      return;
    }
    const restore = setBusy(submit, "Saving…");
    try {
      const result = await api("/api/setup/access-pin", { method: "POST", body: { pin: pin.input.value }, quiet: true });
      form.reset();
      const message = result?.message || "Access PIN saved.";
      showInlineSuccess(successBox, message);
      // A new PIN ends the other sessions and forgets the wrong PINs: views that show either look again.
      window.dispatchEvent(new CustomEvent("access-pin-saved"));
      if (onSaved) onSaved(message);
    } catch (e) {
      // Every refusal of this form is about the PIN itself ("PIN must be at least 4 characters.",
      // "PIN must be at least 6 characters while remote access is on.").
      if (!e.redirecting) showServerError(e, { fields: { pin: { input: pin.input, label: "New PIN" } }, rules: [[/^PIN\b/, "pin"]], box: errorBox });
    } finally {
      restore();
    }
  });

  return form;
}
