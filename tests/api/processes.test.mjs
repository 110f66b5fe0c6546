// /api/processes against the real ps and kill.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, copyFileSync, chmodSync, rmSync, readFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startPanel, login, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

let panel, cookie;
const children = new Set();
before(async () => {
  panel = await startPanel();
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  for (const c of children) c.kill("SIGKILL");
  await panel?.stop();
});

function startChild(file, args, opts) {
  const c = spawn(file, args, { stdio: "ignore", ...opts });
  children.add(c);
  c.gone = new Promise((resolve) =>
    c.once("exit", (code, signal) => {
      children.delete(c);
      resolve({ code, signal });
    }),
  );
  return c;
}

// Still running: not reaped and not a zombie (a kill is visible in /proc before node reaps it).
function alive(c) {
  if (c.exitCode !== null || c.signalCode !== null) return false;
  try {
    return !/^\d+ \(.*\) Z/.test(readFileSync(`/proc/${c.pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

async function list() {
  const res = await fetch(`${panel.url}/api/processes`, { headers: { Cookie: cookie } });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get("content-type"), "application/json");
  return res.json();
}

function post(body, method = "POST") {
  return fetch(`${panel.url}/api/processes`, {
    method,
    headers: { Cookie: cookie, "Content-Type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body),
  }).then(async (res) => ({ status: res.status, type: res.headers.get("content-type"), text: await res.text() }));
}

test("GET lists at most 50 processes, highest CPU share first, each {pid,user,cpu,mem,command,args}", async (t) => {
  // Make sure there are more than 50 processes.
  for (let i = 0; i < 60; i++) startChild("sleep", ["1000"]);
  t.after(() => {
    for (const c of children) c.kill("SIGKILL");
  });
  const procs = await list();
  assert.ok(Array.isArray(procs));
  assert.equal(procs.length, 50);
  for (const p of procs) {
    assert.deepEqual(Object.keys(p), ["pid", "user", "cpu", "mem", "command", "args"]);
    assert.ok(Number.isInteger(p.pid) && p.pid > 0, JSON.stringify(p));
    assert.equal(typeof p.user, "string");
    assert.equal(typeof p.cpu, "number");
    assert.equal(typeof p.mem, "number");
    assert.equal(typeof p.command, "string");
    assert.ok(p.command.length > 0);
    assert.equal(typeof p.args, "string");
  }
  for (let i = 1; i < procs.length; i++) {
    assert.ok(procs[i - 1].cpu >= procs[i].cpu, `not sorted at ${i}: ${procs[i - 1].cpu} < ${procs[i].cpu}`);
  }
});

test("many pages polling at once all get the whole list", async () => {
  // Requests that arrive while a listing runs share its reply.
  const lists = await Promise.all(Array.from({ length: 40 }, list));
  for (const procs of lists) {
    assert.ok(Array.isArray(procs) && procs.length > 0);
    assert.ok(procs.every((p) => Number.isInteger(p.pid) && p.pid > 0));
  }
});

test("a busy process is listed with its owner and its name, and KILL ends it", async (t) => {
  // A copy of perl under a name with spaces and markup characters, spinning as the test account.
  const dir = mkdtempSync(join(tmpdir(), "vt-proc-"));
  chmodSync(dir, 0o755);
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const exe = join(dir, "busy <&> spin");
  copyFileSync("/usr/bin/perl", exe);
  chmodSync(exe, 0o755);
  const uid = 2001;
  const busy = startChild("setpriv", [
    `--reuid=${uid}`,
    `--regid=${uid}`,
    "--clear-groups",
    exe,
    "-e",
    "1 while 1",
    "an argument",
  ]);
  t.after(() => busy.kill("SIGKILL"));

  let entry, raw;
  // ps shows 0.0 for a process that has not yet had the processor on a busy machine.
  for (const deadline = Date.now() + 60000; !(entry?.cpu > 0) && Date.now() < deadline;) {
    const res = await fetch(`${panel.url}/api/processes`, { headers: { Cookie: cookie } });
    raw = await res.text();
    entry = JSON.parse(raw).find((p) => p.pid === busy.pid);
    if (!(entry?.cpu > 0)) await new Promise((r) => setTimeout(r, 300));
  }
  assert.ok(entry, "the busy process never showed up");
  assert.equal(entry.user, TEST_USER);
  assert.equal(entry.command, "busy <&> spin");
  // The whole command line, every argument after the program's path.
  assert.equal(entry.args, `${exe} -e 1 while 1 an argument`);
  assert.ok(raw.includes('"command":"busy \\u003c\\u0026\\u003e spin"'), "markup characters must be escaped in JSON");
  assert.ok(entry.cpu > 0, JSON.stringify(entry));

  const res = await post({ action: "kill", pid: busy.pid });
  assert.equal(res.status, 200);
  assert.equal(res.text, `{"status":"ok","killed":true,"detail":"Process ${busy.pid} was sent SIGKILL"}\n`);
  assert.equal(res.type, "text/plain; charset=utf-8", "the kill reply is not labelled as JSON");
  assert.deepEqual(await busy.gone, { code: null, signal: "SIGKILL" });
  assert.equal(
    (await list()).find((p) => p.pid === busy.pid),
    undefined,
  );
});

test("kill requests that are accepted", async (t) => {
  const cases = [
    { name: "plain", body: (pid) => ({ action: "kill", pid }) },
    { name: "keys in other case, unknown keys ignored", body: (pid) => ({ ACTION: "kill", Pid: pid, extra: true }) },
    // Decoded leniently: what was read before a break counts, a wrong-typed member is skipped.
    { name: "cut short after the pid", body: (pid) => `{"action":"kill","pid":${pid}` },
    { name: "trailing data", body: (pid) => `{"action":"kill","pid":${pid}} {"pid":1}` },
    { name: "a wrong-typed pid before a right one", body: (pid) => `{"pid":"x","action":"kill","PID":${pid}}` },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const victim = startChild("sleep", ["1000"]);
      const res = await post(c.body(victim.pid));
      assert.equal(res.status, 200, res.text);
      assert.deepEqual(JSON.parse(res.text), {
        status: "ok",
        killed: true,
        detail: `Process ${victim.pid} was sent SIGKILL`,
      });
      assert.deepEqual(await victim.gone, { code: null, signal: "SIGKILL" });
    });
  }

  await t.test(
    "a pid that does not exist is still ok, and the reply says it was not killed, in kill's words",
    async () => {
      const res = await post({ action: "kill", pid: 4194304 });
      assert.equal(res.status, 200);
      assert.deepEqual(JSON.parse(res.text), {
        status: "ok",
        killed: false,
        detail: "Process 4194304 was not killed: kill: (4194304): No such process",
      });
    },
  );
});

test('invalid requests get 400 "Invalid request" and kill nothing', async (t) => {
  const victim = startChild("sleep", ["1000"]);
  const pid = victim.pid;
  const cases = [
    { name: "pid 0", body: { action: "kill", pid: 0 } },
    { name: "negative pid", body: { action: "kill", pid: -1 } },
    { name: "pid as a string", body: { action: "kill", pid: String(pid) } },
    { name: "action Kill", body: { action: "Kill", pid } },
    { name: "other action", body: { action: "stop", pid } },
    { name: "no pid", body: { action: "kill" } },
    { name: "no action", body: { pid } },
    { name: "cut short before the pid", body: `{"action":"kill","pid":` },
    { name: "not JSON", body: "kill " + pid },
    { name: "empty body", body: "" },
    { name: "fractional pid", body: `{"action":"kill","pid":${pid}.5}` },
    ...["PUT", "DELETE", "PATCH"].map((method) => ({ name: method, method, body: { action: "kill", pid } })),
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const res = await post(c.body, c.method);
      assert.equal(res.status, 400, res.text);
      assert.equal(res.text, "Invalid request\n");
      assert.match(res.type ?? "", /^text\/plain/);
      assert.ok(alive(victim), "the process was killed");
    });
  }
});

test('a multipart form is 400 "Invalid request" and kills nothing; without a session 401 first', async (t) => {
  const victim = startChild("sleep", ["1000"]);
  const cases = [
    { name: "with a session", cookie, status: 400, text: "Invalid request\n" },
    {
      name: "without a session",
      cookie: undefined,
      status: 401,
      text: '{"status":"error","message":"SESSION_EXPIRED"}\n',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const form = new FormData();
      form.append("action", "kill");
      form.append("pid", String(victim.pid));
      form.append(
        "file",
        new Blob([JSON.stringify({ action: "kill", pid: victim.pid })], { type: "application/json" }),
        "kill.json",
      );
      const res = await fetch(`${panel.url}/api/processes`, {
        method: "POST",
        headers: c.cookie ? { Cookie: c.cookie } : {},
        body: form,
      });
      assert.equal(res.status, c.status);
      assert.equal(await res.text(), c.text);
      assert.ok(alive(victim), "the process was killed");
    });
  }
});
