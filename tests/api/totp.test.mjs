// A TOTP second factor: enrolment, login with and without a code, replay, throttling.
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { mkdtempSync, readFileSync, statSync, rmSync, existsSync } from "node:fs";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startPanel, login, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

const AUDIT = "/var/log/vantorel/audit.log";

function base32Decode(text) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = 0,
    value = 0;
  const out = [];
  for (const c of text.replace(/=+$/, "")) {
    value = (value << 5) | alphabet.indexOf(c);
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

export function totp(secret, offsetSteps = 0, now = Date.now()) {
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(now / 30000) + offsetSteps));
  const mac = createHmac("sha1", base32Decode(secret)).update(counter).digest();
  const o = mac[mac.length - 1] & 0xf;
  return String((mac.readUInt32BE(o) & 0x7fffffff) % 1000000).padStart(6, "0");
}

async function api(panel, path, { cookie, method = "GET", body } = {}) {
  const res = await fetch(`${panel.url}${path}`, {
    method,
    headers: { ...(cookie ? { Cookie: cookie } : {}), ...(body ? { "Content-Type": "application/json" } : {}) },
    body: body ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, json: await res.json(), res };
}

const loginWith = (panel, extra) =>
  api(panel, "/api/login", { method: "POST", body: { username: TEST_USER, password: TEST_PASSWORD, ...extra } });

test("enrol, then log in with a code; replays, wrong codes and throttling", async (t) => {
  const state = mkdtempSync(join(tmpdir(), "vt-state-"));
  t.after(() => rmSync(state, { recursive: true, force: true }));
  const panel = await startPanel({ env: { VT_STATE_DIR: state, SUDO_USER: TEST_USER }, extraArgs: ["-otp"] });
  await panel.waitFor(/One-Time Password: /);
  t.after(() => panel.stop());
  const cookie = await login(panel, TEST_USER, TEST_PASSWORD);

  // Each visit shows a new secret, as text and as a QR code; only the last one can be confirmed.
  const first = await api(panel, "/api/security", { cookie });
  const { json: shown } = await api(panel, "/api/security", { cookie });
  assert.equal(shown.enrolled, false);
  assert.match(shown.secret, /^[A-Z2-7]{32}$/);
  assert.notEqual(first.json.secret, shown.secret);
  assert.match(shown.qr, /^<svg [^>]*viewBox="0 0 \d+ \d+"[\s\S]*<path fill="#000" d="M/);
  assert.match(shown.uri, new RegExp(`^otpauth://totp/Vantorel:${TEST_USER}\\?secret=${shown.secret}&`));
  assert.equal(
    (
      await api(panel, "/api/security", {
        cookie,
        method: "POST",
        body: { action: "enable", code: totp(first.json.secret) },
      })
    ).status,
    400,
  );
  assert.throws(() => statSync(join(state, "totp.json")), "nothing is stored before a valid code");

  const enabled = await api(panel, "/api/security", {
    cookie,
    method: "POST",
    body: { action: "enable", code: totp(shown.secret) },
  });
  assert.equal(enabled.status, 200, JSON.stringify(enabled.json));
  assert.equal(statSync(join(state, "totp.json")).mode & 0o777, 0o600);
  assert.ok(readFileSync(join(state, "totp.json"), "utf8").includes(shown.secret));
  assert.equal((await api(panel, "/api/security", { cookie })).json.enrolled, true);

  // The password alone no longer logs in; the console's one-time password still does.
  const alone = await loginWith(panel, {});
  assert.deepEqual([alone.status, alone.json], [401, { status: "error", message: "TOTP_REQUIRED" }]);
  assert.equal(alone.res.headers.getSetCookie().length, 0);
  const viaOtp = await api(panel, "/api/login", { method: "POST", body: { username: TEST_USER, password: panel.otp } });
  assert.equal(viaOtp.json.message, "AUTHENTICATED_VIA_OTP");

  // The code used to enrol is spent; the next step's code logs in once.
  assert.equal((await loginWith(panel, { totp: totp(shown.secret) })).json.message, "INVALID_TOTP");
  const next = totp(shown.secret, 1);
  const ok = await loginWith(panel, { totp: next });
  assert.deepEqual([ok.status, ok.json.message], [200, "AUTHENTICATED_VIA_SYSTEM"]);
  assert.match(ok.res.headers.getSetCookie()[0], /^session_token=/);
  const replay = await loginWith(panel, { totp: next });
  assert.deepEqual([replay.status, replay.json.message], [401, "INVALID_TOTP"]);
  // Two steps away is outside the window.
  assert.equal((await loginWith(panel, { totp: totp(shown.secret, -2) })).json.message, "INVALID_TOTP");

  // Wrong codes count towards the throttle like wrong passwords.
  const statuses = [];
  for (let i = 0; i < 6; i++) statuses.push((await loginWith(panel, { totp: "000000" })).status);
  assert.ok(statuses.includes(429), `no refusal after repeated wrong codes: ${statuses}`);
  assert.match(panel.stdout(), /\[Auth\] Wrong or reused TOTP code for user: /);
});

test("disabling needs a valid code; the secret survives a restart", async (t) => {
  const state = mkdtempSync(join(tmpdir(), "vt-state-"));
  t.after(() => rmSync(state, { recursive: true, force: true }));
  const env = { VT_STATE_DIR: state };
  let panel = await startPanel({ env });
  const cookie = await login(panel, TEST_USER, TEST_PASSWORD);
  const { json: shown } = await api(panel, "/api/security", { cookie });
  assert.equal(
    (
      await api(panel, "/api/security", {
        cookie,
        method: "POST",
        body: { action: "enable", code: totp(shown.secret, -1) },
      })
    ).status,
    200,
  );
  await panel.stop();

  panel = await startPanel({ env });
  t.after(() => panel.stop());
  assert.equal((await loginWith(panel, {})).json.message, "TOTP_REQUIRED");
  const ok = await loginWith(panel, { totp: totp(shown.secret) });
  assert.equal(ok.status, 200, JSON.stringify(ok.json));
  const session = ok.res.headers.getSetCookie()[0].split(";")[0];
  for (const bad of [
    { action: "disable", code: "12345" },
    { action: "disable", code: totp(shown.secret, 5) },
  ]) {
    const r = await api(panel, "/api/security", { cookie: session, method: "POST", body: bad });
    assert.equal(r.status, 400, JSON.stringify(r.json));
  }
  const off = await api(panel, "/api/security", {
    cookie: session,
    method: "POST",
    body: { action: "disable", code: totp(shown.secret, 1) },
  });
  assert.equal(off.status, 200, JSON.stringify(off.json));
  assert.equal((await loginWith(panel, {})).status, 200);
  assert.equal((await api(panel, "/api/security")).status, 401);
});

test("web_password needs the administrator's code too; wrong codes to switch it off are throttled like logins", async (t) => {
  const state = mkdtempSync(join(tmpdir(), "vt-state-"));
  t.after(() => rmSync(state, { recursive: true, force: true }));
  const WEB_PASSWORD = "panel-pass-2fa";
  const panel = await startPanel({ env: { VT_STATE_DIR: state }, config: { web_password: WEB_PASSWORD } });
  t.after(() => panel.stop());
  const cookie = await login(panel, TEST_USER, TEST_PASSWORD);
  const { json: shown } = await api(panel, "/api/security", { cookie });
  assert.equal(
    (
      await api(panel, "/api/security", {
        cookie,
        method: "POST",
        body: { action: "enable", code: totp(shown.secret, -1) },
      })
    ).status,
    200,
  );

  const viaPanel = (extra) => loginWith(panel, { password: WEB_PASSWORD, ...extra });
  assert.deepEqual((await viaPanel({})).json, { status: "error", message: "TOTP_REQUIRED" });
  const ok = await viaPanel({ totp: totp(shown.secret) });
  assert.deepEqual([ok.status, ok.json.message], [200, "AUTHENTICATED_VIA_CONFIG"]);

  // Ten wrong codes at once: five are checked, the rest refused, and so is a login from the same client.
  const wrong = () =>
    api(panel, "/api/security", { cookie, method: "POST", body: { action: "disable", code: "000000" } });
  const results = await Promise.all(Array.from({ length: 10 }, wrong));
  const statuses = {};
  for (const r of results) statuses[r.status] = (statuses[r.status] ?? 0) + 1;
  assert.deepEqual(statuses, { 400: 5, 429: 5 });
  const refused = results.find((r) => r.status === 429);
  assert.deepEqual(refused.json, { status: "error", message: "TOO_MANY_ATTEMPTS" });
  assert.match(refused.res.headers.get("retry-after") ?? "", /^[1-9]\d*$/);
  assert.equal((await loginWith(panel, { totp: totp(shown.secret, 1) })).status, 429);
  assert.equal((await api(panel, "/api/security", { cookie })).json.enrolled, true);
});

// Clients of their own: each attempt comes from another loopback address, so the throttle per client never refuses.
let nextAddress = 0;
function loginFrom(panel, body) {
  const localAddress = `127.0.4.${++nextAddress}`;
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = http.request(
      {
        host: "127.0.0.1",
        port: panel.port,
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
        res.on("end", () =>
          resolve({ status: res.statusCode, json: JSON.parse(text), retryAfter: res.headers["retry-after"] }),
        );
      },
    );
    req.on("error", reject);
    req.end(data);
  });
}

