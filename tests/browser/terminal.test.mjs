// The terminal page in a real browser: type into a shell and see the answer,
// a full-screen program, a reload that brings the earlier output back, and a
// phone-sized window whose on-screen keyboard types into the shell.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  launchBrowser,
  openPage,
  screenshot,
  pageScrollWidth,
  DESKTOP,
  PHONE,
  answerDialog,
  dialogText,
} from "./helpers.mjs";
import { startPanel, login, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

let panel, browser, session;

before(async () => {
  panel = await startPanel();
  session = await login(panel, TEST_USER, TEST_PASSWORD);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

// The lines the terminal shows now (xterm's DOM rows), trailing blanks dropped.
const screenLines = (page) =>
  page
    .locator("#term-screen .xterm-rows > div")
    .evaluateAll((rows) => rows.map((r) => r.textContent.replace(/\s+$/, "")));

async function waitForLine(page, test, what) {
  await page
    .waitForFunction(
      ([source, flags]) => {
        const re = new RegExp(source, flags);
        return [...document.querySelectorAll("#term-screen .xterm-rows > div")].some((r) => re.test(r.textContent));
      },
      [test.source, test.flags],
    )
    .catch(async (err) => {
      err.message += `\n  waiting for ${what}; screen:\n${(await screenLines(page)).join("\n")}`;
      throw err;
    });
}

async function typeLine(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press("Enter");
}

test("type into the shell, run top, reload and see the earlier output", async () => {
  const { page, errors } = await openPage(browser, panel, { session, viewport: DESKTOP });
  await page.goto("/");
  await page.locator('#sidebar a[href="/terminal"]').click();
  await page.waitForURL("**/terminal");
  await waitForLine(page, /\$\s*$/, "the prompt");
  await page.locator("#term-screen").click();
  await typeLine(page, "echo $((6*7))");
  await waitForLine(page, /^42\s*$/, "the answer 42");
  await page.locator("#term-tabs .term-tab.current").waitFor();

  await typeLine(page, "top");
  await waitForLine(page, /^top - .*load average/, "top's header");
  await waitForLine(page, /^(Tasks|%Cpu)/, "top's summary");
  await screenshot(page, "terminal-top-desktop");
  // top leaves its last screen in place (it has no alternate screen): the
  // shell answers below it.
  await page.keyboard.press("q");
  await waitForLine(page, /\$\s*$/, "the prompt after top"); // top's screen has none
  await typeLine(page, "echo back-$((2+3))");
  await waitForLine(page, /^back-5\s*$/, "the shell answering after top");

  await page.reload();
  await waitForLine(page, /^back-5\s*$/, "the earlier output replayed after the reload");
  await page.locator("#term-screen").click();
  await typeLine(page, "echo after-reload-$((1+1))");
  await waitForLine(page, /^after-reload-2\s*$/, "an answer after the reload");
  await screenshot(page, "terminal-desktop");
  assert.ok((await pageScrollWidth(page)) <= DESKTOP.width);

  // END asks first, in the shared dialog, and the page says the terminal ended.
  await page.locator("#term-end").click();
  assert.match(await dialogText(page), /shell/);
  await answerDialog(page, "END");
  await page.locator("#term-status").filter({ hasText: /ended/ }).waitFor();
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("on a phone, tapping the terminal brings up the keyboard, which types into the shell", async () => {
  const context = await browser.newContext({ viewport: PHONE, baseURL: panel.url, hasTouch: true, isMobile: true });
  context.setDefaultTimeout(300000);
  const [name, value] = session.split("=");
  await context.addCookies([{ name, value, url: panel.url }]);
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err.message));
  await page.goto("/terminal");
  await waitForLine(page, /\$\s*$/, "the prompt");
  await page.locator("#term-screen").tap();
  // The on-screen keyboard types into the focused text field xterm keeps for it.
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("xterm-helper-textarea")), true);
  await page.keyboard.insertText("echo phone-$((3*4))");
  await page.keyboard.press("Enter");
  await waitForLine(page, /^phone-12\s*$/, "the answer typed on the phone");
  // Keys an on-screen keyboard lacks are buttons under the terminal.
  await page.locator("#term-keys").getByRole("button", { name: "Tab", exact: true }).waitFor();
  const cols = await page.evaluate(() => document.querySelector("#term-screen .xterm-rows > div").textContent.length);
  assert.ok(cols >= 30, `only ${cols} columns on a phone`);
  assert.ok((await pageScrollWidth(page)) <= PHONE.width);
  await screenshot(page, "terminal-phone");
  assert.deepEqual(errors, []);
  await context.close();
});
