// The scripts page in a real browser: the catalogue as cards, the parameter
// form of the four kinds, a real bash run whose output arrives in the
// terminal panel, and an error reply written there.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, rmSync, chmodSync, renameSync } from "node:fs";
import { join } from "node:path";
import {
  launchBrowser,
  startOtpPanel,
  pagesFor,
  sessionFor,
  screenshot,
  waitForText,
  pageScrollWidth,
  DESKTOP,
  PHONE,
} from "./helpers.mjs";

const DIR = "/opt/vantorel/scripts";
let panel, browser, session;
const withPage = pagesFor(() => ({ browser, panel, session }));

function addScript(id, metadata, files) {
  const folder = join(DIR, id);
  mkdirSync(folder, { recursive: true });
  writeFileSync(join(folder, "metadata.json"), JSON.stringify(metadata));
  for (const [name, [text, mode]] of Object.entries(files)) {
    writeFileSync(join(folder, name), text);
    chmodSync(join(folder, name), mode);
  }
}

before(async () => {
  rmSync(DIR, { recursive: true, force: true });
  addScript(
    "deploy",
    {
      name: "Deploy site",
      description: "Builds and ships the site. <b>Not bold</b>",
      version: "2.1",
      author: "ops",
      parameters: [
        {
          name: "STAGE",
          type: "select",
          label: "Environment",
          options: ["staging", "production"],
          default: "production",
        },
        { name: "DRY", type: "boolean", label: "Dry run", default: "false" },
        { name: "COUNT", type: "number", label: "Workers", default: "3" },
        { name: "NOTE", type: "text", label: "Note", default: "hello" },
      ],
    },
    {
      "main.sh": [
        [
          'echo "env=$STAGE dry=$DRY count=$COUNT note=$NOTE"',
          "printf 'step 1%%\\rstep 50%%\\rstep 100%%\\n'",
          'echo "careful" >&2',
        ].join("\n") + "\n",
        0o644,
      ],
    },
  );
  addScript(
    "hello",
    { name: "Hello", description: "Says hello", version: "1.0", author: "me" },
    { "main.py": ['print("hello from python")\n', 0o644] },
  );
  panel = await startOtpPanel();
  browser = await launchBrowser();
  session = await sessionFor(panel);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  rmSync(DIR, { recursive: true, force: true });
});

const terminalLines = (page) => page.locator("#terminal-output .terminal-line");

