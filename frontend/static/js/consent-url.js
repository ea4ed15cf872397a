// The address a Google sign-in sends its tab to. The server hands out only Google's own consent
// page (or, where the Gmail emulator stands in for Google, the emulator's loopback address);
// the page checks again before it opens anything, so that a javascript:, data: or other address
// from a doctored client file never reaches a tab.

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "localhost", "[::1]"]);

/** `value` when it is an https address, or an http one on this machine; "" otherwise. */
export function safeConsentUrl(value) {
  if (typeof value !== "string" || value.length === 0 || value.length > 8192) return "";
  // Characters the URL parser drops or reads as slashes have no place in an address we open.
  for (const ch of value) {
    const code = ch.codePointAt(0);
    if (ch === "\\" || code <= 0x20 || code === 0x7f) return "";
  }
  let url;
  try {
    url = new URL(value);
  } catch {
    return "";
  }
  if (url.username || url.password) return "";
  if (url.protocol === "https:") return value;
  if (url.protocol === "http:" && LOOPBACK_HOSTS.has(url.hostname)) return value;
  return "";
}
