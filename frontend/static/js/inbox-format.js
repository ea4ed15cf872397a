// Dates, names and labels of the Inbox view in the user's words. The server sends UTC times
// without an offset; the page shows them in the browser's own zone.

const FALLBACK_NAMES = {
  important: "Important",
  action_needed: "Action needed",
  personal: "Personal",
  work: "Work",
  newsletters: "Newsletters",
  promotions: "Promotions",
  notifications: "Notifications",
  receipts: "Receipts",
  orders: "Orders",
  noise: "Noise",
  vip: "VIP",
  follow_up: "Follow-up",
  briefed: "Briefed",
  uncategorized: "Uncategorized",
  other: "Other",
};

// Categories the briefing sorts away: their mail is never listed in the inbox.
export const HIDDEN_CATEGORIES = new Set(["noise", "orders", "receipts", "promotions", "newsletters", "notifications"]);

/** A server time ("2026-12-15T09:14:00" or with fractions), taken as UTC; null when absent. */
export function parseUtc(text) {
  if (!text || typeof text !== "string") return null;
  const hasZone = /(Z|[+-]\d\d:?\d\d)$/.test(text);
  const date = new Date(hasZone ? text : `${text.replace(" ", "T")}Z`);
  return Number.isNaN(date.getTime()) ? null : date;
}

const timeFormat = new Intl.DateTimeFormat(undefined, { hour: "numeric", minute: "2-digit" });
const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: "short" });
const dateFormat = new Intl.DateTimeFormat(undefined, { month: "short", day: "numeric" });
const fullDateFormat = new Intl.DateTimeFormat(undefined, { year: "numeric", month: "short", day: "numeric" });
const fullFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

/** Short form for a list: the time today, the weekday this week, else the date. */
export function shortWhen(date, now = new Date()) {
  if (!date) return "";
  const sameDay = date.toDateString() === now.toDateString();
  if (sameDay) return timeFormat.format(date);
  const days = (now - date) / 86_400_000;
  if (days >= 0 && days < 6) return dayFormat.format(date);
  if (date.getFullYear() === now.getFullYear()) return dateFormat.format(date);
  return fullDateFormat.format(date);
}

export function fullWhen(date) {
  return date ? fullFormat.format(date) : "";
}

export function dayOnly(date) {
  return date ? fullDateFormat.format(date) : "";
}

// The server counts mail per UTC day ("2026-12-15"); its days are named as such.
const utcWeekday = new Intl.DateTimeFormat(undefined, { weekday: "short", timeZone: "UTC" });
const utcDayLong = new Intl.DateTimeFormat(undefined, { weekday: "long", month: "long", day: "numeric", timeZone: "UTC" });

/** A UTC day "2026-12-15" as a date at its midnight; null when it is not one. */
export function parseDay(text) {
  if (typeof text !== "string" || !/^\d{4}-\d{2}-\d{2}$/.test(text)) return null;
  const date = new Date(`${text}T00:00:00Z`);
  return Number.isNaN(date.getTime()) ? null : date;
}

/** "Tue" of a UTC day, for a chart's axis. */
export function dayWeekday(date) {
  return date ? utcWeekday.format(date) : "";
}

/** "Tuesday, December 15" of a UTC day, for a table. */
export function dayLong(date) {
  return date ? utcDayLong.format(date) : "";
}

/** "2026-12-15" of a date in UTC, for the sweep's window. */
export function isoDay(date) {
  return date.toISOString().slice(0, 10);
}

/**
 * The name a user reads for a label key: the configured Gmail label without its folder
 * ("Nimbal/Action Needed" → "Action Needed"), else a built-in name.
 */
export function categoryName(labels, key) {
  const label = labels.find((l) => l.key === key);
  if (label?.name) return label.name.split("/").filter(Boolean).pop() || label.name;
  return FALLBACK_NAMES[key] || key || FALLBACK_NAMES.uncategorized;
}

export function plural(n, one, many = `${one}s`) {
  return `${n.toLocaleString()} ${n === 1 ? one : many}`;
}
