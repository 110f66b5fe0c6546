// /api/logs/read and /logs against the real tail: the allowed folders, the
// line counts and the error replies.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, rmSync, symlinkSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { startPanel, login, request, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

const SYSLOG = "/var/log/syslog";
const LINES = Array.from({ length: 1500 }, (_, i) => `line ${i + 1} <&>`);
const HOME_LOG = `/home/${TEST_USER}/app.log`;
const FIFO = "/var/log/vt-fifo";
const DEVICE_LINK = "/var/log/vt-zero";
const DANGLING = "/var/log/vt-dangling";

let panel, cookie;
before(async () => {
  writeFileSync(SYSLOG, LINES.join("\n") + "\n");
  writeFileSync(HOME_LOG, "home one\nhome two\n");
  rmSync(FIFO, { force: true });
  execFileSync("mkfifo", [FIFO]);
  rmSync(DEVICE_LINK, { force: true });
  symlinkSync("/dev/zero", DEVICE_LINK);
  rmSync(DANGLING, { force: true });
  symlinkSync("/etc/vt-not-there", DANGLING);
  mkdirSync("/var/log/vt-dir", { recursive: true });
  panel = await startPanel();
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  await panel?.stop();
  for (const path of [SYSLOG, HOME_LOG, FIFO, DEVICE_LINK, DANGLING, "/var/log/vt-dir"])
    rmSync(path, { force: true, recursive: true });
});

function read(body, { method = "POST", session = cookie } = {}) {
  return request(panel, "/api/logs/read", {
    method,
    headers: { ...(session ? { Cookie: session } : {}), "Content-Type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
}

const tailOf = (n) => LINES.slice(-n).join("\n") + "\n";

test("reads the last lines of a file below /var/log/ or /home/", async (t) => {
  const cases = [
    { name: "no lines given: 100", body: { path: SYSLOG }, data: tailOf(100) },
    { name: "lines 0: 100", body: { path: SYSLOG, lines: 0 }, data: tailOf(100) },
    { name: "lines 5", body: { path: SYSLOG, lines: 5 }, data: tailOf(5) },
    { name: "lines 1000", body: { path: SYSLOG, lines: 1000 }, data: tailOf(1000) },
    {
      name: "negative lines are passed on: tail reads them as the count",
      body: { path: SYSLOG, lines: -3 },
      data: tailOf(3),
    },
    { name: "more lines than the file has", body: { path: SYSLOG, lines: 100000 }, data: tailOf(LINES.length) },
    { name: "a doubled slash", body: { path: "/var/log//syslog", lines: 2 }, data: tailOf(2) },
    { name: "dot segments that stay inside", body: { path: "/var/log/./vt-dir/../syslog", lines: 1 }, data: tailOf(1) },
    { name: "relative to the working folder", body: { path: "../../var/log/syslog", lines: 1 }, data: tailOf(1) },
    { name: "keys in any case", body: { PATH: SYSLOG, Lines: 1, other: [1] }, data: tailOf(1) },
    { name: "below /home/", body: { path: HOME_LOG }, data: "home one\nhome two\n" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const res = await read(c.body);
      assert.equal(res.status, 200, res.text);
      assert.equal(res.headers["content-type"], "application/json");
      assert.deepEqual(Object.keys(JSON.parse(res.text)), ["data", "status"]);
      assert.deepEqual(JSON.parse(res.text), { data: c.data, status: "success" });
    });
  }
  // Markup characters are escaped in the JSON text.
  assert.match((await read({ path: SYSLOG, lines: 1 })).text, /line 1500 \\u003c\\u0026\\u003e/);
});

test("paths outside the two folders are refused with 403 before tail runs", async (t) => {
  for (const path of [
    "/var/log/../../etc/passwd",
    "/var/log",
    "/var/log/",
    "/var/logs/syslog",
    "/var/logsyslog",
    "/etc/shadow",
    "/home",
    "../../etc/passwd",
    "",
  ]) {
    await t.test(JSON.stringify(path), async () => {
      const res = await read({ path });
      assert.equal(res.status, 403);
      assert.equal(res.text, "Access Denied to this path\n");
      assert.match(res.headers["content-type"], /^text\/plain/);
    });
  }
});

test("links are followed before the folder rule: where a link leads decides, and tail reads that place", async (t) => {
  const home = `/home/${TEST_USER}`;
  const links = [
    // Any local user can make these in a home folder.
    { link: `${home}/shadow`, to: "/etc/shadow", status: 403 },
    { link: `${home}/up`, to: "/etc", path: `${home}/up/shadow`, status: 403 },
    { link: DEVICE_LINK, to: "/dev/zero", status: 403, made: true },
    { link: `${home}/syslog`, to: SYSLOG, status: 200, data: tailOf(2) },
    { link: "/var/log/vt-home-log", to: HOME_LOG, status: 200, data: "home one\nhome two\n" },
  ];
  try {
    for (const l of links) {
      if (!l.made) {
        rmSync(l.link, { force: true });
        symlinkSync(l.to, l.link);
      }
      await t.test(`${l.path || l.link} -> ${l.to}`, async () => {
        const res = await read({ path: l.path || l.link, lines: 2 });
        assert.equal(res.status, l.status, res.text);
        if (l.status === 403) assert.equal(res.text, "Access Denied to this path\n");
        else assert.deepEqual(JSON.parse(res.text), { data: l.data, status: "success" });
      });
    }
  } finally {
    for (const l of links) if (!l.made) rmSync(l.link, { force: true });
  }
});

test("a reply holds at most the newest 8 MiB, whole lines, and says so on a last line", async () => {
  const big = "/var/log/vt-big.log";
  const line = (i) => `${String(i).padStart(9, "0")} ${"x".repeat(60)}\n`;
  const count = 200000; // about 14 MB
  writeFileSync(big, Array.from({ length: count }, (_, i) => line(i)).join(""));
  try {
    for (const lines of [100000000, count]) {
      const res = await read({ path: big, lines });
      assert.equal(res.status, 200);
      const { data, status } = JSON.parse(res.text);
      assert.equal(status, "success");
      assert.ok(Buffer.byteLength(data) <= 8 * 1024 * 1024, String(data.length));
      const rows = data.split("\n");
      assert.equal(rows.pop(), "");
      assert.equal(rows.pop(), "[Older lines not shown: a reply holds at most the newest 8 MiB]");
      assert.equal(rows.at(-1) + "\n", line(count - 1));
      assert.ok(rows.length > 100000);
      assert.equal(rows[0] + "\n", line(count - rows.length)); // whole lines, none missing in between
    }
    // Fewer lines than the cap come whole, without the note.
    assert.deepEqual(JSON.parse((await read({ path: big, lines: 2 })).text), {
      data: line(count - 2) + line(count - 1),
      status: "success",
    });
  } finally {
    rmSync(big, { force: true });
  }
});

test("a NUL byte in the path is refused with 400 before any other check", async (t) => {
  for (const path of ["/var/log/syslog\u0000.txt", "/etc/passwd\u0000"]) {
    await t.test(JSON.stringify(path), async () => {
      const res = await read({ path });
      assert.equal(res.status, 400);
      assert.equal(res.text, "Invalid path: contains a NUL byte\n");
    });
  }
});

test('a missing file or one tail cannot read answers 200 with status "error", "Error reading log: " and the reason, not labelled as JSON', async (t) => {
  const cases = [
    {
      name: "missing file",
      path: "/var/log/vt-missing.log",
      data: "Error reading log: File not found: /var/log/vt-missing.log\n",
    },
    {
      name: "missing file, path as asked",
      path: "/var/log/./nginx/../vt-missing.log",
      data: "Error reading log: File not found: /var/log/vt-missing.log\n",
    },
    {
      name: "a link that leads nowhere",
      path: DANGLING,
      data: `Error reading log: cannot open '${DANGLING}': No such file or directory\n`,
    },
    {
      name: "a folder",
      path: "/var/log/vt-dir",
      data: "Error reading log: exit status 1\ntail: error reading '/var/log/vt-dir': Is a directory\n",
    },
    // Read to the end these would never finish: refused without running tail.
    { name: "a pipe", path: FIFO, data: `Error reading log: ${FIFO} is not a regular file\n` },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const res = await read({ path: c.path });
      assert.equal(res.status, 200);
      assert.equal(res.headers["content-type"], "text/plain; charset=utf-8");
      assert.equal(res.text, JSON.stringify({ data: c.data, status: "error" }) + "\n");
    });
  }
});

