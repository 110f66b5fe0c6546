// Login, sessions, cookies, logout and login throttling.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import net from "node:net";
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync } from "node:fs";
import { startPanel, login, TEST_USER, TEST_PASSWORD, LOCKED_USER } from "../lib/panel.mjs";

// An account with the test password that is no administrator (not in sudo).
const PLAIN_USER = process.env.VT_PLAIN_USER || "vtplain";

const WEB_PASSWORD = "panel-pass";
let panel;
before(async () => {
  panel = await startPanel({ config: { run_as_user: TEST_USER, web_password: WEB_PASSWORD }, extraArgs: ["-otp"] });
  assert.match(panel.otp ?? "", /^[0-9a-f]{6}$/, panel.output());
});
after(() => panel?.stop());

async function postLogin(p, body, headers = {}) {
  const res = await fetch(`${p.url}/api/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...headers },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  return { res, text: await res.text() };
}

const reply = (status, message) => JSON.stringify({ status, message }) + "\n";

// Failed logins count towards the throttle; a success clears the count.
const resetThrottle = (p) => login(p, TEST_USER, TEST_PASSWORD);

test("login replies for each kind of password", async (t) => {
  const otp = panel.otp;
  const cases = [
    {
      name: "OTP with the banner user",
      user: TEST_USER,
      password: () => otp,
      status: 200,
      message: "AUTHENTICATED_VIA_OTP",
    },
    {
      name: "OTP with another user falls through",
      user: LOCKED_USER,
      password: () => otp,
      status: 401,
      message: "INVALID_CREDENTIALS",
    },
    {
      name: "OTP with an unknown user falls through",
      user: "nosuchuser",
      password: () => otp,
      status: 401,
      message: "INVALID_CREDENTIALS",
    },
    {
      name: "web_password as an administrator",
      user: TEST_USER,
      password: () => WEB_PASSWORD,
      status: 200,
      message: "AUTHENTICATED_VIA_CONFIG",
    },
    {
      name: "web_password as root",
      user: "root",
      password: () => WEB_PASSWORD,
      status: 200,
      message: "AUTHENTICATED_VIA_CONFIG",
    },
    {
      name: "web_password with a name that is no account",
      user: "anybody",
      password: () => WEB_PASSWORD,
      status: 401,
      message: "INVALID_CREDENTIALS",
      stdout: "[Auth] User anybody not found on system\n",
    },
    {
      name: "web_password with an empty user name",
      user: "",
      password: () => WEB_PASSWORD,
      status: 401,
      message: "INVALID_CREDENTIALS",
    },
    {
      name: "web_password as an account that is no administrator",
      user: PLAIN_USER,
      password: () => WEB_PASSWORD,
      status: 401,
      message: "INVALID_CREDENTIALS",
      stdout: `[Auth] User ${PLAIN_USER} is not an administrator\n`,
    },
    {
      name: "system password of an account that is no administrator",
      user: PLAIN_USER,
      password: () => TEST_PASSWORD,
      status: 401,
      message: "INVALID_CREDENTIALS",
      stdout: `[Auth] User ${PLAIN_USER} is not an administrator\n`,
    },
    {
      name: "system password",
      user: TEST_USER,
      password: () => TEST_PASSWORD,
      status: 200,
      message: "AUTHENTICATED_VIA_SYSTEM",
    },
    {
      name: "system password is read up to its first line break",
      user: TEST_USER,
      password: () => `${TEST_PASSWORD}\nrest`,
      status: 200,
      message: "AUTHENTICATED_VIA_SYSTEM",
    },
    {
      name: "wrong system password",
      user: TEST_USER,
      password: () => "wrong",
      status: 401,
      message: "INVALID_CREDENTIALS",
      stdout: `[Auth] Password verification failed for user: ${TEST_USER}\n`,
    },
    {
      name: "prefix of the password",
      user: TEST_USER,
      password: () => TEST_PASSWORD.slice(0, -1),
      status: 401,
      message: "INVALID_CREDENTIALS",
      stdout: `[Auth] Password verification failed for user: ${TEST_USER}\n`,
    },
    {
      name: "locked account (!)",
      user: LOCKED_USER,
      password: () => "anything",
      status: 401,
      message: "INVALID_CREDENTIALS",
      stdout: `[Auth] User ${LOCKED_USER} (2002) has no valid password set or is locked\n`,
    },
    {
      name: "never-set password (!!)",
      user: "vtnever",
      password: () => "!!",
      status: 401,
      message: "INVALID_CREDENTIALS",
      stdout: "[Auth] User vtnever (2003) has no valid password set or is locked\n",
    },
    {
      name: "unknown user",
      user: "nosuchuser",
      password: () => "x",
      status: 401,
      message: "INVALID_CREDENTIALS",
      stdout: "[Auth] User nosuchuser not found on system\n",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const from = panel.stdout().length;
      const { res, text } = await postLogin(panel, { username: c.user, password: c.password() });
      assert.equal(res.status, c.status, text);
      assert.equal(res.headers.get("content-type"), "application/json");
      assert.equal(text, reply(c.status === 200 ? "success" : "error", c.message));
      const cookie = res.headers.getSetCookie().find((s) => s.startsWith("session_token="));
      assert.equal(Boolean(cookie), c.status === 200, `cookie: ${cookie}`);
      if (c.stdout) await panel.waitFor(new RegExp(escape(c.stdout)), 5000, from);
      if (c.status !== 200) await resetThrottle(panel);
    });
  }
});

function escape(s) {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

test("control characters in a user name are written escaped on stdout: no forged lines", async () => {
  const from = panel.stdout().length;
  const { res } = await postLogin(panel, { username: "ghost\n[Auth] forged line\r\x1b[2J", password: "x" });
  assert.equal(res.status, 401);
  await panel.waitFor(/\[Auth\] User ghost\\n\[Auth\] forged line\\r\\x1b\[2J not found on system\n/, 5000, from);
  const out = panel.stdout().slice(from);
  assert.doesNotMatch(out, /^\[Auth\] forged/m);
  assert.ok(!/[\r\x1b]/.test(out), JSON.stringify(out));
  await resetThrottle(panel);
});

test("an undecodable body is 400 INVALID_REQUEST", async (t) => {
  for (const body of ["", "not json", '{"username":', "[1,2]", '"text"', '{"username": 5, "password": "x"}']) {
    await t.test(JSON.stringify(body), async () => {
      const { res, text } = await postLogin(panel, body);
      assert.equal(res.status, 400);
      assert.equal(res.headers.get("content-type"), "application/json");
      assert.equal(text, reply("error", "INVALID_REQUEST"));
      assert.deepEqual(res.headers.getSetCookie(), []);
      await resetThrottle(panel);
    });
  }
});

test("a multipart form is 400 INVALID_REQUEST, with or without a session", async (t) => {
  const session = await login(panel, TEST_USER, TEST_PASSWORD);
  for (const cookie of [undefined, session]) {
    await t.test(cookie ? "with a session" : "without a session", async () => {
      const form = new FormData();
      form.append("username", TEST_USER);
      form.append("password", TEST_PASSWORD);
      form.append("file", new Blob(['{"username":"x"}']), "a.json");
      const res = await fetch(`${panel.url}/api/login`, {
        method: "POST",
        headers: cookie ? { Cookie: cookie } : {},
        body: form,
      });
      assert.equal(res.status, 400);
      assert.equal(res.headers.get("content-type"), "application/json");
      assert.equal(await res.text(), reply("error", "INVALID_REQUEST"));
      assert.deepEqual(res.headers.getSetCookie(), []);
    });
  }
});

test("login JSON keys are matched regardless of case; unknown keys are ignored", async () => {
  const { res, text } = await postLogin(panel, { USERNAME: TEST_USER, Password: TEST_PASSWORD, extra: [1] });
  assert.equal(res.status, 200, text);
  assert.equal(text, reply("success", "AUTHENTICATED_VIA_SYSTEM"));
});

function parseCookie(header) {
  const [pair, ...attrs] = header.split(";").map((s) => s.trim());
  const eq = pair.indexOf("=");
  const out = { name: pair.slice(0, eq), value: pair.slice(eq + 1), attrs: {} };
  for (const a of attrs) {
    const i = a.indexOf("=");
    out.attrs[(i < 0 ? a : a.slice(0, i)).toLowerCase()] = i < 0 ? true : a.slice(i + 1);
  }
  return out;
}

test("session cookie attributes; Secure only behind an https proxy", async (t) => {
  for (const c of [
    { name: "plain HTTP", headers: {}, secure: false },
    { name: "X-Forwarded-Proto: https", headers: { "X-Forwarded-Proto": "https" }, secure: true },
    { name: "X-Forwarded-Proto: http", headers: { "X-Forwarded-Proto": "http" }, secure: false },
  ]) {
    await t.test(c.name, async () => {
      const before = Date.now();
      const { res, text } = await postLogin(panel, { username: TEST_USER, password: TEST_PASSWORD }, c.headers);
      assert.equal(res.status, 200, text);
      const cookies = res.headers.getSetCookie();
      assert.equal(cookies.length, 1, cookies.join("\n"));
      const k = parseCookie(cookies[0]);
      assert.equal(k.name, "session_token");
      assert.match(k.value, /^[0-9a-f]{32}$/);
      assert.equal(k.attrs.path, "/");
      assert.equal(k.attrs.httponly, true);
      assert.equal(k.attrs.samesite?.toLowerCase(), "lax");
      assert.equal("secure" in k.attrs, c.secure);
      const expires = Date.parse(k.attrs.expires);
      const day = 24 * 3600 * 1000;
      assert.ok(Math.abs(expires - (before + day)) < 10 * 60 * 1000, `Expires ${k.attrs.expires}`);
    });
  }
});

test("each login gets its own token, and the token opens protected routes", async () => {
  const a = await login(panel, TEST_USER, TEST_PASSWORD);
  const b = await login(panel, TEST_USER, TEST_PASSWORD);
  assert.notEqual(a, b);
  for (const cookie of [a, b]) {
    const res = await fetch(`${panel.url}/api/processes`, { headers: { Cookie: cookie } });
    assert.equal(res.status, 200);
    await res.arrayBuffer();
  }
});

async function logout(cookie) {
  const res = await fetch(`${panel.url}/api/logout`, { redirect: "manual", headers: cookie ? { Cookie: cookie } : {} });
  await res.arrayBuffer();
  return res;
}

test("logout ends the session and clears the cookie; without a cookie it still redirects", async (t) => {
  for (const withCookie of [true, false]) {
    await t.test(withCookie ? "with a session cookie" : "without a cookie", async () => {
      const cookie = withCookie ? await login(panel, TEST_USER, TEST_PASSWORD) : undefined;
      const res = await logout(cookie);
      assert.equal(res.status, 302);
      assert.equal(res.headers.get("location"), "/login");
      const cleared = res.headers
        .getSetCookie()
        .map(parseCookie)
        .find((k) => k.name === "session_token");
      assert.ok(cleared, "no session_token cookie in the logout reply");
      assert.equal(cleared.value, "");
      assert.equal(cleared.attrs.path, "/");
      assert.equal(cleared.attrs.httponly, true);
      assert.equal(cleared.attrs.samesite?.toLowerCase(), "lax");
      const gone = cleared.attrs["max-age"] === "0" || Date.parse(cleared.attrs.expires) <= Date.now();
      assert.ok(gone, `cookie not expired: ${JSON.stringify(cleared.attrs)}`);
      if (cookie) {
        const after = await fetch(`${panel.url}/api/processes`, { headers: { Cookie: cookie } });
        assert.equal(after.status, 401);
        assert.equal(await after.text(), reply("error", "SESSION_EXPIRED"));
      }
    });
  }
});

test("another site cannot log the user out; the browser's own pages can", async (t) => {
  for (const c of [
    { site: "cross-site", method: "GET", refused: true },
    { site: "cross-site", method: "HEAD", refused: true },
    { site: "cross-site", method: "POST", refused: true },
    { site: "same-origin", method: "GET", refused: false },
    { site: "same-site", method: "GET", refused: false },
    { site: "none", method: "GET", refused: false },
  ]) {
    await t.test(`${c.method} with Sec-Fetch-Site: ${c.site}`, async () => {
      const cookie = await login(panel, TEST_USER, TEST_PASSWORD);
      const res = await fetch(`${panel.url}/api/logout`, {
        method: c.method,
        redirect: "manual",
        headers: { Cookie: cookie, "Sec-Fetch-Site": c.site },
      });
      const text = await res.text();
      const after = await fetch(`${panel.url}/api/processes`, { headers: { Cookie: cookie } });
      await after.arrayBuffer();
      if (c.refused) {
        assert.equal(res.status, 403);
        assert.equal(res.headers.get("content-type"), "application/json");
        if (c.method !== "HEAD") assert.equal(text, reply("error", "CROSS_ORIGIN_REQUEST"));
        assert.deepEqual(res.headers.getSetCookie(), []);
        assert.equal(after.status, 200, "the session must still be live");
      } else {
        assert.equal(res.status, 302);
        assert.equal(after.status, 401);
      }
    });
  }
});

test("logging out one session leaves the others", async () => {
  const a = await login(panel, TEST_USER, TEST_PASSWORD);
  const b = await login(panel, TEST_USER, TEST_PASSWORD);
  await logout(a);
  const res = await fetch(`${panel.url}/api/processes`, { headers: { Cookie: b } });
  assert.equal(res.status, 200);
  await res.arrayBuffer();
});

test("the OTP keeps working after a login and a logout", async () => {
  const first = await login(panel, TEST_USER, panel.otp);
  await logout(first);
  const { res, text } = await postLogin(panel, { username: TEST_USER, password: panel.otp });
  assert.equal(res.status, 200);
  assert.equal(text, reply("success", "AUTHENTICATED_VIA_OTP"));
});

test("an empty web_password never matches", async (t) => {
  const p = await startPanel({ config: { web_password: "" } });
  t.after(() => p.stop());
  for (const username of ["", "root", TEST_USER]) {
    const { res, text } = await postLogin(p, { username, password: "" });
    assert.equal(res.status, 401, `user ${JSON.stringify(username)}: ${text}`);
    assert.equal(text, reply("error", "INVALID_CREDENTIALS"));
  }
});

// Waits out a refusal: the server promises it is over after Retry-After seconds.
async function waitOut(res) {
  const seconds = Number(res.headers.get("retry-after"));
  assert.ok(Number.isInteger(seconds) && seconds >= 1, `Retry-After: ${res.headers.get("retry-after")}`);
  await new Promise((r) => setTimeout(r, seconds * 1000 + 50));
}

test("throttling: 5 failures, then 429 even for the right password; a success clears the count", async (t) => {
  const p = await startPanel({ config: { web_password: WEB_PASSWORD } });
  t.after(() => p.stop());
  const fail = () => postLogin(p, { username: TEST_USER, password: "wrong" });
  const good = () => postLogin(p, { username: TEST_USER, password: WEB_PASSWORD });

  // Four failures and a success: the count starts again.
  for (let i = 0; i < 4; i++) assert.equal((await fail()).res.status, 401);
  assert.equal((await good()).res.status, 200);

  for (let i = 1; i <= 5; i++) {
    const { res, text } = await fail();
    assert.equal(res.status, 401, `failure ${i}: ${text}`);
  }
  let refused;
  for (const attempt of [fail, good]) {
    const { res, text } = await attempt();
    assert.equal(res.status, 429);
    assert.equal(res.headers.get("content-type"), "application/json");
    assert.equal(res.headers.get("retry-after"), "1");
    assert.equal(text, reply("error", "TOO_MANY_ATTEMPTS"));
    assert.deepEqual(res.headers.getSetCookie(), []);
    refused = res;
  }

  // The refusal wears off; the right password then gets in again.
  await waitOut(refused);
  assert.equal((await good()).res.status, 200);
  assert.equal((await fail()).res.status, 401, "a success must clear the count");
});

// Sends `count` logins at once: every connection is open before the first
// request is written, so the server reads them all within moments of each
// other, however slowly the client machine opens connections. Resolves with
// each reply's status, Retry-After and the time it ended, and how long the
// flood took from the first request written to the last reply read.
async function loginsAtOnce(p, count, body) {
  const data = JSON.stringify(body);
  const raw =
    `POST /api/login HTTP/1.1\r\nHost: 127.0.0.1:${p.port}\r\nContent-Type: application/json\r\n` +
    `Content-Length: ${Buffer.byteLength(data)}\r\nConnection: close\r\n\r\n${data}`;
  const sockets = await Promise.all(
    Array.from(
      { length: count },
      () =>
        new Promise((resolve, reject) => {
          const s = net.connect(p.port, "127.0.0.1");
          s.once("connect", () => resolve(s));
          s.once("error", reject);
        }),
    ),
  );
  const replies = sockets.map(
    (s) =>
      new Promise((resolve, reject) => {
        let text = "";
        s.setEncoding("latin1");
        s.on("data", (d) => {
          text += d;
        });
        s.once("error", reject);
        s.once("end", () => {
          const status = Number(text.match(/^HTTP\/1\.1 (\d{3}) /)?.[1]);
          const retryAfter = text.match(/^retry-after: *(\S+)\r$/im)?.[1] ?? null;
          resolve({ status, retryAfter, at: Date.now() });
        });
      }),
  );
  const started = Date.now();
  for (const s of sockets) s.end(raw);
  const results = await Promise.all(replies);
  return { results, elapsed: Date.now() - started };
}

test("throttling: parallel wrong logins are checked only as often as is free; Retry-After is the time left", async (t) => {
  const p = await startPanel({ config: { web_password: WEB_PASSWORD } });
  t.after(() => p.stop());
  const fail = () => postLogin(p, { username: TEST_USER, password: "wrong" });

  const { results, elapsed } = await loginsAtOnce(p, 200, { username: TEST_USER, password: "wrong" });
  const statuses = {};
  for (const { status } of results) statuses[status] = (statuses[status] ?? 0) + 1;
  const refused = results.filter(({ status }) => status === 429);
  if (elapsed < 1000) {
    // Every attempt came while the first refusal (1 s from the fifth failure) held.
    assert.deepEqual(statuses, { 401: 5, 429: 195 });
    for (const { retryAfter } of refused) assert.equal(retryAfter, "1");
  } else {
    // A machine slow enough to outlast a refusal lets one more through per
    // refusal worn off (1 s, then 2 s, 4 s ...), never one per parallel attempt.
    const bound = 5 + Math.floor(Math.log2(elapsed / 1000 + 1));
    assert.ok(statuses[401] >= 5 && statuses[401] <= bound, `${JSON.stringify(statuses)} in ${elapsed} ms`);
    assert.equal(statuses[401] + statuses[429], 200, JSON.stringify(statuses));
    for (const { retryAfter } of refused) assert.match(retryAfter, /^[1-9]\d*$/);
  }

  // The next failure in a row is refused for twice as long as the last one; a
  // refusal seen less than a second after it started must say so.
  const until = Math.max(...refused.map(({ at, retryAfter }) => at + Number(retryAfter) * 1000));
  await new Promise((r) => setTimeout(r, Math.max(0, until - Date.now()) + 50));
  const started = Date.now();
  assert.equal((await fail()).res.status, 401);
  const { res } = await fail();
  const waited = Date.now() - started;
  assert.equal(res.status, 429);
  const refusal = 2 ** (statuses[401] + 1 - 5); // 2 s after the sixth failure
  const left = Number(res.headers.get("retry-after"));
  if (waited < 1000) assert.equal(left, refusal, `${waited} ms after failure ${statuses[401] + 1}`);
  else assert.ok(left >= 1 && left <= refusal, `Retry-After ${left}`);
});

// A login sent from a chosen local address (127.0.0.0/8 and the test's IPv6
// addresses on lo), so that one test can stand for many clients.
function postFrom(p, localAddress, body, host = localAddress.includes(":") ? localAddress : "127.0.0.1") {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = http.request(
      {
        host,
        port: p.port,
        localAddress,
        method: "POST",
        path: "/api/login",
        agent: false,
        headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data) },
      },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (c) => {
          text += c;
        });
        res.on("end", () => resolve({ status: res.statusCode, text, headers: res.headers }));
      },
    );
    req.on("error", reject);
    req.end(data);
  });
}

test("config.json admin_groups replaces sudo as the administrators' group", async (t) => {
  const p = await startPanel({ config: { admin_groups: [PLAIN_USER] } }); // vtplain's own group
  t.after(() => p.stop());
  assert.equal((await postLogin(p, { username: PLAIN_USER, password: TEST_PASSWORD })).res.status, 200);
  const from = p.stdout().length;
  const { res, text } = await postLogin(p, { username: TEST_USER, password: TEST_PASSWORD });
  assert.equal(res.status, 401);
  assert.equal(text, reply("error", "INVALID_CREDENTIALS"));
  await p.waitFor(new RegExp(escape(`[Auth] User ${TEST_USER} is not an administrator\n`)), 5000, from);
});

test("malformed logins count towards the throttle; a user name over 256 bytes is refused before it is used", async (t) => {
  const p = await startPanel();
  t.after(() => p.stop());
  const from = p.stdout().length;
  for (const [body, status] of [
    [{ username: "x".repeat(60000), password: 5 }, 400],
    [{ username: "a".repeat(257), password: "x" }, 400],
    [{ username: `${TEST_USER}\u0000x`, password: TEST_PASSWORD }, 400],
    ['{"username": "y"', 400],
    [{ username: "b".repeat(256), password: "x" }, 401],
  ]) {
    const { res, text } = await postLogin(p, body);
    assert.equal(res.status, status, text);
  }
  const { res } = await postLogin(p, { username: TEST_USER, password: TEST_PASSWORD });
  assert.equal(res.status, 429, "five failed attempts of any form");
  await p.waitFor(new RegExp(`\\[Auth\\] User ${"b".repeat(256)} not found on system\n`), 5000, from);
  const out = p.stdout().slice(from);
  assert.ok(!out.includes("a".repeat(257)) && !out.includes("x".repeat(300)), out.slice(0, 2000));
});

test("IPv6 clients are throttled by their /64", async (t) => {
  const net1 = "fd00:76:74:1::",
    net2 = "fd00:76:74:2::";
  for (const a of [`${net1}1`, `${net1}2`, `${net1}3`, `${net2}1`])
    execFileSync("ip", ["-6", "addr", "replace", `${a}/64`, "dev", "lo", "nodad"]);
  const p = await startPanel();
  t.after(() => p.stop());
  const send = (address, password) => postFrom(p, address, { username: TEST_USER, password }, `${net1}1`);
  for (let i = 0; i < 5; i++) assert.equal((await send(`${net1}2`, "wrong")).status, 401);
  const next = await send(`${net1}3`, TEST_PASSWORD);
  assert.equal(next.status, 429, "another address of the same /64 is the same client");
  assert.equal(next.text, reply("error", "TOO_MANY_ATTEMPTS"));
  assert.equal((await send(`${net2}1`, TEST_PASSWORD)).status, 200, "another /64 is another client");
});

test("the one-time password is disabled after 50 failed logins for the start-up account, from any address", async (t) => {
  const p = await startPanel({ env: { SUDO_USER: TEST_USER }, extraArgs: ["-otp"] });
  t.after(() => p.stop());
  assert.match(p.otp ?? "", /^[0-9a-f]{6}$/, p.output());
  const guess = p.otp === "000000" ? "000001" : "000000";
  const LINE = "One-time password disabled after 50 failed attempts; restart to get a new one\n";
  // Five failures from each address is what the throttle lets through; 49 in all.
  for (let i = 0; i < 49; i++) {
    const r = await postFrom(p, `127.0.1.${10 + Math.floor(i / 5)}`, { username: TEST_USER, password: guess });
    assert.equal(r.status, 401, `failure ${i + 1}: ${r.text}`);
  }
  // Other names do not count; a success neither uses the password up nor starts the count afresh.
  for (let i = 0; i < 5; i++)
    assert.equal((await postFrom(p, "127.0.2.1", { username: "nosuchuser", password: guess })).status, 401);
  const ok = await postFrom(p, "127.0.2.2", { username: TEST_USER, password: p.otp });
  assert.equal(ok.text, reply("success", "AUTHENTICATED_VIA_OTP"));
  assert.ok(!p.stdout().includes(LINE));

  const from = p.stdout().length;
  assert.equal((await postFrom(p, "127.0.2.3", { username: TEST_USER, password: guess })).status, 401);
  await p.waitFor(new RegExp(escape(LINE)), 5000, from);
  const refused = await postFrom(p, "127.0.2.4", { username: TEST_USER, password: p.otp });
  assert.equal(refused.status, 401);
  assert.equal(refused.text, reply("error", "INVALID_CREDENTIALS"));
  const system = await postFrom(p, "127.0.2.4", { username: TEST_USER, password: TEST_PASSWORD });
  assert.equal(system.text, reply("success", "AUTHENTICATED_VIA_SYSTEM"));
  assert.equal(p.stdout().split(LINE).length, 2, "said once");
});

test("a session ends when its account is removed, locked or no longer an administrator", async (t) => {
  const files = ["/etc/passwd", "/etc/group", "/etc/shadow"];
  const saved = Object.fromEntries(files.map((f) => [f, readFileSync(f, "utf8")]));
  t.after(() => {
    for (const f of files) writeFileSync(f, saved[f]);
  });
  const hash = saved["/etc/shadow"]
    .split("\n")
    .find((l) => l.startsWith(`${TEST_USER}:`))
    .split(":")[1];
  const NAME = "vtgone";
  // The files are written in place: the sandbox binds its own copies over them.
  const write = ({ inSudo = true, shadowHash = hash } = {}) => {
    writeFileSync("/etc/passwd", `${saved["/etc/passwd"]}${NAME}:x:2050:2050::/home/${NAME}:/bin/bash\n`);
    const group = inSudo ? saved["/etc/group"].replace(/^sudo:.*$/m, (l) => `${l},${NAME}`) : saved["/etc/group"];
    writeFileSync("/etc/group", `${group}${NAME}:x:2050:\n`);
    // root locked, as on many systems: web_password still opens it, and that session lasts.
    const shadow = saved["/etc/shadow"].replace(/^root:[^:]*:/m, "root:!:");
    writeFileSync("/etc/shadow", `${shadow}${NAME}:${shadowHash}:19700:0:99999:7:::\n`);
  };
  write();
  const p = await startPanel({
    env: { SUDO_USER: NAME, VT_ACCOUNT_CHECK_SECONDS: "0" },
    extraArgs: ["-otp"],
    config: { web_password: WEB_PASSWORD },
  });
  t.after(() => p.stop());
  const status = async (cookie) => {
    const res = await fetch(`${p.url}/api/processes`, { headers: { Cookie: cookie } });
    await res.arrayBuffer();
    return res.status;
  };
  for (const c of [
    { name: "locked", change: () => write({ shadowHash: `!${hash}` }), reason: "the account is locked" },
    {
      name: "taken out of sudo",
      change: () => write({ inSudo: false }),
      reason: "the account is no longer an administrator",
    },
    {
      name: "removed",
      change: () => {
        for (const f of files) writeFileSync(f, saved[f]);
      },
      reason: "the account no longer exists",
    },
  ]) {
    await t.test(c.name, async () => {
      write();
      const system = await login(p, NAME, TEST_PASSWORD);
      const viaPanel = await login(p, NAME, WEB_PASSWORD);
      const viaOtp = await login(p, NAME, p.otp);
      const root = await login(p, "root", WEB_PASSWORD);
      for (const cookie of [system, viaPanel, viaOtp, root]) assert.equal(await status(cookie), 200);
      const from = p.stdout().length;
      c.change();
      assert.equal(await status(system), 401);
      assert.equal(await status(viaPanel), 401);
      await p.waitFor(new RegExp(escape(`[Auth] Session of ${NAME} ended: ${c.reason}\n`)), 5000, from);
      // The one-time password is the console's, not the account's: its session goes on.
      assert.equal(await status(viaOtp), 200);
      assert.equal(await status(root), 200);
    });
  }
});

test("web_password opens a locked root only: another locked administrator stays shut", async (t) => {
  const files = ["/etc/passwd", "/etc/group", "/etc/shadow"];
  const saved = Object.fromEntries(files.map((f) => [f, readFileSync(f, "utf8")]));
  t.after(() => {
    for (const f of files) writeFileSync(f, saved[f]);
  });
  const NAME = "vtlockedadm";
  writeFileSync("/etc/passwd", `${saved["/etc/passwd"]}${NAME}:x:2052:2052::/home/${NAME}:/bin/bash\n`);
  writeFileSync("/etc/group", `${saved["/etc/group"].replace(/^sudo:.*$/m, (l) => `${l},${NAME}`)}${NAME}:x:2052:\n`);
  writeFileSync(
    "/etc/shadow",
    `${saved["/etc/shadow"].replace(/^root:[^:]*:/m, "root:!:")}${NAME}:!:19700:0:99999:7:::\n`,
  );
  const p = await startPanel({ config: { web_password: WEB_PASSWORD } });
  t.after(() => p.stop());
  const attempt = async (username) => {
    const res = await fetch(`${p.url}/api/login`, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ username, password: WEB_PASSWORD }),
    });
    return [res.status, (await res.json()).message];
  };
  const from = p.stdout().length;
  assert.deepEqual(await attempt(NAME), [401, "INVALID_CREDENTIALS"]);
  await p.waitFor(
    new RegExp(escape(`[Auth] User ${NAME} (2052) has no valid password set or is locked\n`)),
    5000,
    from,
  );
  assert.deepEqual(await attempt("root"), [200, "AUTHENTICATED_VIA_CONFIG"]);
});
