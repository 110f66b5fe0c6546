// /api/php against the real php-cli and PHP-FPM (the sandbox's 8.4 and 8.3,
// played by the installed version; see tests/sandbox/run).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import {
  readFileSync,
  writeFileSync,
  renameSync,
  existsSync,
  statSync,
  chmodSync,
  truncateSync,
  mkdtempSync,
  readdirSync,
  rmSync,
} from "node:fs";
import { join } from "node:path";
import { startPanel, login, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

let panel, cookie;
const INI84 = "/etc/php/8.4/fpm/php.ini",
  INI83 = "/etc/php/8.3/fpm/php.ini";
const FAKE_LOG = process.env.VT_FAKE_LOG || "/run/vt-fakes.log";
// The panel's state folder (previous versions of php.ini), private to this file.
const STATE = mkdtempSync("/tmp/vt-php-state-");

before(async () => {
  panel = await startPanel({ env: { VT_STATE_DIR: STATE } });
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  await panel?.stop();
  spawnSync("systemctl", ["stop", "php8.4-fpm", "php8.3-fpm"]);
  rmSync(STATE, { recursive: true, force: true });
});

async function php(body, { raw = false } = {}) {
  const res = await fetch(`${panel.url}/api/php`, {
    method: "POST",
    headers: { Cookie: cookie, "Content-Type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  const text = await res.text();
  if (raw) return { status: res.status, text };
  assert.equal(res.status, 200, text);
  assert.equal(res.headers.get("content-type"), "application/json");
  return JSON.parse(text);
}

// The systemctl calls the panel made while `f` ran.
async function systemctlCalls(f) {
  truncateSync(FAKE_LOG, 0);
  await f();
  return readFileSync(FAKE_LOG, "utf8")
    .split("\n")
    .filter((l) => l.startsWith("systemctl"));
}

const phpOut = (...args) => execFileSync("php", args, { encoding: "utf8" });

test("GET: the command-line PHP as php itself reports it", async () => {
  const res = await fetch(`${panel.url}/api/php`, { headers: { Cookie: cookie } });
  assert.equal(res.status, 200);
  const info = await res.json();
  assert.deepEqual(Object.keys(info), [
    "version",
    "extensions",
    "ini_path",
    "sapi",
    "fpm_service",
    "fpm_version",
    "fpm_ini_path",
    "fpm_pools",
  ]);
  assert.equal(info.version, phpOut("-r", "echo PHP_VERSION;"));
  assert.equal(info.sapi, "cli");
  assert.equal(info.ini_path, phpOut("-r", "echo php_ini_loaded_file();"));
  const modules = phpOut("-m")
    .split("\n")
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith("["));
  assert.deepEqual(
    info.extensions,
    modules.map((name) => ({ name, enabled: true })),
  );
  assert.ok(info.extensions.some((e) => e.name === "Core"));
});

test("GET: the PHP-FPM the actions address, as php-fpm itself and its pool files tell", async () => {
  const get = async () => (await fetch(`${panel.url}/api/php`, { headers: { Cookie: cookie } })).json();
  const fpmVersion = (v) =>
    execFileSync(`php-fpm${v}`, ["-v"], { encoding: "utf8" }).match(/^PHP (\S+) \(fpm-fcgi\)/)[1];
  const pool = (v) => ({ name: "www", listen: `/run/php/php${v}-fpm.sock`, file: `/etc/php/${v}/fpm/pool.d/www.conf` });
  const extra = "/etc/php/8.4/fpm/pool.d/zz-app.conf";
  writeFileSync(extra, "; a second pool\n[app]\nuser = www-data\nlisten = 127.0.0.1:9009\n");
  try {
    const info = await get();
    assert.equal(info.fpm_service, "php8.4-fpm");
    assert.equal(info.fpm_version, fpmVersion("8.4"));
    assert.equal(info.fpm_ini_path, INI84);
    assert.notEqual(info.fpm_ini_path, info.ini_path); // not the command-line PHP's
    assert.deepEqual(info.fpm_pools, [pool("8.4"), { name: "app", listen: "127.0.0.1:9009", file: extra }]);
  } finally {
    rmSync(extra);
  }
  renameSync(INI84, `${INI84}.away`);
  try {
    const info = await get();
    assert.deepEqual(
      [info.fpm_service, info.fpm_version, info.fpm_ini_path, info.fpm_pools],
      ["php8.3-fpm", fpmVersion("8.3"), INI83, [pool("8.3")]],
    );
  } finally {
    renameSync(`${INI84}.away`, INI84);
  }
});

test("service actions, reading and saving address 8.4, tested by php-fpm before they count", async () => {
  assert.deepEqual(
    await systemctlCalls(async () => {
      assert.deepEqual(await php({ action: "restart" }), { status: "success", message: "PHP-FPM restarted." });
      assert.deepEqual(await php({ action: "status" }), { status: "success", message: "active" });
      assert.deepEqual(await php({ action: "stop" }), { status: "success", message: "PHP-FPM stopped." });
      assert.deepEqual(await php({ action: "status" }), { status: "success", message: "inactive" });
    }),
    [
      "systemctl restart -- php8.4-fpm",
      "systemctl is-active --quiet -- php8.4-fpm",
      "systemctl stop -- php8.4-fpm",
      "systemctl is-active --quiet -- php8.4-fpm",
    ],
  );

  const original = readFileSync(INI84, "utf8");
  assert.deepEqual(await php({ action: "read_config" }), { status: "success", message: original });

  // The production preset, exactly as the page sends it.
  const preset = ["; PHP Production Settings", "display_errors = Off", "memory_limit = 256M", "opcache.enable=1"].join(
    "\n",
  );
  chmodSync(INI84, 0o640);
  assert.deepEqual(await php({ action: "save_config", content: preset }), {
    status: "success",
    message: "Config saved and PHP-FPM restarted.",
  });
  assert.equal(readFileSync(INI84, "utf8"), preset);
  assert.equal(statSync(INI84).mode & 0o777, 0o640);
  assert.deepEqual(await php({ action: "status" }), { status: "success", message: "active" });
  assert.equal(execFileSync("php-fpm8.4", ["-i"], { encoding: "utf8" }).match(/^memory_limit => (\S+)/m)?.[1], "256M");

  // php-fpm -t exits 0 on a broken php.ini but names the line: refused, file kept.
  const broken = await php({ action: "save_config", content: "memory_limit = 64M\nx = ${\n" });
  assert.equal(broken.status, "error");
  assert.equal(broken.message, "Failed to save php.ini");
  assert.match(broken.detail, /^PHP:\s+syntax error, .* on line 2$/m);
  // The refusal names php.ini, not the temporary file php-fpm was shown.
  assert.ok(broken.detail.includes(`in ${INI84} on line 2`), broken.detail);
  assert.doesNotMatch(broken.detail, /vantorel-/);
  assert.equal(readFileSync(INI84, "utf8"), preset);

  writeFileSync(INI84, original);
  const unknown = await php({ action: "start" }, { raw: true });
  assert.deepEqual(unknown, { status: 400, text: "Unknown action\n" });
  assert.equal((await php('{"action"', { raw: true })).status, 400);
  const put = await fetch(`${panel.url}/api/php`, { method: "PUT", headers: { Cookie: cookie } });
  assert.deepEqual([put.status, await put.text()], [405, "Method not allowed\n"]);
});

test("without 8.4's php.ini every action addresses 8.3; with neither, reading fails", async () => {
  renameSync(INI84, `${INI84}.away`);
  try {
    const calls = await systemctlCalls(async () => {
      assert.deepEqual(await php({ action: "read_config" }), {
        status: "success",
        message: readFileSync(INI83, "utf8"),
      });
      assert.equal((await php({ action: "restart" })).message, "PHP-FPM restarted.");
      assert.equal((await php({ action: "status" })).message, "active");
      assert.equal((await php({ action: "save_config", content: "memory_limit = 96M\n" })).status, "success");
    });
    assert.deepEqual(calls, [
      "systemctl restart -- php8.3-fpm",
      "systemctl is-active --quiet -- php8.3-fpm",
      "systemctl restart -- php8.3-fpm",
    ]);
    assert.equal(readFileSync(INI83, "utf8"), "memory_limit = 96M\n");
    assert.ok(!existsSync(INI84));

    renameSync(INI83, `${INI83}.away`);
    try {
      assert.deepEqual(await php({ action: "read_config" }), { status: "error", message: "Could not read php.ini" });
      // The folder is there: saving makes the file.
      assert.equal((await php({ action: "save_config", content: "memory_limit = 32M\n" })).status, "success");
      assert.equal(statSync(INI83).mode & 0o777, 0o644);
    } finally {
      renameSync(`${INI83}.away`, INI83);
    }
  } finally {
    renameSync(`${INI84}.away`, INI84);
  }
});

test("save_config without content, or with nothing but blanks, is refused and php.ini stays", async () => {
  const original = readFileSync(INI84, "utf8");
  const cases = [
    [{ action: "save_config" }, "content is required\n"],
    [{ action: "save_config", content: null }, "content is required\n"],
    [{ action: "save_config", content: "" }, "Refusing to save an empty configuration\n"],
    [{ action: "save_config", content: " \n\t\r\n" }, "Refusing to save an empty configuration\n"],
  ];
  for (const [body, text] of cases)
    assert.deepEqual(await php(body, { raw: true }), { status: 400, text }, JSON.stringify(body));
  assert.equal(readFileSync(INI84, "utf8"), original);
});

// Every file under the state folder's history, with its mode.
function historyFiles(dir = join(STATE, "history")) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory()
      ? historyFiles(join(dir, e.name))
      : [{ path: join(dir, e.name), mode: statSync(join(dir, e.name)).mode & 0o777 }],
  );
}

test("previous versions: each save keeps the file it replaced, a refused one keeps nothing, any version restores", async () => {
  const original = readFileSync(INI84, "utf8");
  const known = (await php({ action: "versions" })).versions.length;
  for (const content of ["memory_limit = 100M\n", "memory_limit = 101M\n"])
    assert.equal((await php({ action: "save_config", content })).message, "Config saved and PHP-FPM restarted.");
  assert.equal((await php({ action: "save_config", content: "x = ${\n" })).status, "error");

  const listed = await php({ action: "versions" });
  assert.equal(listed.status, "success");
  const { versions } = listed;
  assert.equal(versions.length, known + 2);
  assert.deepEqual(Object.keys(versions[0]), ["id", "saved", "size"]);
  assert.match(versions[0].saved, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.ok(versions[0].id > versions[1].id, "newest first");
  assert.deepEqual(await php({ action: "read_version", id: versions[0].id }), {
    status: "success",
    content: "memory_limit = 100M\n",
  });
  assert.equal(versions[0].size, 20);
  assert.deepEqual(await php({ action: "read_version", id: versions[1].id }), { status: "success", content: original });
  for (const id of ["nope", "", "../../etc/shadow", `${versions[0].id}0`])
    assert.deepEqual(await php({ action: "read_version", id }), { status: "error", message: "No such version" });

  const files = historyFiles();
  assert.ok(files.length >= versions.length);
  assert.deepEqual(
    files.filter((f) => f.mode !== 0o600),
    [],
  );

  // Restoring is a save of the version's text, with the same test.
  const back = (await php({ action: "read_version", id: versions[1].id })).content;
  assert.equal((await php({ action: "save_config", content: back })).status, "success");
  assert.equal(readFileSync(INI84, "utf8"), original);
  assert.equal(
    (await php({ action: "read_version", id: (await php({ action: "versions" })).versions[0].id })).content,
    "memory_limit = 101M\n",
  );
});

test("a configuration another file had already broken does not block a save of php.ini", async () => {
  const original = readFileSync(INI84, "utf8");
  const pool = "/etc/php/8.4/fpm/pool.d/zz-vt-broken.conf";
  writeFileSync(pool, "[vt-broken]\nuser = www-data\nlisten = /run/php/vt-broken.sock\npm = nonsense\n");
  try {
    const saved = await php({ action: "save_config", content: "memory_limit = 99M\n" });
    assert.equal(readFileSync(INI84, "utf8"), "memory_limit = 99M\n");
    // The restart fails on the broken pool, and the reply says why.
    assert.equal(saved.status, "error");
    assert.equal(saved.message, "Config saved, but PHP-FPM failed to restart.");
    assert.match(saved.warning, /^The PHP-FPM configuration was already broken before this save: .*/s);
    assert.match(saved.warning, /zz-vt-broken\.conf|vt-broken/);
    assert.match(saved.detail, /vt-broken|Job for php8\.4-fpm\.service failed/);
    // A plain restart fails too, in php-fpm's own words (from the unit's log), in the reply and the live log.
    const from = panel.stdout().length;
    const restarted = await php({ action: "restart" });
    assert.equal(restarted.status, "error");
    assert.match(
      restarted.message,
      /^PHP-FPM failed to restart: Job for php8\.4-fpm\.service failed[^]*zz-vt-broken\.conf:4\] unable to parse value for entry 'pm'/,
    );
    await panel.waitFor(/>>> Failed to restart php8\.4-fpm:\n[^]*unable to parse value for entry 'pm'/, 5000, from);
  } finally {
    rmSync(pool, { force: true });
    writeFileSync(INI84, original);
  }
  // Mended, a broken php.ini is refused again.
  assert.equal((await php({ action: "save_config", content: "x = ${\n" })).status, "error");
  assert.equal(readFileSync(INI84, "utf8"), original);
});
