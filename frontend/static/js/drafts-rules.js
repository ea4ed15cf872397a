// The auto-draft rules card of the Drafts view: which senders and categories get a reply
// drafted by each morning briefing. Rules are listed for every account, turned on and off in
// place, deleted, and added by sender or by category.
import { accountLabel } from "./account-store.js";
import { api } from "./api.js";
import { clearFormErrors, emailProblem, showFieldErrors, showServerError, watchForm } from "./forms.js";
import { categoryName } from "./inbox-format.js";
import { accountPath, deleteRule, inWords, listRules, saveRule } from "./outbox.js";
import { el, emptyState, loadingState, replaceChildren, setBusy, toast } from "./ui.js";

// Label keys that mark mail rather than sort it: no rule can name them.
const NOT_CATEGORIES = new Set(["vip", "briefed", "follow_up"]);
// The categories of the default label configuration, for when an account's labels cannot be read.
const DEFAULT_CATEGORIES = ["important", "action_needed", "personal", "work", "newsletters", "promotions", "notifications", "receipts", "orders", "noise"];

const mounts = new WeakMap(); // section → the token of its current mount

export function rulesHeader() {
  return el(
    "div",
    { class: "card-header" },
    el(
      "div",
      {},
      el("h2", { id: "rules-heading", tabindex: "-1" }, "Auto-draft rules"),
      el("p", { class: "muted small" }, "When the morning briefing finds new mail from one of these senders or in one of these categories, it drafts a reply and puts it in the list above."),
    ),
  );
}

