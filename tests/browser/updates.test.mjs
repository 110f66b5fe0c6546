// The updates page in a real browser, against the sandbox's apt.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, writeFileSync, copyFileSync, rmSync, chmodSync, utimesSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startPanel, REPO, TEST_USER } from "../lib/panel.mjs";
import {
  launchBrowser,
  openPage,
  sessionFor,
  screenshot,
  waitForText,
  pageScrollWidth,
  DESKTOP,
  PHONE,
  answerDialog,
  dialogText,
} from "./helpers.mjs";

let panel, browser, session, state;
before(async () => {
  state = mkdtempSync(join(tmpdir(), "vt-upd-"));
  chmodSync(state, 0o755);
  mkdirSync(join(state, "apt"));
  panel = await startPanel({ extraArgs: ["-otp"], env: { SUDO_USER: TEST_USER, VT_FAKE_STATE: state } });
  await panel.waitFor(/One-Time Password: /, 300000);
  browser = await launchBrowser();
  session = await sessionFor(panel);
});
after(async () => {
  await browser?.close();
  await panel?.stop();
  rmSync(state, { recursive: true, force: true });
});

// Five upgradable packages, three of them from a security archive.
const seed = () => copyFileSync(`${REPO}/tests/sandbox/fixtures/apt-upgradable.txt`, join(state, "apt", "upgradable"));
const heading = (page) => page.locator("#updates-app .upd-heading");
const message = (page) => page.locator("#updates-app .upd-message");
const checkButton = (page) => page.locator("#updates-app .upd-check");
const refreshButton = (page) => page.locator("#updates-app .upd-refresh");
const updateButton = (page) => page.locator("#updates-app .upd-all");

