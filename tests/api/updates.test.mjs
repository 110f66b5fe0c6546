// /api/updates against the sandbox's apt (apt 2.6's output forms and exit statuses).
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import {
  mkdtempSync,
  writeFileSync,
  readFileSync,
  rmSync,
  chmodSync,
  mkdirSync,
  copyFileSync,
  existsSync,
  statSync,
  utimesSync,
} from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startPanel, login, REPO, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

const FIXTURE = `${REPO}/tests/sandbox/fixtures/apt-upgradable.txt`; // 5 packages, 3 from a security archive

let panel, cookie, state, fakeLog;
before(async () => {
  state = mkdtempSync(join(tmpdir(), "vt-upd-"));
  chmodSync(state, 0o755);
  mkdirSync(join(state, "apt"));
  fakeLog = join(state, "calls.log");
  panel = await startPanel({ env: { VT_FAKE_STATE: state, VT_FAKE_LOG: fakeLog } });
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  await panel?.stop();
  rmSync(state, { recursive: true, force: true });
});
beforeEach(() => {
  copyFileSync(FIXTURE, join(state, "apt", "upgradable"));
  rmSync(join(state, "apt", "failing"), { force: true });
  rmSync(join(state, "apt", "hold"), { force: true });
});

// What the panel reports: the newest of the lists folder, its partial/ and apt's success stamp.
function listsRefreshed() {
  const times = ["/var/lib/apt/lists", "/var/lib/apt/lists/partial", "/var/lib/apt/periodic/update-success-stamp"]
    .filter((p) => existsSync(p))
    .map((p) => Math.floor(statSync(p).mtimeMs / 1000));
  return times.length ? Math.max(...times) : null;
}

const calls = () => {
  try {
    return readFileSync(fakeLog, "utf8");
  } catch {
    return "";
  }
};

async function api(body, { method = "POST", signal } = {}) {
  const res = await fetch(`${panel.url}/api/updates`, {
    method,
    signal,
    headers: { Cookie: cookie, "Content-Type": "application/json" },
    body: method === "GET" ? undefined : typeof body === "string" ? body : JSON.stringify(body),
  });
  return {
    status: res.status,
    type: res.headers.get("content-type"),
    json: await res.json(),
    job: res.headers.get("x-job-id"),
  };
}

// An upgrade or a refresh is a job: its reply names it; the rest is as before.
function jobReply(res) {
  const { job_id: job, ...rest } = res.json;
  assert.equal(typeof job, "number");
  assert.equal(res.job, String(job));
  return rest;
}

test("check lists the upgradable packages and counts the security ones", async () => {
  const res = await api({ action: "check" });
  assert.equal(res.status, 200);
  assert.equal(res.type, "application/json");
  assert.deepEqual(Object.keys(res.json), ["status", "message", "updates", "count", "security", "refreshed"]);
  assert.equal(res.json.refreshed, listsRefreshed(), "when the lists were last refreshed");
  assert.equal(res.json.status, "success");
  assert.equal(res.json.message, "Found 5 updates available");
  assert.equal(res.json.count, 5);
  assert.equal(res.json.security, 3);
  assert.deepEqual(res.json.updates[2], {
    name: "libssl3",
    current: "3.0.19-1~deb12u2",
    new: "3.0.22-1~deb12u2",
    archive: "oldstable-security",
  });
  assert.deepEqual(
    res.json.updates.map((u) => u.name),
    ["curl", "libcurl4", "libssl3", "openssl", "tzdata"],
  );
});

test("check: security by archive list or by name, each package once; notes skipped", async () => {
  writeFileSync(
    join(state, "apt", "upgradable"),
    [
      "krb5-locales/oldstable,oldstable-security 1.20.1-2+deb12u5 all [upgradable from: 1.20.1-2+deb12u3]",
      "linux-security-tools/oldstable 2 amd64 [upgradable from: 1]",
      "vim/oldstable 2:9.0.1378-2+deb12u3 amd64 [upgradable from: 2:9.0.1378-2+deb12u2]",
    ].join("\n") + "\n",
  );
  const res = await api({ action: "check" });
  assert.equal(res.json.count, 3);
  assert.equal(res.json.security, 2);
});

