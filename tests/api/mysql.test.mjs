// /api/mysql against the real MariaDB of the sandbox (started through the
// systemctl fake), the real mysql, mysqldump and gzip, and Connector/C.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  existsSync,
  readFileSync,
  writeFileSync,
  statSync,
  readdirSync,
  mkdirSync,
  rmSync,
  realpathSync,
  mkdtempSync,
  truncateSync,
} from "node:fs";
import { join } from "node:path";
import { startPanel, login, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

const ROOT_PW = "root pw \"with\\ quotes' #1";
let rootPw = ROOT_PW;
let panel, cookie;
// The panel's state folder (previous versions of the configuration), private to this file.
const STATE = mkdtempSync("/tmp/vt-state-mysql-");
const FAKE_STATE = process.env.VT_FAKE_STATE || "/run/vt-fakes";
const FAKE_LOG = process.env.VT_FAKE_LOG || "/run/vt-fakes.log";

// The test's own client, as root over the socket.
function sql(statement, { db, password = rootPw, tcp = false } = {}) {
  // Over TCP the socket plugin cannot let root in: only the password can.
  const args = [
    "-u",
    "root",
    "-N",
    "-s",
    ...(tcp ? ["-h", "127.0.0.1", "--protocol=TCP"] : []),
    ...(db ? ["-D", db] : []),
    "-e",
    statement,
  ];
  return execFileSync("mariadb", args, { env: { ...process.env, MYSQL_PWD: password }, encoding: "utf8" }).trim();
}

function api(body, c = cookie) {
  return fetch(`${panel.url}/api/mysql`, {
    method: "POST",
    headers: { Cookie: c },
    body: typeof body === "string" ? body : JSON.stringify(body),
  }).then(async (res) => {
    const text = await res.text();
    let json;
    try {
      json = JSON.parse(text);
    } catch {
      /* plain text */
    }
    return { status: res.status, type: res.headers.get("content-type"), text, json };
  });
}
const act = async (body, c) => (await api(body, c)).json;
const optionFiles = () => readdirSync("/tmp").filter((f) => f.startsWith("vt-mysql-"));

// A fresh data folder (the systemctl fake makes one when it is empty), so that
// no earlier suite's root password matters and none of ours outlives this file.
function freshServer() {
  execFileSync("systemctl", ["stop", "mysql"]);
  for (const f of readdirSync("/var/lib/mysql")) rmSync(join("/var/lib/mysql", f), { recursive: true, force: true });
}

before(async () => {
  freshServer();
  execFileSync("systemctl", ["start", "mysql"]);
  // Password only: with the socket plugin root would get in with any password.
  execFileSync("mariadb", [
    "-e",
    `ALTER USER root@localhost IDENTIFIED VIA mysql_native_password USING PASSWORD('${ROOT_PW.replace(/[\\']/g, "\\$&")}')`,
  ]);
  sql(
    "CREATE DATABASE shop; CREATE TABLE shop.items (id INT PRIMARY KEY, name VARCHAR(20)); INSERT INTO shop.items VALUES (1,'tea'),(2,NULL)",
  );
  panel = await startPanel({ env: { VT_STATE_DIR: STATE } });
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  await panel?.stop();
  freshServer();
  rmSync(STATE, { recursive: true, force: true });
});

function hex(text) {
  return `X'${Buffer.from(text).toString("hex")}'`;
}

test("dispatch: POST only, known actions only, JSON bodies with the right types", async () => {
  const get = await fetch(`${panel.url}/api/mysql`, { headers: { Cookie: cookie } });
  assert.equal(get.status, 405);
  assert.equal(await get.text(), "Method not allowed\n");
  for (const action of ["start", "STATUS", ""]) {
    const r = await api({ action });
    assert.equal(r.status, 400);
    assert.equal(r.text, "Unknown action\n");
  }
  assert.equal((await api('{"action":')).status, 400);
  const wrongType = await api({ action: "status", port: "x" });
  assert.equal(wrongType.status, 400);
  assert.match(wrongType.text, /port/);
  const unauth = await api({ action: "status" }, "session_token=nope");
  assert.notEqual(unauth.status, 200);
});

test("status, stop and restart drive the unit", async () => {
  const st = await api({ action: "status", unknown: 1 });
  assert.equal(st.type, "application/json");
  assert.deepEqual(st.json, { status: "success", message: "", data: "active" });
  assert.deepEqual(await act({ action: "stop" }), { status: "success", message: "MySQL stopped." });
  assert.equal((await act({ action: "status" })).data, "inactive");
  assert.deepEqual(await act({ action: "restart" }), { status: "success", message: "MySQL restarted." });
  assert.equal((await act({ action: "status" })).data, "active");
});

test("backup: a gzipped dump, 0600, renamed into place only when both tools succeeded", async () => {
  // Each backup is a job: its reply names it, and the job ends as the backup did.
  const backup = async (request) => {
    const { job_id: job, ...reply } = await act({ action: "backup", ...request });
    assert.equal(typeof job, "number");
    const record = await (await fetch(`${panel.url}/api/jobs/${job}`, { headers: { Cookie: cookie } })).json();
    assert.equal(record.kind, "mysql-backup");
    assert.equal(record.state, reply.status === "success" ? "succeeded" : "failed");
    return reply;
  };
  const none = await backup({ username: "root", password: rootPw, database: "", filename: "x.sql.gz" });
  assert.deepEqual(none, { status: "error", message: "No database specified." });
  assert.ok(!existsSync(join(panel.cwd, "x.sql.gz")));

  const ok = await backup({ username: "root", password: rootPw, database: "shop", filename: "shop.sql.gz" });
  // The message names the file as used; a relative name lands in the working
  // directory, and data.path says so in full.
  const file = join(realpathSync(panel.cwd), "shop.sql.gz");
  assert.deepEqual(ok, { status: "success", message: "Saved to shop.sql.gz", data: { path: file } });
  assert.equal(statSync(file).mode & 0o777, 0o600);
  const dump = execFileSync("zcat", [file], { encoding: "utf8" });
  assert.match(dump, /INSERT INTO `items` VALUES\s*\(1,'tea'\),\s*\(2,NULL\)/);

  // A wrong password fails and leaves the good backup as it was.
  const before = readFileSync(file);
  const denied = await backup({ username: "root", password: "wrong", database: "shop", filename: "shop.sql.gz" });
  assert.equal(denied.status, "error");
  assert.match(denied.message, /^Backup failed: .*Access denied for user 'root'@'localhost'/);
  assert.deepEqual(readFileSync(file), before);

  // A database name that looks like an option stays a name.
  const trick = await backup({
    username: "root",
    password: rootPw,
    database: "--result-file=/tmp/vt-owned",
    filename: "trick.sql.gz",
  });
  assert.equal(trick.status, "error");
  assert.match(trick.message, /^Backup failed: .*Unknown database '--result-file=\/tmp\/vt-owned'/);
  assert.ok(!existsSync("/tmp/vt-owned"));
  assert.deepEqual(
    readdirSync(panel.cwd).filter((f) => f.startsWith("trick")),
    [],
  );

  const unwritable = await backup({
    username: "root",
    password: rootPw,
    database: "shop",
    filename: "/nonexistent/b.sql.gz",
  });
  assert.deepEqual(unwritable, { status: "error", message: "Backup failed: No such file or directory" });

  const dated = await backup({ username: "root", password: rootPw, database: "shop" });
  const name = dated.message.match(/^Saved to (mysql_backup_\d{8}_\d{6}\.sql\.gz)$/)?.[1];
  assert.ok(name, dated.message);
  assert.equal(dated.data.path, join(realpathSync(panel.cwd), name));
  assert.ok(existsSync(join(panel.cwd, name)));
  assert.deepEqual(optionFiles(), []);
});

test("list_backups: the gzipped files of the backups folder, newest first, with their full paths", async () => {
  const folder = realpathSync(panel.cwd);
  for (const f of readdirSync(folder)) if (f.endsWith(".gz")) rmSync(join(folder, f));
  assert.deepEqual(await act({ action: "list_backups" }), {
    status: "success",
    message: "",
    data: { folder, backups: [] },
  });

  for (const name of ["older.sql.gz", "newer.sql.gz"]) {
    assert.equal(
      (await act({ action: "backup", username: "root", password: rootPw, database: "shop", filename: name })).status,
      "success",
    );
  }
  // Dated apart, whatever the clock's resolution; the rest is no backup: a link, a folder, a file not gzipped,
  // and a dump still being written.
  execFileSync("touch", ["-d", "2025-02-03 09:05:07", join(folder, "older.sql.gz")]);
  execFileSync("ln", ["-s", "/etc/passwd", join(folder, "link.gz")]);
  mkdirSync(join(folder, "dir.gz"));
  writeFileSync(join(folder, "notes.txt"), "x");
  writeFileSync(join(folder, "running.sql.gz.Ab12Cd"), "x");

  const { status, data } = await act({ action: "list_backups" });
  assert.equal(status, "success");
  assert.equal(data.folder, folder);
  assert.deepEqual(
    data.backups.map((b) => b.name),
    ["newer.sql.gz", "older.sql.gz"],
  );
  const [newer, older] = data.backups;
  assert.deepEqual(Object.keys(newer), ["name", "path", "size", "modified"]);
  assert.equal(newer.path, join(folder, "newer.sql.gz"));
  assert.equal(newer.size, statSync(newer.path).size);
  assert.equal(older.modified, Date.parse("2025-02-03T09:05:07") / 1000);

  // The link goes through the file manager's download.
  const got = await fetch(`${panel.url}/api/files?path=${encodeURIComponent(newer.path)}`, {
    headers: { Cookie: cookie },
  });
  assert.equal(got.status, 200);
  assert.deepEqual(Buffer.from(await got.arrayBuffer()), readFileSync(newer.path));
  rmSync(join(folder, "dir.gz"), { recursive: true });
});

test("explain: one statement, prepared from a hex literal; errors come back as the message", async () => {
  assert.deepEqual(await act({ action: "explain", password: rootPw, query: "SELECT 1" }), {
    status: "error",
    message: "Database required for EXPLAIN.",
  });
  const plan = await act({
    action: "explain",
    password: rootPw,
    database: "shop",
    query: "SELECT * FROM items WHERE name = 'a;b'",
  });
  assert.equal(plan.status, "success");
  assert.match(plan.message, /\| id +\| select_type +\| table/);
  assert.match(plan.message, /\| items +\|/);

  // A failure is answered as one, in the client's own words.
  const denied = await act({ action: "explain", password: "wrong", database: "shop", query: "SELECT 1" });
  assert.equal(denied.status, "error");
  assert.match(denied.message, /^ERROR 1045 \(28000\): Access denied for user 'root'@'localhost'/);

  const two = await act({
    action: "explain",
    password: rootPw,
    database: "shop",
    query: "SELECT 1; DELETE FROM items",
  });
  assert.equal(two.status, "error");
  assert.match(two.message, /ERROR 1064/);
  assert.equal(sql("SELECT COUNT(*) FROM shop.items"), "2");
  assert.deepEqual(optionFiles(), []);
});

test("change_password: a wrong old password changes nothing; any new password survives the trip", async () => {
  const denied = await act({ action: "change_password", old_password: "wrong", new_password: "x" });
  assert.equal(denied.status, "error");
  assert.match(denied.message, /^Failed: .*Access denied/);
  assert.equal(sql("SELECT 1"), "1");

  const odd = "n\\\"e'w\tpw #;\n`$(x)";
  assert.deepEqual(await act({ action: "change_password", old_password: rootPw, new_password: odd }), {
    status: "success",
    message: "Password changed.",
  });
  rootPw = odd;
  assert.equal(sql("SELECT 1"), "1");
  // The new password works for the tools too (option file escaping).
  assert.equal((await act({ action: "get_slow_config", password: odd })).data.log_file !== "", true);
  assert.deepEqual(await act({ action: "change_password", old_password: odd, new_password: ROOT_PW }), {
    status: "success",
    message: "Password changed.",
  });
  rootPw = ROOT_PW;
  assert.ok(!panel.output().includes(ROOT_PW) && !panel.output().includes(odd));
});

test("config: read, save, and a refused configuration put back with the server running on it", async () => {
  const file = realpathSync("/etc/mysql/my.cnf");
  const original = readFileSync(file, "utf8");
  const read = await act({ action: "read_config" });
  // The file is named beside its text (the editor shows the name).
  assert.deepEqual(read, { status: "success", message: original, data: { path: "/etc/mysql/my.cnf" } });

  const edited = original + "\n# edited by the panel\n";
  assert.deepEqual(await act({ action: "save_config", content: edited }), {
    status: "success",
    message: "Config saved and MySQL restarted.",
  });
  assert.equal(readFileSync(file, "utf8"), edited);
  assert.equal((await act({ action: "status" })).data, "active");

  const refusedText = edited + "[mysqld]\nvt_no_such_option = 1\n";
  const refused = await act({ action: "save_config", content: refusedText });
  assert.equal(refused.status, "error");
  assert.equal(refused.message, "Failed to save config.");
  assert.match(refused.detail, /unknown variable 'vt_no_such_option=1'/);
  assert.equal(readFileSync(file, "utf8"), edited);

  // The file each save replaced, newest first, once; never the refused text.
  const { versions } = await act({ action: "versions" });
  const texts = [];
  for (const v of versions) texts.push((await act({ action: "read_version", id: v.id })).content);
  assert.deepEqual(texts.slice(0, 2), [edited, original]);
  assert.ok(!texts.includes(refusedText));
  assert.equal(versions[0].size, Buffer.byteLength(edited));
  assert.deepEqual(await act({ action: "read_version", id: "x" }), { status: "error", message: "No such version" });
  // The file that was put back is the newest version already: not kept twice.
  assert.deepEqual(await act({ action: "save_config", content: edited + "# again\n" }), {
    status: "success",
    message: "Config saved and MySQL restarted.",
  });
  assert.equal((await act({ action: "versions" })).versions.length, versions.length);
  assert.equal((await act({ action: "save_config", content: edited })).status, "success");
  assert.equal((await act({ action: "versions" })).versions.length, versions.length + 1);
  assert.equal((await act({ action: "status" })).data, "active");
  assert.equal(sql("SELECT 1"), "1");

  // Once the MySQL layout's file exists, it is the one read and written.
  mkdirSync("/etc/mysql/mysql.conf.d", { recursive: true });
  writeFileSync("/etc/mysql/mysql.conf.d/mysqld.cnf", "# mine\n", { mode: 0o640 });
  try {
    assert.equal((await act({ action: "read_config" })).message, "# mine\n");
    assert.equal((await act({ action: "save_config", content: "# new\n" })).status, "success");
    assert.equal(readFileSync("/etc/mysql/mysql.conf.d/mysqld.cnf", "utf8"), "# new\n");
    assert.equal(statSync("/etc/mysql/mysql.conf.d/mysqld.cnf").mode & 0o777, 0o640);
    assert.equal(readFileSync(file, "utf8"), edited);
  } finally {
    rmSync("/etc/mysql/mysql.conf.d", { recursive: true });
  }
  writeFileSync(file, original);
});

test("slow query log: settings, entries newest first, clearing", async () => {
  assert.deepEqual(await act({ action: "get_slow_config", password: "wrong" }), {
    status: "success",
    message: "",
    data: { enabled: false, long_query_time: 0, log_file: "" },
  });
  assert.deepEqual(await act({ action: "get_slow_log", password: "wrong" }), {
    status: "error",
    message: "Could not determine log file path.",
  });
  assert.deepEqual(await act({ action: "clear_slow_log", password: "wrong" }), {
    status: "error",
    message: "Could not determine log file path.",
  });

  const refused = await act({ action: "set_slow_config", password: "wrong", enabled: true, long_query: 0.5 });
  assert.equal(refused.status, "error");
  assert.match(refused.message, /^Failed to update config: ERROR 1045 \(28000\): Access denied/);
  assert.equal((await act({ action: "get_slow_config", password: rootPw })).data.enabled, false);

  assert.deepEqual(await act({ action: "set_slow_config", password: rootPw, enabled: true, long_query: 0.5 }), {
    status: "success",
    message: "Config updated.",
  });
  let config = (await act({ action: "get_slow_config", password: rootPw })).data;
  assert.equal(config.enabled, true);
  assert.equal(config.long_query_time, 0.5);
  // MariaDB names the file relative to its data folder.
  assert.match(config.log_file, /-slow\.log$/);

  await act({ action: "set_slow_config", password: rootPw, enabled: true }); // no threshold: 0, every statement
  assert.equal((await act({ action: "get_slow_config", password: rootPw })).data.long_query_time, 0);
  sql("SELECT COUNT(*) FROM shop.items WHERE id > 0");
  sql("SELECT 'vt marker'");
  const log = await act({ action: "get_slow_log", password: rootPw });
  assert.equal(log.status, "success");
  const marker = log.data.findIndex((e) => e.query === "SELECT 'vt marker';");
  const count = log.data.findIndex((e) => e.query === "SELECT COUNT(*) FROM shop.items WHERE id > 0;");
  assert.ok(marker >= 0 && count > marker, JSON.stringify(log.data));
  assert.deepEqual(Object.keys(log.data[count]), [
    "time",
    "query_time",
    "lock_time",
    "rows_sent",
    "rows_examined",
    "query",
  ]);
  assert.equal(log.data[count].rows_sent, 1);
  assert.equal(log.data[count].rows_examined, 2);

  assert.deepEqual(await act({ action: "set_slow_config", password: rootPw, enabled: false, long_query: 10 }), {
    status: "success",
    message: "Config updated.",
  });
  assert.deepEqual(await act({ action: "clear_slow_log", password: rootPw }), {
    status: "success",
    message: "Log cleared.",
  });
  assert.deepEqual(await act({ action: "get_slow_log", password: rootPw }), {
    status: "success",
    message: "",
    data: [],
  });
  config = (await act({ action: "get_slow_config", password: rootPw })).data;
  assert.deepEqual([config.enabled, config.long_query_time], [false, 10]);
});

test("console: connect, browse, read-only queries, one handle per session", async () => {
  assert.deepEqual(await act({ action: "console_list_tables", database: "" }), {
    status: "error",
    message: "Not connected to MySQL",
  });
  const denied = await act({ action: "console_connect", password: "wrong" });
  assert.equal(denied.status, "error");
  assert.match(denied.message, /^Authentication failed: Access denied for user 'root'@'localhost'/);
  assert.deepEqual(await act({ action: "console_connect", password: rootPw, port: 1 }), {
    status: "success",
    message: "Connected successfully",
  });
  // A failed connect leaves the open one alone.
  await act({ action: "console_connect", password: "wrong" });
  assert.equal((await act({ action: "console_run_query", query: "SELECT 1" })).status, "success");

  sql("CREATE DATABASE Mysql; CREATE DATABASE sysx");
  const dbs = (await act({ action: "console_list_databases" })).data.map((d) => d.name);
  for (const hidden of ["mysql", "sys", "information_schema", "performance_schema"]) assert.ok(!dbs.includes(hidden));
  for (const shown of ["Mysql", "sysx", "shop"]) assert.ok(dbs.includes(shown), dbs.join());

  const odd = "we`ird db";
  assert.deepEqual(await act({ action: "console_create_database", database: odd }), {
    status: "success",
    message: "Database created",
  });
  assert.equal(sql(`SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ${hex(odd)}`), odd);
  const dup = await act({ action: "console_create_database", database: odd });
  assert.equal(dup.status, "error");
  assert.match(dup.message, /database exists/);
  sql("CREATE TABLE `we``ird db`.`t``1` (id INT NOT NULL, note TEXT DEFAULT NULL)");
  assert.deepEqual(await act({ action: "console_list_tables", database: odd }), {
    status: "success",
    message: "",
    data: [{ name: "t`1" }],
  });
  assert.deepEqual(await act({ action: "console_table_data", database: odd, query: "t`1" }), {
    status: "success",
    message: "",
    data: { columns: ["id", "note"], rows: [], rows_affected: 0 },
  });
  assert.deepEqual((await act({ action: "console_table_structure", database: odd, query: "t`1" })).data, [
    { field: "id", type: "int(11)", null: "NO", key: "", default: "", extra: "" },
    { field: "note", type: "text", null: "YES", key: "", default: "", extra: "" },
  ]);
  assert.deepEqual(await act({ action: "console_table_data", database: odd }), {
    status: "error",
    message: "Database and table name required",
  });
  const missing = await act({ action: "console_table_data", database: odd, query: "nope" });
  assert.deepEqual(Object.keys(missing.data), ["columns", "rows", "rows_affected", "error"]);
  assert.equal(missing.data.columns, null);
  assert.match(missing.data.error, /doesn't exist/);

  const one = await act({ action: "console_run_query", query: "  select 1" });
  assert.deepEqual(one.data, { columns: ["1"], rows: [{ 1: "1" }], rows_affected: 0 });
  const values = await api({
    action: "console_run_query",
    query: "SELECT NULL AS n, X'FF' AS b, 'x' AS n2, 'y' AS n2",
  });
  assert.ok(values.text.includes('"b":"\uFFFD"'), values.text);
  assert.deepEqual(values.json.data.rows, [{ n: null, b: "\uFFFD", n2: "y" }]);
  for (const query of ["UPDATE shop.items SET name = 1", "DROP DATABASE shop", "/* x */ SELECT 1"]) {
    assert.deepEqual(await act({ action: "console_run_query", query }), {
      status: "error",
      message: "Only SELECT, SHOW, DESCRIBE, and EXPLAIN queries are allowed",
    });
  }
  assert.deepEqual(await act({ action: "console_run_query", query: "" }), {
    status: "error",
    message: "Query is required",
  });
  const two = await act({ action: "console_run_query", query: "SELECT 1; DROP DATABASE shop" });
  assert.equal(two.status, "success");
  assert.match(two.data.error, /SQL syntax/);
  assert.equal(two.data.rows, null);
  assert.equal(sql("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'shop'"), "1");

  // Two requests of one session at once run on two connections.
  const both = await Promise.all(
    [0, 1].map(() => act({ action: "console_run_query", query: "SELECT CONNECTION_ID() AS id, SLEEP(2)" })),
  );
  assert.notEqual(both[0].data.rows[0].id, both[1].data.rows[0].id);

  assert.deepEqual(await act({ action: "console_drop_database", database: odd }), {
    status: "success",
    message: "Database dropped",
  });
  assert.deepEqual(await act({ action: "console_drop_database", database: "" }), {
    status: "error",
    message: "Database name required",
  });
  for (let i = 0; i < 2; i++)
    assert.deepEqual(await act({ action: "console_disconnect" }), { status: "success", message: "Disconnected" });
  assert.deepEqual(await act({ action: "console_list_databases" }), {
    status: "error",
    message: "Not connected to MySQL",
  });
  sql("DROP DATABASE Mysql; DROP DATABASE sysx");
});

test("console: TCP for any other host; the connection outlives a server restart", async () => {
  sql("CREATE USER vttcp@'127.0.0.1' IDENTIFIED BY 'tcp pw'; GRANT SELECT ON shop.* TO vttcp@'127.0.0.1'");
  assert.equal(
    (await act({ action: "console_connect", host: "127.0.0.1", username: "vttcp", password: "tcp pw" })).status,
    "success",
  );
  const who = await act({ action: "console_run_query", query: "SELECT CURRENT_USER() AS u" });
  assert.deepEqual(who.data.rows, [{ u: "vttcp@127.0.0.1" }]);

  assert.equal((await act({ action: "restart" })).status, "success");
  const after = await act({ action: "console_run_query", query: "SELECT COUNT(*) AS n FROM shop.items" });
  assert.deepEqual(after.data, { columns: ["n"], rows: [{ n: "2" }], rows_affected: 0 });
  const other = await act({
    action: "console_connect",
    host: "127.0.0.1",
    port: 1,
    username: "vttcp",
    password: "tcp pw",
  });
  assert.equal(other.status, "error");
  assert.match(other.message, /^Authentication failed: Can't connect to server on '127.0.0.1'/);
  await act({ action: "console_disconnect" });
  sql("DROP USER vttcp@'127.0.0.1'");
});

test("console: logging out closes the session's connection", async () => {
  sql("CREATE USER vtconsole@localhost IDENTIFIED BY 'c pw'");
  const own = await login(panel, TEST_USER, TEST_PASSWORD);
  assert.equal(
    (await act({ action: "console_connect", username: "vtconsole", password: "c pw" }, own)).status,
    "success",
  );
  const open = () => sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = 'vtconsole'");
  assert.equal(open(), "1");
  const out = await fetch(`${panel.url}/api/logout`, { headers: { Cookie: own }, redirect: "manual" });
  assert.equal(out.status, 302);
  // The client has sent its quit; the server drops the thread a moment later.
  for (let i = 0; i < 2400 && open() !== "0"; i++) await new Promise((r) => setTimeout(r, 25));
  assert.equal(open(), "0");
  sql("DROP USER vtconsole@localhost");
});

test("save_config without content, or with nothing but blanks, is refused and the file stays", async () => {
  const file = realpathSync("/etc/mysql/my.cnf");
  const original = readFileSync(file, "utf8");
  const cases = [
    [{ action: "save_config" }, "content is required\n"],
    [{ action: "save_config", content: "" }, "Refusing to save an empty configuration\n"],
    [{ action: "save_config", content: "\n  \t\n" }, "Refusing to save an empty configuration\n"],
  ];
  for (const [body, text] of cases) {
    const r = await api(body);
    assert.deepEqual([r.status, r.text], [400, text], JSON.stringify(body));
  }
  assert.equal(readFileSync(file, "utf8"), original);
});

test("a restart that takes 12 s is a slow start, not a refusal: the new file stays", async () => {
  const file = realpathSync("/etc/mysql/my.cnf");
  const original = readFileSync(file, "utf8");
  const edited = original + "\n# slow to start\n";
  writeFileSync(join(FAKE_STATE, "restart-delay"), "12\n");
  truncateSync(FAKE_LOG, 0);
  try {
    assert.deepEqual(await act({ action: "save_config", content: edited }), {
      status: "success",
      message: "Config saved and MySQL restarted.",
    });
  } finally {
    rmSync(join(FAKE_STATE, "restart-delay"), { force: true });
  }
  assert.equal(readFileSync(file, "utf8"), edited);
  const restarts = readFileSync(FAKE_LOG, "utf8")
    .split("\n")
    .filter((l) => l === "systemctl restart -- mysql");
  assert.equal(restarts.length, 1);
  assert.equal((await act({ action: "status" })).data, "active");
  writeFileSync(file, original);
});

test("clearing the slow log: a missing file stays missing, a file the server does not own is left alone", async () => {
  const datadir = sql("SELECT @@datadir");
  const missing = join(datadir, "vt-missing-slow.log");
  sql("SET GLOBAL slow_query_log = OFF; SET GLOBAL slow_query_log_file = 'vt-missing-slow.log'");
  rmSync(missing, { force: true });
  assert.deepEqual(await act({ action: "clear_slow_log", password: rootPw }), {
    status: "success",
    message: "Log cleared.",
  });
  assert.ok(!existsSync(missing));
  // The server makes it itself, as its own account, and can write it.
  sql("SET GLOBAL slow_query_log = ON");
  assert.equal(statSync(missing).uid, Number(execFileSync("id", ["-u", "mysql"], { encoding: "utf8" })));
  sql("SELECT 1");
  assert.deepEqual(await act({ action: "clear_slow_log", password: rootPw }), {
    status: "success",
    message: "Log cleared.",
  });
  assert.equal(statSync(missing).size, 0);
  sql("SET GLOBAL slow_query_log = OFF");

  // Any file the server can be pointed at: only its own regular files are emptied.
  const foreign = join(datadir, "vt-root-owned.txt");
  writeFileSync(foreign, "keep me\n");
  sql(`SET GLOBAL slow_query_log_file = '${foreign}'`);
  try {
    assert.deepEqual(await act({ action: "clear_slow_log", password: rootPw }), {
      status: "error",
      message: `Refusing to clear ${foreign}: it is not a regular file owned by mysql.`,
    });
    assert.equal(readFileSync(foreign, "utf8"), "keep me\n");
  } finally {
    sql("SET GLOBAL slow_query_log_file = 'vt-missing-slow.log'");
    rmSync(foreign, { force: true });
  }
});

test("a root that logs in through the unix socket: an empty password serves every root action", async () => {
  // Debian's MariaDB default: no usable password, the socket vouches for root.
  sql("ALTER USER root@localhost IDENTIFIED VIA mysql_native_password USING 'invalid' OR unix_socket");
  try {
    assert.notEqual((await act({ action: "get_slow_config", password: "" })).data.log_file, "");
    assert.deepEqual(await act({ action: "set_slow_config", password: "", enabled: false, long_query: 3 }), {
      status: "success",
      message: "Config updated.",
    });
    assert.equal(sql("SELECT @@long_query_time"), "3.000000");
    assert.deepEqual(await act({ action: "clear_slow_log", password: "" }), {
      status: "success",
      message: "Log cleared.",
    });
    assert.equal((await act({ action: "get_slow_log", password: "" })).status, "success");
    const plan = await act({ action: "explain", password: "", database: "shop", query: "SELECT * FROM items" });
    assert.match(plan.message, /\| id +\| select_type +\| table/);
    assert.equal(
      (await act({ action: "backup", username: "root", password: "", database: "shop", filename: "socket.sql.gz" }))
        .status,
      "success",
    );
    assert.match(execFileSync("zcat", [join(panel.cwd, "socket.sql.gz")], { encoding: "utf8" }), /INSERT INTO `items`/);

    assert.deepEqual(await act({ action: "change_password", old_password: "", new_password: ROOT_PW }), {
      status: "success",
      message: "Password changed.",
    });
    // The password now lets root in where the socket cannot vouch for it,
    // and the socket still lets root in without one: nobody is locked out.
    assert.equal(sql("SELECT 1", { password: ROOT_PW, tcp: true }), "1");
    assert.throws(() => sql("SELECT 1", { password: "wrong", tcp: true }), /Access denied/);
    assert.equal(sql("SELECT 1", { password: "" }), "1");
    assert.match(sql("SHOW CREATE USER root@localhost", { password: "" }), /OR unix_socket/);
  } finally {
    execFileSync(
      "mariadb",
      [
        "-e",
        `ALTER USER root@localhost IDENTIFIED VIA mysql_native_password USING PASSWORD('${ROOT_PW.replace(/[\\']/g, "\\$&")}')`,
      ],
      { env: { ...process.env, MYSQL_PWD: ROOT_PW } },
    );
    rootPw = ROOT_PW;
  }
});
