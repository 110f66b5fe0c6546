// /api/fleet against simulated servers: each an sshd in its own network and
// mount namespace (tests/sandbox/fleet-hosts), reached by the real Ansible
// over SSH with the panel's own key.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync, readFileSync, rmSync, mkdirSync, symlinkSync, statSync } from "node:fs";
import { execFileSync, spawnSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startPanel, login, REPO, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

const HOSTS = `${REPO}/tests/sandbox/fleet-hosts`;
const hosts = (...args) => execFileSync(HOSTS, args.map(String), { encoding: "utf8" });
const inHost = (i, ...cmd) => hosts("exec", i, ...cmd);
const addr = (i) => hosts("addr", i).trim();
const DEAD = "10.99.1.99";
const hostRun = (i) => `/run/vt-fleet/h${i}/run`; // host i's /run: its fakes' state
const until = async (fn, ms = 120000) => {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error("timed out waiting");
    await new Promise((r) => setTimeout(r, 200));
  }
};

let panel, cookie, state;
before(async () => {
  hosts("up", 4);
  state = mkdtempSync(join(tmpdir(), "vt-fleet-"));
  panel = await startPanel({ env: { VT_STATE_DIR: state } });
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  await panel?.stop();
  hosts("down");
  rmSync(state, { recursive: true, force: true });
});