test("wrong method, undecodable bodies and a missing session", async (t) => {
  const cases = [
    { name: "GET", method: "GET", body: "", status: 405, text: "Method not allowed\n" },
    { name: "PUT", method: "PUT", body: { path: SYSLOG }, status: 405, text: "Method not allowed\n" },
    { name: "not JSON", body: "path=/var/log/syslog", status: 400, text: "invalid JSON in request body\n" },
    { name: "empty body", body: "", status: 400, text: "EOF\n" },
    { name: "lines as text", body: { path: SYSLOG, lines: "5" }, status: 400 },
    { name: "lines with a fraction", body: `{"path":"${SYSLOG}","lines":5.5}`, status: 400 },
    {
      name: "no session",
      body: { path: SYSLOG },
      session: null,
      status: 401,
      text: '{"status":"error","message":"SESSION_EXPIRED"}\n',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const res = await read(c.body, { method: c.method, session: c.session === null ? null : cookie });
      assert.equal(res.status, c.status, res.text);
      if (c.text) assert.equal(res.text, c.text);
      if (c.status !== 401) assert.match(res.headers["content-type"], /^text\/plain/);
    });
  }
});

test("the page renders and prints its render time", async () => {
  const from = panel.stdout().length;
  const res = await request(panel, "/logs", { headers: { Cookie: cookie } });
  assert.equal(res.status, 200);
  assert.match(res.text, /id="logs-app"/);
  await panel.waitFor(/\[Logs\] Page Render: \d[^\n]*s\n/, 5000, from);
});