for (const [size, viewport] of [
  ["desktop", DESKTOP],
  ["phone", PHONE],
]) {
  test(`updates page (${size}): the check on load, security rows, the warning`, async () => {
    seed();
    const { context, page, errors } = await openPage(browser, panel, { session, viewport });
    try {
      await page.goto("/updates");
      assert.equal(await page.locator(".page-title").innerText(), "SYSTEM UPDATES");
      await page.getByText("Check and install system package updates via APT").waitFor();
      await waitForText(heading(page), "Update check complete");
      assert.equal(await message(page).innerText(), "Found 5 updates available");
      assert.equal(await page.locator("#updates-app [role=alert]").innerText(), "SECURITY UPDATES AVAILABLE: 3");
      const rows = page.locator("#updates-app tbody tr");
      assert.equal(await rows.count(), 5);
      assert.deepEqual(
        await page.locator("#updates-app tr.upd-security").evaluateAll((trs) => trs.map((t) => t.dataset.package)),
        ["libssl3", "openssl", "tzdata"],
      );
      assert.equal(await page.locator("#updates-app tr.upd-security .badge").count(), 3);
      assert.equal(await updateButton(page).innerText(), "UPDATE ALL PACKAGES");
      if (size === "desktop") {
        assert.deepEqual(await page.locator("#updates-app thead th").allInnerTexts(), [
          "PACKAGE",
          "CURRENT",
          "NEW VERSION",
          "ARCHIVE",
        ]);
        assert.deepEqual(
          (await rows.nth(2).locator("td").allInnerTexts()).map((t) => t.trim()),
          ["libssl3\nSECURITY", "3.0.19-1~deb12u2", "3.0.22-1~deb12u2", "oldstable-security"],
        );
      }
      assert.ok((await pageScrollWidth(page)) <= viewport.width, "the page does not scroll sideways");
      await screenshot(page, `updates-${size}`);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
}

test("updates page: UPDATE ALL, its failure, the empty state and a failed request", async () => {
  seed();
  const { context, page, errors } = await openPage(browser, panel, { session, viewport: DESKTOP });
  try {
    await page.goto("/updates");
    await waitForText(heading(page), "Update check complete");

    // The question first, in the shared dialog; cancelled, nothing is sent.
    const posts = [];
    page.on("request", (r) => {
      if (r.method() === "POST") posts.push(r.postDataJSON());
    });
    await updateButton(page).click();
    assert.equal(await dialogText(page), "This will update all packages. Continue?");
    assert.equal(
      await page.locator(".vt-dialog[open] .vt-dialog-detail").innerText(),
      "apt upgrade installs 5 updates now; services may restart while it runs.",
    );
    await screenshot(page, "updates-upgrade-question");
    await answerDialog(page, "CANCEL");
    assert.equal(posts.length, 0);

    // A failing package: "Update failed" with the reply's message; the list stays.
    writeFileSync(join(state, "apt", "failing"), "openssl\n");
    await updateButton(page).click();
    await answerDialog(page, "UPGRADE");
    await waitForText(heading(page), "Update failed");
    assert.equal(await message(page).innerText(), "Update failed: exit status 100");
    // apt's own complaint beside the reply's words, and in the error colour in the terminal panel.
    assert.match(
      await page.locator("#updates-app .upd-detail").innerText(),
      /E: Sub-process \/usr\/bin\/dpkg returned an error code \(1\)$/,
    );
    await page
      .locator("#terminal-output .terminal-line.terminal-failure")
      .filter({ hasText: /^>>> Update failed: exit status 100/ })
      .waitFor();
    assert.equal(
      await page
        .locator("#terminal-output .terminal-line")
        .filter({ hasText: /^Reading package lists\.\.\.$/ })
        .first()
        .evaluate((el) => el.classList.contains("terminal-failure")),
      false,
    );
    assert.equal(await updateButton(page).innerText(), "UPDATE ALL PACKAGES");
    rmSync(join(state, "apt", "failing"));

    // apt held mid-upgrade: the run buttons are off until it ends.
    await checkButton(page).click();
    await waitForText(message(page), "Found 1 updates available");
    const hold = join(state, "apt", "hold");
    execFileSync("mkfifo", [hold]);
    await updateButton(page).click();
    await answerDialog(page, "UPGRADE");
    await waitForText(updateButton(page), "UPDATING...");
    for (const button of [updateButton(page), refreshButton(page), checkButton(page)])
      assert.equal(await button.isDisabled(), true);
    // apt's lines are on the page and in the terminal panel while apt runs, not only at its end.
    const card = page.locator("#running-job");
    await card
      .getByLabel("Running job output")
      .getByText(/\(Reading database \.\.\. 41234 files/)
      .waitFor();
    await page
      .locator("#terminal-output")
      .getByText(/^The following packages will be upgraded:$/)
      .last()
      .waitFor();
    // The sidebar counts the running job; /jobs names it and says why it has no CANCEL.
    await waitForText(page.locator("#running-jobs"), "1 RUNNING");
    await screenshot(page, "updates-upgrading");
    const jobsPage = await page.context().newPage();
    await jobsPage.goto("/jobs");
    const upgradeRow = jobsPage
      .locator("#jobs-app tr[data-job]")
      .filter({ hasText: "UPGRADE" })
      .filter({ hasText: "RUNNING" });
    await waitForText(upgradeRow.locator(".jobs-title"), "apt upgrade -y");
    await upgradeRow.click();
    await waitForText(
      jobsPage.locator(".jobs-no-cancel"),
      "Cannot be cancelled: stopping apt halfway could leave packages half installed",
    );
    await jobsPage
      .getByLabel("Transcript")
      .getByText(/\(Reading database \.\.\./)
      .waitFor();
    await screenshot(jobsPage, "jobs-upgrade-running");
    await jobsPage.close();
    writeFileSync(hold, "go\n");
    await waitForText(heading(page), "Update complete!");
    rmSync(hold);
    assert.equal(await message(page).innerText(), "System has been updated");
    await page.getByText("All packages up to date").waitFor();
    await page.getByText("No updates available at this time").waitFor();
    assert.equal(await updateButton(page).count(), 0);
    assert.equal(await page.locator("#updates-app [role=alert]").count(), 0);
    await page.locator("#terminal-output").getByText(">>> System updated successfully").waitFor();
    assert.equal(await refreshButton(page).isDisabled(), false);
    assert.equal(await page.locator("#running-job").count(), 0);
    await page.locator("#running-jobs[hidden]").waitFor({ state: "attached" });

    // CHECK UPDATES: "CHECKING..." while it runs; nothing left to upgrade.
    let releaseCheck;
    const heldCheck = new Promise((resolve) => {
      releaseCheck = resolve;
    });
    await page.route(
      "**/api/updates",
      async (route) => {
        await heldCheck;
        await route.continue();
      },
      { times: 1 },
    );
    await checkButton(page).click();
    await waitForText(checkButton(page), "CHECKING...");
    assert.equal(await checkButton(page).isDisabled(), true);
    assert.equal(await heading(page).innerText(), "Checking for updates...");
    assert.equal(await message(page).innerText(), "");
    releaseCheck();
    await waitForText(heading(page), "Update check complete");
    assert.equal(await message(page).innerText(), "Found 0 updates available");
    await page.getByText("All packages up to date").waitFor();

    await page.route("**/api/updates", (route) => route.abort(), { times: 1 });
    await checkButton(page).click();
    await waitForText(heading(page), "Error checking updates");
    assert.notEqual(await message(page).innerText(), "");
    await waitForText(checkButton(page), "CHECK UPDATES");
    assert.deepEqual(
      posts.map((p) => p.action),
      ["update_all", "check", "update_all", "check", "check"],
    );
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

for (const [size, viewport] of [
  ["desktop", DESKTOP],
  ["phone", PHONE],
]) {
  test(`updates page (${size}): REFRESH PACKAGE LISTS streams apt-get update and shows the new refresh time`, async () => {
    seed();
    // The lists as last refreshed long ago (the sandbox's lists folder is an overlay).
    mkdirSync("/var/lib/apt/lists/partial", { recursive: true });
    const long = Date.parse("2026-01-02T03:04:05Z") / 1000;
    for (const p of ["/var/lib/apt/lists", "/var/lib/apt/lists/partial"]) utimesSync(p, long, long);
    const { context, page, errors } = await openPage(browser, panel, { session, viewport });
    const hold = join(state, "apt", "hold");
    try {
      await page.goto("/updates");
      await waitForText(heading(page), "Update check complete");
      const refreshed = page.locator("#updates-app .upd-refreshed");
      assert.equal(await refreshed.locator("time").getAttribute("datetime"), "2026-01-02T03:04:05.000Z");
      assert.match(await refreshed.innerText(), /^Package lists last refreshed: .+ \(\d+ days ago\)$/);

      // apt-get held after its Hit lines: they are on the terminal already, and
      // every run button stays off, clicked again or not, until apt ends.
      execFileSync("mkfifo", [hold]);
      const posts = [];
      page.on("request", (r) => {
        if (r.method() === "POST") posts.push(r.postDataJSON().action);
      });
      await refreshButton(page).click();
      await waitForText(refreshButton(page), "REFRESHING...");
      await page
        .locator("#terminal-output")
        .getByText(/^Hit:1 \S+ \S+ InRelease$/)
        .waitFor();
      for (const button of [refreshButton(page), checkButton(page), updateButton(page)])
        assert.equal(await button.isDisabled(), true);
      await refreshButton(page).click({ force: true });
      await screenshot(page, `updates-refreshing-${size}`);
      writeFileSync(hold, "go\n");
      await page.locator("#terminal-output").getByText(">>> Package lists refreshed").waitFor();
      await waitForText(heading(page), "Update check complete");
      await waitForText(refreshButton(page), "REFRESH PACKAGE LISTS");
      assert.equal(await refreshButton(page).isDisabled(), false);
      assert.match(await refreshed.innerText(), /\((just now|\d+ min ago)\)$/);
      assert.deepEqual(posts, ["refresh", "check"], "one run for two clicks, then the check");
      assert.ok((await pageScrollWidth(page)) <= viewport.width, "the page does not scroll sideways");
      await screenshot(page, `updates-refreshed-${size}`);

      // A refresh apt refuses: its words on the page.
      writeFileSync("/etc/apt/sources.list.d/vt-bad.list", "deb http://example.invalid/debian\n");
      await refreshButton(page).click();
      await waitForText(heading(page), "Refreshing package lists failed");
      assert.match(
        await message(page).innerText(),
        /E: Malformed entry 1 in list file \/etc\/apt\/sources\.list\.d\/vt-bad\.list \(Suite\)\nE: The list of sources could not be read\./,
      );
      assert.equal(await refreshButton(page).isDisabled(), false);
      assert.deepEqual(errors, []);
    } finally {
      rmSync(hold, { force: true });
      rmSync("/etc/apt/sources.list.d/vt-bad.list", { force: true });
      await context.close();
    }
  });
}

test("updates page: a reload while apt runs shows the running job from its first line, buttons held until its end", async () => {
  seed();
  const { context, page, errors } = await openPage(browser, panel, { session, viewport: DESKTOP });
  const hold = join(state, "apt", "hold");
  try {
    await page.goto("/updates");
    await waitForText(heading(page), "Update check complete");
    execFileSync("mkfifo", [hold]);
    await refreshButton(page).click();
    await page
      .locator("#terminal-output")
      .getByText(/^Hit:1 \S+ \S+ InRelease$/)
      .waitFor();

    await page.reload();
    const job = page.locator("#running-job");
    await job.waitFor();
    assert.match(
      await job.locator(".upd-heading").innerText(),
      /^Running since \d\d:\d\d:\d\d \(started by vtadmin\)$/,
    );
    const transcript = job.getByLabel("Running job output");
    await transcript.getByText(/Hit:1 \S+ \S+ InRelease/).waitFor();
    assert.match(await transcript.innerText(), /^>>> Refreshing package lists \(apt-get update\)\n/);
    for (const button of [refreshButton(page), updateButton(page)]) assert.equal(await button.isDisabled(), true);
    await screenshot(page, "updates-running-job");

    writeFileSync(hold, "go\n");
    await job.waitFor({ state: "detached" });
    await waitForText(heading(page), "Update check complete");
    assert.equal(await refreshButton(page).isDisabled(), false);
    assert.equal(await updateButton(page).isDisabled(), false);
    assert.deepEqual(errors, []);
  } finally {
    rmSync(hold, { force: true });
    await context.close();
  }
});