async function call(path, body) {
  const res = await fetch(`${panel.url}${path}`, {
    method: body === undefined ? "GET" : "POST",
    headers: { Cookie: cookie, "Content-Type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    json = undefined;
  }
  return { status: res.status, json, text, type: res.headers.get("content-type") };
}
const fleet = (body) => call("/api/fleet", body);
const list = async () => (await fleet({ action: "list" })).json;
const byName = (l) => Object.fromEntries(l.hosts.map((h) => [h.name, h]));

// Starts a check and waits until every host it named has answered.
async function check(group) {
  const res = await fleet({ action: "check", ...(group ? { group } : {}) });
  assert.equal(res.status, 200, res.text);
  assert.equal(typeof res.json.job_id, "number");
  await until(async () => {
    const l = await list();
    return l.check_job === null && l.hosts.every((h) => !h.checking) ? l : null;
  });
  return res.json.job_id;
}

const fingerprintOf = (i) =>
  execFileSync("bash", ["-c", `ssh-keyscan -t ed25519 ${addr(i)} 2>/dev/null | ssh-keygen -lf - | awk '{print $2}'`], {
    encoding: "utf8",
  }).trim();

test("the panel key, hosts added and checked: figures from each, a reason for the dead one, keys recorded", async () => {
  const key = await call("/api/fleet/key");
  assert.equal(key.status, 200);
  assert.match(key.json.public_key, /^ssh-ed25519 \S+ /);
  assert.ok(key.json.command.includes(key.json.public_key));
  const pub = join(state, "fleet", "id_ed25519.pub");
  assert.equal(readFileSync(pub, "utf8").trim(), key.json.public_key);
  assert.equal(statSync(join(state, "fleet", "id_ed25519")).mode & 0o777, 0o600);
  for (const i of [1, 2, 3, 4]) hosts("authorize", i, pub);

  for (const [name, i, groups] of [
    ["web1", 1, ["web"]],
    ["web2", 2, ["web"]],
    ["db1", 3, ["db"]],
  ]) {
    const res = await fleet({ action: "add", name, address: addr(i), groups });
    assert.equal(res.status, 200, res.text);
  }
  assert.equal((await fleet({ action: "add", name: "gone", address: DEAD })).status, 200);
  for (const [body, words] of [
    [{ action: "add", name: "web1", address: "10.99.1.50" }, "A host named web1 already exists"],
    [{ action: "add", name: "x", address: "-oProxyCommand=touch /tmp/p" }, "Invalid address"],
    [{ action: "add", name: "x", address: "10.0.0.1", port: 70000 }, "Invalid port"],
    [{ action: "add", name: "x", address: "10.0.0.1", groups: ["a b"] }, "Invalid groups"],
    [{ action: "check", group: "nobody" }, "No hosts in group nobody"],
  ]) {
    const res = await fleet(body);
    assert.ok(res.status === 400 || res.status === 409, res.text);
    assert.equal(res.json.message, words);
  }

  const job = await check();
  const l = await list();
  assert.deepEqual(l.groups, ["db", "web"]);
  // What needs attention first: the host that could not be reached.
  assert.equal(l.hosts[0].name, "gone");
  const h = byName(l);
  for (const [name, i] of [
    ["web1", 1],
    ["web2", 2],
    ["db1", 3],
  ]) {
    const c = h[name].last_check;
    assert.equal(c.reachable, true, `${name}: ${c.error}`);
    assert.equal(c.os, `Debian GNU/Linux 12 (fleet host ${i})`);
    assert.ok(c.kernel.length > 0);
    assert.ok(c.uptime_seconds > 0 && c.load1 >= 0);
    assert.ok(c.mem_used_ratio > 0 && c.mem_used_ratio < 1);
    assert.ok(c.disk_used_ratio >= 0 && c.disk_used_ratio <= 1);
    // The sandbox's apt lists 5 upgradable packages, 3 of them from a security archive.
    assert.equal(c.updates, 5);
    assert.equal(c.security_updates, 3);
    assert.equal(c.reboot_required, false);
    assert.match(c.checked, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.deepEqual(h[name].host_keys, [{ type: "ssh-ed25519", fingerprint: fingerprintOf(i) }]);
  }
  const dead = h.gone.last_check;
  assert.equal(dead.reachable, false);
  assert.match(dead.error, /No route to host|timed out/);
  assert.deepEqual(h.gone.host_keys, []);

  // The job's transcript has a line per host, as each answered.
  const record = (await call(`/api/jobs/${job}`)).json;
  assert.equal(record.kind, "fleet-check");
  const text = record.lines.map((x) => x.text).join("\n");
  assert.match(text, /web1: Debian GNU\/Linux 12 \(fleet host 1\), 5 updates \(3 security\)/);
  assert.match(text, /gone: unreachable: /);
  // The SSH connections kept open are the panel's own, in its state folder
  // (never in root's ~/.ansible, where another Ansible could lend it one).
  assert.ok(statSync(join(state, "fleet", "cp")).isDirectory());
});

test("a changed host key stops that host until its recorded key is forgotten", async () => {
  const before = byName(await list()).db1.host_keys[0].fingerprint;
  hosts("rekey", 3);
  await check("db");
  let db1 = byName(await list()).db1;
  assert.equal(db1.last_check.reachable, false);
  assert.equal(db1.last_check.host_key_changed, true);
  assert.match(db1.last_check.error, /host key has changed/);
  assert.equal(db1.host_keys[0].fingerprint, before, "the recorded key stays");
  // Only db1 was checked: the others keep their answers.
  assert.equal(byName(await list()).web1.last_check.reachable, true);

  const forgot = await fleet({ action: "forget-key", name: "db1" });
  assert.equal(forgot.status, 200, forgot.text);
  await check("db");
  db1 = byName(await list()).db1;
  assert.equal(db1.last_check.reachable, true, db1.last_check.error);
  assert.equal(db1.host_keys[0].fingerprint, fingerprintOf(3));
  assert.notEqual(db1.host_keys[0].fingerprint, before);
});

test("upgrade in batches: per-host results in order, and a failing host stops the next batch", async () => {
  // web2's curl fails to configure (its post-installation script exits 1).
  mkdirSync(`${hostRun(2)}/vt-fakes/apt`, { recursive: true });
  writeFileSync(`${hostRun(2)}/vt-fakes/apt/failing`, "curl\n");
  const res = await fleet({ action: "run", hosts: ["web1", "web2", "db1"], task: "upgrade", serial: "1" });
  assert.equal(res.status, 200, res.text);
  assert.equal(res.json.status, "error");
  assert.deepEqual(
    res.json.results.map((r) => [r.host, r.status, r.batch]),
    [
      ["web1", "changed", 1],
      ["web2", "failed", 2],
      ["db1", "not run", null],
    ],
  );
  assert.match(res.json.results[1].message, /dpkg returned an error code/);
  assert.match(res.json.message, /^Failed on web2: /);
  assert.match(res.json.message, /Not run \(stopped after the failed batch\): db1/);
  assert.equal(res.json.batches, 2);
  // web1 was upgraded, web2 kept what failed, db1 was never touched.
  assert.equal(readFileSync(`${hostRun(1)}/vt-fakes/apt/upgradable`, "utf8"), "");
  assert.match(readFileSync(`${hostRun(2)}/vt-fakes/apt/upgradable`, "utf8"), /^curl\//m);
  assert.doesNotMatch(readFileSync(`${hostRun(3)}/vt-fakes.log`, "utf8"), /upgrade/);

  // Security updates only, on a group: the other two packages stay.
  const sec = await fleet({ action: "run", group: "db", task: "upgrade-security" });
  assert.equal(sec.json.status, "success", sec.json.message);
  assert.deepEqual(
    sec.json.results.map((r) => [r.host, r.status]),
    [["db1", "changed"]],
  );
  const left = readFileSync(`${hostRun(3)}/vt-fakes/apt/upgradable`, "utf8")
    .trim()
    .split("\n");
  assert.equal(left.length, 2);
  assert.ok(
    left.every((l) => !/security/.test(l.split(" ")[0])),
    left.join("\n"),
  );

  for (const [body, words] of [
    [{ action: "run", hosts: ["web1"], task: "rm -rf" }, "Invalid task"],
    [{ action: "run", hosts: ["nobody"], task: "upgrade" }, "Unknown host: nobody"],
    [{ action: "run", hosts: ["web1"], task: "upgrade", serial: "0%" }, "Invalid serial"],
    [{ action: "run", hosts: ["web1"], task: "restart-service", service: "--help" }, "Invalid service"],
    [{ action: "run", hosts: ["web1"], task: "reboot" }, "None of these hosts needs a reboot (as of its last check)"],
  ]) {
    const r = await fleet(body);
    assert.ok(r.status >= 400, r.text);
    assert.equal(r.json.message, words);
  }

  const restart = await fleet({ action: "run", hosts: ["web1"], task: "restart-service", service: "cron" });
  assert.equal(restart.json.status, "success", restart.json.message);
  assert.match(readFileSync(`${hostRun(1)}/vt-fakes.log`, "utf8"), /^systemctl restart -- cron$/m);
});

test("the exported profile makes a fresh host match, and a second run changes nothing", async () => {
  // What this panel manages here: a site and its link, root's crontab, a firewall rule.
  writeFileSync("/etc/nginx/sites-available/fleet.test", "server {\n\tlisten 8088;\n\tserver_name fleet.test;\n}\n");
  rmSync("/etc/nginx/sites-enabled/fleet.test", { force: true });
  symlinkSync("/etc/nginx/sites-available/fleet.test", "/etc/nginx/sites-enabled/fleet.test");
  execFileSync("crontab", ["-"], { input: "# fleet\n17 3 * * * /usr/local/bin/fleet-backup --all\n" });
  execFileSync("ufw", ["allow", "8088/tcp"]);

  const res = await call("/api/fleet/profile.yml");
  assert.equal(res.status, 200);
  assert.match(res.type, /yaml/);
  const book = join(state, "profile.yml");
  writeFileSync(book, res.text);
  const inv = join(state, "fresh.yml");
  writeFileSync(inv, `all:\n  hosts:\n    fresh:\n      ansible_host: "${addr(4)}"\n      ansible_user: root\n`);
  const apply = () => {
    const run = spawnSync("ansible-playbook", ["-i", inv, book], {
      encoding: "utf8",
      env: {
        ...process.env,
        ANSIBLE_CONFIG: join(state, "fleet", "ansible.cfg"),
        ANSIBLE_HOME: join(state, "fleet", "ansible"),
      },
    });
    const out = run.stdout;
    assert.equal(
      run.status,
      0,
      out
        .split("\n")
        .filter((l) => /runner_on_(failed|unreachable)/.test(l))
        .join("\n") + run.stderr,
    );
    const events = out
      .split("\n")
      .filter((l) => l.startsWith("{"))
      .map((l) => JSON.parse(l));
    const stats = events.find((e) => e._event === "v2_playbook_on_stats").stats.fresh;
    const changedTasks = events
      .filter((e) => e._event === "v2_runner_on_ok" && e.hosts.fresh.changed)
      .map((e) => `${e.task.name}: ${JSON.stringify(e.hosts.fresh.stdout ?? e.hosts.fresh.diff ?? "")}`);
    return { ...stats, stats, changedTasks };
  };
  const first = apply();
  assert.equal(first.failures, 0);
  assert.ok(first.changed >= 3, JSON.stringify(first));
  const second = apply();
  assert.equal(second.stats.changed, 0, second.changedTasks.join("\n"));

  assert.equal(
    inHost(4, "cat", "/etc/nginx/sites-available/fleet.test"),
    readFileSync("/etc/nginx/sites-available/fleet.test", "utf8"),
  );
  assert.equal(inHost(4, "readlink", "/etc/nginx/sites-enabled/fleet.test"), "/etc/nginx/sites-available/fleet.test\n");
  assert.match(inHost(4, "crontab", "-l"), /^17 3 \* \* \* \/usr\/local\/bin\/fleet-backup --all$/m);
  assert.match(inHost(4, "ufw", "show", "added"), /^ufw allow 8088\/tcp$/m);
});
