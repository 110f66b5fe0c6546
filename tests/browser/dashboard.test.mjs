// The dashboard in a real browser: the catalogue with real installed flags,
// the selection controls, and the request that starts a provisioning run.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, chmodSync, rmSync } from "node:fs";
import { TEST_USER, startPanel } from "../lib/panel.mjs";
import {
  launchBrowser,
  pagesFor,
  sessionFor,
  screenshot,
  waitForText,
  pageScrollWidth,
  DESKTOP,
  PHONE,
} from "./helpers.mjs";

const HOME = `/home/${TEST_USER}`;
const REPO_URL = "git@example.test:ops/dotfiles.git";
// bash and coreutils are installed on every machine these tests run on; the
// others are nowhere until a test puts one in place.
const CATALOGUE = [
  { name: "bash", description: "GNU shell", group: "System Tools", tags: ["dev", "prod"] },
  { name: "vt-alpha", description: "Alpha tool", group: "System Tools", tags: ["dev"] },
  { name: "vt-beta", description: "Beta server", group: "Web Server", tags: ["prod"] },
  { name: "vt-gamma", description: "Gamma, grouped nowhere", tags: ["dev", "prod"] },
  { name: "coreutils", description: "Core utilities", group: "Web Server", tags: [] },
  {
    name: "vt-delta",
    description: "Delta with a long description that has to wrap inside its card on a phone",
    group: "PHP",
  },
];

let panel, browser, session;
const withPage = pagesFor(() => ({ browser, panel, session }));

before(async () => {
  rmSync(`${HOME}/.local/bin/vt-alpha`, { force: true });
  panel = await startPanel({
    extraArgs: ["-otp"],
    env: { SUDO_USER: TEST_USER },
    config: { repo_url: REPO_URL, web_password: "unused-secret", packages: CATALOGUE },
  });
  await panel.waitFor(/One-Time Password: /, 300000);
  browser = await launchBrowser();
  session = await sessionFor(panel);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  rmSync(`${HOME}/.local`, { recursive: true, force: true });
});

const card = (page, name) => page.locator(`#packages-panel .pkg-card[data-package="${name}"]`);
const box = (page, name) => card(page, name).locator("input[type=checkbox]");

async function ticked(page) {
  return page
    .locator("#packages-panel .pkg-card:not(.installed) input:checked")
    .evaluateAll((inputs) => inputs.map((i) => i.closest(".pkg-card").dataset.package));
}

test("dashboard: groups, installed entries, TOGGLE ALL, presets and EXECUTE SEQUENCE", async () => {
  await withPage(DESKTOP, async ({ page }) => {
    // The provisioning run is not what is tested here: its route answers as it would.
    await page.route("**/api/install", async (route) => {
      await route.fulfill({ status: 200, contentType: "text/plain; charset=utf-8", body: "Install Started" });
    });
    await page.goto("/");
    const title = page.locator("#packages-panel .dash-panel-title");
    await waitForText(title, "CORE PACKAGES (Installed: 2/6)");
    assert.deepEqual(await page.locator(".dash-group-title").allInnerTexts(), [
      "SYSTEM TOOLS",
      "WEB SERVER",
      "OTHER",
      "PHP",
    ]);
    assert.deepEqual(await page.locator(".dash-group").nth(1).locator(".pkg-name").allInnerTexts(), [
      "vt-beta",
      "coreutils (INSTALLED)",
    ]);
    assert.equal(await card(page, "vt-delta").locator(".pkg-desc").innerText(), CATALOGUE[5].description);

    // Installed entries are ticked, dimmed and cannot be changed.
    for (const name of ["bash", "coreutils"]) {
      assert.equal(await box(page, name).isChecked(), true);
      assert.equal(await box(page, name).isDisabled(), true);
      assert.equal(await card(page, name).evaluate((el) => getComputedStyle(el).opacity), "0.5");
    }
    const all = page.locator("#toggle-all");
    assert.equal(await all.isChecked(), false);
    await screenshot(page, "dashboard");

    await all.check();
    assert.deepEqual(await ticked(page), ["vt-alpha", "vt-beta", "vt-gamma", "vt-delta"]);
    await box(page, "vt-beta").uncheck(); // no longer everything
    assert.equal(await all.isChecked(), false);
    await box(page, "vt-beta").check();
    assert.equal(await all.isChecked(), true);
    await all.uncheck();
    assert.deepEqual(await ticked(page), []);
    assert.equal(await box(page, "bash").isChecked(), true);

    // A preset replaces the selection with the open entries carrying its tag.
    await box(page, "vt-delta").check();
    await page.getByRole("button", { name: "DEV", exact: true }).click();
    assert.deepEqual(await ticked(page), ["vt-alpha", "vt-gamma"]);
    await page.getByRole("button", { name: "PROD", exact: true }).click();
    assert.deepEqual(await ticked(page), ["vt-beta", "vt-gamma"]);

    assert.equal(await page.locator("#user-panel").getByText(`Repo: ${REPO_URL}`).count(), 1);
    await page.locator("#opt-dotfiles").check();
    const sent = page.waitForRequest((r) => new URL(r.url()).pathname === "/api/install");
    await page.getByRole("button", { name: ">>> EXECUTE SEQUENCE <<<" }).click();
    const install = await sent;
    await page.locator("#terminal-output").getByText(">>> STARTING INSTALLATION SEQUENCE...").waitFor();
    assert.equal(install.method(), "POST");
    assert.equal(install.headers()["content-type"], "application/json");
    assert.deepEqual(install.postDataJSON(), { packages: ["vt-beta", "vt-gamma"], dotfiles: true, zsh: false });
    await screenshot(page, "dashboard-selected");
  });
});

