// The rules of the account form, shared by the Accounts view and the setup wizard: what the
// page checks before sending, and which of the server's own messages belong to which field.
import { emailProblem } from "./forms.js";

// lowercase letters, digits, _ or -, 1 to 31 characters, starting with a letter or digit.
const NAME_PATTERN = /^[a-z0-9][a-z0-9_-]{0,30}$/;

export const ACCOUNT_LABELS = {
  name: "Short name",
  email: "Gmail address",
  display_name: "Display name",
  category: "Category",
  description: "Description",
  classifier: "Sorting",
  enabled: "Triage this account",
};

/** The server's clear refusals that are about one field, kept word for word. */
export const ACCOUNT_SERVER_RULES = [
  [/^Invalid account name /, "name"],
  [/^Account '.*' already exists$/, "name"],
];

export function accountNameProblem(value) {
  if (!value) return "Enter a short name, such as personal or work.";
  if (value.length > 31) return "Use at most 31 characters for the short name.";
  if (!NAME_PATTERN.test(value)) return "Use lowercase letters, digits, - or _ for the short name, starting with a letter or digit.";
  return null;
}

/** { field: { input, label } } for the inputs present (by request field name). */
export function accountFields(inputs) {
  const fields = {};
  for (const [key, input] of Object.entries(inputs)) if (input) fields[key] = { input, label: ACCOUNT_LABELS[key] || key };
  return fields;
}

/** The problems the page finds without asking the server, as { input, message }. */
export function checkAccountInputs({ name, email }) {
  const problems = [];
  if (name) problems.push({ input: name, message: accountNameProblem(name.value.trim()) });
  if (email) problems.push({ input: email, message: emailProblem(email.value.trim(), ACCOUNT_LABELS.email) });
  return problems.filter((p) => p.message);
}