test("scripts page: choose a script, fill the form, run it and see its output in the terminal panel", async () => {
  await withPage(DESKTOP, async ({ page }) => {
    await page.goto("/scripts");
    await waitForText(page.locator(".scripts-count"), "2 scripts found");
    assert.equal(await page.locator(".page-title").innerText(), "SCRIPTS");
    assert.equal(
      await page.locator(".scripts-intro").innerText(),
      "Run custom scripts and automations (output in Terminal panel)",
    );
    assert.equal(await page.locator(".nav-link.active").innerText(), "[12] SCRIPTS");
    const cards = page.locator(".script-card");
    assert.equal(await cards.count(), 2);
    const deploy = page.locator('.script-card[data-script-id="deploy"]');
    assert.equal(await deploy.locator(".script-name").innerText(), "Deploy site");
    assert.equal(await deploy.locator(".script-desc").innerText(), "Builds and ships the site. <b>Not bold</b>");
    assert.match(await deploy.locator(".script-meta").innerText(), /by ops\s+• 4 parameters/);
    assert.equal(await page.locator('.script-card[data-script-id="hello"] .script-meta').innerText(), "by me");
    await waitForText(page.locator(".script-detail"), "Select a script to view details and run");

    // A script without parameters has no PARAMETERS box.
    await page.locator('.script-card[data-script-id="hello"]').click();
    await page.locator(".script-detail h3", { hasText: "Hello" }).waitFor();
    assert.equal(await page.locator(".script-params").isVisible(), false);

    await deploy.click();
    await page.locator(".script-detail h3", { hasText: "Deploy site" }).waitFor();
    assert.equal(await page.locator(".script-params").isVisible(), true);
    assert.match(await page.locator(".script-detail .facts").innerText(), /Version: 2\.1\s+Author: ops/);
    const env = page.getByLabel("Environment");
    assert.equal(await env.inputValue(), "staging", "the first option, not the default");
    assert.deepEqual(await env.locator("option").allInnerTexts(), ["staging", "production"]);
    assert.equal(await page.getByLabel("Dry run").isChecked(), false);
    assert.equal(await page.getByLabel("Workers").inputValue(), "3");
    assert.equal(await page.getByLabel("Workers").getAttribute("type"), "number");
    assert.equal(await page.getByLabel("Note").inputValue(), "hello");
    await screenshot(page, "scripts");

    await env.selectOption("production");
    await page.getByLabel("Dry run").check();
    await page.getByLabel("Workers").fill("5");
    await page.getByLabel("Note").fill("two words");
    const post = page.waitForRequest((r) => r.method() === "POST");
    await page.getByRole("button", { name: "RUN SCRIPT" }).click();
    const request = await post;
    assert.equal(new URL(request.url()).pathname, "/api/scripts/execute");
    assert.equal(request.headers()["content-type"], "application/json");
    assert.deepEqual(request.postDataJSON(), {
      id: "deploy",
      parameters: { STAGE: "production", DRY: "true", COUNT: "5", NOTE: "two words" },
    });

    await terminalLines(page)
      .filter({ hasText: /^=== SCRIPT FINISHED SUCCESSFULLY ===$/ })
      .waitFor();
    const lines = await terminalLines(page).allInnerTexts();
    const start = lines.indexOf("=== STARTING SCRIPT: Deploy site ===");
    assert.ok(start >= 0, lines.join("\n"));
    const run = lines.slice(start);
    assert.deepEqual(run.slice(0, 4), [
      "=== STARTING SCRIPT: Deploy site ===",
      "Description: Builds and ships the site. <b>Not bold</b>",
      "Version: 2.1 by ops",
      "Executing: main.sh",
    ]);
    assert.ok(run.includes("env=production dry=true count=5 note=two words"), run.join("\n"));
    // The progress line arrives whole: one message, its carriage returns shown as line breaks.
    assert.ok(run.includes("step 1%\nstep 50%\nstep 100%"), JSON.stringify(run));
    assert.ok(run.includes("[ERROR] careful"));
    assert.equal(run.at(-1), "=== SCRIPT FINISHED SUCCESSFULLY ===");
    await screenshot(page, "scripts-after-run");

    // A refused run writes the reply's message into the terminal panel.
    rmSync(join(DIR, "hello"), { recursive: true });
    await page.locator('.script-card[data-script-id="hello"]').click();
    await page.getByRole("button", { name: "RUN SCRIPT" }).click();
    await terminalLines(page)
      .filter({ hasText: /^Error: Script not found: hello$/ })
      .waitFor();

    // REFRESH reloads the catalogue; the vanished script's details go with it.
    await page.locator(".scripts-refresh").click();
    await waitForText(page.locator(".scripts-count"), "1 script found");
    assert.equal(await cards.count(), 1);
    assert.equal(await page.locator(".script-detail").innerText(), "Select a script to view details and run");
  });
});

test("scripts page: the empty state, and the page on a phone", async () => {
  await withPage(PHONE, async ({ page }) => {
    await page.goto("/scripts");
    await page.locator(".script-card").first().waitFor();
    assert.ok((await pageScrollWidth(page)) <= PHONE.width, "the page scrolls sideways");
    await page.locator('.script-card[data-script-id="deploy"]').click();
    await page.getByRole("button", { name: "RUN SCRIPT" }).waitFor();
    const box = await page.getByRole("button", { name: "RUN SCRIPT" }).boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= PHONE.width, JSON.stringify(box));
    await screenshot(page, "scripts-phone");

    renameSync(DIR, `${DIR}.away`);
    try {
      await page.locator(".scripts-refresh").click();
      await waitForText(page.locator(".scripts-empty .title"), "No scripts found");
      assert.match(
        await page.locator(".scripts-empty").innerText(),
        /Add scripts to ~\/\.vantorel\/scripts\/\s+Each script needs:\s+• metadata\.json\s+• main\.sh \(or main\.py, main\.go\)/,
      );
      await waitForText(page.locator(".scripts-count"), "0 scripts found");
      await screenshot(page, "scripts-phone-empty");
    } finally {
      rmSync(join(panel.cwd, "scripts"), { recursive: true, force: true });
      renameSync(`${DIR}.away`, DIR);
    }
  });
});
