// The processes page in a real browser: the real `ps` listing, a real KILL.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { setPriority } from "node:os";
import {
  launchBrowser,
  startOtpPanel,
  openPage,
  pagesFor,
  sessionFor,
  screenshot,
  waitForText,
  pageScrollWidth,
  answerDialog,
  dialogText,
  DESKTOP,
  PHONE,
} from "./helpers.mjs";

let panel, browser, session;
const withPage = pagesFor(() => ({ browser, panel, session }));

before(async () => {
  panel = await startOtpPanel();
  browser = await launchBrowser();
  session = await sessionFor(panel);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

const rowsOf = (page) => page.locator("#processes-app tbody tr[data-pid]");

// A shell spinning at the lowest priority: busy enough to be among the 50 listed.
function spinner(...args) {
  const child = spawn("sh", ["-c", "while :; do :; done", ...args], { stdio: "ignore" });
  child.ended = new Promise((resolve) => child.once("exit", (code, signal) => resolve(signal)));
  setPriority(child.pid, 19);
  return child;
}

test("processes page: lists the top processes with their command lines and KILL ends the chosen one", async () => {
  const victim = spinner();
  try {
    await withPage(DESKTOP, async ({ page }) => {
      await page.goto("/processes");
      assert.equal(await page.locator(".page-title").innerText(), "PROCESS_MANAGER (TOP 50)");
      assert.deepEqual(
        await page
          .locator("#processes-app thead th")
          .allTextContents()
          .then((t) => t.map((x) => x.trim())),
        ["PID", "USER", "CPU %▼", "MEM %", "COMMAND", "OP"],
      );

      // The page refreshes on its own until ps lists the victim.
      const row = page.locator(`#processes-app tr[data-pid="${victim.pid}"]`);
      await row.waitFor();
      const count = await rowsOf(page).count();
      assert.ok(count >= 1 && count <= 50, `row count ${count}`);
      assert.deepEqual((await row.locator("td").allInnerTexts()).slice(0, 2), [String(victim.pid), "root"]);
      assert.equal(await row.locator(".proc-name").innerText(), "sh");
      assert.equal(await row.locator(".proc-args").innerText(), "sh -c while :; do :; done");

      // One decimal everywhere; only a CPU share above 50 is drawn as danger.
      const cells = await rowsOf(page).evaluateAll((trs) =>
        trs.map((tr) => ({
          cpu: tr.cells[2].textContent,
          mem: tr.cells[3].textContent,
          hot: tr.cells[2].classList.contains("proc-hot"),
        })),
      );
      for (const c of cells) {
        assert.match(c.cpu, /^\d+\.\d$/);
        assert.match(c.mem, /^\d+\.\d$/);
        assert.equal(c.hot, Number(c.cpu) > 50, `CPU ${c.cpu}`);
      }
      await screenshot(page, "processes");
      assert.ok((await pageScrollWidth(page)) <= DESKTOP.width);

      const posts = [];
      page.on("request", (r) => {
        if (r.method() === "POST") posts.push(r);
      });

      // Asked in the shared dialog; CANCEL kills nothing.
      await row.getByRole("button", { name: `KILL process ${victim.pid}` }).click();
      assert.match(
        await dialogText(page),
        new RegExp(`^TERMINATE PROCESS ${victim.pid}\\? sh -c while :; do :; done \\(root\\)`),
      );
      await screenshot(page, "processes-kill-dialog");
      await answerDialog(page, "CANCEL");
      assert.equal(posts.length, 0);
      assert.equal(victim.exitCode, null);

      const refetch = page.waitForRequest(
        (r) => r.method() === "GET" && new URL(r.url()).pathname === "/api/processes" && posts.length > 0,
      );
      await row.getByRole("button", { name: `KILL process ${victim.pid}` }).click();
      await answerDialog(page, "KILL");
      assert.equal(await victim.ended, "SIGKILL");
      await refetch;
      await row.waitFor({ state: "detached" });
      assert.equal(posts.length, 1);
      assert.equal(new URL(posts[0].url()).pathname, "/api/processes");
      assert.equal(posts[0].headers()["content-type"], "application/json");
      assert.deepEqual(posts[0].postDataJSON(), { action: "kill", pid: victim.pid });
      assert.equal(await page.locator(".proc-error").count(), 0);
      // A real kill says so on the page.
      await waitForText(page.locator("#processes-app .proc-notice"), `Process ${victim.pid} was sent SIGKILL`);
    });
  } finally {
    victim.kill("SIGKILL");
  }
});

test("processes page: KILL of a process that ended meanwhile says it was not killed, in kill's words", async () => {
  const victim = spinner();
  try {
    await withPage(DESKTOP, async ({ page }) => {
      await page.goto("/processes");
      const row = page.locator(`#processes-app tr[data-pid="${victim.pid}"]`);
      await row.waitFor();
      // The list stands still; the process ends behind the page's back.
      await page.getByRole("button", { name: "AUTO_ON" }).click();
      await waitForText(page.locator("#processes-app .proc-refresh"), "REFRESH"); // no listing under way
      victim.kill("SIGKILL");
      await victim.ended;
      await row.getByRole("button", { name: `KILL process ${victim.pid}` }).click();
      await answerDialog(page, "KILL");
      await waitForText(
        page.locator("#processes-app .proc-kill-error"),
        `Process ${victim.pid} was not killed: kill: (${victim.pid}): No such process`,
      );
      assert.equal(await page.locator("#processes-app .proc-notice").count(), 0);
      await screenshot(page, "processes-kill-gone");
    });
  } finally {
    victim.kill("SIGKILL");
  }
});

test("processes page: the search box and the sortable columns", async () => {
  const victim = spinner();
  try {
    await withPage(DESKTOP, async ({ page }) => {
      await page.goto("/processes");
      // Held still, so that the rows compared are the rows drawn.
      await page.locator(`#processes-app tr[data-pid="${victim.pid}"]`).waitFor();
      await page.locator(".proc-auto").click();
      await waitForText(page.locator(".proc-auto"), "AUTO_OFF");
      await waitForText(page.locator(".proc-refresh"), "REFRESH");
      const all = await rowsOf(page).count();
      const column = (cls) =>
        rowsOf(page).evaluateAll((trs, c) => trs.map((tr) => tr.querySelector(c).textContent), cls);
      const search = page.getByRole("searchbox", { name: "Search processes" });

      // By PID, by a word of the command line, by user; nothing matching says so.
      await search.fill(String(victim.pid));
      await page.waitForFunction((n) => document.querySelectorAll("#processes-app tbody tr[data-pid]").length < n, all);
      assert.ok((await column(".proc-pid")).includes(String(victim.pid)));
      const texts = async () => rowsOf(page).evaluateAll((trs) => trs.map((tr) => tr.textContent.toLowerCase()));
      for (const text of await texts()) assert.ok(text.includes(String(victim.pid)), text);
      await search.fill("WHILE :; DO");
      await waitForText(page.locator(".proc-count"), `1 / ${all}`);
      assert.deepEqual(await column(".proc-pid"), [String(victim.pid)]);
      await search.fill("root");
      const shown = await texts();
      assert.ok(shown.length > 0 && shown.every((text) => text.includes("root")), JSON.stringify(shown));
      await search.fill("no-such-process-anywhere");
      await waitForText(page.locator("#processes-app td.empty"), "// No process matches the search");
      await search.fill("");
      await waitForText(page.locator(".proc-count"), `${all} / ${all}`);

      // A header sorts by its column; a second click turns the order round.
      const sortedBy = async (label, dir, cls, value) => {
        const button = page.getByRole("button", { name: label, exact: true });
        const th = page.locator("#processes-app thead th", { has: button });
        await button.click();
        assert.equal(await th.getAttribute("aria-sort"), dir);
        const values = (await column(cls)).map(value);
        const sorted = [...values].sort((a, b) => (typeof a === "number" ? a - b : a.localeCompare(b)));
        if (dir === "descending") sorted.reverse();
        assert.deepEqual(values, sorted, `${label} ${dir}`);
        assert.equal(await page.locator('#processes-app thead th[aria-sort="none"]').count(), 4);
      };
      await sortedBy("PID", "ascending", ".proc-pid", Number);
      assert.equal((await page.locator("#processes-app thead th.col-pid").textContent()).trim(), "PID▲");
      await sortedBy("PID", "descending", ".proc-pid", Number);
      assert.equal((await page.locator("#processes-app thead th.col-pid").textContent()).trim(), "PID▼");
      await sortedBy("MEM %", "descending", ".proc-mem", Number);
      await sortedBy("USER", "ascending", ".proc-user", String);
      await sortedBy("COMMAND", "ascending", ".proc-name", String);
      await sortedBy("COMMAND", "descending", ".proc-name", String);
      await sortedBy("CPU %", "descending", ".proc-cpu", Number);
      await screenshot(page, "processes-sorted");
    });
  } finally {
    victim.kill("SIGKILL");
  }
});

test("processes page on a phone: each process a card, KILL on screen, no sideways scroll", async () => {
  const long = Array.from({ length: 40 }, (_, i) => `--option-${i}=value`);
  const victim = spinner("spin", ...long);
  try {
    await withPage(PHONE, async ({ page }) => {
      // The page's clock stands still: its 3-second refresh would re-sort the
      // rows by CPU under the test's clicks on a busy machine.
      const start = Date.parse("2025-01-01T00:00:00Z");
      await page.clock.install({ time: start });
      await page.clock.pauseAt(start + 3600000);
      await page.goto("/processes");
      const row = page.locator(`#processes-app tr[data-pid="${victim.pid}"]`);
      await row.waitFor();
      assert.ok((await pageScrollWidth(page)) <= PHONE.width, `scroll width ${await pageScrollWidth(page)}`);
      const boxes = await rowsOf(page).evaluateAll((trs) =>
        trs.map((tr) => {
          const box = (c) => tr.querySelector(c).getBoundingClientRect();
          return { name: box(".proc-name"), pid: box(".proc-pid"), kill: box(".proc-op button") };
        }),
      );
      for (const b of boxes) {
        assert.ok(b.name.bottom <= b.pid.top, "the command name comes first");
        assert.ok(b.kill.left >= 0 && b.kill.right <= PHONE.width, JSON.stringify(b.kill));
      }
      await screenshot(page, "processes-phone");
      // A long command line shows two lines; a click shows it whole.
      const args = row.locator(".proc-args");
      const clipped = () => args.evaluate((el) => el.scrollHeight > el.clientHeight + 1);
      assert.equal(await clipped(), true);
      await args.click();
      assert.equal(await args.getAttribute("aria-expanded"), "true");
      assert.equal(await clipped(), false);
      assert.equal(await args.innerText(), ["sh -c while :; do :; done spin", ...long].join(" "));
      await row.getByRole("button", { name: `KILL process ${victim.pid}` }).click();
      assert.match(await dialogText(page), new RegExp(`^TERMINATE PROCESS ${victim.pid}\\?`));
      await screenshot(page, "processes-phone-kill-dialog");
      await answerDialog(page, "CANCEL");
      assert.equal(victim.exitCode, null);
    });
  } finally {
    victim.kill("SIGKILL");
  }
});

test("processes page: auto-refresh every 3 s, the switch, REFRESH while loading, a failed fetch", async () => {
  const { context, page, errors } = await openPage(browser, panel, { session });
  try {
    // The page's clock stands still from its first script on: only runFor()
    // moves it, so the 3-second timer fires when the test says and never
    // because the machine was slow.
    const start = Date.parse("2025-01-01T00:00:00Z");
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 3600000);
    await page.addInitScript(() => {
      // Count list requests as the page makes them, so that "no request" can be
      // asserted right after the clock moves.
      window.listFetches = 0;
      const realFetch = window.fetch;
      window.fetch = function (url, options) {
        if (String(url) === "/api/processes" && (options?.method ?? "GET") === "GET") window.listFetches++;
        return realFetch.apply(this, arguments);
      };
    });
    const fetches = () => page.evaluate(() => window.listFetches);
    const refresh = page.locator("#processes-app .proc-refresh");
    const auto = page.locator("#processes-app .proc-auto");

    await page.goto("/processes");
    await rowsOf(page).first().waitFor();
    await waitForText(refresh, "REFRESH");
    assert.equal(await fetches(), 1);
    assert.equal(await auto.innerText(), "AUTO_ON");

    // Just short of 3 s nothing happens; at 3 s the timer's fetch goes out.
    // Held back, it shows "..." on REFRESH and disables it.
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await page.route(
      "**/api/processes",
      async (route) => {
        await held;
        await route.continue();
      },
      { times: 1 },
    );
    await page.clock.runFor(2999);
    assert.equal(await fetches(), 1);
    await page.clock.runFor(1);
    assert.equal(await fetches(), 2);
    await waitForText(refresh, "...");
    assert.equal(await refresh.isDisabled(), true);
    release();
    await waitForText(refresh, "REFRESH");
    assert.equal(await refresh.isEnabled(), true);

    await auto.click();
    assert.equal(await auto.innerText(), "AUTO_OFF");
    await page.clock.runFor(10000);
    assert.equal(await fetches(), 2);

    await auto.click();
    assert.equal(await auto.innerText(), "AUTO_ON");
    // A failed fetch keeps the rows and only reports to the console.
    const before = await rowsOf(page).count();
    await page.route("**/api/processes", (route) => route.abort(), { times: 1 });
    const reported = page.waitForEvent(
      "console",
      (m) => m.type() === "error" && m.text().includes("Failed to fetch processes"),
    );
    await page.clock.runFor(3000);
    assert.equal(await fetches(), 3);
    await reported;
    await waitForText(refresh, "REFRESH");
    assert.equal(await rowsOf(page).count(), before);

    await refresh.click();
    assert.equal(await fetches(), 4);
    await waitForText(refresh, "REFRESH");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