test("dashboard: the end of a provisioning run and REFRESH recompute the installed flags", async () => {
  await withPage(DESKTOP, async ({ page }) => {
    await page.goto("/no/such/page"); // every unknown path is the dashboard
    const title = page.locator("#packages-panel .dash-panel-title");
    await waitForText(title, "CORE PACKAGES (Installed: 2/6)");
    await box(page, "vt-alpha").check();
    await box(page, "vt-gamma").check();

    // vt-alpha appears in the user's ~/.local/bin as a run would put it there.
    mkdirSync(`${HOME}/.local/bin`, { recursive: true });
    writeFileSync(`${HOME}/.local/bin/vt-alpha`, "#!/bin/sh\n");
    chmodSync(`${HOME}/.local/bin/vt-alpha`, 0o755);
    const refetch = page.waitForRequest((r) => new URL(r.url()).search === "?refresh=true");
    const said = page.waitForEvent("console", (m) => m.text() === "Installation finished, refreshing state...");
    // The shell announces every live-log line as "terminal-msg"; other lines change nothing.
    await page.evaluate(() => {
      window.dispatchEvent(
        new CustomEvent("terminal-msg", { detail: ">>> Syncing Shell PATHs (.bashrc & .zshrc)..." }),
      );
      window.dispatchEvent(new CustomEvent("terminal-msg", { detail: "=== INSTALLATION COMPLETE ===" }));
    });
    await Promise.all([refetch, said]);
    await waitForText(title, "CORE PACKAGES (Installed: 3/6)");
    assert.equal(await card(page, "vt-alpha").locator(".pkg-name").innerText(), "vt-alpha (INSTALLED)");
    assert.equal(await box(page, "vt-alpha").isDisabled(), true);
    assert.deepEqual(await ticked(page), ["vt-gamma"], "what is installed now leaves the selection");

    rmSync(`${HOME}/.local/bin/vt-alpha`);
    const button = page.locator("#packages-panel .dash-refresh");
    const again = page.waitForRequest((r) => new URL(r.url()).search === "?refresh=true");
    await button.click();
    await again;
    await waitForText(title, "CORE PACKAGES (Installed: 2/6)");
    await waitForText(button, "REFRESH");
  });
});

test("dashboard: EXECUTE SEQUENCE runs for real; the run shows in the terminal panel and the catalogue refreshes", async () => {
  await withPage(DESKTOP, async ({ page }) => {
    await page.goto("/");
    await waitForText(page.locator("#packages-panel .dash-panel-title"), "CORE PACKAGES (Installed: 2/6)");
    const all = page.locator("#toggle-all");
    await all.check();
    await all.uncheck(); // nothing selected: the run only syncs the shell files
    assert.deepEqual(await ticked(page), []);
    const refetch = page.waitForRequest((r) => new URL(r.url()).search === "?refresh=true");
    await page.getByRole("button", { name: ">>> EXECUTE SEQUENCE <<<" }).click();
    const terminal = page.locator("#terminal-output");
    await terminal.getByText(">>> Syncing Shell PATHs (.bashrc & .zshrc)...").waitFor();
    await terminal.getByText("=== INSTALLATION COMPLETE ===").waitFor();
    await refetch;
    await screenshot(page, "dashboard-after-run");
  });
});

test("dashboard on a phone: one column, nothing wider than the screen", async () => {
  await withPage(PHONE, async ({ page }) => {
    await page.goto("/");
    await waitForText(page.locator("#packages-panel .dash-panel-title"), "CORE PACKAGES (Installed: 2/6)");
    await page.locator("#toggle-all").check();
    assert.ok((await pageScrollWidth(page)) <= PHONE.width, "the page scrolls sideways");
    const boxes = await page
      .locator("#packages-panel .pkg-card")
      .evaluateAll((els) => els.map((e) => e.getBoundingClientRect()));
    assert.ok(
      boxes.every((b) => b.left >= 0 && b.right <= PHONE.width),
      JSON.stringify(boxes),
    );
    assert.equal(new Set(boxes.map((b) => Math.round(b.left))).size, 1, "cards in more than one column");
    await screenshot(page, "dashboard-phone");
    await page.locator("#execute").scrollIntoViewIfNeeded();
    await screenshot(page, "dashboard-phone-execute");
  });
});
