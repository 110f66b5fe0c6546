// Shared set-up for the browser suites: Debian's chromium driven by
// playwright-core, a panel started with a one-time password, screenshots.
import { chromium } from "playwright-core";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { REPO, TEST_USER, startPanel, login } from "../lib/panel.mjs";

export const SCREENSHOT_DIR = join(REPO, "build", "screenshots");

export function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// The panel as `sudo vantorel -otp` run by the test account would start it:
// the banner names TEST_USER, and the one-time password logs in as that user.
// Resolves once the banner with the password has arrived, however slow the machine.
export async function startOtpPanel() {
  const panel = await startPanel({ extraArgs: ["-otp"], env: { SUDO_USER: TEST_USER } });
  await panel.waitFor(/One-Time Password: /, 300000);
  return panel;
}

export const DESKTOP = { width: 1366, height: 768 };
export const PHONE = { width: 390, height: 844 };

// A fresh browser context and page. `errors` collects uncaught page errors and
// Content-Security-Policy violations so that a test can assert the page
// scripts ran cleanly under the panel's policy.
export async function openPage(browser, panel, { session, viewport = { width: 1440, height: 900 } } = {}) {
  const context = await browser.newContext({ viewport, baseURL: panel.url });
  // Every wait polls the page until its condition holds; the bound only turns
  // a hang into a failure and is far beyond what a slow machine needs.
  context.setDefaultTimeout(300000);
  if (session) {
    const [name, value] = session.split("=");
    await context.addCookies([{ name, value, url: panel.url }]);
  }
  const errors = [];
  // Anything the pages' Content-Security-Policy blocks counts as an error too:
  // the browser's own console report and the page's violation event.
  await context.exposeBinding("reportCspViolation", (_source, text) => errors.push(`CSP violation: ${text}`));
  await context.addInitScript(() => {
    document.addEventListener("securitypolicyviolation", (e) => {
      window.reportCspViolation(
        `${e.violatedDirective} blocked ${e.blockedURI || "inline"} in ${e.sourceFile}:${e.lineNumber}`,
      );
    });
  });
  const page = await context.newPage();
  page.on("pageerror", (err) => errors.push(err.message));
  page.on("console", (msg) => {
    if (/Content Security Policy/i.test(msg.text())) errors.push(`CSP: ${msg.text()}`);
  });
  return { context, page, errors };
}

// A suite's pages, one fresh context each: `target()` gives the suite's
// { browser, panel, session } when a page opens (after its before hook).
//
//   const withPage = pagesFor(() => ({ browser, panel, session }));
//   await withPage(PHONE, async ({ page, context, errors }) => { ... });
//   await withPage(DESKTOP, { session: null, shot: "name" }, async ({ page }) => { ... });
//
// After `fn` the page has thrown nothing and the Content-Security-Policy has
// blocked nothing; `shot` names the screenshot taken then. The context is
// closed whatever happened. `session` stands in for the suite's (null: none).
export function pagesFor(target) {
  return async function withPage(viewport, options, fn) {
    if (typeof options === "function") [options, fn] = [{}, options];
    const { session, shot } = options;
    const suite = target();
    const opened = await openPage(suite.browser, suite.panel, {
      session: session === undefined ? suite.session : session,
      viewport,
    });
    try {
      const result = await fn(opened);
      if (shot) await screenshot(opened.page, shot);
      assert.deepEqual(opened.errors, []);
      return result;
    } finally {
      await opened.context.close();
    }
  };
}

// Logs in through the API and returns the "session_token=..." cookie.
export function sessionFor(panel) {
  return login(panel, TEST_USER, panel.otp);
}

// Waits until the locator's text is exactly `text`, polling the page's DOM the
// way Playwright's own waits do (independent of the page's clock).
export function waitForText(locator, text) {
  const exact = new RegExp(`^${text.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`);
  return locator
    .filter({ hasText: exact })
    .waitFor()
    .catch(async (err) => {
      // Say what was there instead: a bare timeout leaves nothing to go on.
      const seen = await locator.allInnerTexts().catch(() => []);
      err.message += `\n  texts at the time: ${JSON.stringify(seen)}`;
      throw err;
    });
}

// Width of the whole document: anything above the viewport means the page scrolls sideways.
export function pageScrollWidth(page) {
  return page.evaluate(() => document.documentElement.scrollWidth);
}

export async function screenshot(page, name) {
  mkdirSync(SCREENSHOT_DIR, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOT_DIR, `${name}.png`), animations: "disabled" });
}

// The shared question dialog: its message, and answering it by a button's label.
const DIALOG = ".vt-dialog[open]";

export async function dialogText(page) {
  const dialog = page.locator(DIALOG);
  await dialog.waitFor();
  return dialog.locator(".vt-dialog-message").innerText();
}

export async function answerDialog(page, label) {
  const dialog = page.locator(DIALOG);
  await dialog.waitFor();
  await dialog.getByRole("button", { name: label, exact: true }).click();
  await page.locator(DIALOG).waitFor({ state: "hidden" });
}
