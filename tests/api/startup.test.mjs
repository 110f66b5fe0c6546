// Start-up: flags, the root check, the start-up account, config.json and the banner.
import { test } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { startPanel, freePort, TEST_USER } from "../lib/panel.mjs";

// Starts a panel that is stopped when test `t` ends.
async function start(t, opts) {
  const p = await startPanel(opts);
  t.after(() => p.stop());
  return p;
}

const WARNING =
  "WARNING: SUDO_USER not set and run_as_user not configured in config.json.\n" +
  "         User-level commands (pnpm, gemini, etc.) will run as root.\n";
const SESSION_INFO =
  "INFO: run_as_user is set to $SESSION (per-session user)\n" +
  "      During service startup, using 'root' for system operations.\n" +
  "      User commands will run as the authenticated web UI user.\n";
const banner = (port, user) =>
  `\n>>> Vantorel Running <<<\nUI: http://localhost:${port}\nUser: ${user}\n----------------------------\n`;

function listening(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

test("without root rights only the critical line is printed, even with -otp, and nothing listens", async (t) => {
  const port = await freePort();
  const p = await start(t, { asUser: "nobody", args: ["-otp", "-port", String(port)] });
  const { code } = await p.waitExit();
  assert.equal(code, 1);
  assert.equal(p.stdout(), "CRITICAL ERROR: This tool must be run as ROOT (sudo).\n");
  assert.equal(p.stderr(), "");
  assert.equal(await listening(port), false);
});

test("-h prints the usage with both flags and exits 0; an unknown flag exits 2", async (t) => {
  const cases = [
    { name: "-h", args: ["-h"], code: 0 },
    { name: "unknown flag", args: ["-bogus"], code: 2 },
    { name: "unknown flag with value", args: ["--nope=1"], code: 2 },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const p = await start(st, { args: c.args, waitListen: false });
      const { code } = await p.waitExit();
      assert.equal(code, c.code);
      const out = p.output();
      for (const s of [
        "-otp",
        "Generate a one-time password for login",
        "-port",
        "Port to run the server on (overrides config.json)",
      ]) {
        assert.ok(out.includes(s), `usage lacks ${JSON.stringify(s)}:\n${out}`);
      }
      assert.ok(!out.includes("Vantorel Running"), "the server must not start");
    });
  }
});

test("no SUDO_USER and no config.json: warnings, defaults, root, port 6432", async (t) => {
  const p = await start(t, { args: [], port: 6432 });
  assert.equal(p.proc.exitCode, null, p.output());
  assert.equal(p.stdout(), WARNING + "Config not found, using defaults...\n" + banner(6432, "root"));
});

test("which port is used: flag, then config, then 6432; both flag forms", async (t) => {
  const cases = [
    {
      name: "-port beats the config port",
      config: (f, c) => ({ port: String(c) }),
      args: (f) => ["-port", String(f)],
      expect: "flag",
    },
    { name: "-port=N form", config: () => undefined, args: (f) => [`-port=${f}`], expect: "flag" },
    { name: "config port without flag", config: (f, c) => ({ port: String(c) }), args: () => [], expect: "config" },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const flagPort = await freePort();
      const configPort = await freePort();
      const port = c.expect === "flag" ? flagPort : configPort;
      const p = await start(st, { config: c.config(flagPort, configPort), args: c.args(flagPort), port });
      assert.equal(p.proc.exitCode, null, p.output());
      assert.ok(p.stdout().endsWith(banner(port, "root")), p.stdout());
      if (c.expect === "flag" && c.config(flagPort, configPort)) assert.equal(await listening(configPort), false);
    });
  }
});

