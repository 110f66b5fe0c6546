// The one way a page talks to the panel's API. Every call gives the same
// shape and never throws, so that each page has one error path:
//
//   { ok, status, data, text, message }
//
// `data` is the parsed JSON reply (null when the body is not JSON), `text` the
// raw body, `ok` true for a 2xx reply that does not say "status": "error", and
// `message` what to show the administrator: on a failure the server's own
// words (its codes turned into words), on a success the server's message.

// Codes that the API answers with instead of words; the API keeps them, the
// pages show these.
const kWords = {
  UNAUTHORIZED: "Your session has ended: log in again",
  SESSION_EXPIRED: "Your session has expired (SESSION_EXPIRED): log in again",
  INVALID_CREDENTIALS: "Wrong user name or password",
  TOO_MANY_ATTEMPTS: "Too many attempts, try again later",
  INVALID_TOTP: "Wrong or reused two-factor code",
  TOTP_REQUIRED: "Enter the two-factor code from your authenticator app",
  INVALID_REQUEST: "The request was not understood",
};

// Words for a reply's message, with the Retry-After time where it applies.
export function wordsFor(message, retryAfter) {
  if (message === "TOO_MANY_ATTEMPTS" && retryAfter) return `Too many attempts, try again in ${retryAfter} s`;
  return kWords[message] || message;
}

// Words for an exception (a failed fetch, a script error).
export function errorText(err) {
  return (err && err.message) || String(err);
}

function bodyFor(body, headers) {
  if (body === undefined || body === null) return undefined;
  if (body instanceof FormData || body instanceof Blob || typeof body === "string") return body;
  headers["Content-Type"] = "application/json";
  return JSON.stringify(body);
}

export async function api(url, body, { method, signal, headers = {} } = {}) {
  const sent = { ...headers };
  const init = {
    method: method || (body === undefined ? "GET" : "POST"),
    headers: sent,
    body: bodyFor(body, sent),
    signal,
  };
  let res;
  let text = "";
  try {
    res = await fetch(url, init);
    text = await res.text();
  } catch (err) {
    if (err && err.name === "AbortError") throw err;
    return { ok: false, status: 0, data: null, text: "", message: "Cannot reach the panel: " + errorText(err) };
  }
  let data = null;
  if (text && (res.headers.get("content-type") || "").includes("json")) {
    try {
      data = JSON.parse(text);
    } catch {
      data = null;
    }
  }
  const said = data && typeof data === "object" && !Array.isArray(data) ? (data.message ?? data.error) : undefined;
  const ok = res.ok && !(data && data.status === "error");
  let message = typeof said === "string" ? wordsFor(said, res.headers.get("retry-after")) : "";
  if (!ok && !message) {
    const plain = data === null ? text.trim() : "";
    message = plain && plain.length < 500 ? plain : `HTTP ${res.status} ${res.statusText}`.trim();
  }
  // An ended session: the page shell offers the way back to the login page.
  if (res.status === 401 && said === "SESSION_EXPIRED") window.dispatchEvent(new CustomEvent("vt-session-expired"));
  return { ok, status: res.status, data, text, message };
}

// A reply's message with what the server said beside it: a tool's own words
// (`output`) or the reason behind a fixed sentence (`detail`), each on a line
// of its own under the message.
export function withDetails(reply) {
  const data = reply && reply.data;
  const more =
    data && typeof data === "object"
      ? [data.output, data.detail].filter((w) => typeof w === "string" && w && w !== reply.message)
      : [];
  return [reply.message, ...more].filter(Boolean).join("\n");
}