test('check with nothing or one to upgrade: count 0 and no updates key, then "1 update"', async () => {
  writeFileSync(join(state, "apt", "upgradable"), "");
  const res = await api({ action: "check" });
  assert.deepEqual(res.json, {
    status: "success",
    message: "Found 0 updates available",
    count: 0,
    security: 0,
    refreshed: listsRefreshed(),
  });

  writeFileSync(
    join(state, "apt", "upgradable"),
    "vim/oldstable 2:9.0.1378-2+deb12u3 amd64 [upgradable from: 2:9.0.1378-2+deb12u2]\n",
  );
  const one = await api({ action: "check" });
  assert.equal(one.json.message, "Found 1 updates available");
  assert.equal(one.json.count, 1);
});

test("update_all upgrades everything: apt's lines one by one in the live log, then the closing line", async () => {
  const out = panel.stdout().length;
  const res = await api({ action: "update_all" });
  assert.deepEqual(jobReply(res), { status: "success", message: "System updated successfully", count: 0, security: 0 });
  await panel.waitFor(/\n>>> System updated successfully\n/, 5000, out);
  const said = panel.stdout().slice(out);
  // apt's output came before the closing line, each line as one log line, standard error included.
  const before = said.slice(0, said.indexOf(">>> System updated successfully"));
  for (const line of [
    "Reading package lists...",
    "The following packages will be upgraded:",
    "  curl libcurl4 libssl3 openssl tzdata",
    "Setting up tzdata (2026f-0+deb12u1) ...",
    "WARNING: apt does not have a stable CLI interface. Use with caution in scripts.",
  ]) {
    assert.ok(before.split("\n").includes(line), `${line} before the closing line`);
  }
  assert.match(
    said,
    /^>>> Upgrading all packages \(apt upgrade -y\)\n(?:.*\n)*?Reading package lists\.\.\.\n/m,
    "the opening line comes first",
  );
  assert.equal(said.split(">>> System updated successfully").length - 1, 1, "one closing line");
  assert.match(calls(), /^apt upgrade -y$/m);
  const job = await (await fetch(`${panel.url}/api/jobs/${res.json.job_id}`, { headers: { Cookie: cookie } })).json();
  assert.equal(job.title, "apt upgrade -y", "the job is named on /jobs");
  assert.ok(
    job.lines.some((l) => l.text === "Setting up tzdata (2026f-0+deb12u1) ..."),
    "apt's lines are the job's",
  );
  assert.deepEqual((await api({ action: "check" })).json, {
    status: "success",
    message: "Found 0 updates available",
    count: 0,
    security: 0,
    refreshed: listsRefreshed(),
  });
});

test("an upgrade's lines reach the live log and its job while apt still runs", async () => {
  const hold = join(state, "apt", "hold");
  execFileSync("mkfifo", [hold]);
  const out = panel.stdout().length;
  const reply = api({ action: "update_all" });
  // apt is held after reading the database: everything before it is already out.
  await panel.waitFor(
    /The following packages will be upgraded:\n(?:.*\n)*?\(Reading database \.\.\. 41234 files and directories currently installed\.\)\n/,
    60000,
    out,
  );
  assert.doesNotMatch(panel.stdout().slice(out), />>> System updated successfully/);
  const running = (await (await fetch(`${panel.url}/api/jobs?state=running`, { headers: { Cookie: cookie } })).json())
    .jobs;
  const upgrade = running.find((j) => j.kind === "upgrade");
  const job = await (await fetch(`${panel.url}/api/jobs/${upgrade.id}`, { headers: { Cookie: cookie } })).json();
  assert.ok(
    job.lines.some((l) => l.text.startsWith("(Reading database ...")),
    "the running job has apt's lines",
  );
  writeFileSync(hold, "go\n");
  assert.equal((await reply).json.status, "success");
  await panel.waitFor(/Setting up tzdata[^\n]*\n(?:.*\n)*?>>> System updated successfully\n/, 10000, out);
});