test("start-up account and config messages", async (t) => {
  const cases = [
    {
      name: "run_as_user $SESSION prints the INFO lines and uses root",
      config: { run_as_user: "$SESSION" },
      stdout: (port) => SESSION_INFO + banner(port, "root"),
    },
    {
      name: "run_as_user names an account",
      config: { run_as_user: TEST_USER },
      stdout: (port) => `Using user from config.json: ${TEST_USER}\n` + banner(port, TEST_USER),
    },
    {
      name: "SUDO_USER wins over run_as_user $SESSION, with no INFO lines",
      config: { run_as_user: "$SESSION" },
      env: { SUDO_USER: TEST_USER },
      stdout: (port) => banner(port, TEST_USER),
    },
    {
      name: "SUDO_USER without config.json",
      env: { SUDO_USER: TEST_USER },
      stdout: (port) => "Config not found, using defaults...\n" + banner(port, TEST_USER),
    },
    {
      name: 'an empty object is a config: no "Config not found" line',
      config: {},
      stdout: (port) => WARNING + banner(port, "root"),
    },
    {
      name: "invalid JSON is read as empty, silently",
      config: "this is not json",
      stdout: (port) => WARNING + banner(port, "root"),
    },
    {
      name: "a wrong-typed member is skipped, the others are taken",
      config: { port: 1, run_as_user: TEST_USER },
      args: [],
      port: 6432,
      stdout: (port) => `Using user from config.json: ${TEST_USER}\n` + banner(port, TEST_USER),
    },
    {
      name: "a number out of range is skipped like a wrong type, the others are taken",
      config: `{"port": 1e400, "run_as_user": "${TEST_USER}"}`,
      args: [],
      port: 6432,
      stdout: (port) => `Using user from config.json: ${TEST_USER}\n` + banner(port, TEST_USER),
    },
    {
      name: "a config.json that opens but cannot be read (a folder) counts as not found",
      prepare: (cwd) => mkdirSync(join(cwd, "config.json")),
      args: [],
      port: 6432,
      stdout: (port) => WARNING + "Config not found, using defaults...\n" + banner(port, "root"),
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const p = await start(st, { config: c.config, prepare: c.prepare, env: c.env, args: c.args, port: c.port });
      assert.equal(p.proc.exitCode, null, p.output());
      assert.equal(p.stdout(), c.stdout(p.port));
    });
  }
});

test("-otp shows a six-digit password for the start-up account in the banner", async (t) => {
  const p = await start(t, { config: { run_as_user: TEST_USER }, extraArgs: ["-otp"] });
  assert.match(p.otp ?? "", /^[0-9a-f]{6}$/, p.stdout());
  assert.equal(
    p.stdout(),
    `Using user from config.json: ${TEST_USER}\n` +
      `\n>>> Vantorel Running <<<\nUI: http://localhost:${p.port}\nUser: ${TEST_USER}` +
      `\nOne-Time Password: \x1b[1;32m${p.otp}\x1b[0m\n(Use this OTP with username '${TEST_USER}' to login)\n` +
      "\n----------------------------\n",
  );
});

test("fatal start-up errors are logged with a time stamp on stderr and exit 1", async (t) => {
  const busy = net.createServer();
  await new Promise((r) => busy.listen(0, r));
  t.after(() => busy.close());
  const cases = [
    {
      name: "unknown start-up account",
      config: { run_as_user: "nosuchuser" },
      stderr: /^\d.*Failed to look up user nosuchuser: .+$/m,
    },
    {
      name: "unknown SUDO_USER",
      env: { SUDO_USER: "nosuchuser" },
      stderr: /^\d.*Failed to look up user nosuchuser: .+$/m,
    },
    { name: "port in use", args: ["-port", String(busy.address().port)], stderr: /^\d.*\S/m },
    { name: "port that is not a number", args: ["-port", "notaport"], stderr: /^\d.*\S/m },
  ];
  for (const c of cases) {
    await t.test(c.name, async (st) => {
      const p = await start(st, { config: c.config, env: c.env, args: c.args, waitListen: false });
      const { code } = await p.waitExit();
      assert.equal(code, 1, p.output());
      assert.match(p.stderr(), c.stderr);
    });
  }
});
