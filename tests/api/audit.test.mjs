// The audit log: one JSON line per state-changing request and per login
// attempt in /var/log/vantorel/audit.log, never a secret, lines whole under
// concurrent requests.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import http from "node:http";
import {
  mkdtempSync,
  readFileSync,
  statSync,
  existsSync,
  openSync,
  readSync,
  closeSync,
  renameSync,
  mkdirSync,
  rmdirSync,
} from "node:fs";
import { join } from "node:path";
import { startPanel, login, request, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

const skip = !process.env.VT_SANDBOX && "writes /var/log and root's crontab: runs inside tests/sandbox/run only";
const LOG = "/var/log/vantorel/audit.log";

let panel, cookie, dir;
before(async () => {
  if (skip) return;
  spawnSync("crontab", ["-r"]);
  dir = mkdtempSync("/tmp/vt-audit-");
  panel = await startPanel({ env: { SUDO_USER: TEST_USER }, config: { trusted_proxies: ["127.0.0.1"] } });
});
after(async () => {
  await panel?.stop();
  if (!skip) spawnSync("crontab", ["-r"]);
});

const logSize = () => (existsSync(LOG) ? statSync(LOG).size : 0);
// The lines written since `from` (a byte offset), each parsed.
function linesSince(from) {
  const fd = openSync(LOG, "r");
  const buf = Buffer.alloc(statSync(LOG).size - from);
  readSync(fd, buf, 0, buf.length, from);
  closeSync(fd);
  const text = buf.toString("utf8");
  assert.ok(text === "" || text.endsWith("\n"), "the log ends with a whole line");
  return {
    text,
    lines: text
      .split("\n")
      .filter(Boolean)
      .map((l) => JSON.parse(l)),
  };
}

const post = (path, body, session = cookie) =>
  request(panel, path, {
    method: "POST",
    headers: { "Content-Type": "application/json", ...(session ? { Cookie: session } : {}) },
    body: JSON.stringify(body),
  });

const RFC3339_UTC = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;

test("logins, a cron add and a file save: one line each, without the secrets", { skip }, async () => {
  const from = logSize();
  const wrong = "not-the-password-9f3a";
  assert.equal((await post("/api/login", { username: TEST_USER, password: wrong }, null)).status, 401);
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);

  const cronSecret = "cron-token-51c2e";
  let res = await post("/api/cron", {
    action: "add",
    jobs: [
      {
        minute: "5",
        hour: "*",
        day: "*",
        month: "*",
        weekday: "*",
        command: `/usr/bin/true ${cronSecret}`,
        enabled: true,
      },
    ],
  });
  assert.equal(res.status, 200);
  const file = join(dir, "saved.txt");
  const content = "file-content-7d1e0b";
  res = await post("/api/files", { action: "save", path: file, content });
  assert.equal(JSON.parse(res.text).status, "success");
  assert.equal(readFileSync(file, "utf8"), content);
  // Reading changes nothing: no line.
  assert.equal(
    (await request(panel, `/api/files?path=${encodeURIComponent(file)}`, { headers: { Cookie: cookie } })).status,
    200,
  );
  assert.equal((await request(panel, "/api/services", { headers: { Cookie: cookie } })).status, 200);

  const { text, lines } = linesSince(from);
  for (const secret of [wrong, TEST_PASSWORD, content, cronSecret]) assert.ok(!text.includes(secret), secret);
  for (const line of lines) {
    assert.match(line.time, RFC3339_UTC);
    assert.equal(line.address, "127.0.0.1");
  }
  assert.deepEqual(
    lines.map(({ time, address, ...rest }) => rest),
    [
      { user: TEST_USER, method: "POST", path: "/api/login", status: 401 },
      { user: TEST_USER, method: "POST", path: "/api/login", status: 200 },
      { user: TEST_USER, method: "POST", path: "/api/cron", action: "add", status: 200 },
      { user: TEST_USER, method: "POST", path: "/api/files", action: "save", target: { path: file }, status: 200 },
    ],
  );

  const st = statSync(LOG);
  assert.equal(st.mode & 0o7777, 0o640);
  assert.equal(st.uid, 0);
  const adm = spawnSync("getent", ["group", "adm"], { encoding: "utf8" }).stdout.split(":")[2];
  assert.equal(st.gid, adm ? Number(adm) : 0);
});

test("read-only polls write no line; a change does, named as the handler read it", { skip }, async () => {
  cookie ??= await login(panel, TEST_USER, TEST_PASSWORD);
  const from = logSize();
  for (const [path, body] of [
    ["/api/cron", { action: "list" }],
    ["/api/services", { action: "status", name: "cron" }],
    ["/api/files", { action: "list", path: dir }],
    ["/api/firewall", { action: "status" }],
    ["/api/nginx", { action: "status" }],
    ["/api/php", { action: "status" }],
    ["/api/mysql", { action: "status" }],
  ])
    assert.equal((await post(path, body)).status, 200, path);
  assert.deepEqual(linesSince(from).lines, []);

  assert.equal((await post("/api/cron", { action: "toggle", id: "no-such-job" })).status, 200);
  // The handlers take the last "action" in member order: this one is a delete, not a list.
  const twoWays = await request(panel, "/api/cron", {
    method: "POST",
    headers: { "Content-Type": "application/json", Cookie: cookie },
    body: '{"action":"list","ACTION":"delete","action":"list"}',
  });
  assert.deepEqual([twoWays.status, JSON.parse(twoWays.text).message], [400, "ID is required"]);
  assert.deepEqual(
    linesSince(from).lines.map(({ time, address, user, ...rest }) => rest),
    [
      { method: "POST", path: "/api/cron", action: "toggle", target: { id: "no-such-job" }, status: 200 },
      { method: "POST", path: "/api/cron", action: "delete", status: 400 },
    ],
  );
});

