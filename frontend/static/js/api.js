// The one way the pages talk to the server: JSON in and out, same-origin cookies, every
// failure turned into an ApiError whose message is the server's own `detail` text, shown to
// the user inline or as a toast. A 401 outside the login endpoints means the session ended:
// the browser goes to the login page and comes back here afterwards.
import { showInlineError, toast } from "./ui.js";

export class ApiError extends Error {
  constructor(status, message, { problems = [], notAvailable = false, redirecting = false } = {}) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    this.problems = problems;
    this.notAvailable = notAvailable;
    this.redirecting = redirecting;
  }
}

const NOT_AVAILABLE_MESSAGE = "Not available yet: this part of Nimbal Email arrives in a coming update.";
const NETWORK_MESSAGE = "Can't reach Nimbal Email. Check that the app is still running, then try again.";

/**
 * One validation problem of a refused request body: `field` is the request field it is about
 * (for a form to show it under that field, in words of its own), `text` a fallback line.
 */
function problemOf(problem) {
  const loc = Array.isArray(problem?.loc) ? problem.loc.filter((part) => part !== "body" && part !== "query") : [];
  const msg = typeof problem?.msg === "string" ? problem.msg : "Invalid value";
  return {
    field: loc.length ? String(loc[loc.length - 1]) : "",
    type: typeof problem?.type === "string" ? problem.type : "",
    msg,
    text: loc.length ? `${loc.join(".")}: ${msg}` : msg,
  };
}

function errorFromBody(status, body) {
  const detail = body && typeof body === "object" ? body.detail : undefined;
  if (typeof detail === "string" && detail) {
    // A route that this server version does not have yet answers the framework's plain 404.
    if (status === 404 && detail === "Not Found") return new ApiError(status, NOT_AVAILABLE_MESSAGE, { notAvailable: true });
    return new ApiError(status, detail);
  }
  if (Array.isArray(detail) && detail.length) {
    const problems = detail.map(problemOf);
    return new ApiError(status, problems.map((p) => p.text).join(" · "), { problems });
  }
  if (status === 404) return new ApiError(status, NOT_AVAILABLE_MESSAGE, { notAvailable: true });
  if (status >= 500) return new ApiError(status, `The server ran into a problem (${status}). Try again in a moment.`);
  return new ApiError(status, `The request failed (${status}).`);
}

/** The login page's address that returns to where the user is now. */
export function loginUrlForHere() {
  const here = `${location.pathname}${location.search}${location.hash}`;
  return `/login?return=${encodeURIComponent(here)}`;
}

/**
 * Calls the server. Options:
 *   method, body (sent as JSON; a FormData is sent as multipart/form-data instead, with the
 *     boundary the browser chooses), query (object of query parameters),
 *   errorTarget: an element that shows the error inline (instead of a toast),
 *   quiet: true to show nothing (the caller handles the ApiError itself).
 * Resolves with the parsed JSON (null for an empty body); rejects with ApiError.
 */
export async function api(path, { method = "GET", body, query, errorTarget = null, quiet = false, signal } = {}) {
  let url = path;
  if (query) {
    const params = new URLSearchParams();
    for (const [k, v] of Object.entries(query)) if (v !== undefined && v !== null) params.set(k, String(v));
    const qs = params.toString();
    if (qs) url += (url.includes("?") ? "&" : "?") + qs;
  }
  const init = { method, credentials: "same-origin", headers: { Accept: "application/json" }, signal };
  if (body instanceof FormData) {
    // An upload: the browser writes the Content-Type itself, with the parts' boundary.
    init.body = body;
  } else {
    // The server takes state-changing requests only when they say they carry JSON, also when
    // they carry no body at all.
    if (body !== undefined || !["GET", "HEAD"].includes(method.toUpperCase())) init.headers["Content-Type"] = "application/json";
    if (body !== undefined) init.body = JSON.stringify(body);
  }

  let error;
  try {
    const response = await fetch(url, init);
    const text = await response.text();
    let data = null;
    if (text) {
      try {
        data = JSON.parse(text);
      } catch {
        data = null;
      }
    }
    if (response.ok) return data;
    error = errorFromBody(response.status, data);
    // The access gate's refusal; a 401 with another text is about a Google sign-in (the
    // message body of an account whose authorisation failed) and is shown like any error.
    const gateRefusal = !(typeof data?.detail === "string" && data.detail && data.detail !== "Authentication required.");
    if (response.status === 401 && gateRefusal && !path.startsWith("/api/auth/") && location.pathname !== "/login") {
      error.redirecting = true;
      location.assign(loginUrlForHere());
    }
  } catch (e) {
    if (e instanceof ApiError) throw e;
    if (e?.name === "AbortError") throw e;
    error = new ApiError(0, NETWORK_MESSAGE);
  }

  if (!error.redirecting && !quiet) {
    if (errorTarget) showInlineError(errorTarget, error);
    else toast(error.message, "error");
  }
  throw error;
}

/**
 * Reads an endpoint that may not exist in this server version. Never rejects and never shows
 * anything: resolves with { available, data, error }. `available` is false only for the plain
 * 404 of a route this server does not have; any other answer proves the route exists.
 */
export async function probe(path, options = {}) {
  try {
    return { available: true, data: await api(path, { ...options, quiet: true }), error: null };
  } catch (e) {
    if (e instanceof ApiError && e.notAvailable) return { available: false, data: null, error: e };
    return { available: !(e instanceof ApiError && e.status === 0), data: null, error: e };
  }
}
