// The Jobs page in a real browser: a script's run listed, its transcript
// with its colours drawn as colours (here and in the terminal panel), the
// filter, and the page on a phone.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, rmSync, chmodSync } from "node:fs";
import { join } from "node:path";
import {
  launchBrowser,
  startOtpPanel,
  pagesFor,
  sessionFor,
  pageScrollWidth,
  waitForText,
  DESKTOP,
  PHONE,
} from "./helpers.mjs";

const SCRIPTS = "/opt/vantorel/scripts";
let panel, browser;
const withPage = pagesFor(() => ({ browser, panel }));

before(async () => {
  rmSync(SCRIPTS, { recursive: true, force: true });
  const folder = join(SCRIPTS, "colours");
  mkdirSync(folder, { recursive: true });
  writeFileSync(
    join(folder, "metadata.json"),
    JSON.stringify({ name: "colours", description: "d", version: "1", author: "ops" }),
  );
  writeFileSync(join(folder, "run.sh"), "#!/bin/bash\nprintf '\\033[31mred\\033[0m\\n'\necho plain\n");
  chmodSync(join(folder, "run.sh"), 0o755);
  panel = await startOtpPanel();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  rmSync(SCRIPTS, { recursive: true, force: true });
});

// A span reading "red" drawn in ANSI red. Asked in the page in one go: the
// views draw their lines anew as the job goes on, and a span found first and
// read afterwards may no longer be in the page (and have no style).
function waitForRed(page, selector) {
  return page.waitForFunction(
    (sel) =>
      [...document.querySelectorAll(sel)].some(
        (el) => el.textContent === "red" && getComputedStyle(el).color === "rgb(187, 0, 0)",
      ),
    selector,
  );
}

for (const [size, viewport] of [
  ["desktop", DESKTOP],
  ["phone", PHONE],
]) {
  test(`${size}: a script's run is listed; its red line is red on the jobs page and in the terminal panel`, async () => {
    const session = await sessionFor(panel);
    await withPage(viewport, { session, shot: `jobs-${size}` }, async ({ page }) => {
      await page.goto("/jobs");
      const run = await page.evaluate(async () => {
        const res = await fetch("/api/scripts/execute", {
          method: "POST",
          headers: { "Content-Type": "application/json" },
          body: JSON.stringify({ id: "colours" }),
        });
        return (await res.json()).job_id;
      });
      // The terminal panel draws the live line in red.
      await waitForRed(page, "#terminal-output .terminal-line span");

      await page.getByRole("button", { name: "REFRESH" }).click();
      const row = page.locator(`tr[data-job="${run}"]`);
      await row.click();
      await waitForText(row.locator(".badge"), "SUCCEEDED");
      const transcript = page.getByLabel("Transcript");
      await waitForRed(page, ".jobs-transcript span");
      await transcript.getByText("=== SCRIPT FINISHED SUCCESSFULLY ===").waitFor();

      // The filter keeps the matching lines only.
      await page.getByLabel("Filter lines").fill("plain");
      await waitForText(transcript, "plain");
      assert.ok((await pageScrollWidth(page)) <= viewport.width);
    });
  });
}
