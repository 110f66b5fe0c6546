// The Fleet page in a real browser, against simulated servers (tests/sandbox/fleet-hosts).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, readFileSync, mkdirSync, copyFileSync } from "node:fs";
import { execFileSync } from "node:child_process";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startPanel, REPO, TEST_USER } from "../lib/panel.mjs";
import {
  launchBrowser,
  pagesFor,
  sessionFor,
  screenshot,
  waitForText,
  pageScrollWidth,
  DESKTOP,
  PHONE,
  answerDialog,
  dialogText,
} from "./helpers.mjs";

const HOSTS = `${REPO}/tests/sandbox/fleet-hosts`;
const hosts = (...args) => execFileSync(HOSTS, args.map(String), { encoding: "utf8" });

let panel, browser, session, state;
const withPage = pagesFor(() => ({ browser, panel, session }));
before(async () => {
  hosts("up", 3);
  state = mkdtempSync(join(tmpdir(), "vt-fleet-"));
  panel = await startPanel({ extraArgs: ["-otp"], env: { SUDO_USER: TEST_USER, VT_STATE_DIR: state } });
  await panel.waitFor(/One-Time Password: /, 300000);
  browser = await launchBrowser();
  session = await sessionFor(panel);
  const call = (path, body) =>
    fetch(`${panel.url}${path}`, {
      method: body ? "POST" : "GET",
      headers: { Cookie: session, "Content-Type": "application/json" },
      body: body && JSON.stringify(body),
    }).then((r) => r.json());
  await call("/api/fleet/key");
  for (const i of [1, 2, 3]) hosts("authorize", i, join(state, "fleet", "id_ed25519.pub"));
  for (const [name, i, groups] of [
    ["web1", 1, ["web"]],
    ["web2", 2, ["web"]],
    ["db1", 3, ["db"]],
  ])
    await call("/api/fleet", { action: "add", name, address: hosts("addr", i).trim(), groups });
});
after(async () => {
  await browser?.close();
  await panel?.stop();
  hosts("down");
  rmSync(state, { recursive: true, force: true });
});

const status = (page, name) => page.locator(`#fleet-app tr[data-host="${name}"] .fl-status .badge`).first();

