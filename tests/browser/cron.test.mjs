// The cron page in a real browser against the real crontab of the sandbox:
// the add dialog and its presets, toggling, deleting and the error paths.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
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
  answerDialog,
  dialogText,
} from "./helpers.mjs";

const skip = !process.env.VT_SANDBOX && "changes root's crontab: runs inside tests/sandbox/run only";

const installed = () => spawnSync("crontab", ["-l"], { encoding: "utf8" }).stdout;
const install = (text) => assert.equal(spawnSync("crontab", ["-"], { input: text }).status, 0);
const removeCrontab = () => spawnSync("crontab", ["-r"]);

let panel, browser, session;
const withPage = pagesFor(() => ({ browser, panel, session }));

before(async () => {
  if (skip) return;
  removeCrontab();
  panel = await startOtpPanel();
  browser = await launchBrowser();
  session = await sessionFor(panel);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  if (!skip) removeCrontab();
});

const jobRows = (page) => page.locator("#cron-app tbody tr");
const panelText = (page) => page.locator("#cron-app .cron-panel");
const dialog = (page) => page.locator("#cron-dialog-root [role=dialog]");
const field = (page, name) => dialog(page).locator(`input[name=${name}]`);
const schedule = (page) =>
  Promise.all(["minute", "hour", "day", "month", "weekday"].map((n) => field(page, n).inputValue()));

// The browser's own alerts and confirmations: the page has none (its questions
// are the shared dialog), so any that shows up is recorded and fails the test.
function watchDialogs(page) {
  const seen = [];
  page.on("dialog", (d) => {
    seen.push(d.message());
    d.dismiss();
  });
  return seen;
}
const formError = (page) => dialog(page).locator(".cron-form-error");

