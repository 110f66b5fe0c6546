// /api/services against the sandbox's systemctl (systemd 252's output forms and exit statuses).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync, readFileSync, rmSync, chmodSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startPanel, login, request, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

// Units of this suite's own fake state (unit, load, active, sub, unit-file state, since, aliases,
// description): none of them is driven by a real daemon.
const UNITS = [
  ["cron.service", "loaded", "active", "running", "enabled", "-", "-", "Regular background program processing daemon"],
  ["dbus.service", "loaded", "active", "running", "static", "-", "-", "D-Bus System Message Bus"],
  ["broken.service", "loaded", "failed", "failed", "enabled", "-", "-", "A unit that failed to start"],
  ["ghost.service", "not-found", "inactive", "dead", "-", "-", "-", "ghost.service"],
  ["phantom.service", "not-found", "inactive", "dead", "-", "-", "-", "phantom.service"],
  ["ssh.service", "loaded", "active", "running", "enabled", "-", "sshd.service", "OpenBSD Secure Shell server"],
  ["unattended-upgrades.service", "loaded", "inactive", "dead", "disabled", "-", "-", "Unattended Upgrades Shutdown"],
];

let panel, cookie, state, fakeLog;
before(async () => {
  state = mkdtempSync(join(tmpdir(), "vt-svc-"));
  chmodSync(state, 0o755);
  fakeLog = join(state, "calls.log");
  resetUnits();
  panel = await startPanel({ env: { VT_FAKE_STATE: state, VT_FAKE_LOG: fakeLog } });
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  await panel?.stop();
  rmSync(state, { recursive: true, force: true });
});

function resetUnits() {
  writeFileSync(join(state, "units.tsv"), UNITS.map((u) => u.join("\t") + "\n").join(""));
}

const calls = () => {
  try {
    return readFileSync(fakeLog, "utf8");
  } catch {
    return "";
  }
};

