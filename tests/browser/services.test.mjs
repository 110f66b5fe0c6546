// The services page in a real browser, against the sandbox's systemctl.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, writeFileSync, rmSync, chmodSync, mkdirSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startPanel, TEST_USER } from "../lib/panel.mjs";
import {
  launchBrowser,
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

const UNITS = [
  ["cron.service", "loaded", "active", "running", "enabled", "-", "-", "Regular background program processing daemon"],
  ["dbus.service", "loaded", "active", "running", "static", "-", "-", "D-Bus System Message Bus"],
  ["broken.service", "loaded", "failed", "failed", "enabled", "-", "-", "A unit that failed to start"],
  ["ghost.service", "not-found", "inactive", "dead", "-", "-", "-", "ghost.service"],
  ["ssh.service", "loaded", "active", "running", "enabled", "-", "sshd.service", "OpenBSD Secure Shell server"],
  ["unattended-upgrades.service", "loaded", "inactive", "dead", "disabled", "-", "-", "Unattended Upgrades Shutdown"],
];

let panel, browser, session, state;
const withPage = pagesFor(() => ({ browser, panel, session }));
before(async () => {
  state = mkdtempSync(join(tmpdir(), "vt-svc-"));
  chmodSync(state, 0o755);
  writeFileSync(join(state, "units.tsv"), UNITS.map((u) => u.join("\t") + "\n").join(""));
  // The units' journals, as the sandbox's journalctl reads them.
  mkdirSync(join(state, "journal"));
  writeFileSync(
    join(state, "journal", "cron.service"),
    [
      "Dec 14 06:25:01 vt-sandbox cron[612]: (CRON) INFO (pidfile fd = 3)",
      "Dec 14 07:17:01 vt-sandbox CRON[1842]: (root) CMD (cd / && run-parts --report /etc/cron.hourly)",
    ]
      .map((l) => l + "\n")
      .join(""),
  );
  writeFileSync(
    join(state, "journal", "unattended-upgrades.service"),
    "Dec 15 10:00:00 vt-sandbox systemd[1]: Started unattended-upgrades.service - Unattended Upgrades Shutdown.\n",
  );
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

const row = (page, name) => page.locator(`#services-app tr[data-service="${name}"]`);
// The sandbox adds a php-fpm unit for each installed PHP; the filters are checked on the suite's own units.
const shown = (page) =>
  page
    .locator("#services-app tbody tr")
    .evaluateAll((trs) => trs.map((tr) => tr.dataset.service).filter((name) => !name.startsWith("php")));

test("services page: badges, buttons, filters, an action and its failure", async () => {
  await withPage(DESKTOP, async ({ page }) => {
    await page.goto("/services");
    assert.equal(await page.locator(".page-title").innerText(), "SYSTEMD SERVICES");
    await page.getByText("Manage systemd services (start, stop, restart, enable, disable)").waitFor();
    await row(page, "cron").waitFor();
    assert.deepEqual(await page.locator("#services-app thead th").allInnerTexts(), [
      "SERVICE",
      "LOAD",
      "ACTIVE",
      "SUB",
      "AUTO-START",
      "ACTIONS",
    ]);

    const cells = async (name) =>
      (await row(page, name).locator("td").allInnerTexts()).map((t) => t.trim().replace(/\s+/g, " "));
    assert.deepEqual(await cells("cron"), [
      "cron Regular background program processing daemon",
      "LOADED",
      "ACTIVE",
      "running",
      "ENABLED",
      "STOP RESTART DISABLE DETAILS",
    ]);
    assert.deepEqual(await cells("broken"), [
      "broken A unit that failed to start",
      "LOADED",
      "FAILED",
      "failed",
      "ENABLED",
      "START RESTART DISABLE DETAILS",
    ]);
    assert.deepEqual(await cells("ghost"), [
      "ghost ghost.service",
      "NOT-FOUND",
      "INACTIVE",
      "dead",
      "DISABLED",
      "START RESTART ENABLE DETAILS",
    ]);
    assert.deepEqual(await cells("dbus"), [
      "dbus D-Bus System Message Bus",
      "LOADED",
      "ACTIVE",
      "running",
      "DISABLED",
      "STOP RESTART ENABLE DETAILS",
    ]);
    const colour = (name, col) => row(page, name).locator("td").nth(col).locator(".badge").getAttribute("class");
    assert.match(await colour("cron", 2), /badge-success/);
    assert.match(await colour("ghost", 2), /badge-danger/);
    assert.match(await colour("broken", 2), /badge-neutral/);
    assert.match(await colour("ghost", 1), /badge-neutral/);
    await screenshot(page, "services-desktop");

    // Text and state filters, together.
    const filter = page.getByPlaceholder("Filter services...");
    const status = page.getByLabel("Status filter");
    assert.deepEqual(await status.locator("option").allInnerTexts(), [
      "All Status",
      "Active",
      "Inactive",
      "Enabled",
      "Disabled",
    ]);
    await filter.fill("MESSAGE bus");
    assert.deepEqual(await shown(page), ["dbus"]);
    await filter.fill("s");
    await status.selectOption({ label: "Inactive" });
    assert.deepEqual((await shown(page)).sort(), ["ghost", "unattended-upgrades"]);
    await status.selectOption({ label: "Enabled" });
    assert.deepEqual((await shown(page)).sort(), ["broken", "cron", "ssh"]);
    await status.selectOption({ label: "Active" });
    await filter.fill("nothing like this");
    await page.getByText("No services found").waitFor();
    await filter.fill("");
    await status.selectOption({ label: "All Status" });

    // START asks first; said no, nothing is sent.
    const posts = [];
    page.on("request", (r) => {
      if (r.method() === "POST") posts.push(r.postDataJSON());
    });
    const start = row(page, "unattended-upgrades").getByRole("button", { name: "START", exact: true });
    await start.click();
    assert.equal(await dialogText(page), "START service unattended-upgrades?");
    await answerDialog(page, "CANCEL");
    assert.equal(posts.length, 0);

    // Said yes: the unit starts and the list, fetched again, shows it running.
    await start.click();
    await answerDialog(page, "START");
    await waitForText(row(page, "unattended-upgrades").locator("td").nth(2), "ACTIVE");
    await row(page, "unattended-upgrades").getByRole("button", { name: "STOP", exact: true }).waitFor();
    assert.deepEqual(posts, [{ action: "start", name: "unattended-upgrades" }]);
    await waitForText(page.locator(".svc-notice"), "Service unattended-upgrades started successfully");
    // The terminal panel shows the server's line.
    await page.locator("#terminal-output").getByText(">>> Service unattended-upgrades startd successfully").waitFor();

    // STOP asks as a danger, and stops.
    await row(page, "unattended-upgrades").getByRole("button", { name: "STOP", exact: true }).click();
    assert.equal(await dialogText(page), "STOP service unattended-upgrades?");
    assert.match(await page.locator(".vt-dialog button", { hasText: /^STOP$/ }).getAttribute("class"), /danger/);
    await screenshot(page, "services-stop-asked-desktop");
    await answerDialog(page, "STOP");
    await waitForText(row(page, "unattended-upgrades").locator("td").nth(2), "INACTIVE");

    // A failure shows the reply's message and, below it, systemctl's own words.
    await row(page, "ghost").getByRole("button", { name: "ENABLE", exact: true }).click();
    await answerDialog(page, "ENABLE");
    const failure = page.locator(".svc-notice.error");
    await failure.waitFor();
    assert.equal(
      await failure.innerText(),
      "Failed to enable ghost: exit status 1\nFailed to enable unit: Unit file ghost.service does not exist.",
    );
  });
});

const details = (page) => page.locator("#svc-details");

test("services page: a row opens the unit's status and journal; so does its DETAILS button", async () => {
  await withPage(DESKTOP, async ({ page }) => {
    await page.goto("/services");
    // A click on the row (not on a button) opens it.
    await row(page, "cron").locator(".svc-desc").click();
    await details(page).waitFor();
    await waitForText(details(page).locator(".svc-details-title"), "cron");
    await details(page).locator("#svc-journal").waitFor();
    assert.match(
      await details(page).locator("#svc-status").innerText(),
      /^[●*] cron\.service - Regular background program processing daemon\n +Loaded: loaded .*\n +Active: active \(running\)/,
    );
    assert.match(
      await details(page).locator("#svc-journal").innerText(),
      /cron\[612\]: \(CRON\) INFO \(pidfile fd = 3\)/,
    );
    // The newest lines are in view.
    assert.ok(
      await details(page)
        .locator("#svc-journal")
        .evaluate((el) => el.scrollTop + el.clientHeight >= el.scrollHeight - 1),
    );
    await screenshot(page, "services-details-desktop");
    await page.keyboard.press("Escape");
    await details(page).waitFor({ state: "hidden" });

    // From the keyboard: the DETAILS button, with that unit's own journal.
    const more = row(page, "unattended-upgrades").getByRole("button", { name: "Details of unattended-upgrades" });
    await more.focus();
    await page.keyboard.press("Enter");
    await details(page)
      .locator("#svc-journal")
      .filter({ hasText: /systemd\[1\]: Started unattended-upgrades\.service/ })
      .waitFor();
    await details(page).getByRole("button", { name: "CLOSE", exact: true }).click();
    await details(page).waitFor({ state: "hidden" });

    // A unit systemctl no longer knows: its words, in place of the texts.
    await page.route(
      "**/api/services",
      (route) =>
        route.request().method() === "POST"
          ? route.fulfill({
              contentType: "application/json",
              body: '{"status":"error","message":"Failed to read the status of ssh: Unit ssh.service could not be found."}',
            })
          : route.continue(),
      { times: 1 },
    );
    await row(page, "ssh").getByRole("button", { name: "Details of ssh" }).click();
    await waitForText(
      details(page).locator(".svc-notice.error"),
      "Failed to read the status of ssh: Unit ssh.service could not be found.",
    );
  });
});

test("services page: loading, a list error, a failed fetch, and the phone layout", async () => {
  await withPage(PHONE, async ({ page }) => {
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await page.route(
      "**/api/services",
      async (route) => {
        await held;
        await route.continue();
      },
      { times: 1 },
    );
    await page.goto("/services");
    await page.getByText("Loading services...").waitFor();
    release();
    await row(page, "cron").waitFor();
    assert.ok((await pageScrollWidth(page)) <= PHONE.width, "the page does not scroll sideways");
    const box = await row(page, "cron").getByRole("button", { name: "RESTART", exact: true }).boundingBox();
    assert.ok(box.x + box.width <= PHONE.width, "the buttons stay on screen");
    await screenshot(page, "services-phone");

    // The details fit the phone: long journal lines wrap, nothing scrolls sideways.
    await row(page, "cron").getByRole("button", { name: "Details of cron" }).click();
    await details(page).locator("#svc-journal").waitFor();
    const shownBox = await details(page).boundingBox();
    assert.ok(shownBox.x >= 0 && shownBox.x + shownBox.width <= PHONE.width, `details: ${JSON.stringify(shownBox)}`);
    assert.ok(
      await details(page)
        .locator("#svc-journal")
        .evaluate((el) => el.scrollWidth <= el.clientWidth),
    );
    await screenshot(page, "services-details-phone");
    await details(page).getByRole("button", { name: "CLOSE", exact: true }).click();

    // A stop asks on the phone too, in a dialog that fits.
    await row(page, "cron").getByRole("button", { name: "STOP", exact: true }).click();
    assert.equal(await dialogText(page), "STOP service cron?");
    const asked = await page.locator(".vt-dialog").boundingBox();
    assert.ok(asked.x >= 0 && asked.x + asked.width <= PHONE.width, `dialog: ${JSON.stringify(asked)}`);
    await screenshot(page, "services-stop-asked-phone");
    await answerDialog(page, "CANCEL");

    await page.route(
      "**/api/services",
      (route) =>
        route.fulfill({
          contentType: "application/json",
          body: '{"status":"error","message":"Failed to list services: exit status 1"}\n',
        }),
      { times: 1 },
    );
    await page.getByRole("button", { name: "REFRESH", exact: true }).click();
    const shownError = page.getByText("Failed to list services: exit status 1");
    await shownError.waitFor();
    assert.match(await shownError.getAttribute("class"), /text-danger/);

    await page.route("**/api/services", (route) => route.abort(), { times: 1 });
    await page.getByRole("button", { name: "REFRESH", exact: true }).click();
    await page.getByText(/^Cannot reach the panel: /).waitFor();
  });
});