test("codes guessed from many clients: ten wrong ones refuse the account's second step, a right code too", async (t) => {
  const state = mkdtempSync(join(tmpdir(), "vt-state-"));
  t.after(() => rmSync(state, { recursive: true, force: true }));
  const panel = await startPanel({ env: { VT_STATE_DIR: state } });
  t.after(() => panel.stop());
  const cookie = await login(panel, TEST_USER, TEST_PASSWORD);
  const { json: shown } = await api(panel, "/api/security", { cookie });
  assert.equal(
    (
      await api(panel, "/api/security", {
        cookie,
        method: "POST",
        body: { action: "enable", code: totp(shown.secret, -1) },
      })
    ).status,
    200,
  );
  const right = totp(shown.secret);
  const wrongCode = right === "000000" ? "000001" : "000000";
  const auditFrom = existsSync(AUDIT) ? statSync(AUDIT).size : 0;
  for (let i = 0; i < 10; i++) {
    const r = await loginFrom(panel, { username: TEST_USER, password: TEST_PASSWORD, totp: wrongCode });
    assert.deepEqual([r.status, r.json.message], [401, "INVALID_TOTP"]);
  }
  const refused = await loginFrom(panel, { username: TEST_USER, password: TEST_PASSWORD, totp: right });
  assert.deepEqual([refused.status, refused.json.message], [429, "TOO_MANY_ATTEMPTS"]);
  assert.ok(Number(refused.retryAfter) > 14 * 60, refused.retryAfter);
  await panel.waitFor(
    new RegExp(`\\[Auth\\] Second factor of ${TEST_USER} refused for 15 minutes after 10 wrong codes\n`),
  );
  const lines = readFileSync(AUDIT, "utf8")
    .slice(auditFrom)
    .trim()
    .split("\n")
    .map((l) => JSON.parse(l));
  assert.ok(
    lines.some((l) => l.action === "totp_refused" && l.user === TEST_USER && l.status === 429),
    JSON.stringify(lines.at(-1)),
  );
  // The session already open goes on.
  assert.equal((await api(panel, "/api/security", { cookie })).status, 200);
});

test("passwords guessed from many clients slow the account to one a second; the right one still gets in", async (t) => {
  const panel = await startPanel();
  t.after(() => panel.stop());
  // As many as the one-time password takes: a mistyping owner is never slowed.
  for (let i = 0; i < 50; i++)
    assert.equal((await loginFrom(panel, { username: TEST_USER, password: `wrong-${i}` })).status, 401);
  const slowed = await loginFrom(panel, { username: TEST_USER, password: TEST_PASSWORD });
  assert.deepEqual([slowed.status, slowed.json.message, slowed.retryAfter], [429, "TOO_MANY_ATTEMPTS", "1"]);
  // Not locked: after the wait, the right password logs in.
  let ok;
  for (let i = 0; i < 50 && ok?.status !== 200; i++) {
    await new Promise((r) => setTimeout(r, 100));
    ok = await loginFrom(panel, { username: TEST_USER, password: TEST_PASSWORD });
  }
  assert.deepEqual([ok.status, ok.json.message], [200, "AUTHENTICATED_VIA_SYSTEM"]);
});
