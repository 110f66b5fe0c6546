// The log viewer in a real browser: the real tail through /api/logs/read,
// both selectors, a typed path, the journal (the sandbox's journalctl), the
// filter, REFRESH, the 3-second auto-refresh and a failed fetch.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync, mkdirSync, rmSync } from "node:fs";
import {
  launchBrowser,
  startOtpPanel,
  openPage,
  sessionFor,
  screenshot,
  waitForText,
  pageScrollWidth,
  DESKTOP,
  PHONE,
} from "./helpers.mjs";

const SYSLOG = Array.from({ length: 1200 }, (_, i) => `Jan  1 00:00:00 host app[1]: syslog line ${i + 1}`);
let panel, browser, session;

before(async () => {
  writeFileSync("/var/log/syslog", SYSLOG.join("\n") + "\n");
  mkdirSync("/var/log/nginx", { recursive: true });
  writeFileSync("/var/log/nginx/error.log", "2026/01/01 00:00:00 [error] 1#1: nginx says <b>hello</b>\n");
  rmSync("/var/log/auth.log", { force: true });
  panel = await startOtpPanel();
  browser = await launchBrowser();
  session = await sessionFor(panel);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  rmSync("/var/log/syslog", { force: true });
  rmSync("/var/log/nginx/error.log", { force: true });
});

// The page's clock stands still from its first script on (runFor moves it);
// every read the page asks for is recorded.
async function openLogs(viewport) {
  const opened = await openPage(browser, panel, { session, viewport });
  const { page } = opened;
  const start = Date.parse("2026-01-04T00:00:00Z");
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 3600000);
  const reads = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/logs/read") reads.push(r.postDataJSON());
  });
  await page.goto("/logs");
  return { ...opened, reads };
}