test("a failed upgrade: exit status 100 in the reply, apt's complaint beside it and in the log line", async () => {
  writeFileSync(join(state, "apt", "failing"), "openssl\n");
  const out = panel.stdout().length;
  const res = await api({ action: "update_all" });
  assert.equal(res.status, 200);
  const { detail, ...rest } = jobReply(res);
  assert.deepEqual(rest, { status: "error", message: "Update failed: exit status 100", count: 0, security: 0 });
  assert.match(
    detail,
    /Errors were encountered while processing:\n openssl\nE: Sub-process \/usr\/bin\/dpkg returned an error code \(1\)$/,
  );
  // apt's lines went out as they came; the failure line repeats the last of them.
  await panel.waitFor(/\ndpkg: error processing package openssl \(--configure\):\n/, 5000, out);
  const [line] = await panel.waitFor(
    />>> Update failed: exit status 100\nOutput: [^]*?E: Sub-process \/usr\/bin\/dpkg returned an error code \(1\)\n\n/,
    5000,
    out,
  );
  assert.match(line, /Errors were encountered while processing:\n openssl\n/);
  const after = (await api({ action: "check" })).json;
  assert.deepEqual(
    after.updates.map((u) => u.name),
    ["openssl"],
  );
  assert.equal(after.security, 1);
});

test("an upgrade goes on to its end when the page that asked for it goes away", async () => {
  const hold = join(state, "apt", "hold");
  execFileSync("mkfifo", [hold]);
  const made = calls().length,
    out = panel.stdout().length;
  const page = new AbortController();
  const gone = api({ action: "update_all" }, { signal: page.signal }).catch((e) => e);
  // apt is waiting on the FIFO once it has logged its call and read the database.
  for (const deadline = Date.now() + 60000; !calls().slice(made).includes("apt upgrade -y");) {
    assert.ok(Date.now() < deadline, "apt upgrade never started");
    await new Promise((r) => setTimeout(r, 20));
  }
  page.abort();
  assert.equal((await gone).name, "AbortError");
  // apt runs one at a time and is never cut short.
  const running = (await (await fetch(`${panel.url}/api/jobs?state=running`, { headers: { Cookie: cookie } })).json())
    .jobs;
  const upgrade = running.find((j) => j.kind === "upgrade");
  assert.equal(upgrade.cancellable, false);
  for (const action of ["update_all", "refresh"]) {
    const second = await api({ action });
    assert.equal(second.status, 409);
    assert.equal(second.json.job_id, upgrade.id);
    assert.match(
      second.json.message,
      new RegExp(
        `^An upgrade is already running \\(job ${upgrade.id}, started by ${TEST_USER} at \\d\\d:\\d\\d:\\d\\d\\)$`,
      ),
    );
  }
  const cancel = await fetch(`${panel.url}/api/jobs/${upgrade.id}/cancel`, {
    method: "POST",
    headers: { Cookie: cookie },
  });
  assert.equal(cancel.status, 409);
  assert.equal((await cancel.json()).message, "This job cannot be cancelled safely");
  // The page is gone; let apt carry on.
  writeFileSync(hold, "go\n");
  await panel.waitFor(/Setting up tzdata[^\n]*\n(?:.*\n)*?>>> System updated successfully\n/, 10000, out);
  assert.equal(readFileSync(join(state, "apt", "upgradable"), "utf8"), "");
});