test("cron page: add from a preset, disable, enable, delete", { skip }, async () => {
  removeCrontab();
  await withPage(DESKTOP, async ({ page }) => {
    const posts = [];
    page.on("request", (r) => {
      if (r.method() === "POST") posts.push(r.postDataJSON());
    });
    const seen = watchDialogs(page);
    await page.goto("/cron");
    assert.equal(await page.locator(".page-title").innerText(), "CRON JOBS");
    assert.equal(await page.locator(".cron-sub").innerText(), "Manage scheduled tasks for user: root");
    await panelText(page).filter({ hasText: "No cron jobs found" }).waitFor();
    assert.match(await panelText(page).innerText(), /Add a scheduled task to get started/);
    await screenshot(page, "cron-empty");

    await page.getByRole("button", { name: "+ ADD CRON JOB" }).click();
    assert.equal(await dialog(page).locator("h3").innerText(), "Add Cron Job");
    assert.deepEqual(await schedule(page), ["*", "*", "*", "*", "*"]);
    assert.deepEqual(await dialog(page).locator(".cron-hint").allInnerTexts(), [
      "0-59 or *",
      "0-23 or *",
      "1-31 or *",
      "1-12 or *",
      "0-6 or *",
    ]);
    assert.equal(await field(page, "command").getAttribute("placeholder"), "/path/to/command --arg");
    assert.deepEqual(await dialog(page).locator(".cron-presets button").allInnerTexts(), [
      "Hourly",
      "Daily (midnight)",
      "Weekly (Sun 2am)",
      "Monthly (1st 2am)",
      "Every 5 min",
      "Every 15 min",
    ]);

    // No command: said in the form, nothing sent.
    const sent = posts.length;
    await dialog(page).getByRole("button", { name: "ADD JOB" }).click();
    await waitForText(formError(page), "Please enter a command");
    assert.equal(posts.length, sent);

    await dialog(page).getByRole("button", { name: "Weekly (Sun 2am)" }).click();
    assert.deepEqual(await schedule(page), ["0", "2", "*", "*", "0"]);
    // A preset also fills what was typed over its own values.
    await field(page, "minute").fill("5");
    await dialog(page).getByRole("button", { name: "Every 15 min" }).click();
    assert.deepEqual(await schedule(page), ["*/15", "*", "*", "*", "*"]);
    await field(page, "hour").fill("9");
    await dialog(page).getByRole("button", { name: "Weekly (Sun 2am)" }).click();
    assert.deepEqual(await schedule(page), ["0", "2", "*", "*", "0"]);
    await field(page, "day").fill(""); // an empty field goes as "*"
    await field(page, "command").fill("/usr/local/bin/backup.sh --all <&>");
    await screenshot(page, "cron-dialog");
    await dialog(page).getByRole("button", { name: "ADD JOB" }).click();
    await dialog(page).waitFor({ state: "detached" });
    await jobRows(page).first().waitFor();
    assert.deepEqual(posts[sent], {
      action: "add",
      jobs: [
        {
          command: "/usr/local/bin/backup.sh --all <&>",
          enabled: true,
          minute: "0",
          hour: "2",
          day: "*",
          month: "*",
          weekday: "0",
        },
      ],
    });
    assert.equal(installed(), "0 2 * * 0 /usr/local/bin/backup.sh --all <&>\n");
    assert.deepEqual(await page.locator("#cron-app thead th").allInnerTexts(), [
      "MINUTE",
      "HOUR",
      "DAY",
      "MONTH",
      "WEEKDAY",
      "COMMAND",
      "ACTIONS",
    ]);
    assert.deepEqual((await jobRows(page).first().locator("td").allInnerTexts()).slice(0, 6), [
      "0",
      "2",
      "*",
      "*",
      "0",
      "/usr/local/bin/backup.sh --all <&>",
    ]);

    // The dialog opens fresh again.
    await page.getByRole("button", { name: "+ ADD CRON JOB" }).click();
    assert.deepEqual(await schedule(page), ["*", "*", "*", "*", "*"]);
    assert.equal(await field(page, "command").inputValue(), "");
    await field(page, "minute").fill("7");
    await dialog(page).getByRole("button", { name: "CANCEL" }).click();
    await dialog(page).waitFor({ state: "detached" });

    await jobRows(page).first().getByRole("button", { name: "DISABLE" }).click();
    await jobRows(page).first().getByRole("button", { name: "ENABLE" }).waitFor();
    assert.equal(installed(), "#0 2 * * 0 /usr/local/bin/backup.sh --all <&>\n");
    assert.equal(await jobRows(page).first().getAttribute("class"), "disabled");
    assert.equal(
      await jobRows(page)
        .first()
        .locator("td")
        .first()
        .evaluate((td) => getComputedStyle(td).opacity),
      "0.5",
    );
    await screenshot(page, "cron");
    await jobRows(page).first().getByRole("button", { name: "ENABLE" }).click();
    await jobRows(page).first().getByRole("button", { name: "DISABLE" }).waitFor();
    assert.equal(installed(), "0 2 * * 0 /usr/local/bin/backup.sh --all <&>\n");

    // DELETE asks in the shared dialog, naming the job and the account; CANCEL keeps it.
    const before = posts.length;
    await jobRows(page).first().getByRole("button", { name: "DELETE" }).click();
    assert.equal(
      await dialogText(page),
      "0 2 * * 0  /usr/local/bin/backup.sh --all <&>\nThe line is taken out of root's crontab.",
    );
    assert.equal(await page.locator(".vt-dialog[open] h2").innerText(), "Delete this cron job?");
    await screenshot(page, "cron-delete-question");
    await answerDialog(page, "CANCEL");
    assert.equal(posts.length, before, "nothing sent");
    assert.equal(installed(), "0 2 * * 0 /usr/local/bin/backup.sh --all <&>\n");
    await jobRows(page).first().getByRole("button", { name: "DELETE" }).click();
    await answerDialog(page, "DELETE");
    await panelText(page).filter({ hasText: "No cron jobs found" }).waitFor();
    assert.equal(installed(), "");
    assert.equal(posts.at(-2).action, "delete");
    assert.deepEqual(seen, []);
  });
});

