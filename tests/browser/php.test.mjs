// The PHP page's configuration editor in a real browser, against the real
// PHP-FPM of the sandbox (played by the installed version; see tests/sandbox/run).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync, mkdtempSync, rmSync } from "node:fs";
import { startPanel, login, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";
import {
  launchBrowser,
  pagesFor,
  pageScrollWidth,
  answerDialog,
  dialogText,
  waitForText,
  DESKTOP,
  PHONE,
} from "./helpers.mjs";

const INI84 = "/etc/php/8.4/fpm/php.ini";
const STATE = mkdtempSync("/tmp/vt-php-browser-state-");
let panel, browser, session, original;
const withPage = pagesFor(() => ({ browser, panel, session }));

before(async () => {
  original = readFileSync(INI84, "utf8");
  panel = await startPanel({ env: { VT_STATE_DIR: STATE } });
  session = await login(panel, TEST_USER, TEST_PASSWORD);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await panel?.stop();
  writeFileSync(INI84, original);
  spawnSync("systemctl", ["stop", "php8.4-fpm", "php8.3-fpm"]);
  rmSync(STATE, { recursive: true, force: true });
});

async function php(body) {
  const res = await fetch(`${panel.url}/api/php`, {
    method: "POST",
    headers: { Cookie: session },
    body: JSON.stringify(body),
  });
  return res.json();
}

// Polls until `f` holds (the bound only turns a hang into a failure).
async function until(f, what = "condition") {
  for (let i = 0; i < 3000; i++) {
    if (await f()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}`);
}

// Opens /php on its editor tab, remembering the actions it posts.
async function openEditor(page) {
  const opened = { posts: [] };
  page.on("request", (r) => {
    if (r.url().endsWith("/api/php") && r.method() === "POST") opened.posts.push(JSON.parse(r.postData()).action);
  });
  await page.goto("/php");
  await page.getByRole("tab", { name: "PHP_INI_EDITOR" }).click();
  await page.locator("#php-editor .monaco-editor").waitFor();
  opened.editorText = () =>
    page.evaluate(() =>
      window.monaco?.editor
        .getEditors()
        .find((e) => document.getElementById("php-editor")?.contains(e.getContainerDomNode()))
        ?.getValue(),
    );
  return opened;
}

const button = (page, name) => page.getByRole("button", { name, exact: true });

test("the editor opens on php.ini itself, a preset asks first, a previous version shows and restores", async () => {
  writeFileSync(INI84, "memory_limit = 77M\n; the first\n");
  assert.equal((await php({ action: "save_config", content: "memory_limit = 88M\n; the second\n" })).status, "success");
  await withPage(DESKTOP, async ({ page }) => {
    const { posts, editorText } = await openEditor(page);
    // The file is there without LOAD being pressed.
    await until(async () => (await editorText()) === "memory_limit = 88M\n; the second\n", "php.ini in the editor");
    assert.ok(!posts.includes("save_config"));

    // A preset replaces the whole file only when the admin says so.
    await button(page, "DEVELOPMENT").click();
    assert.equal(await dialogText(page), "Replace the whole file with the DEVELOPMENT preset?");
    await answerDialog(page, "CANCEL");
    assert.equal(await editorText(), "memory_limit = 88M\n; the second\n");

    // LOAD discards edits.
    await page.evaluate(() => window.monaco.editor.getEditors()[0].setValue("edited, not saved"));
    await button(page, "LOAD PHP.INI").click();
    await until(async () => (await editorText()) === "memory_limit = 88M\n; the second\n", "the file loaded again");

    const versions = page.locator(".vt-versions");
    await versions.getByText("PREVIOUS VERSIONS").waitFor();
    const newest = versions.locator(".vt-version").first();
    await newest.getByText(/^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC$/).waitFor();
    await newest.getByText("31 B").waitFor();
    await newest.getByRole("button", { name: "SHOW" }).click();
    await until(async () => (await editorText()) === "memory_limit = 77M\n; the first\n", "the version shown");
    // ... in the diff view, against the text in the editor, the changed lines marked.
    const diff = page.locator("#php-editor .monaco-diff-editor");
    await diff.locator(".line-delete").first().waitFor();
    await diff.locator(".line-insert").first().waitFor();
    await diff.filter({ hasText: "memory_limit = 88M" }).waitFor();
    assert.equal(readFileSync(INI84, "utf8"), "memory_limit = 88M\n; the second\n");

    const count = await versions.locator(".vt-version").count();
    await newest.getByRole("button", { name: "RESTORE" }).click();
    assert.match(await dialogText(page), /^Restore the version saved \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\?/);
    await answerDialog(page, "RESTORE");
    await waitForText(page.locator("#php-notice"), "Config saved and PHP-FPM restarted.");
    assert.equal(readFileSync(INI84, "utf8"), "memory_limit = 77M\n; the first\n");
    // The file the restore replaced is the newest version now.
    await until(async () => (await versions.locator(".vt-version").count()) === count + 1, "the list grown by one");
  });
});

for (const [size, viewport] of [
  ["desktop", DESKTOP],
  ["phone", PHONE],
]) {
  test(`the editor and its versions at ${viewport.width}x${viewport.height}, no sideways scrolling`, async () => {
    await withPage(viewport, { shot: `php-editor-${size}` }, async ({ page }) => {
      await openEditor(page);
      await page.locator(".vt-version").first().waitFor();
      await page.locator("#php-editor .view-line", { hasText: /\S/ }).first().waitFor();
      assert.ok((await pageScrollWidth(page)) <= viewport.width);
    });
  });
}