const output = (page) => page.locator("#logs-app .logs-output");
// Polls the text area until it holds exactly `text` (many lines, so not a
// text filter, which would fold its white space).
async function waitForOutput(page, text) {
  await waitForOutputMatch(page, { test: (seen) => seen === text, toString: () => JSON.stringify(text) });
}
// Polls the text area (no deadline of the page's: its clock may stand still);
// after 30 s the test fails saying what was there.
async function waitForOutputMatch(page, pattern) {
  for (const deadline = Date.now() + 30000; ;) {
    const seen = await output(page).textContent();
    if (pattern.test(seen)) return;
    if (Date.now() > deadline)
      assert.fail(`output never matched ${pattern}; it holds ${JSON.stringify(seen.slice(0, 300))}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
const lastLines = (n) => SYSLOG.slice(-n).join("\n") + "\n";

test("log viewer: reads syslog at start, then each source and line count chosen", async () => {
  const { context, page, errors, reads } = await openLogs(DESKTOP);
  try {
    await waitForOutput(page, lastLines(100));
    assert.deepEqual(reads, [{ path: "/var/log/syslog", lines: 100 }]);
    assert.equal(await page.locator("#logs-app .logs-file").innerText(), "FILE: /var/log/syslog");
    // The server's list: each installed PHP-FPM's own log, then the journal.
    await page.locator("#logs-source option", { hasText: "Systemd Journal" }).waitFor({ state: "attached" });
    const labels = await page.locator("#logs-source option").allInnerTexts();
    assert.deepEqual(
      labels.filter((l) => !l.startsWith("PHP-FPM")),
      ["System (syslog)", "Nginx Error", "Nginx Access", "MySQL Error", "Auth Log", "Systemd Journal"],
    );
    assert.ok(labels.filter((l) => /^PHP-FPM \d+\.\d+ Log$/.test(l)).length >= 1, labels.join(", "));
    assert.deepEqual(await page.locator("#logs-lines option").allInnerTexts(), ["50", "100", "500", "1000"]);
    assert.equal(await page.locator("#logs-app .logs-auto").innerText(), "AUTO_OFF");
    await screenshot(page, "logs");

    await page.locator("#logs-lines").selectOption("50");
    await waitForOutput(page, lastLines(50));
    assert.deepEqual(reads.at(-1), { path: "/var/log/syslog", lines: 50 });

    // Markup in a log line is text.
    await page.locator("#logs-source").selectOption({ label: "Nginx Error" });
    await waitForOutput(page, "2026/01/01 00:00:00 [error] 1#1: nginx says <b>hello</b>\n");
    assert.equal(await page.locator("#logs-app .logs-file").innerText(), "FILE: /var/log/nginx/error.log");
    assert.equal(await output(page).locator("b").count(), 0);

    // A missing file is said in words.
    await page.locator("#logs-source").selectOption({ label: "Auth Log" });
    await waitForOutput(page, "Error reading log: File not found: /var/log/auth.log\n");
    assert.deepEqual(
      reads.map((r) => r.path),
      ["/var/log/syslog", "/var/log/syslog", "/var/log/nginx/error.log", "/var/log/auth.log"],
    );
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("log viewer: REFRESH while loading, auto-refresh every 3 s, and a refused request", async () => {
  const { context, page, errors, reads } = await openLogs(DESKTOP);
  try {
    const refresh = page.locator("#logs-app .logs-refresh");
    const auto = page.locator("#logs-app .logs-auto");
    await waitForOutput(page, lastLines(100));

    // A read held back shows LOADING... on a disabled button.
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await page.route(
      "**/api/logs/read",
      async (route) => {
        await held;
        await route.continue();
      },
      { times: 1 },
    );
    await refresh.click();
    await waitForText(refresh, "LOADING...");
    assert.equal(await refresh.isDisabled(), true);
    release();
    await waitForText(refresh, "REFRESH");
    assert.equal(reads.length, 2);

    // Off at start: time passes and nothing is read.
    await page.clock.runFor(10000);
    assert.equal(reads.length, 2);
    await auto.click();
    assert.equal(await auto.innerText(), "AUTO_ON");
    await page.clock.runFor(2999);
    assert.equal(reads.length, 2);
    let answered = page.waitForResponse("**/api/logs/read");
    await page.clock.runFor(1);
    await answered;
    assert.equal(reads.length, 3);
    answered = page.waitForResponse("**/api/logs/read");
    await page.clock.runFor(3000);
    await answered;
    assert.equal(reads.length, 4);
    await auto.click();
    assert.equal(await auto.innerText(), "AUTO_OFF");
    await page.clock.runFor(9000);
    assert.equal(reads.length, 4);

    // A plain-text refusal is not JSON.
    await page.route(
      "**/api/logs/read",
      (route) =>
        route.fulfill({
          status: 405,
          contentType: "text/plain; charset=utf-8",
          body: "Method not allowed\n",
        }),
      { times: 1 },
    );
    await refresh.click();
    await waitForOutput(page, "ERROR: Failed to fetch logs. Method not allowed");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("log viewer: a typed path, the journal of a unit and of everything, and the filter", async () => {
  const { context, page, errors, reads } = await openLogs(DESKTOP);
  try {
    await waitForOutput(page, lastLines(100));
    const target = page.locator("#logs-target");

    // Any path below the allowed folders: typed, then OPEN.
    mkdirSync("/var/log/vt-app", { recursive: true });
    writeFileSync("/var/log/vt-app/app.log", "app one\napp two\n");
    await target.fill("/var/log/vt-app/app.log");
    await page.getByRole("button", { name: "OPEN" }).click();
    await waitForOutput(page, "app one\napp two\n");
    assert.deepEqual(reads.at(-1), { path: "/var/log/vt-app/app.log", lines: 100 });
    assert.equal(await page.locator("#logs-source option:checked").innerText(), "Typed path");
    // One outside them: the server's refusal in its words.
    await target.fill("/etc/shadow");
    await target.press("Enter");
    await waitForOutput(page, "ERROR: Failed to fetch logs. Access Denied to this path");

    // The journal: all units at first, then one typed.
    await page.locator("#logs-source").selectOption({ label: "Systemd Journal" });
    await waitForText(page.locator("#logs-app .logs-where"), "JOURNAL: all units");
    await waitForOutputMatch(page, /sshd\[21040\]/);
    assert.deepEqual(reads.at(-1), { source: "journal", unit: "", lines: 100 });
    assert.equal(await page.locator("#logs-app label", { hasText: "UNIT" }).count(), 1);
    await target.fill("nginx");
    await target.press("Enter");
    await waitForOutputMatch(page, /^Dec 15 06:58:11 web1 systemd\[1\]: Starting nginx\.service/);
    assert.deepEqual(reads.at(-1), { source: "journal", unit: "nginx", lines: 100 });
    const nginxLines = (await output(page).textContent()).trimEnd().split("\n");
    assert.ok(
      nginxLines.every((l) => /nginx/.test(l)),
      nginxLines.join("\n"),
    );
    // A unit name the server refuses.
    await target.fill("nginx; id");
    await target.press("Enter");
    await waitForOutputMatch(page, /^ERROR: Failed to fetch logs\. Invalid unit: /);
    await target.fill("nginx");
    await target.press("Enter");
    await waitForOutputMatch(page, /^Dec 15 06:58:11 web1 systemd\[1\]: Starting nginx\.service/);

    // The filter hides what does not match, in any letter case, without asking the server again.
    const asked = reads.length;
    await page.locator("#logs-filter").fill("RELOAD");
    await waitForText(page.locator("#logs-app .logs-count"), "4 of 8 lines match");
    const shown = (await output(page).textContent()).trimEnd().split("\n");
    assert.equal(shown.length, 4);
    assert.ok(
      shown.every((l) => /reload/i.test(l)),
      shown.join("\n"),
    );
    await page.locator("#logs-filter").fill("no such words");
    await waitForText(page.locator("#logs-app .logs-count"), "0 of 8 lines match");
    await waitForOutput(page, "");
    await page.locator("#logs-filter").fill("emerg");
    await waitForText(page.locator("#logs-app .logs-count"), "1 of 8 lines match");
    await screenshot(page, "logs-journal-filter");
    assert.equal(reads.length, asked);
    // It stays on through a new read.
    await page.locator("#logs-app .logs-refresh").click();
    await page.waitForResponse("**/api/logs/read");
    await waitForText(page.locator("#logs-app .logs-count"), "1 of 8 lines match");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    rmSync("/var/log/vt-app", { recursive: true, force: true });
  }
});

test("log viewer on a phone: nothing wider than the screen", async () => {
  const { context, page, errors } = await openLogs(PHONE);
  try {
    await waitForOutput(page, lastLines(100));
    assert.ok((await pageScrollWidth(page)) <= PHONE.width, "the page scrolls sideways");
    await page.locator("#logs-filter").fill("syslog line 115");
    await waitForText(page.locator("#logs-app .logs-count"), "10 of 100 lines match");
    for (const selector of [
      "#logs-source",
      "#logs-lines",
      ".logs-refresh",
      ".logs-auto",
      "#logs-target",
      ".logs-open-btn",
      "#logs-filter",
      ".logs-output",
    ]) {
      const box = await page.locator(`#logs-app ${selector}`).boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= PHONE.width, `${selector}: ${JSON.stringify(box)}`);
    }
    await screenshot(page, "logs-phone");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
