// /api/firewall and /firewall against the real ufw, in the sandbox's own
// network namespace with its private /etc/ufw: each action, then the status
// as ufw itself reports it.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startPanel, login, request, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";
import { ufw, resetUfw } from "../lib/ufw.mjs";
import { spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";

function run(...args) {
  const r = spawnSync(args[0], args.slice(1), { encoding: "utf8" });
  assert.equal(r.status, 0, `${args.join(" ")}: ${r.stdout}${r.stderr}`);
}

const skip = !process.env.VT_SANDBOX && "changes the firewall: runs inside tests/sandbox/run only";

// The machine may have an SSH server (the fleet's tests install one), whose
// ports switching on lets in first. The tests here choose what sshd says: a
// stand-in first on PATH answers `sshd -T` with the text of /run/vt-sshd-T
// when that exists and fails as sshd does without host keys otherwise, and
// /etc/ssh is a tmpfs of this file's own.
const SSHD = "/usr/local/sbin/sshd",
  SSHD_ANSWER = "/run/vt-sshd-T";
const sshSkip = skip || (!existsSync("/etc/ssh") && "the machine has no /etc/ssh to mount over");

let panel, cookie;
before(async () => {
  if (skip) return;
  mkdirSync("/usr/local/sbin", { recursive: true });
  writeFileSync(
    SSHD,
    `#!/bin/sh\n[ "$1" = -T ] && [ -f ${SSHD_ANSWER} ] && exec cat ${SSHD_ANSWER}\necho "sshd: no hostkeys available -- exiting." >&2\nexit 1\n`,
    { mode: 0o755 },
  );
  if (!sshSkip) run("mount", "-t", "tmpfs", "tmpfs", "/etc/ssh");
  resetUfw();
  panel = await startPanel();
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  await panel?.stop();
  if (skip) return;
  resetUfw();
  if (!sshSkip) run("umount", "/etc/ssh");
  rmSync(SSHD, { force: true });
});

async function api(body, { method = "POST", session = cookie } = {}) {
  const res = await request(panel, "/api/firewall", {
    method,
    headers: { ...(session ? { Cookie: session } : {}), "Content-Type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  return { ...res, type: res.headers["content-type"] };
}

async function status() {
  const res = await api({ action: "status" });
  assert.equal(res.status, 200);
  assert.equal(res.type, "application/json");
  return JSON.parse(res.text);
}

async function ok(body) {
  const res = await api(body);
  assert.equal(res.status, 200, res.text);
  assert.equal(res.type, "application/json");
  assert.equal(res.text, '{"status":"ok"}\n');
}

test("enable, allow, numbered status, delete, disable: each seen by ufw itself", { skip }, async () => {
  assert.deepEqual(await status(), { enabled: false, rules: null });
  assert.equal((await api({ action: "status" })).text, '{"enabled":false,"rules":null}\n');

  // Switching on first lets the panel's own port in, and says so.
  const from = panel.stdout().length;
  await ok({ action: "toggle" });
  await panel.waitFor(
    new RegExp(
      `>>> Firewall: allowing ${panel.port}/tcp \\(this panel's port\\) before enabling, so the panel stays reachable\\n`,
    ),
    5000,
    from,
  );
  assert.match(ufw("status"), /^Status: active$/m);
  assert.deepEqual(await status(), {
    enabled: true,
    rules: [
      // The way in for the administrator is marked: removing it may cut the connection.
      {
        id: 1,
        to: `${panel.port}/tcp`,
        action: "ALLOW IN",
        from: "Anywhere",
        log: "",
        comment: "",
        lets_in: "this panel",
      },
      {
        id: 2,
        to: `${panel.port}/tcp (v6)`,
        action: "ALLOW IN",
        from: "Anywhere (v6)",
        log: "",
        comment: "",
        lets_in: "this panel",
      },
    ],
  });

  await ok({ action: "add", port: "8080" });
  await ok({ action: "add", port: "2222/tcp" });
  assert.match(ufw("status"), /^8080 +ALLOW +Anywhere/m);
  const listed = await status();
  assert.deepEqual(
    listed.rules.map((r) => [r.id, r.to, r.action]),
    [
      [1, `${panel.port}/tcp`, "ALLOW IN"],
      [2, "8080", "ALLOW IN"],
      [3, "2222/tcp", "ALLOW IN"],
      [4, `${panel.port}/tcp (v6)`, "ALLOW IN"],
      [5, "8080 (v6)", "ALLOW IN"],
      [6, "2222/tcp (v6)", "ALLOW IN"],
    ],
  );

  // Rule 2 goes; ufw's question is answered "y".
  await ok({ action: "delete", id: 2 });
  assert.doesNotMatch(ufw("status"), /^8080 +ALLOW/m);
  assert.deepEqual(
    (await status()).rules.map((r) => r.to),
    [`${panel.port}/tcp`, "2222/tcp", `${panel.port}/tcp (v6)`, "8080 (v6)", "2222/tcp (v6)"],
  );

  await ok({ action: "toggle" });
  assert.match(ufw("status"), /^Status: inactive$/m);
  assert.deepEqual(await status(), { enabled: false, rules: null });

  // On again: the rule for the panel is still there, so nothing is added or said.
  const again = panel.stdout().length;
  await ok({ action: "toggle" });
  assert.equal((await status()).rules.length, 5);
  assert.doesNotMatch(panel.stdout().slice(again), /allowing/);
  await ok({ action: "toggle" });
  assert.equal((await status()).enabled, false);
});

test(
  'a rule that already lets the panel in is enough; a comment saying "inactive" changes nothing',
  { skip },
  async () => {
    resetUfw();
    ufw(
      "allow",
      "from",
      "127.0.0.0/8",
      "to",
      "any",
      "port",
      String(panel.port),
      "proto",
      "tcp",
      "comment",
      "panel, inactive elsewhere",
    );
    const from = panel.stdout().length;
    await ok({ action: "toggle" });
    const s = await status();
    assert.equal(s.enabled, true);
    assert.deepEqual(s.rules, [
      {
        id: 1,
        to: `${panel.port}/tcp`,
        action: "ALLOW IN",
        from: "127.0.0.0/8",
        log: "",
        comment: "panel, inactive elsewhere",
        lets_in: "this panel",
      },
    ]);
    assert.doesNotMatch(panel.stdout().slice(from), /allowing/);
    resetUfw();
  },
);

test("the rule table shows sources, IPv6 rules and comments as ufw has them", { skip }, async () => {
  resetUfw();
  ufw("--force", "enable");
  ufw("allow", "from", "10.0.0.0/8", "to", "any", "port", "22", "proto", "tcp", "comment", "office net");
  ufw("deny", "from", "2001:db8::/32", "to", "any", "port", "25");
  ufw("allow", "log", "8443/tcp");
  const { rules } = await status();
  assert.deepEqual(rules, [
    { id: 1, to: "22/tcp", action: "ALLOW IN", from: "10.0.0.0/8", log: "", comment: "office net" },
    { id: 2, to: "8443/tcp", action: "ALLOW IN", from: "Anywhere", log: "log", comment: "" },
    { id: 3, to: "25", action: "DENY IN", from: "2001:db8::/32", log: "", comment: "" },
    { id: 4, to: "8443/tcp (v6)", action: "ALLOW IN", from: "Anywhere (v6)", log: "log", comment: "" },
  ]);
  resetUfw();
});

test(
  "port texts ufw would refuse are answered 400; what ufw itself refuses is answered with its words",
  { skip },
  async (t) => {
    resetUfw();
    ufw("--force", "enable");
    ufw("allow", "22");
    const before = ufw("status", "numbered");
    // Any change ufw makes is written to its rules or its switch: each case
    // compares those files, and ufw's own status is asked again after the last.
    const ufwFiles = () =>
      ["user.rules", "user6.rules", "ufw.conf"].map((f) => readFileSync(`/etc/ufw/${f}`, "utf8")).join("\0");
    const files = ufwFiles();
    const refusals = [
      { name: "GET", method: "GET", body: "", status: 405, text: "Method not allowed\n" },
      { name: "invalid JSON", body: '{"action":', status: 400, text: "invalid JSON in request body\n" },
      { name: "id as text", body: { action: "delete", id: "1" }, status: 400 },
      { name: "unknown action", body: { action: "reload" }, status: 400, text: "Unknown action\n" },
      { name: "no action", body: {}, status: 400, text: "Unknown action\n" },
      // ufw takes no "--" and reads --rootdir= and --datadir= wherever they stand.
      ...[
        "abc",
        "70000",
        "0",
        "6000:7000",
        "80,443",
        "http/udp",
        "22/sctp",
        "no such profile",
        "--rootdir=/tmp",
        "80\u0000",
        "22\n",
      ].map((port) => ({ name: `port ${JSON.stringify(port)}`, body: { action: "add", port }, status: 400, port })),
    ];
    for (const c of refusals) {
      await t.test(c.name, async () => {
        const res = await api(c.body, { method: c.method });
        assert.equal(res.status, c.status, res.text);
        if (c.text) assert.equal(res.text, c.text);
        if (c.port !== undefined) assert.ok(res.text.startsWith("Invalid port: "), res.text);
        assert.match(res.type, /^text\/plain/);
        assert.equal(ufwFiles(), files);
      });
    }
    // Nothing named, nothing to do: "ok" as ever, with why nothing changed.
    const nothing = [
      {
        name: "add with an empty port",
        body: { action: "add", port: "" },
        warning: "No port given: nothing was added",
      },
      { name: "add without a port", body: { action: "add" }, warning: "No port given: nothing was added" },
      {
        name: "delete of rule 0",
        body: { action: "delete", id: 0 },
        warning: "No rule number above 0 given: nothing was deleted",
      },
      {
        name: "delete of rule -1",
        body: { action: "delete", id: -1 },
        warning: "No rule number above 0 given: nothing was deleted",
      },
    ];
    for (const c of nothing) {
      await t.test(c.name, async () => {
        const res = await api(c.body);
        assert.equal(res.status, 200);
        assert.equal(res.type, "application/json");
        assert.deepEqual(JSON.parse(res.text), { status: "ok", warning: c.warning });
        assert.equal(ufw("status", "numbered"), before);
      });
    }
    const failures = [
      {
        name: "more ports than ufw takes",
        body: { action: "add", port: `${Array.from({ length: 16 }, (_, i) => i + 1).join(",")}/tcp` },
        message: "ERROR: Bad port",
      },
      {
        name: "delete of a rule that does not exist",
        body: { action: "delete", id: 99 },
        message: "ERROR: Could not find rule '99'",
      },
    ];
    for (const c of failures) {
      await t.test(c.name, async () => {
        const from = panel.stdout().length;
        const res = await api(c.body);
        assert.equal(res.status, 200);
        assert.equal(res.type, "application/json");
        assert.deepEqual(JSON.parse(res.text), { status: "error", message: c.message });
        assert.equal(ufwFiles(), files);
        // The live log has ufw's words too.
        await panel.waitFor(new RegExp(`>>> Firewall: ufw refused the change:\n${c.message}$`, "m"), 5000, from);
      });
    }
    assert.equal(ufw("status", "numbered"), before);
    await t.test("texts ufw takes", async () => {
      for (const port of ["8081", "8082/udp", "6000:6010/tcp", "80,443/tcp", "ssh", "domain/udp"])
        await ok({ action: "add", port });
      const added = ufw("show", "added");
      for (const rule of [
        "ufw allow 8081",
        "ufw allow 8082/udp",
        "ufw allow 6000:6010/tcp",
        "ufw allow 80,443/tcp",
        "ufw allow 53/udp",
      ])
        assert.ok(added.split("\n").includes(rule), `${rule} in\n${added}`);
    });
    const res = await api({ action: "status" }, { session: null });
    assert.equal(res.status, 401);
    resetUfw();
  },
);

// What sshd says is the test's choice (see before()).
test("switching on lets the SSH ports in first, and says so", { skip: sshSkip }, async (t) => {
  const ANSWER = SSHD_ANSWER;
  t.after(() => {
    rmSync("/etc/ssh/sshd_config", { force: true });
    rmSync(ANSWER, { force: true });
    resetUfw();
  });
  const cases = [
    { name: "Port lines of sshd_config", config: "# Port 2000\nPort 2222\nport=2200\n", ports: ["2222", "2200"] },
    { name: "sshd_config without a Port line", config: "PermitRootLogin no\n", ports: ["22"] },
    {
      name: "sshd -T before the file",
      config: "Port 2222\n",
      sshdT: "port 2022\naddressfamily any\nlistenaddress [::]:2022\nlistenaddress 0.0.0.0:2022\n",
      ports: ["2022"],
    },
    { name: "a port an added rule already lets in", config: "Port 22\n", before: ["allow", "22/tcp"], ports: [] },
    { name: "no sshd and no sshd_config", ports: [], none: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      resetUfw();
      rmSync("/etc/ssh/sshd_config", { force: true });
      rmSync(ANSWER, { force: true });
      if (c.config !== undefined) writeFileSync("/etc/ssh/sshd_config", c.config);
      if (c.sshdT) writeFileSync(ANSWER, c.sshdT);
      if (c.before) ufw(...c.before);
      const from = panel.stdout().length;
      await ok({ action: "toggle" });
      assert.match(ufw("status"), /^Status: active$/m);
      const added = ufw("show", "added").split("\n");
      for (const p of c.ports) {
        assert.ok(added.includes(`ufw allow ${p}/tcp`), `${p}/tcp in\n${added.join("\n")}`);
        await panel.waitFor(
          new RegExp(`>>> Firewall: allowing ${p}/tcp \\(SSH\\) before enabling, so SSH sessions stay open\\n`),
          5000,
          from,
        );
      }
      const said = panel.stdout().slice(from);
      assert.equal(said.match(/\(SSH\) before enabling/g)?.length ?? 0, c.ports.length, said);
      if (c.none) assert.match(said, /no SSH port to keep open/);
      // The status marks the rules that let SSH in (and the panel's), for the page's delete question.
      const marked = (await status()).rules.filter((r) => r.lets_in === "SSH").map((r) => r.to);
      const sshPorts = c.ports.length ? c.ports : c.before ? ["22"] : [];
      assert.deepEqual(marked, [...sshPorts.map((p) => `${p}/tcp`), ...sshPorts.map((p) => `${p}/tcp (v6)`)]);
      await ok({ action: "toggle" });
    });
  }
});

test("the page renders and prints its render time", { skip }, async () => {
  const from = panel.stdout().length;
  const res = await request(panel, "/firewall", { headers: { Cookie: cookie } });
  assert.equal(res.status, 200);
  assert.match(res.text, /id="firewall-app"/);
  await panel.waitFor(/\[Firewall\] Page Render: \d[^\n]*s\n/, 5000, from);
});