test("cron page: errors from the API and a failed request", { skip }, async () => {
  install("0 1 * * * keep\n");
  await withPage(DESKTOP, async ({ page }) => {
    const seen = watchDialogs(page);
    await page.goto("/cron");
    await jobRows(page).first().waitFor();

    // A schedule cron would not take: the panel's message in the form, the dialog stays.
    await page.getByRole("button", { name: "+ ADD CRON JOB" }).click();
    await field(page, "minute").fill("99");
    await field(page, "command").fill("/bin/true");
    await dialog(page).getByRole("button", { name: "ADD JOB" }).click();
    await waitForText(
      formError(page),
      "Invalid minute: 99 (use 0-59, *, lists, ranges and steps such as 1,5 1-5 */10)",
    );
    assert.equal(installed(), "0 1 * * * keep\n");
    assert.equal(await field(page, "minute").inputValue(), "99");
    await dialog(page).getByRole("button", { name: "CANCEL" }).click();

    // A job gone since the list was drawn.
    install("# now a comment\n");
    await jobRows(page).first().getByRole("button", { name: "DISABLE" }).click();
    await waitForText(page.locator("#cron-notice"), "Cron job not found");
    assert.equal(installed(), "# now a comment\n");

    // Listing errors show in the panel in the danger colour.
    await page.route(
      "**/api/cron",
      (route) =>
        route.fulfill({
          contentType: "application/json",
          body: '{"status":"error","message":"Failed to read crontab: exit status 2","output":"crontab: cannot open spool"}\n',
        }),
      { times: 1 },
    );
    await page.getByRole("button", { name: "REFRESH" }).click();
    // The message as the server wrote it, crontab's words on the line under it.
    await waitForText(
      page.locator("#cron-app .cron-panel.error"),
      "Failed to read crontab: exit status 2\ncrontab: cannot open spool",
    );
    await page.route("**/api/cron", (route) => route.abort(), { times: 1 });
    await page.getByRole("button", { name: "REFRESH" }).click();
    await page
      .locator("#cron-app .cron-panel.error")
      .filter({ hasText: /^Cannot reach the panel: / })
      .waitFor();
    assert.deepEqual(seen, []);
  });
});

test(
  "cron page: environment lines listed above the jobs, read-only; an @-form shown as written",
  { skip },
  async () => {
    install("MAILTO=root\nPATH=/usr/local/bin:/usr/bin:/bin\n@daily /usr/bin/nightly\n0 1 * * * keep\n");
    await withPage(DESKTOP, async ({ page }) => {
      await page.goto("/cron");
      await jobRows(page).nth(1).waitFor();
      assert.deepEqual(await page.locator("#cron-environment .cron-env-line").allInnerTexts(), [
        "MAILTO=root",
        "PATH=/usr/local/bin:/usr/bin:/bin",
      ]);
      assert.equal(await page.locator("#cron-environment button, #cron-environment input").count(), 0);
      // Above the jobs.
      const env = await page.locator("#cron-environment").boundingBox(),
        table = await page.locator("#cron-app table").boundingBox();
      assert.ok(env.y + env.height <= table.y, JSON.stringify({ env, table }));
      assert.deepEqual((await jobRows(page).first().locator("td").allInnerTexts()).slice(0, 2), [
        "@daily",
        "/usr/bin/nightly",
      ]);
      assert.equal(await jobRows(page).first().locator("td.cron-field").getAttribute("colspan"), "5");
    });
  },
);

test("cron page on a phone: each job a card on the screen, the dialog fits", { skip }, async () => {
  install(
    "MAILTO=someone-with-a-long-address@example.com\n0 3 * * * /usr/local/bin/backup.sh --all >/var/log/backup.log 2>&1\n#*/5 * * * * /usr/bin/php /var/www/site/artisan schedule:run\n@reboot /usr/local/bin/on-boot.sh\n",
  );
  await withPage(PHONE, async ({ page }) => {
    await page.goto("/cron");
    await jobRows(page).nth(2).waitFor();
    assert.ok((await pageScrollWidth(page)) <= PHONE.width, "the page scrolls sideways");
    // Each job is a card: the buttons are on the screen, not scrolled away.
    const boxes = await page
      .locator(
        "#cron-app .table-wrap, #cron-app .cron-actions button, #cron-app .cron-command, #cron-environment, #cron-app .cron-special",
      )
      .evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON()));
    assert.equal(boxes.length, 1 + 6 + 3 + 1 + 1);
    assert.ok(
      boxes.every((b) => b.left >= 0 && b.right <= PHONE.width),
      JSON.stringify(boxes),
    );
    assert.equal(await page.locator("#cron-app .table-wrap").evaluate((e) => e.scrollWidth <= e.clientWidth), true);
    await screenshot(page, "cron-phone");
    await page.getByRole("button", { name: "+ ADD CRON JOB" }).click();
    const box = await dialog(page).boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= PHONE.width, JSON.stringify(box));
    await screenshot(page, "cron-phone-dialog");
  });
});