test("fleet page (desktop): CHECK ALL fills the table as hosts answer, then an upgrade asked first", async () => {
  // Each host starts with the sandbox's five upgradable packages (three from a
  // security archive), whatever the suites before this one did with apt.
  for (const i of [1, 2, 3]) {
    mkdirSync(`/run/vt-fleet/h${i}/run/vt-fakes/apt`, { recursive: true });
    copyFileSync(
      join(REPO, "tests/sandbox/fixtures/apt-upgradable.txt"),
      `/run/vt-fleet/h${i}/run/vt-fakes/apt/upgradable`,
    );
  }
  // db1 answers only when the test lets it: its os-release is a pipe the check waits on.
  hosts("exec", 3, "bash", "-c", "rm -f /etc/os-release && mkfifo /etc/os-release");
  await withPage(DESKTOP, async ({ page }) => {
    await page.goto("/fleet");
    assert.equal(await page.locator(".page-title").innerText(), "FLEET");
    await page
      .locator("#fleet-app .fl-pubkey")
      .filter({ hasText: /^ssh-ed25519 / })
      .waitFor();
    assert.match(await page.locator("#fleet-app .fl-command").innerText(), /authorized_keys/);
    await page.locator("#fleet-app .fl-check").click();
    await waitForText(status(page, "web1"), "REACHABLE");
    await waitForText(status(page, "web2"), "REACHABLE");
    assert.equal(await status(page, "db1").innerText(), "CHECKING...");
    assert.match(
      await page.locator('#fleet-app tr[data-host="web1"]').innerText(),
      /Debian GNU\/Linux 12 \(fleet host 1\)/,
    );
    assert.match(await page.locator('#fleet-app tr[data-host="web1"] .fl-updates').innerText(), /^5 3 SECURITY/);
    await screenshot(page, "fleet-checking-desktop");

    hosts(
      "exec",
      3,
      "bash",
      "-c",
      "printf 'PRETTY_NAME=\"Debian GNU/Linux 12 (fleet host 3)\"\\n' > /etc/os-release && rm /etc/os-release && " +
        "printf 'PRETTY_NAME=\"Debian GNU/Linux 12 (fleet host 3)\"\\n' > /etc/os-release",
    );
    await waitForText(status(page, "db1"), "REACHABLE");
    await waitForText(page.locator("#fleet-app .fl-check"), "CHECK ALL");
    assert.ok((await pageScrollWidth(page)) <= DESKTOP.width, "the page does not scroll sideways");
    await screenshot(page, "fleet-desktop");

    // Security upgrade of web1: asked first; cancelled, nothing is sent.
    const posts = [];
    page.on("request", (r) => {
      if (r.method() === "POST" && r.postDataJSON()?.action === "run") posts.push(r.postDataJSON());
    });
    await page.getByLabel("Select web1").check();
    await page.locator("#fleet-app .fl-run").click();
    assert.equal(await dialogText(page), "On web1 in batches of 25%, stopping after a batch in which a host fails.");
    await answerDialog(page, "CANCEL");
    assert.deepEqual(posts, []);
    await page.locator("#fleet-app .fl-run").click();
    await answerDialog(page, "RUN");
    await waitForText(page.locator('#fleet-app tr[data-result="web1"] .badge'), "CHANGED");
    assert.deepEqual(posts, [{ action: "run", task: "upgrade-security", hosts: ["web1"], serial: "25%" }]);
    await waitForText(page.locator("#fleet-app .fl-message"), "Done on 1 host");
    assert.equal(readFileSync("/run/vt-fleet/h1/run/vt-fakes/apt/upgradable", "utf8").trim().split("\n").length, 2);
    await screenshot(page, "fleet-results-desktop");

    // Select all, and none again: then the action goes to every host by name.
    await page.locator("#fl-select-all").check();
    for (const name of ["web1", "web2", "db1"]) assert.equal(await page.getByLabel(`Select ${name}`).isChecked(), true);
    await waitForText(page.locator("#fleet-app .fl-run"), "RUN ON 3 SELECTED");
    await page.locator("#fl-select-all").uncheck();
    await waitForText(page.locator("#fleet-app .fl-run"), "RUN ON ALL HOSTS");
    await page.locator("#fleet-app .fl-run").click();
    assert.deepEqual(
      (await dialogText(page))
        .match(/^On ([^ ]+, [^ ]+, [^ ]+) in batches/)[1]
        .split(", ")
        .sort(),
      ["db1", "web1", "web2"],
    );
    await answerDialog(page, "CANCEL");
  });
});

test("fleet page (phone): the table as blocks, nothing wider than the screen", async () => {
  await withPage(PHONE, async ({ page }) => {
    await page.goto("/fleet");
    await waitForText(status(page, "web2"), "REACHABLE");
    assert.ok((await pageScrollWidth(page)) <= PHONE.width, "the page does not scroll sideways");
    // No host's card scrolls sideways inside the table either.
    const wide = await page
      .locator("#fleet-app .fl-table tbody tr")
      .evaluateAll((trs) =>
        trs
          .filter((tr) => tr.scrollWidth > tr.clientWidth + 1 || tr.getBoundingClientRect().right > window.innerWidth)
          .map((tr) => tr.dataset.host),
      );
    assert.deepEqual(wide, []);
    const wrap = await page.locator("#fleet-app .table-wrap").evaluate((el) => [el.scrollWidth, el.clientWidth]);
    assert.ok(wrap[0] <= wrap[1] + 1, `the host table scrolls sideways: ${wrap}`);
    await screenshot(page, "fleet-phone");
  });
});