test("refresh runs apt-get update, each line in the live log while it runs, and reports the new refresh time", async () => {
  // The lists as refreshed long ago: the reply must carry the new time.
  mkdirSync("/var/lib/apt/lists/partial", { recursive: true });
  for (const p of ["/var/lib/apt/lists", "/var/lib/apt/lists/partial"]) utimesSync(p, 1_000_000_000, 1_000_000_000);
  assert.equal((await api({ action: "check" })).json.refreshed, 1_000_000_000);

  const hold = join(state, "apt", "hold");
  execFileSync("mkfifo", [hold]);
  const out = panel.stdout().length,
    made = calls().length;
  const started = Math.floor(Date.now() / 1000);
  const reply = api({ action: "refresh" });
  // apt-get is held after its Hit lines: they are already on the live log.
  await panel.waitFor(
    />>> Refreshing package lists \(apt-get update\)\n(?:.*\n)*?Hit:1 \S+ \S+ InRelease\n/,
    10000,
    out,
  );
  assert.doesNotMatch(panel.stdout().slice(out), /Package lists refreshed/);
  writeFileSync(hold, "go\n");
  const res = await reply;
  assert.equal(res.status, 200);
  assert.deepEqual(Object.keys(jobReply(res)), ["status", "message", "count", "security", "refreshed"]);
  assert.equal(res.json.status, "success");
  assert.equal(res.json.message, "Package lists refreshed");
  assert.ok(res.json.refreshed >= started, `${res.json.refreshed} >= ${started}`);
  await panel.waitFor(/Reading package lists\.\.\.\n(?:.*\n)*?>>> Package lists refreshed\n/, 5000, out);
  assert.equal(calls().slice(made), "apt-get update\n");
});

test("a failed refresh: apt's own words in the reply and the live log", async () => {
  const bad = "/etc/apt/sources.list.d/vt-bad.list";
  writeFileSync(bad, "deb http://example.invalid/debian\n");
  try {
    const out = panel.stdout().length;
    const res = await api({ action: "refresh" });
    assert.equal(res.json.status, "error");
    assert.equal(
      res.json.message,
      "Refreshing package lists failed: E: Malformed entry 1 in list file " +
        `${bad} (Suite)\nE: The list of sources could not be read.`,
    );
    await panel.waitFor(
      />>> Refreshing package lists failed:\nE: Malformed entry 1 in list file \S+ \(Suite\)\nE: The list of sources could not be read\.\n/,
      5000,
      out,
    );
  } finally {
    rmSync(bad, { force: true });
  }
});

test("requests refused before anything runs", async (t) => {
  const cases = [
    { name: "GET", method: "GET", status: 405, message: "Method not allowed" },
    { name: "PUT", method: "PUT", body: { action: "check" }, status: 405, message: "Method not allowed" },
    { name: "not JSON", body: "action=check", status: 400, message: "Invalid request" },
    { name: "action of the wrong type", body: { action: ["check"] }, status: 400, message: "Invalid request" },
    { name: "update instead of update_all", body: { action: "update" }, status: 400, message: "Unknown action" },
    { name: "Check", body: { action: "Check" }, status: 400, message: "Unknown action" },
    { name: "no action", body: {}, status: 400, message: "Unknown action" },
  ];
  const made = calls().length;
  for (const c of cases) {
    await t.test(c.name, async () => {
      const res = await api(c.body, { method: c.method });
      assert.equal(res.status, c.status);
      assert.equal(res.type, "application/json");
      assert.deepEqual(res.json, { status: "error", message: c.message, count: 0, security: 0 });
    });
  }
  assert.equal(calls().slice(made), "", "apt never ran");
});

test("a listing command that fails", async (t) => {
  const bin = mkdtempSync(join(tmpdir(), "vt-upd-bin-"));
  chmodSync(bin, 0o755);
  writeFileSync(join(bin, "apt"), '#!/bin/sh\necho "E: Could not open file /var/lib/dpkg/status" >&2\nexit 100\n', {
    mode: 0o755,
  });
  const own = await startPanel({ env: { PATH: `${bin}:${process.env.PATH}` } });
  t.after(async () => {
    await own.stop();
    rmSync(bin, { recursive: true, force: true });
  });
  const ownCookie = await login(own, TEST_USER, TEST_PASSWORD);
  const res = await fetch(`${own.url}/api/updates`, {
    method: "POST",
    headers: { Cookie: ownCookie },
    body: '{"action":"check"}',
  });
  assert.deepEqual(await res.json(), {
    status: "error",
    message: "Failed to check for updates: exit status 100",
    count: 0,
    security: 0,
    refreshed: listsRefreshed(),
  });
});
