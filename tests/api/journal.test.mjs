// The log viewer's journal source (journalctl -u UNIT -n N --no-pager, through
// the sandbox's journalctl and its fixture journal) and the page's source list.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, chmodSync, readdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startPanel, login, request, REPO, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

const FIXTURES = `${REPO}/tests/sandbox/fixtures/journal`;
const fixture = (unit) => readFileSync(join(FIXTURES, unit), "utf8");
const lastOf = (text, n) => text.trimEnd().split("\n").slice(-n).join("\n") + "\n";

let panel, cookie, state, fakeLog;
before(async () => {
  state = mkdtempSync(join(tmpdir(), "vt-journal-"));
  chmodSync(state, 0o755);
  mkdirSync(join(state, "journal"));
  fakeLog = join(state, "calls.log");
  panel = await startPanel({ env: { VT_FAKE_STATE: state, VT_FAKE_LOG: fakeLog } });
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  await panel?.stop();
  rmSync(state, { recursive: true, force: true });
});

const calls = () => {
  try {
    return readFileSync(fakeLog, "utf8");
  } catch {
    return "";
  }
};

function read(body) {
  return request(panel, "/api/logs/read", {
    method: "POST",
    headers: { Cookie: cookie, "Content-Type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
}

test("a unit's journal: its last lines, journalctl called with the unit and the count", async (t) => {
  // A unit's entries with markup and a line that looks like an option.
  writeFileSync(
    join(state, "journal", "vt-app.service"),
    "Dec 16 07:02:00 web1 vt-app[7]: one <&>\nDec 16 07:02:30 web1 vt-app[7]: --two\nDec 16 07:03:00 web1 vt-app[7]: three\n",
  );
  const cases = [
    {
      name: "a service by its short name",
      body: { source: "journal", unit: "nginx", lines: 3 },
      call: "journalctl -u nginx -n 3 --no-pager",
      data: lastOf(fixture("nginx.service"), 3),
    },
    {
      name: "no lines given: 100",
      body: { source: "journal", unit: "ssh.service" },
      call: "journalctl -u ssh.service -n 100 --no-pager",
      data: fixture("ssh.service"),
    },
    {
      name: "a unit with no entries",
      body: { source: "journal", unit: "getty@tty1.service", lines: 5 },
      call: "journalctl -u getty@tty1.service -n 5 --no-pager",
      data: "-- No entries --\n",
    },
    {
      name: "the whole journal: every unit, by time",
      body: { source: "journal", lines: 4 },
      call: "journalctl -n 4 --no-pager",
      data:
        lastOf(fixture("ssh.service"), 2) +
        "Dec 16 07:02:30 web1 vt-app[7]: --two\nDec 16 07:03:00 web1 vt-app[7]: three\n",
    },
    {
      name: "the test's own unit",
      body: { source: "journal", unit: "vt-app", lines: 2 },
      call: "journalctl -u vt-app -n 2 --no-pager",
      data: "Dec 16 07:02:30 web1 vt-app[7]: --two\nDec 16 07:03:00 web1 vt-app[7]: three\n",
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const made = calls().length;
      const res = await read(c.body);
      assert.equal(res.status, 200, res.text);
      assert.equal(res.headers["content-type"], "application/json");
      assert.deepEqual(JSON.parse(res.text), { data: c.data, status: "success" });
      assert.equal(calls().slice(made), c.call + "\n");
    });
  }
});

test("the whole journal interleaves the units by time (the sort of the fixtures' times)", async () => {
  rmSync(join(state, "journal", "vt-app.service"), { force: true });
  const data = JSON.parse((await read({ source: "journal", lines: 1000 })).text).data;
  const all = readdirSync(FIXTURES).flatMap((u) => fixture(u).trimEnd().split("\n"));
  assert.equal(data.trimEnd().split("\n").length, all.length);
  const stamps = data
    .trimEnd()
    .split("\n")
    .map((l) => l.slice(4, 15));
  assert.deepEqual(stamps, [...stamps].sort());
});

test("a unit that is not a plain unit name is refused with 400 naming the field, journalctl never runs", async (t) => {
  const cases = [
    { name: "an option", unit: "--all", status: 400, text: /^Invalid unit: / },
    { name: "an option glued to -u", unit: "-all", status: 400, text: /^Invalid unit: / },
    { name: "a match", unit: "_PID=1", status: 400, text: /^Invalid unit: / },
    { name: "a space", unit: "nginx ssh", status: 400, text: /^Invalid unit: / },
    { name: "a glob", unit: "ng*", status: 400, text: /^Invalid unit: / },
    { name: "a NUL byte", unit: "nginx\u0000x", status: 400, text: /^Invalid unit: contains a NUL byte/ },
    { name: "a unit of the wrong type", unit: ["nginx"], status: 400, text: /./ },
    { name: "negative lines", unit: "nginx", lines: -5, status: 400, text: /^Invalid lines: / },
  ];
  const made = calls().length;
  for (const c of cases) {
    await t.test(c.name, async () => {
      const res = await read({ source: "journal", unit: c.unit, lines: c.lines ?? 5 });
      assert.equal(res.status, c.status, res.text);
      assert.match(res.text, c.text);
    });
  }
  await t.test("an unknown source", async () => {
    const res = await read({ source: "socket", path: "/var/log/syslog" });
    assert.equal(res.status, 400);
    assert.match(res.text, /^Invalid source: /);
  });
  assert.equal(calls().slice(made), "", "journalctl never ran");
});

test('a failing journalctl answers status "error" with its own words', async () => {
  // A stand-in that fails as journalctl does on a broken journal folder.
  const bin = join(state, "bin");
  mkdirSync(bin, { recursive: true });
  writeFileSync(
    join(bin, "journalctl"),
    '#!/bin/sh\necho "Failed to open journal directory: Permission denied" >&2\nexit 1\n',
  );
  chmodSync(join(bin, "journalctl"), 0o755);
  const broken = await startPanel({ env: { PATH: `${bin}:${process.env.PATH}` } });
  try {
    const session = await login(broken, TEST_USER, TEST_PASSWORD);
    const res = await request(broken, "/api/logs/read", {
      method: "POST",
      headers: { Cookie: session, "Content-Type": "application/json" },
      body: JSON.stringify({ source: "journal", unit: "nginx" }),
    });
    assert.equal(res.status, 200);
    assert.deepEqual(JSON.parse(res.text), {
      data: "Error reading journal: Failed to open journal directory: Permission denied\n",
      status: "error",
    });
  } finally {
    await broken.stop();
  }
});

test("the source list names each installed PHP-FPM's own log, from its php-fpm.conf", async () => {
  mkdirSync("/etc/php/9.1/fpm", { recursive: true });
  writeFileSync(
    "/etc/php/9.1/fpm/php-fpm.conf",
    "[global]\nerror_log = /var/log/php/fpm-9.1.log\n[www]\nerror_log = /var/log/pool.log\n",
  );
  try {
    const res = await request(panel, "/api/logs/sources", { headers: { Cookie: cookie } });
    assert.equal(res.status, 200);
    const { sources, status } = JSON.parse(res.text);
    assert.equal(status, "success");
    assert.deepEqual(sources[0], { label: "System (syslog)", path: "/var/log/syslog" });
    assert.deepEqual(sources.at(-1), { label: "Systemd Journal", journal: true, unit: "" });
    assert.deepEqual(sources[4], { label: "PHP-FPM 9.1 Log", path: "/var/log/php/fpm-9.1.log" });
    // The sandbox's other versions: each its own /var/log/phpX.Y-fpm.log unless its configuration says otherwise.
    for (const s of sources.filter((s) => /^PHP-FPM \d/.test(s.label) && s.label !== "PHP-FPM 9.1 Log"))
      assert.match(s.path, /^\/var\/log\/php\d+\.\d+-fpm\.log$/, s.label);
    assert.equal(
      (await request(panel, "/api/logs/sources", { method: "POST", headers: { Cookie: cookie } })).status,
      405,
    );
    assert.equal((await request(panel, "/api/logs/sources")).status, 401);
  } finally {
    rmSync("/etc/php/9.1", { recursive: true, force: true });
  }
});
