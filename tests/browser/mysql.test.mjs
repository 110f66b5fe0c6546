// The MySQL manager page in a real browser, against the real MariaDB of the
// sandbox (started through the systemctl fake) and the real client tools.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, writeFileSync, readdirSync, rmSync, realpathSync, mkdtempSync } from "node:fs";
import { join } from "node:path";
import { startPanel, login, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";
import {
  launchBrowser,
  openPage,
  pagesFor,
  screenshot,
  waitForText,
  pageScrollWidth,
  answerDialog,
  dialogText,
  DESKTOP,
  PHONE,
} from "./helpers.mjs";

const XSS = "<img src=x onerror=window.__xss=1>";
const FIRST_PW = "root pw \"1'";
let rootPw = FIRST_PW;
let panel, browser, session;
const withPage = pagesFor(() => ({ browser, panel, session }));
// The panel's state folder (previous versions of the configuration), private to this file.
const STATE = mkdtempSync("/tmp/vt-state-mysql-browser-");

function sql(statement, { password = rootPw } = {}) {
  return execFileSync("mariadb", ["-u", "root", "-N", "-s", "-e", statement], {
    env: { ...process.env, MYSQL_PWD: password },
    encoding: "utf8",
  }).trim();
}
const hex = (text) => `X'${Buffer.from(text).toString("hex")}'`;

function freshServer() {
  execFileSync("systemctl", ["stop", "mysql"]);
  for (const f of readdirSync("/var/lib/mysql")) rmSync(join("/var/lib/mysql", f), { recursive: true, force: true });
}

before(async () => {
  freshServer();
  execFileSync("systemctl", ["start", "mysql"]);
  execFileSync("mariadb", [
    "-e",
    `ALTER USER root@localhost IDENTIFIED VIA mysql_native_password USING PASSWORD('${FIRST_PW.replace(/[\\']/g, "\\$&")}')`,
  ]);
  sql(
    "CREATE DATABASE shop; CREATE TABLE shop.items (id INT PRIMARY KEY, name VARCHAR(60) DEFAULT NULL); CREATE TABLE shop.empty_one (id INT)",
  );
  sql(`INSERT INTO shop.items VALUES (1, 'tea'), (2, NULL), (3, ${hex(XSS)})`);
  sql(`CREATE DATABASE \`${XSS}\``);
  panel = await startPanel({ env: { VT_STATE_DIR: STATE } });
  session = await login(panel, TEST_USER, TEST_PASSWORD);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await panel?.stop();
  freshServer();
  rmSync(STATE, { recursive: true, force: true });
});

// Opens /mysql in the page withPage opened. The page asks and tells in its
// own dialog and on the page: a browser alert or confirm would be a fault,
// remembered in `errors`.
async function openMysql(opened, { clock } = {}) {
  const { page } = opened;
  page.on("dialog", (d) => {
    opened.errors.push(`browser dialog: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  if (clock) {
    await page.clock.install({ time: clock });
    await page.clock.pauseAt(clock + 1000);
  }
  await page.goto("/mysql");
  return opened;
}

const badge = (page) => page.locator("#mysql-service-status");
const tab = (page, label) => page.locator(".my-tab", { hasText: label });
const button = (page, name) => page.getByRole("button", { name, exact: true });
const field = (page, label) => page.getByLabel(label, { exact: true });
const panelTitle = (page) => page.locator(".my-panel-title");
// Clicks `target` and answers the shared dialog it opens with `label`; the question asked.
async function answered(page, target, label) {
  await target.click();
  const question = await dialogText(page);
  await answerDialog(page, label);
  return question;
}
// Polls a condition outside the page (a bound turns a hang into a failure).
async function until(fn) {
  for (let i = 0; i < 12000 && !(await fn()); i++) await new Promise((r) => setTimeout(r, 25));
  assert.ok(await fn());
}

// The query editor's text, set as a user would by typing.
function setQuery(page, text) {
  return page.evaluate((t) => {
    const box = document.getElementById("mysql-query-editor");
    const ed = window.monaco.editor.getEditors().find((e) => box.contains(e.getContainerDomNode()));
    ed.setValue(t);
  }, text);
}
const queryText = (page) =>
  page.evaluate(() => {
    const box = document.getElementById("mysql-query-editor");
    return window.monaco?.editor
      .getEditors()
      .find((e) => box && box.contains(e.getContainerDomNode()))
      ?.getValue();
  });

test("shell: the service badge before and after the first reply, polling, restart and stop that ask first, the five tabs", async () => {
  let release;
  const held = new Promise((r) => {
    release = r;
  });
  const start = Date.parse("2026-03-01T10:00:00Z");
  const opened = await openPage(browser, panel, { session, viewport: DESKTOP });
  const { page, context, errors } = opened;
  try {
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
    let statusCalls = 0;
    await page.route("**/api/mysql", async (route) => {
      if (JSON.parse(route.request().postData()).action === "status" && statusCalls++ === 0) await held;
      await route.continue();
    });
    await page.goto("/mysql");
    await waitForText(badge(page), "SERVICE: UNKNOWN");
    assert.match(await badge(page).getAttribute("class"), /badge-neutral/);
    assert.deepEqual(await page.locator(".my-tab").allInnerTexts(), [
      "GENERAL_MANAGER",
      "BACKUPS",
      "SLOW_QUERY_DEBUGGER",
      "VARIABLES_EDITOR",
      "CONSOLE",
    ]);
    assert.equal(await panelTitle(page).innerText(), "DATABASE MANAGEMENT");
    release();
    await waitForText(badge(page), "SERVICE: ACTIVE");
    assert.match(await badge(page).getAttribute("class"), /badge-success/);

    // Stopped behind the page's back: the next poll, 5 s on, shows it.
    execFileSync("systemctl", ["stop", "mysql"]);
    await page.clock.runFor(4000);
    assert.equal(await badge(page).innerText(), "SERVICE: ACTIVE");
    await page.clock.runFor(1000);
    await waitForText(badge(page), "SERVICE: INACTIVE");
    assert.match(await badge(page).getAttribute("class"), /badge-danger/);

    // (RE)START asks first; then the status is asked again after the reply.
    const restarted = page.waitForResponse(
      (r) => r.url().endsWith("/api/mysql") && r.request().postData().includes('"restart"'),
    );
    assert.match(await answered(page, page.getByTitle("Restart MySQL"), "RESTART"), /^Restart the MySQL server/);
    await restarted;
    // (the reply is read a moment after it arrives; the clock moves on in steps until then)
    for (let i = 0; i < 2000 && (await badge(page).innerText()) !== "SERVICE: ACTIVE"; i++)
      await page.clock.runFor(100);
    assert.equal(await badge(page).innerText(), "SERVICE: ACTIVE");
    assert.equal(sql("SELECT 1"), "1");

    await waitForText(page.locator(".my-panel-notice .text-success"), "MySQL restarted.");

    // STOP asks; no leaves the server running, yes stops it.
    const sent = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/api/mysql")) sent.push(JSON.parse(r.postData()).action);
    });
    await page.getByTitle("Stop MySQL").click();
    assert.match(await dialogText(page), /^Stop the MySQL server\? /);
    assert.match(await page.locator(".vt-dialog button", { hasText: /^STOP$/ }).getAttribute("class"), /danger/);
    await screenshot(page, "mysql-stop-asked-desktop");
    await answerDialog(page, "CANCEL");
    assert.ok(!sent.includes("stop"));
    assert.equal(sql("SELECT 1"), "1");
    const stopped = page.waitForResponse(
      (r) => r.url().endsWith("/api/mysql") && r.request().postData().includes('"stop"'),
    );
    await answered(page, page.getByTitle("Stop MySQL"), "STOP");
    await stopped;
    for (let i = 0; i < 2000 && (await badge(page).innerText()) !== "SERVICE: INACTIVE"; i++)
      await page.clock.runFor(100);
    assert.equal(await badge(page).innerText(), "SERVICE: INACTIVE");
    await waitForText(page.locator(".my-panel-notice .text-success"), "MySQL stopped.");
    execFileSync("systemctl", ["start", "mysql"]);

    for (const [label, title] of [
      ["BACKUPS", "DATABASE BACKUPS"],
      ["SLOW_QUERY_DEBUGGER", "SLOW QUERY ANALYZER"],
      ["VARIABLES_EDITOR", "MYSQL CONFIGURATION"],
      ["CONSOLE", "SQL CONSOLE"],
      ["GENERAL_MANAGER", "DATABASE MANAGEMENT"],
    ]) {
      await tab(page, label).click();
      await waitForText(panelTitle(page), title);
      assert.match(await tab(page, label).getAttribute("class"), /active/);
    }
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("console: connect, browse, data and structure, queries, errors, create and drop; names and cells as text", async () => {
  await withPage(DESKTOP, async (opened) => {
    const { page } = await openMysql(opened);
    await tab(page, "CONSOLE").click();
    await page.getByText("Connect to MySQL to start").waitFor();
    await page.getByText("Not connected").waitFor();
    assert.equal(await field(page, "USERNAME").inputValue(), "root");
    assert.equal(await field(page, "HOST").inputValue(), "localhost");
    assert.equal(await field(page, "PORT").inputValue(), "3306");

    await field(page, "PASSWORD").fill("wrong");
    await field(page, "PASSWORD").press("Enter");
    const err = page.locator(".my-conn .text-danger");
    await err.waitFor();
    assert.match(await err.innerText(), /^Authentication failed: Access denied for user 'root'@'localhost'/);

    await field(page, "PASSWORD").fill(rootPw);
    await button(page, "CONNECT").click();
    await page.getByText("CONNECTED", { exact: true }).waitFor();
    assert.equal(await page.locator(".my-conn-who").innerText(), "root@localhost");
    const db = (name) =>
      page.locator(".my-tree-line").filter({
        has: page.locator(".my-tree-name", {
          hasText: new RegExp(`^${name.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`),
        }),
      });
    await db("shop").waitFor();
    // A database named like markup is a line of text.
    await db(XSS).waitFor();
    assert.deepEqual((await page.locator(".my-tree-name").allInnerTexts()).sort(), ["shop", XSS].sort());
    await page.locator("#mysql-query-editor .monaco-editor").waitFor();
    await page.getByText("Select a database or run a custom query").waitFor();

    // Choosing a database proposes a statement and lists its tables once opened.
    await db("shop").locator(".my-tree-name").click();
    await page.getByText("Select a table from the sidebar to view its data").waitFor();
    await until(async () => (await queryText(page)) === "SHOW TABLES FROM `shop`");
    assert.equal(await db("shop").locator(".my-toggle").innerText(), "▶");
    await db("shop").locator(".my-toggle").click();
    assert.equal(await db("shop").locator(".my-toggle").innerText(), "▼");
    await page.locator(".my-tree-table", { hasText: "items" }).click();
    await waitForText(page.locator(".my-table-name"), "shop.items");
    const data = page.locator(".my-upper table");
    await data.waitFor();
    assert.deepEqual(await data.locator("th").allInnerTexts(), ["id", "name"]);
    assert.deepEqual(
      await data.locator("tbody tr").evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent))),
      [
        ["1", "tea"],
        ["2", "NULL"],
        ["3", XSS],
      ],
    );
    assert.match(await data.locator("tbody tr").nth(1).locator("td").nth(1).getAttribute("class"), /my-null/);
    await page.getByText("Showing 3 rows (limited to 100)").waitFor();
    assert.equal(await queryText(page), "SELECT * FROM `shop`.`items` LIMIT 100");

    await button(page, "STRUCTURE").click();
    await page.locator(".my-upper table.my-structure").waitFor();
    assert.deepEqual(await page.locator(".my-structure th").allInnerTexts(), [
      "COLUMN",
      "TYPE",
      "NULL",
      "KEY",
      "DEFAULT",
      "EXTRA",
    ]);
    assert.deepEqual(
      await page
        .locator(".my-structure tbody tr")
        .evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((c) => c.textContent))),
      [
        ["id", "int(11)", "NO", "PRI", "NULL", ""],
        ["name", "varchar(60)", "YES", "", "NULL", ""],
      ],
    );
    assert.equal(await queryText(page), "DESCRIBE `shop`.`items`");
    assert.match(await button(page, "STRUCTURE").getAttribute("class"), /btn-primary/);
    await button(page, "DATA").click();
    await page.getByText("Showing 3 rows (limited to 100)").waitFor();

    await page.locator(".my-tree-table", { hasText: "empty_one" }).click();
    await page.getByText("No data found.").waitFor();
    assert.deepEqual(await page.locator(".my-upper table th").allInnerTexts(), ["id"]);

    // The editor's statement runs only on RUN; results and server errors below it.
    await setQuery(page, `SELECT name, ${hex(XSS)} AS \`${XSS}\` FROM shop.items WHERE id = 3`);
    await button(page, "RUN").click();
    const result = page.locator(".my-query-result table");
    await result.waitFor();
    assert.deepEqual(await result.locator("th").allInnerTexts(), ["name", XSS]);
    assert.deepEqual(await result.locator("td").allInnerTexts(), [XSS, XSS]);
    await setQuery(page, "SELECT * FROM shop.nope");
    await button(page, "RUN").click();
    await waitForText(page.locator(".my-query-result .text-danger"), "Table 'shop.nope' doesn't exist");
    await setQuery(page, "SELECT 1 FROM shop.items WHERE 1 = 0");
    await button(page, "RUN").click();
    await page.getByText("No results returned.").waitFor();
    // A statement the panel refuses, and one the server cannot parse: their words in the result area.
    await setQuery(page, "UPDATE shop.items SET name = 1");
    await button(page, "RUN").click();
    await waitForText(
      page.locator(".my-query-result .text-danger"),
      "Only SELECT, SHOW, DESCRIBE, and EXPLAIN queries are allowed",
    );
    assert.equal(await page.locator(".my-query-result table").count(), 0);
    assert.equal(sql("SELECT name FROM shop.items WHERE id = 1"), "tea");
    await setQuery(page, "SELECT * FRM shop.items");
    await button(page, "RUN").click();
    const syntax = page
      .locator(".my-query-result .text-danger")
      .filter({ hasText: /^You have an error in your SQL syntax; .* near 'FRM shop\.items'/ });
    await syntax.waitFor();
    // In sight: above the terminal panel, not below the fold.
    const said = await syntax.boundingBox(),
      terminal = await page.locator(".terminal").boundingBox();
    assert.ok(
      said.y >= 0 && said.y + said.height <= terminal.y + 1,
      `error ${JSON.stringify(said)}, terminal at ${terminal.y}`,
    );
    await screenshot(page, "mysql-console-error-desktop");
    await setQuery(page, "UPDATE shop.items SET name = 1");

    // Leaving the tab and coming back keeps the connection, the choice and the text.
    await tab(page, "GENERAL_MANAGER").click();
    await tab(page, "CONSOLE").click();
    await page.locator("#mysql-query-editor .monaco-editor").waitFor();
    await until(async () => (await queryText(page)) === "UPDATE shop.items SET name = 1");
    assert.equal(await page.locator(".my-table-name").innerText(), "shop.empty_one");

    // Create a database through the dialog, then drop it.
    await page.getByTitle("Create Database").click();
    const dialog = page.getByRole("dialog", { name: "CREATE_DATABASE" });
    await button(page, "CREATE").click();
    await waitForText(dialog.locator(".text-danger"), "Database name is required");
    await dialog.getByPlaceholder("my_database").fill("vt new`db");
    await dialog.getByPlaceholder("my_database").press("Enter");
    await dialog.waitFor({ state: "detached" });
    await db("vt new`db").waitFor();
    assert.equal(
      sql("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'vt new`db'"),
      "vt new`db",
    );
    await db("vt new`db").locator(".my-tree-name").click();
    await page.getByText("No tables found in this database").waitFor();
    assert.equal(
      await answered(page, button(page, "DROP DATABASE"), "DROP"),
      'Are you sure you want to DROP database "vt new`db"? This will delete ALL tables and data permanently.',
    );
    await db("vt new`db").waitFor({ state: "detached" });
    await page.getByText("Select a database or run a custom query").waitFor();
    assert.equal(sql("SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'vt new`db'"), "0");

    assert.equal(await page.locator("#mysql-view img").count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    await button(page, "DISCONNECT").click();
    await page.getByText("Not connected").waitFor();
    assert.equal(await field(page, "PASSWORD").inputValue(), "");
    assert.equal(await page.locator("#mysql-query-editor").count(), 0);
  });
});

test("root password popup: required fields, a refusal, a change the console then logs in with", async () => {
  await withPage(DESKTOP, async (opened) => {
    const { page } = await openMysql(opened);
    await page.getByRole("button", { name: /^change root password$/i }).click();
    const popup = page.getByRole("dialog", { name: "CHANGE_ROOT_PASSWORD" });
    const box = popup.locator(".my-message");
    await button(page, "CONFIRM").click();
    await waitForText(box, "Both passwords are required.");
    assert.match(await box.getAttribute("class"), /text-danger/);

    await field(page, "OLD PASSWORD").fill("wrong");
    await field(page, "NEW PASSWORD").fill("new root <pw>");
    await button(page, "CONFIRM").click();
    await box.filter({ hasText: /^Failed: .*Access denied/s }).waitFor();

    await field(page, "OLD PASSWORD").fill(rootPw);
    await button(page, "CONFIRM").click();
    // Text and colour in one wait: the popup closes itself two seconds later.
    await waitForText(popup.locator(".my-message.text-success"), "Password changed.");
    rootPw = "new root <pw>";
    await popup.waitFor({ state: "detached" });
    assert.equal(sql("SELECT 1"), "1");

    // Opened again, the popup starts with no message and empty fields.
    await page.getByRole("button", { name: /^change root password$/i }).click();
    assert.equal(await popup.locator(".my-message").count(), 0);
    assert.equal(await field(page, "OLD PASSWORD").inputValue(), "");
    await button(page, "CANCEL").click();
    await popup.waitFor({ state: "detached" });

    await tab(page, "CONSOLE").click();
    await field(page, "PASSWORD").fill(rootPw);
    await button(page, "CONNECT").click();
    await page.getByText("CONNECTED", { exact: true }).waitFor();
    await button(page, "DISCONNECT").click();
  });
});

test("backups: a dated default name, required credentials, the full path, the button held while it runs, the list with downloads", async () => {
  await withPage(DESKTOP, async (opened) => {
    const { page } = await openMysql(opened);
    const folder = realpathSync(panel.cwd);
    await page.getByRole("button", { name: /^run backup sequence$/i }).click();
    const popup = page.getByRole("dialog", { name: "DATABASE_BACKUP_SQL" });
    assert.equal(await field(page, "USERNAME").inputValue(), "root");
    assert.equal(await field(page, "DATABASE").getAttribute("placeholder"), "e.g. my_app_db");
    const name = await field(page, "OUTPUT FILENAME").inputValue();
    assert.match(name, /^backup_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.sql\.gz$/);
    const box = popup.locator(".my-message");
    await button(page, "START BACKUP").click();
    await waitForText(box, "Username and Password are required.");

    await field(page, "PASSWORD").fill(rootPw);
    await button(page, "START BACKUP").click();
    await waitForText(box, "No database specified.");
    assert.match(await box.getAttribute("class"), /text-danger/);

    // While the dump runs (its request held here) the button waits.
    let release;
    const held = new Promise((r) => {
      release = r;
    });
    await page.route("**/api/mysql", async (route) => {
      if (JSON.parse(route.request().postData()).action === "backup") await held;
      await route.continue();
    });
    await field(page, "DATABASE").fill("shop");
    await button(page, "START BACKUP").click();
    await waitForText(popup.locator(".btn-success"), "BACKING UP...");
    assert.equal(await popup.locator(".btn-success").isDisabled(), true);
    release();
    await waitForText(popup.locator(".my-message.text-success"), `Saved to ${name}`);
    // Where it went, in full, beside the message.
    await waitForText(popup.locator(".my-message-detail"), join(folder, name));
    assert.equal(await button(page, "START BACKUP").isDisabled(), false);
    await page.unroute("**/api/mysql");
    const dump = execFileSync("zcat", [join(folder, name)], { encoding: "utf8" });
    assert.match(dump, /INSERT INTO `items` VALUES/);
    await button(page, "CLOSE").click();
    await popup.waitFor({ state: "detached" });

    // The tab lists it, newest first, with a download through the file manager.
    execFileSync("touch", ["-d", "2025-02-03 09:05:07", join(folder, "older.sql.gz")]);
    await tab(page, "BACKUPS").click();
    await page.getByText(`Folder: ${folder}`).waitFor();
    const rows = page.locator(".my-backups tbody tr");
    await rows.first().waitFor();
    const names = await rows.evaluateAll((trs) => trs.map((tr) => tr.dataset.backup));
    assert.equal(names[0], name);
    assert.equal(names.at(-1), "older.sql.gz");
    assert.deepEqual(await page.locator(".my-backups th").allInnerTexts(), ["NAME", "SIZE", "DATE", ""]);
    const cells = await rows.first().locator("td").allInnerTexts();
    assert.equal(cells[0], name);
    assert.match(cells[1], /^\d+(\.\d)? (B|KiB|MiB)$/);
    assert.match(cells[2], /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/);
    assert.equal(await rows.last().locator("td").nth(1).innerText(), "0 B");
    const link = rows.first().getByRole("link", { name: `Download ${name}` });
    assert.equal(await link.getAttribute("href"), `/api/files?path=${encodeURIComponent(join(folder, name))}`);
    const [download] = await Promise.all([page.waitForEvent("download"), link.click()]);
    assert.equal(download.suggestedFilename(), name);
    assert.deepEqual(readFileSync(await download.path()), readFileSync(join(folder, name)));
    await screenshot(page, "mysql-backups-desktop");
  });
});

test("slow query tab: settings, a slow statement in the entries, its plan, clearing", async () => {
  await withPage(DESKTOP, async (opened) => {
    const { page } = await openMysql(opened);
    const posts = [];
    page.on("request", (r) => {
      if (r.url().endsWith("/api/mysql")) posts.push(JSON.parse(r.postData()).action);
    });
    await tab(page, "SLOW_QUERY_DEBUGGER").click();
    assert.deepEqual(await page.locator(".my-slow-table th").allInnerTexts(), [
      "TIMESTAMP",
      "TIME (s)",
      "LOCK (s)",
      "ROWS",
      "QUERY",
      "",
    ]);
    await page.getByText("No slow queries found.").waitFor();
    await page.getByText("Path: Unknown").waitFor();
    // Without a root password nothing is asked.
    await button(page, "FETCH CONFIG").click();
    await button(page, "REFRESH LOGS").click();
    assert.deepEqual(
      posts.filter((a) => a !== "status"),
      [],
    );

    await field(page, "ROOT PASSWORD").fill(rootPw);
    await button(page, "FETCH CONFIG").click();
    await page.getByText(/^Path: .*-slow\.log$/).waitFor();
    assert.deepEqual(
      posts.filter((a) => a !== "status"),
      ["get_slow_config"],
    );
    assert.equal(await field(page, "LOGGING ENABLED").isChecked(), false);

    await field(page, "LOGGING ENABLED").check();
    await field(page, "THRESHOLD (s)").fill("0.2");
    await button(page, "APPLY SETTINGS").click();
    await until(async () => sql("SHOW VARIABLES LIKE 'long_query_time'") === "long_query_time\t0.200000");
    assert.equal(sql("SHOW VARIABLES LIKE 'slow_query_log'"), "slow_query_log\tON");

    sql("SELECT SLEEP(0.3), COUNT(*) FROM shop.items");
    await button(page, "REFRESH LOGS").click();
    const row = page.locator(".my-slow-table tbody tr", { hasText: "SELECT SLEEP(0.3), COUNT(*) FROM shop.items;" });
    await row.waitFor();
    const cells = await row.locator("td").allInnerTexts();
    // MariaDB writes the hour unpadded: "261216 0:00:37" just after midnight.
    assert.match(cells[0], /^\d{6} {1,2}\d{1,2}:\d\d:\d\d$/);
    assert.ok(Number(cells[1]) >= 0.3, cells[1]);
    assert.match(cells[2], /^\d+\.\d{3}$/);

    await row.getByRole("button", { name: "EXPLAIN" }).click();
    await waitForText(page.locator(".my-message.text-danger"), "Select a database first!");
    await page.getByPlaceholder("Required...").fill("shop");
    await row.getByRole("button", { name: "EXPLAIN" }).click();
    const plan = page.locator(".my-pre");
    await plan.waitFor();
    assert.match(await plan.innerText(), /select_type/);

    assert.equal(
      await answered(page, button(page, "CLEAR FILE"), "CLEAR"),
      "Clear the slow query log file? Its entries are deleted.",
    );
    await page.getByText("No slow queries found.").waitFor();
    await waitForText(page.locator(".my-message.text-success"), "Log cleared.");

    await field(page, "LOGGING ENABLED").uncheck();
    await field(page, "THRESHOLD (s)").fill("10");
    await button(page, "APPLY SETTINGS").click();
    await until(async () => sql("SHOW VARIABLES LIKE 'slow_query_log'") === "slow_query_log\tOFF");
  });
});

test("configuration tab: the file on opening, presets that ask, a refused save that keeps the text and the server, an accepted save, a restored version", async () => {
  const file = realpathSync("/etc/mysql/my.cnf");
  const original = readFileSync(file, "utf8");
  try {
    await withPage(DESKTOP, async (opened) => {
      const { page } = await openMysql(opened);
      const editorText = () =>
        page.evaluate(() =>
          window.monaco?.editor
            .getEditors()
            .find((e) => document.getElementById("mysql-config-editor")?.contains(e.getContainerDomNode()))
            ?.getValue(),
        );
      const setEditor = (t) =>
        page.evaluate(
          (text) =>
            window.monaco.editor
              .getEditors()
              .find((e) => document.getElementById("mysql-config-editor").contains(e.getContainerDomNode()))
              .setValue(text),
          t,
        );
      const posts = [];
      page.on("request", (r) => {
        if (r.url().endsWith("/api/mysql")) posts.push(JSON.parse(r.postData()).action);
      });
      await tab(page, "VARIABLES_EDITOR").click();
      await page.locator("#mysql-config-editor .monaco-editor").waitFor();
      assert.deepEqual(await page.locator(".my-panel-body .my-bar .btn").allInnerTexts(), [
        "LOAD CONFIG",
        "DEFAULT",
        "DEVELOPMENT",
        "PRODUCTION",
        "SAVE & RESTART MYSQL",
      ]);
      // The file is loaded on opening, with no password and no LOAD.
      await until(async () => (await editorText()) === original);
      assert.deepEqual(posts.filter((a) => a !== "status").sort(), ["read_config", "versions"]);
      // LOAD discards edits.
      await setEditor("edited, not saved");
      await button(page, "LOAD CONFIG").click();
      await until(async () => (await editorText()) === original);

      // (each preset button runs once its module has answered: wait for the text to change)
      const preset = (label) => answered(page, button(page, label), "REPLACE");
      const asks = (label) =>
        `Replace the whole file with the ${label} preset? Nothing is saved until SAVE & RESTART MYSQL.`;
      assert.equal(await preset("PRODUCTION"), asks("PRODUCTION"));
      await until(async () => (await editorText()).startsWith("[mysqld]"));
      const production = await editorText();
      assert.match(production, /^\[mysqld\]\nuser = mysql\nbind-address = 127\.0\.0\.1\n/);
      assert.match(
        production,
        /# Production performance\ninnodb_buffer_pool_size = 1G\ninnodb_log_file_size = 256M\ninnodb_flush_log_at_trx_commit = 1\ninnodb_file_per_table = 1\nskip-name-resolve$/,
      );
      assert.equal(await preset("DEVELOPMENT"), asks("DEVELOPMENT"));
      await until(async () => (await editorText()).includes("# Development tweaks"));
      assert.match(
        await editorText(),
        /bind-address = 0\.0\.0\.0\n.*# Development tweaks\nskip-name-resolve\ninnodb_buffer_pool_size = 256M$/s,
      );
      assert.equal(await preset("DEFAULT"), asks("DEFAULT"));
      await until(async () => (await editorText()).endsWith("max_binlog_size = 100M"));
      assert.equal(
        await editorText(),
        "[mysqld]\nuser = mysql\nbind-address = 127.0.0.1\nmysqlx-bind-address = 127.0.0.1\nkey_buffer_size = 16M\n" +
          "myisam-recover-options = BACKUP\nlog_error = /var/log/mysql/error.log\nmax_binlog_size = 100M",
      );
      assert.equal(readFileSync(file, "utf8"), original);

      const refused = original + "\n[mysqld]\nvt_no_such_option = 1\n";
      await setEditor(refused);
      // No keeps the file as it is.
      await button(page, "SAVE & RESTART MYSQL").click();
      assert.match(await dialogText(page), /^Save this configuration and restart MySQL\?/);
      await answerDialog(page, "CANCEL");
      assert.ok(!posts.includes("save_config"));
      await answered(page, button(page, "SAVE & RESTART MYSQL"), "SAVE & RESTART");
      await waitForText(page.locator(".my-message.text-danger"), "Failed to save config.");
      await page
        .locator(".my-message-detail")
        .filter({ hasText: /unknown variable 'vt_no_such_option=1'/ })
        .waitFor();
      assert.equal(await editorText(), refused);
      assert.equal(readFileSync(file, "utf8"), original);
      await waitForText(badge(page), "SERVICE: ACTIVE");
      assert.equal(sql("SELECT 1"), "1");

      const accepted = original + "\n# saved from the browser\n";
      await setEditor(accepted);
      await answered(page, button(page, "SAVE & RESTART MYSQL"), "SAVE & RESTART");
      await waitForText(page.locator(".my-message.text-success"), "Config saved and MySQL restarted.");
      assert.equal(readFileSync(file, "utf8"), accepted);
      assert.equal(sql("SELECT 1"), "1");

      // The file that save replaced heads the previous versions: shown, then restored.
      const newest = page.locator(".vt-versions .vt-version").first();
      await newest.getByText(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/).waitFor();
      await newest.getByRole("button", { name: "SHOW" }).click();
      await until(async () => (await editorText()) === original);
      // The diff view marks the line the save added.
      await page.locator("#mysql-config-editor .monaco-diff-editor .line-insert").first().waitFor();
      assert.equal(readFileSync(file, "utf8"), accepted);
      assert.match(
        await answered(page, newest.getByRole("button", { name: "RESTORE" }), "RESTORE"),
        /^Restore the version saved \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC and restart MySQL\?/,
      );
      await until(() => readFileSync(file, "utf8") === original);
      await waitForText(page.locator(".my-message.text-success"), "Config saved and MySQL restarted.");
    });
  } finally {
    writeFileSync(file, original);
  }
});

for (const [size, viewport] of [
  ["desktop", DESKTOP],
  ["phone", PHONE],
]) {
  test(`every tab at ${viewport.width}x${viewport.height}, no sideways scrolling`, async () => {
    await withPage(viewport, async (opened) => {
      const { page } = await openMysql(opened);
      await waitForText(badge(page), "SERVICE: ACTIVE");
      await screenshot(page, `mysql-general-${size}`);
      // The stop question fits the screen; no leaves the server running.
      await page.getByTitle("Stop MySQL").click();
      assert.match(await dialogText(page), /^Stop the MySQL server\? /);
      const asked = await page.locator(".vt-dialog").boundingBox();
      assert.ok(asked.x >= 0 && asked.x + asked.width <= viewport.width, `dialog: ${JSON.stringify(asked)}`);
      await screenshot(page, `mysql-stop-asked-${size}`);
      await answerDialog(page, "CANCEL");
      assert.equal(sql("SELECT 1"), "1");
      await page.getByRole("button", { name: /^run backup sequence$/i }).click();
      await screenshot(page, `mysql-backup-${size}`);
      await button(page, "CANCEL").click();

      await tab(page, "BACKUPS").click();
      await page.locator(".my-backups tbody tr").first().waitFor();
      assert.ok((await pageScrollWidth(page)) <= viewport.width);
      const link = page.locator(".my-backups tbody tr").first().getByRole("link");
      const linkBox = await link.boundingBox();
      assert.ok(
        linkBox.x >= 0 && linkBox.x + linkBox.width <= viewport.width,
        `download link: ${JSON.stringify(linkBox)}`,
      );
      await screenshot(page, `mysql-backups-${size}`);

      await tab(page, "SLOW_QUERY_DEBUGGER").click();
      await field(page, "ROOT PASSWORD").fill(rootPw);
      await button(page, "FETCH CONFIG").click();
      await page.getByText(/^Path: .*-slow\.log$/).waitFor();
      assert.ok((await pageScrollWidth(page)) <= viewport.width);
      await screenshot(page, `mysql-slow-${size}`);

      await tab(page, "VARIABLES_EDITOR").click();
      await page.locator("#mysql-config-editor .monaco-editor .view-lines").waitFor();
      await field(page, "ROOT PASSWORD").fill(rootPw);
      await button(page, "LOAD CONFIG").click();
      await page.locator("#mysql-config-editor .view-line", { hasText: /\S/ }).first().waitFor();
      assert.ok((await pageScrollWidth(page)) <= viewport.width);
      await screenshot(page, `mysql-config-${size}`);

      await tab(page, "CONSOLE").click();
      await field(page, "PASSWORD").fill(rootPw);
      await button(page, "CONNECT").click();
      await page.locator(".my-tree-name", { hasText: "shop" }).click();
      await page.locator(".my-tree-line", { hasText: "shop" }).locator(".my-toggle").click();
      await page.locator(".my-tree-table", { hasText: "items" }).click();
      await page.getByText("Showing 3 rows (limited to 100)").waitFor();
      await page.locator("#mysql-query-editor .monaco-editor .view-lines").waitFor();
      await setQuery(page, "SELECT id, name, REPEAT('wide ', 40) AS wide_column FROM shop.items");
      await button(page, "RUN").click();
      await page.locator(".my-query-result table").waitFor();
      assert.ok((await pageScrollWidth(page)) <= viewport.width);
      await screenshot(page, `mysql-console-${size}`);
      await setQuery(page, "SELECT * FRM shop.items");
      await button(page, "RUN").click();
      await page
        .locator(".my-query-result .text-danger")
        .filter({ hasText: /^You have an error in your SQL syntax/ })
        .waitFor();
      assert.ok((await pageScrollWidth(page)) <= viewport.width);
      await screenshot(page, `mysql-console-error-${size}`);
      await button(page, "DISCONNECT").click();
    });
  });
}