/** Draws the card into `section` for `accounts`; returns { refresh }. */
export function mountRules(section, { accounts }) {
  const token = {};
  mounts.set(section, token);
  const alive = () => mounts.get(section) === token && section.isConnected;
  const state = { rules: null, error: null, labels: new Map() };
  const several = accounts.length > 1;

  const listBox = el("div", { class: "rules-list-box" }, loadingState("Loading rules…"));
  const form = ruleForm();
  replaceChildren(section, rulesHeader(), listBox, form.element);

  function ruleText(rule) {
    return rule.match_kind === "category" ? `Category ${categoryName(labelsOf(rule.account_name), rule.match_value)}` : `Sender ${rule.match_value}`;
  }

  function labelsOf(accountName) {
    return state.labels.get(accountName) || [];
  }

  function drawList({ focusKey = null, removedIndex = -1 } = {}) {
    const active = section.contains(document.activeElement) ? document.activeElement : null;
    const keep = listBox.contains(active) ? active.dataset.focusKey : null;
    if (state.error) {
      const retry = el("button", { type: "button", class: "btn" }, "Try again");
      retry.addEventListener("click", () => refresh({ focusKey: "retry" }));
      retry.dataset.focusKey = "retry";
      replaceChildren(listBox, el("p", { class: "muted" }, `The rules could not be read: ${state.error.message}`), retry);
    } else if (!state.rules.length) {
      replaceChildren(listBox, emptyState({ iconName: "sparkle", title: "No rules yet", message: "Add a sender or a category below, or open a message in the Inbox and choose “Always draft replies to this sender”." }));
    } else {
      replaceChildren(listBox, el("ul", { class: "rule-list" }, state.rules.map((rule) => ruleItem(rule))));
    }
    const find = (k) => (k ? listBox.querySelector(`[data-focus-key="${CSS.escape(k)}"]`) : null);
    let target = find(focusKey) || find(keep);
    if (!target && removedIndex >= 0) {
      const items = [...listBox.querySelectorAll(".rule-item")];
      target = (items[removedIndex] || items[removedIndex - 1])?.querySelector("button") || form.firstField();
    }
    target?.focus();
  }

  function ruleItem(rule) {
    const what = ruleText(rule);
    const account = accounts.find((a) => a.name === rule.account_name);
    const toggle = el("button", {
      type: "button",
      class: "switch",
      role: "switch",
      "aria-checked": Boolean(rule.enabled),
      "aria-label": `Draft replies: ${what}${several ? `, ${accountLabel(account) || rule.account_name}` : ""}`,
      dataset: { focusKey: `toggle:${rule.id}` },
    });
    toggle.addEventListener("click", () => setEnabled(rule, toggle));
    const remove = el(
      "button",
      { type: "button", class: "btn btn-sm btn-ghost btn-quiet-danger", "aria-label": `Delete the rule: ${what}`, dataset: { focusKey: `delete:${rule.id}` } },
      "Delete",
    );
    remove.addEventListener("click", () => removeRule(rule, remove));
    const value = rule.match_kind === "category" ? categoryName(labelsOf(rule.account_name), rule.match_value) : rule.match_value;
    return el(
      "li",
      { class: `rule-item${rule.enabled ? "" : " is-off"}`, dataset: { ruleId: String(rule.id) } },
      el(
        "div",
        { class: "rule-main" },
        el("span", { class: "badge" }, rule.match_kind === "category" ? "Category" : "Sender"),
        el("span", { class: "rule-value" }, value),
        several ? el("span", { class: "muted small rule-account" }, accountLabel(account) || rule.account_name) : null,
      ),
      el("div", { class: "rule-actions" }, el("span", { class: "switch-label" }, el("span", { "aria-hidden": "true" }, rule.enabled ? "On" : "Off"), toggle), remove),
    );
  }

  async function setEnabled(rule, toggle) {
    const restore = setBusy(toggle);
    let saved;
    try {
      saved = await saveRule({ account_name: rule.account_name, match_kind: rule.match_kind, match_value: rule.match_value, enabled: !rule.enabled });
    } catch (error) {
      if (error.redirecting) return;
      restore();
      toast(`The rule was not changed: ${inWords(error)}`, "error");
      return;
    }
    if (!alive()) return;
    Object.assign(rule, saved || { enabled: !rule.enabled });
    drawList({ focusKey: `toggle:${rule.id}` });
    toast(`${ruleText(rule)}: replies are ${rule.enabled ? "drafted again" : "no longer drafted"}.`, "success");
  }

  async function removeRule(rule, button) {
    const restore = setBusy(button, "Deleting…");
    try {
      await deleteRule(rule.id);
    } catch (error) {
      if (error.redirecting) return;
      restore();
      // Already gone: the list shows how things stand.
      if (error.status === 404) refresh();
      toast(`The rule was not deleted: ${inWords(error)}`, "error");
      return;
    }
    if (!alive()) return;
    const index = state.rules.indexOf(rule);
    state.rules.splice(index, 1);
    drawList({ removedIndex: index });
    toast(`Rule deleted: ${ruleText(rule)}.`, "success");
  }

  async function loadLabels() {
    await Promise.all(
      accounts.map(async (account) => {
        try {
          const stats = await api(accountPath(account.name, "stats"), { quiet: true });
          const labels = (stats?.label_counts || []).map(({ key, name }) => ({ key, name }));
          if (labels.length) state.labels.set(account.name, labels);
        } catch {
          /* the default categories are offered */
        }
      }),
    );
  }

  async function refresh({ focusKey = null } = {}) {
    const labels = state.labels.size ? null : loadLabels();
    try {
      state.rules = await listRules({ fresh: true });
      state.error = null;
    } catch (error) {
      if (error.redirecting) return;
      state.rules = [];
      state.error = error;
    }
    await labels;
    if (!alive()) return;
    if (state.error?.notAvailable) {
      replaceChildren(section, rulesHeader(), el("p", { class: "muted" }, "Auto-draft rules are not available in this version of Nimbal Email yet."));
      return;
    }
    drawList({ focusKey });
    form.setCategories();
  }

  // ---- The add form ----

  function ruleForm() {
    const errorBox = el("div", { hidden: true });
    const accountSelect = el(
      "select",
      { id: "rule-account", class: "select", name: "account_name" },
      accounts.map((a) => el("option", { value: a.name }, a.enabled ? accountLabel(a) : `${accountLabel(a)} (turned off)`)),
    );
    const selected = accounts.find((a) => a.enabled) || accounts[0];
    if (selected) accountSelect.value = selected.name;
    const kinds = [
      ["sender", "A sender"],
      ["category", "A category"],
    ].map(([value, label]) => el("label", {}, el("input", { type: "radio", name: "rule-kind", value, checked: value === "sender" }), el("span", {}, label)));
    const sender = el("input", { id: "rule-sender", class: "input", type: "email", name: "match_value", autocomplete: "off", spellcheck: "false", autocapitalize: "off", maxlength: "255", placeholder: "name@example.com" });
    const category = el("select", { id: "rule-category", class: "select", name: "category" });
    const senderField = el("div", { class: "field" }, el("label", { for: sender.id }, "Sender's address"), sender);
    const categoryField = el("div", { class: "field", hidden: true }, el("label", { for: category.id }, "Category"), category);
    const submit = el("button", { type: "submit", class: "btn btn-primary" }, "Add rule");
    const element = el(
      "form",
      { class: "rule-form", novalidate: true, "aria-labelledby": "rule-form-heading" },
      el("h3", { id: "rule-form-heading" }, "Add a rule"),
      errorBox,
      several ? el("div", { class: "field" }, el("label", { for: accountSelect.id }, "Account"), accountSelect) : null,
      el("fieldset", {}, el("legend", {}, "Draft replies to"), el("div", { class: "segmented" }, kinds)),
      senderField,
      categoryField,
      el("div", { class: "btn-row" }, submit),
    );
    watchForm(element, errorBox);
    const kind = () => element.querySelector("input[name=rule-kind]:checked")?.value || "sender";
    const showKind = () => {
      senderField.hidden = kind() !== "sender";
      categoryField.hidden = kind() !== "category";
    };
    for (const label of kinds) label.querySelector("input").addEventListener("change", showKind);
    accountSelect.addEventListener("change", () => setCategories());

    function setCategories() {
      const accountName = several ? accountSelect.value : selected?.name;
      const labels = labelsOf(accountName);
      const keys = labels.length ? labels.map((l) => l.key).filter((k) => !NOT_CATEGORIES.has(k)) : DEFAULT_CATEGORIES;
      const before = category.value;
      replaceChildren(
        category,
        keys.map((key) => el("option", { value: key }, categoryName(labels, key))),
      );
      if (keys.includes(before)) category.value = before;
      else if (keys.includes("action_needed")) category.value = "action_needed";
    }
    setCategories();

    element.addEventListener("submit", async (event) => {
      event.preventDefault();
      clearFormErrors(element, errorBox);
      const accountName = several ? accountSelect.value : selected?.name;
      const matchKind = kind();
      const input = matchKind === "sender" ? sender : category;
      const value = matchKind === "sender" ? sender.value.trim().toLowerCase() : category.value;
      const problem = matchKind === "sender" ? emailProblem(value, "Sender's address") : value ? null : "Choose a category.";
      if (showFieldErrors([problem && { input, message: problem }])) return;
      const existed = state.rules?.find((r) => r.account_name === accountName && r.match_kind === matchKind && r.match_value === value);
      const restore = setBusy(submit, "Adding…");
      let rule;
      try {
        rule = await saveRule({ account_name: accountName, match_kind: matchKind, match_value: value, enabled: true });
      } catch (error) {
        if (error.redirecting) return;
        restore();
        showServerError(error, {
          fields: { account_name: { input: accountSelect, label: "Account" }, match_value: { input, label: matchKind === "sender" ? "Sender's address" : "Category" } },
          rules: [
            [/^Unknown account/, "account_name"],
            [/match_value|Unknown category/, "match_value"],
          ],
          box: errorBox,
        });
        return;
      }
      restore();
      if (!alive()) return;
      if (matchKind === "sender") sender.value = "";
      await refresh();
      const what = ruleText(rule || { match_kind: matchKind, match_value: value, account_name: accountName });
      toast(existed ? `${what}: the rule was there already and is on.` : `Rule added: ${what}. The next briefing drafts replies for it.`, "success");
      // Ready for the next one.
      input.focus();
    });

    return { element, setCategories, firstField: () => (several ? accountSelect : element.querySelector("input[name=rule-kind]:checked")) };
  }

  refresh();
  return { refresh };
}