test("50 concurrent requests give 50 whole lines", { skip }, async () => {
  cookie ??= await login(panel, TEST_USER, TEST_PASSWORD);
  const from = logSize();
  const big = "y".repeat(20_000);
  const paths = Array.from({ length: 50 }, (_, i) => join(dir, `c${i}.txt`));
  const replies = await Promise.all(paths.map((path) => post("/api/files", { action: "save", path, content: big })));
  for (const r of replies) assert.equal(r.status, 200);
  const { lines } = linesSince(from);
  assert.equal(lines.length, 50);
  assert.deepEqual(lines.map((l) => l.target.path).sort(), [...paths].sort());
});

test("a session turned away and a logout; a log that cannot be written fails nothing", { skip }, async () => {
  cookie ??= await login(panel, TEST_USER, TEST_PASSWORD);
  let from = logSize();
  assert.equal((await post("/api/cron", { action: "list" }, "session_token=nope")).status, 401);
  assert.equal((await request(panel, "/api/logout", { headers: { Cookie: cookie } })).status, 302);
  const { lines } = linesSince(from);
  assert.deepEqual(
    lines.map(({ time, address, ...rest }) => rest),
    [{ user: TEST_USER, method: "GET", path: "/api/logout", status: 302 }],
  );

  // The log's place taken by a folder: requests still succeed, one line on standard output says why.
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
  renameSync(LOG, `${LOG}.kept`);
  mkdirSync(LOG);
  try {
    const out = panel.stdout().length;
    for (let i = 0; i < 3; i++) {
      const res = await post("/api/files", { action: "save", path: join(dir, "while-broken.txt"), content: "x" });
      assert.equal(JSON.parse(res.text).status, "success");
    }
    await panel.waitFor(/\[Audit\] Cannot write/, 5000, out);
    const said = panel
      .stdout()
      .slice(out)
      .split("\n")
      .filter((l) => l.startsWith("[Audit]"));
    assert.equal(said.length, 1, said.join("\n"));
    assert.match(said[0], /^\[Audit\] Cannot write \/var\/log\/vantorel\/audit\.log: /);
  } finally {
    rmdirSync(LOG);
    renameSync(`${LOG}.kept`, LOG);
  }
  from = logSize();
  await post("/api/files", { action: "save", path: join(dir, "after.txt"), content: "x" });
  assert.equal(linesSince(from).lines.length, 1);
});

test("a line holds at most 256 bytes of any field; behind a proxy the address is the client's", { skip }, async () => {
  cookie ??= await login(panel, TEST_USER, TEST_PASSWORD);
  const from = logSize();
  const huge = "u".repeat(60000);
  await request(panel, "/api/login", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Forwarded-For": "203.0.113.5" },
    body: JSON.stringify({ username: huge, password: "1" }),
  });
  await post("/api/files", { action: "save", path: `/tmp/${huge}`, content: "x" });
  const { text, lines } = linesSince(from);
  assert.ok(text.length < 2000, `${text.length} bytes written for two requests`);
  const [loginLine, saveLine] = lines;
  assert.equal(loginLine.path, "/api/login");
  assert.equal(loginLine.address, "203.0.113.5");
  assert.ok(loginLine.user === "" || loginLine.user === "u".repeat(256), loginLine.user.slice(0, 20));
  assert.equal(saveLine.address, "127.0.0.1");
  assert.equal(saveLine.target.path, `/tmp/${"u".repeat(251)}`);
});

test(
  "a client kept refused and logouts without a session add a few lines, not one per request",
  { skip },
  async (t) => {
    const ADDRESS = "127.0.0.77";
    // One keep-alive connection, as the flood came.
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1, localAddress: ADDRESS });
    t.after(() => agent.destroy());
    const send = (path, method, body) =>
      new Promise((resolve, reject) => {
        const req = http.request(
          {
            host: "127.0.0.1",
            port: panel.port,
            localAddress: ADDRESS,
            path,
            method,
            agent,
            headers: body ? { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) } : {},
          },
          (res) => {
            res.resume();
            res.on("end", () => resolve(res.statusCode));
          },
        );
        req.on("error", reject);
        req.end(body);
      });
    // A fixed number of requests, each answered before the next: what the log
    // may hold follows from the answers, however long the machine takes.
    const from = logSize();
    const started = Date.now();
    const wrong = JSON.stringify({ username: TEST_USER, password: "wrong" });
    const statuses = { 401: 0, 429: 0 };
    for (let i = 0; i < 300; i++) statuses[await send("/api/login", "POST", wrong)]++;
    const seconds = (Date.now() - started) / 1000;
    for (let i = 0; i < 200; i++) assert.equal(await send("/api/logout", "GET"), 302);
    const mine = linesSince(from).lines.filter((l) => l.address === ADDRESS);
    assert.ok(!mine.some((l) => l.path === "/api/logout"), "a logout without a session is no change");
    // The attempts the throttle let through, and the first refusal of the window
    // (its count of further refusals is written once the minute is over).
    assert.ok(seconds < 60, `the flood took ${seconds} s`);
    assert.equal(mine.filter((l) => l.status === 429).length, 1, JSON.stringify(mine));
    assert.equal(mine.length, statuses[401] + 1);
    // Five free attempts, then one more after each refusal of 1, 2, 4 ... s ends.
    const letThrough = Math.max(8, 6 + Math.floor(Math.log2(seconds + 1)));
    assert.ok(statuses[401] <= letThrough, `${JSON.stringify(statuses)} in ${seconds} s`);
    assert.equal(statuses[401] + statuses[429], 300, JSON.stringify(statuses));
  },
);