async function api(method, body) {
  const res = await fetch(`${panel.url}/api/services`, {
    method,
    headers: { Cookie: cookie, "Content-Type": "application/json" },
    body: body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, type: res.headers.get("content-type"), text, json: text ? JSON.parse(text) : undefined };
}

test("GET lists every unit with its boot state, markers dropped, in the order listed", async () => {
  const from = calls().length;
  const res = await api("GET");
  assert.equal(res.status, 200);
  assert.equal(res.type, "application/json");
  const byName = Object.fromEntries(res.json.services.map((s) => [s.name, s]));
  // The sandbox adds a php-fpm unit for each installed PHP; the suite's own units are all there.
  assert.equal(res.json.status, "success");
  assert.equal(res.json.message, `Found ${res.json.services.length} services`);
  assert.deepEqual(Object.keys(res.json), ["status", "message", "services"]);
  assert.deepEqual(Object.keys(res.json.services[0]), ["name", "loaded", "active", "sub", "description", "enabled"]);
  assert.deepEqual(byName.broken, {
    name: "broken",
    loaded: "loaded",
    active: "failed",
    sub: "failed",
    description: "A unit that failed to start",
    enabled: true,
  });
  assert.deepEqual(byName.ghost, {
    name: "ghost",
    loaded: "not-found",
    active: "inactive",
    sub: "dead",
    description: "ghost.service",
    enabled: false,
  });
  assert.equal(byName.cron.enabled, true);
  assert.equal(byName.dbus.enabled, false, "static is not enabled");
  assert.equal(byName["unattended-upgrades"].enabled, false);
  assert.equal(byName.ssh.description, "OpenBSD Secure Shell server");
  const names = res.json.services.map((s) => s.name);
  assert.deepEqual(names, [...names].sort(), "systemctl lists units sorted, and the panel keeps that order");

  assert.equal(byName.phantom.enabled, false);

  // One list call, one is-enabled call for every unit (names after "--", the not-found ones last,
  // since systemctl stops at the first unit it cannot answer), then one call of its own for each
  // unit that call left unanswered.
  const made = calls().slice(from).trim().split("\n");
  assert.equal(made.filter((l) => l === "systemctl list-units --type=service --all --no-legend").length, 1);
  const asked = made.filter((l) => l.startsWith("systemctl is-enabled "));
  const notFound = ["ghost", "phantom"];
  const found = names.filter((n) => !notFound.includes(n));
  assert.deepEqual(asked[0], `systemctl is-enabled -- ${[...found, ...notFound].map((n) => `${n}.service`).join(" ")}`);
  assert.deepEqual(
    asked.slice(1).sort(),
    notFound.map((n) => `systemctl is-enabled -- ${n}.service`),
  );
});

test("an action runs systemctl once, replies and sends one log line with the output", async (t) => {
  t.after(resetUnits);
  const cases = [
    {
      body: { action: "start", name: "unattended-upgrades" },
      reply: { status: "success", message: "Service unattended-upgrades startd successfully" },
      line: ">>> Service unattended-upgrades startd successfully\n\n",
      call: "systemctl start -- unattended-upgrades.service",
    },
    {
      body: { action: "enable", name: "unattended-upgrades" },
      reply: { status: "success", message: "Service unattended-upgrades enabled successfully" },
      line: ">>> Service unattended-upgrades enabled successfully\nCreated symlink /etc/systemd/system/multi-user.target.wants/unattended-upgrades.service",
      call: "systemctl enable -- unattended-upgrades.service",
    },
    {
      // The exit status in the message; systemd's own complaint beside it
      // in `output`, and in the log line after the exit status.
      body: { action: "stop", name: "nosuch" },
      reply: {
        status: "error",
        message: "Failed to stop nosuch: exit status 5",
        output: "Failed to stop nosuch.service: Unit nosuch.service not loaded.",
      },
      line: ">>> Failed to stop nosuch: exit status 5\nFailed to stop nosuch.service: Unit nosuch.service not loaded.\n",
      call: "systemctl stop -- nosuch.service",
    },
    {
      // A name that looks like an option stays a name.
      body: { action: "restart", name: "-H host" },
      reply: {
        status: "error",
        message: "Failed to restart -H host: exit status 5",
        output: "Failed to restart -H host.service: Unit -H host.service not found.",
      },
      line: ">>> Failed to restart -H host: exit status 5\nFailed to restart -H host.service: Unit -H host.service not found.\n",
      call: "systemctl restart -- -H\\ host.service",
    },
    {
      body: { action: "disable", name: "dbus" },
      reply: { status: "success", message: "Service dbus disabled successfully" },
      line: ">>> Service dbus disabled successfully\nThe unit files have no installation config",
      call: "systemctl disable -- dbus.service",
    },
  ];
  for (const c of cases) {
    await t.test(`${c.body.action} ${c.body.name}`, async () => {
      const out = panel.stdout().length,
        made = calls().length;
      const res = await api("POST", c.body);
      assert.equal(res.status, 200);
      assert.equal(res.type, "application/json");
      assert.deepEqual(res.json, c.reply);
      await panel.waitFor(new RegExp(c.line.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")), 5000, out);
      assert.equal(panel.stdout().slice(out).split(">>> ").length - 1, 1, "exactly one log line");
      assert.equal(calls().slice(made), c.call + "\n");
    });
  }

  const listed = (await api("GET")).json.services.find((s) => s.name === "unattended-upgrades");
  assert.equal(listed.active, "active");
  assert.equal(listed.enabled, true);
});

test('status: the whole text, "success" only when systemctl exits 0', async () => {
  const running = await api("POST", { action: "status", name: "cron" });
  assert.equal(running.json.status, "success");
  assert.match(
    running.json.message,
    /^[●*] cron\.service - Regular background program processing daemon\n +Loaded: loaded .*\n +Active: active \(running\)/,
  );

  const stopped = await api("POST", { action: "status", name: "unattended-upgrades" }); // exit status 3
  assert.equal(stopped.json.status, "error");
  assert.match(
    stopped.json.message,
    /^[○o] unattended-upgrades\.service - Unattended Upgrades Shutdown\n +Loaded: .*\n +Active: inactive \(dead\)/,
  );

  const unknown = await api("POST", { action: "status", name: "nosuch" }); // exit status 4
  assert.deepEqual(unknown.json, { status: "error", message: "Unit nosuch.service could not be found.\n" });
  assert.deepEqual(Object.keys(unknown.json), ["status", "message"]);
});

// A unit's journal as the sandbox's journalctl reads it: lines in its short format.
function writeJournal(unit, lines) {
  mkdirSync(join(state, "journal"), { recursive: true });
  writeFileSync(join(state, "journal", unit), lines.map((l) => l + "\n").join(""));
}

test("details: the status text and the unit's last 200 journal lines", async (t) => {
  t.after(() => rmSync(join(state, "journal"), { recursive: true, force: true }));
  await t.test("a running unit", async () => {
    writeJournal("cron.service", ["Dec 14 06:25:01 vt-sandbox cron[612]: (CRON) INFO (pidfile fd = 3)"]);
    const made = calls().length;
    const res = await api("POST", { action: "details", name: "cron" });
    assert.equal(res.status, 200);
    assert.deepEqual(Object.keys(res.json), ["status", "message", "details"]);
    const { details } = res.json;
    assert.equal(details.unit, "cron.service");
    assert.match(
      details.status,
      /^[●*] cron\.service - Regular background program processing daemon\n +Loaded: loaded .*\n +Active: active \(running\)/,
    );
    assert.equal(details.journal, "Dec 14 06:25:01 vt-sandbox cron[612]: (CRON) INFO (pidfile fd = 3)\n");
    assert.equal(details.journal_error, undefined);
    assert.equal(
      calls().slice(made),
      "systemctl status --no-pager --full -- cron.service\njournalctl -u cron.service -n 200 --no-pager\n",
    );
  });

  await t.test("a stopped unit: its state, and only the newest 200 lines", async () => {
    writeJournal(
      "unattended-upgrades.service",
      Array.from({ length: 250 }, (_, i) => `Dec 15 10:00:00 vt-sandbox unattended-upgrade[9]: line ${i + 1}`),
    );
    const { json } = await api("POST", { action: "details", name: "unattended-upgrades" });
    assert.equal(json.status, "success");
    assert.match(json.details.status, /Active: inactive \(dead\)/);
    const lines = json.details.journal.trimEnd().split("\n");
    assert.equal(lines.length, 200);
    assert.equal(lines[0], "Dec 15 10:00:00 vt-sandbox unattended-upgrade[9]: line 51");
    assert.equal(lines.at(-1), "Dec 15 10:00:00 vt-sandbox unattended-upgrade[9]: line 250");
  });

  await t.test("a unit systemctl does not know: its words, and no journal read", async () => {
    const made = calls().length;
    const { json } = await api("POST", { action: "details", name: "nosuch" });
    assert.deepEqual(json, {
      status: "error",
      message: "Failed to read the status of nosuch: Unit nosuch.service could not be found.",
    });
    assert.doesNotMatch(calls().slice(made), /journalctl/);
  });

  await t.test("a name that is no unit name reaches no program", async () => {
    const made = calls().length;
    for (const name of ["-H host", "--since=1", "a b", "x;y", "../etc"]) {
      const res = await api("POST", { action: "details", name });
      assert.equal(res.status, 400, name);
      assert.match(res.json.message, /^Invalid service name: /);
    }
    assert.equal(calls().slice(made), "");
  });
});

test("requests refused before anything runs", async (t) => {
  const cases = [
    { name: "PUT", method: "PUT", body: { action: "start", name: "cron" }, status: 405, message: "Method not allowed" },
    { name: "DELETE", method: "DELETE", status: 405, message: "Method not allowed" },
    { name: "not JSON", method: "POST", body: "action=start&name=cron", status: 400, message: "Invalid request" },
    { name: "empty body", method: "POST", body: "", status: 400, message: "Invalid request" },
    {
      name: "name of the wrong type",
      method: "POST",
      body: { action: "start", name: 7 },
      status: 400,
      message: "Invalid request",
    },
    { name: "no name", method: "POST", body: { action: "start" }, status: 400, message: "Service name is required" },
    {
      name: "empty name and an unknown action",
      method: "POST",
      body: { action: "explode", name: "" },
      status: 400,
      message: "Service name is required",
    },
    {
      name: "capital S",
      method: "POST",
      body: { action: "Start", name: "cron" },
      status: 400,
      message: "Unknown action: Start",
    },
    { name: "no action", method: "POST", body: { name: "cron" }, status: 400, message: "Unknown action: " },
    {
      name: "a NUL byte in the name",
      method: "POST",
      body: { action: "stop", name: "cron\u0000x" },
      status: 400,
      message: "Invalid service name",
    },
    // Services only: no target, socket or timer, and no pattern that matches many units.
    ...[
      ["start", "reboot.target"],
      ["start", "poweroff.target"],
      ["stop", "ssh.socket"],
      ["disable", "apt-daily.timer"],
      ["status", "multi-user.target"],
      ["stop", "-.mount"],
    ].map(([action, name]) => ({
      name: `${action} ${name}`,
      method: "POST",
      body: { action, name },
      status: 400,
      message: "Only services can be managed here",
    })),
    {
      name: "a pattern",
      method: "POST",
      body: { action: "stop", name: "*" },
      status: 400,
      message: "Invalid service name",
    },
    // Units whose job is to take the machine down.
    ...["systemd-reboot", "systemd-poweroff.service", "systemd-halt", "systemd-kexec", "systemd-soft-reboot"].map(
      (name) => ({
        name: `start ${name}`,
        method: "POST",
        body: { action: name === "systemd-halt" ? "restart" : "start", name },
        status: 400,
        message: `${name.replace(/(\.service)?$/, ".service")} stops the machine: it is not started from here`,
      }),
    ),
  ];
  const made = calls().length;
  for (const c of cases) {
    await t.test(c.name, async () => {
      const res = await api(c.method, c.body);
      assert.equal(res.status, c.status);
      assert.equal(res.type, "application/json");
      assert.deepEqual(res.json, { status: "error", message: c.message });
    });
  }
  await t.test("HEAD", async () => {
    const res = await fetch(`${panel.url}/api/services`, { method: "HEAD", headers: { Cookie: cookie } });
    assert.equal(res.status, 405);
    assert.equal(res.headers.get("content-type"), "application/json");
  });
  assert.equal(calls().slice(made), "", "no systemctl ran");

  await t.test("a GET with a body lists", async () => {
    const res = await request(panel, "/api/services", {
      headers: { Cookie: cookie, "Content-Type": "application/json" },
      body: '{"action":"stop","name":"cron"}',
    });
    assert.equal(res.status, 200);
    assert.equal(JSON.parse(res.text).status, "success");
    assert.ok(JSON.parse(res.text).services.length > 0);
  });
});

test("without a session: 401 and nothing runs", async () => {
  const made = calls().length;
  const res = await fetch(`${panel.url}/api/services`, { method: "POST", body: '{"action":"stop","name":"cron"}' });
  assert.equal(res.status, 401);
  assert.equal(calls().slice(made), "");
});

test("a systemctl that fails, lists nothing, or mixes its two outputs", async (t) => {
  // Its own systemctl first on PATH: MODE (a file beside it) says how to behave.
  const bin = mkdtempSync(join(tmpdir(), "vt-svc-bin-"));
  chmodSync(bin, 0o755);
  writeFileSync(
    join(bin, "systemctl"),
    `#!/bin/bash
mode=$(cat "${bin}/MODE")
case $1 in
  list-units) [[ $mode == fail ]] && { echo "Failed to connect to bus: No such file or directory" >&2; exit 1; }; exit 0 ;;
  *) echo out-1; echo err-1 >&2; echo out-2; echo err-2 >&2; exit 0 ;;
esac
`,
    { mode: 0o755 },
  );
  const own = await startPanel({ env: { PATH: `${bin}:${process.env.PATH}` } });
  t.after(async () => {
    await own.stop();
    rmSync(bin, { recursive: true, force: true });
  });
  const ownCookie = await login(own, TEST_USER, TEST_PASSWORD);
  const call = (method, body) =>
    fetch(`${own.url}/api/services`, {
      method,
      headers: { Cookie: ownCookie },
      body: body && JSON.stringify(body),
    }).then((r) => r.json());

  writeFileSync(join(bin, "MODE"), "fail");
  assert.deepEqual(await call("GET"), {
    status: "error",
    message: "Failed to list services: exit status 1",
    output: "Failed to connect to bus: No such file or directory",
  });

  writeFileSync(join(bin, "MODE"), "empty");
  assert.deepEqual(await call("GET"), { status: "success", message: "Found 0 services" });

  // One pipe for both outputs: the log line has them in the order written.
  const out = own.stdout().length;
  assert.equal((await call("POST", { action: "restart", name: "x" })).status, "success");
  await own.waitFor(/>>> Service x restartd successfully\nout-1\nerr-1\nout-2\nerr-2\n\n/, 5000, out);
});
