// The firewall page in a real browser against the real ufw of the sandbox:
// switching on (the panel's port let in first), allowing a port, removing a
// rule and switching off, each checked with ufw itself.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  launchBrowser,
  startOtpPanel,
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
import { ufw, resetUfw, hideSshServer } from "../lib/ufw.mjs";

const skip = !process.env.VT_SANDBOX && "changes the firewall: runs inside tests/sandbox/run only";

let panel, browser, session, showSshServer;
const withPage = pagesFor(() => ({ browser, panel, session }));

before(async () => {
  if (skip) return;
  showSshServer = hideSshServer(); // the rules counted here are the panel's own
  resetUfw();
  panel = await startOtpPanel();
  browser = await launchBrowser();
  session = await sessionFor(panel);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  if (!skip) resetUfw();
  showSshServer?.();
});

const badge = (page) => page.locator("#firewall-app .fw-status");
const toggleButton = (page) => page.locator("#firewall-app .fw-toggle");
const ruleRows = (page) => page.locator("#firewall-app tbody tr[data-id]");

// Clicks `button`, then answers the confirmation it opens with `label`; its question.
async function confirmed(page, button, label) {
  await button.click();
  const question = await dialogText(page);
  await answerDialog(page, label);
  return question;
}

test("firewall page: on, allow, remove, off", { skip }, async () => {
  await withPage(DESKTOP, async ({ page }) => {
    const posts = [];
    page.on("request", (r) => {
      if (r.method() === "POST") posts.push(r.postDataJSON());
    });
    await page.goto("/firewall");
    await waitForText(badge(page), "STATUS: DISABLED");
    assert.equal(await page.locator("#firewall-app .fw-title").innerText(), "UFW_FIREWALL_CONTROL");
    assert.equal(
      await page.locator("#firewall-app .fw-inactive").innerText(),
      "FIREWALL_IS_INACTIVE. ENABLE_TO_MANAGE_RULES.",
    );
    assert.equal(await toggleButton(page).innerText(), "ENABLE_FIREWALL");
    assert.equal(await page.locator("#fw-port").count(), 0);
    await screenshot(page, "firewall-disabled");

    // Saying no changes nothing.
    await toggleButton(page).click();
    assert.equal(await dialogText(page), "Are you sure you want to ENABLE the firewall?");
    assert.match(
      await page.locator(".vt-dialog[open] .vt-dialog-detail").innerText(),
      /this panel's port and the SSH ports are allowed first\.$/,
    );
    await screenshot(page, "firewall-enable-asked-desktop");
    await answerDialog(page, "CANCEL");
    assert.deepEqual(posts, [{ action: "status" }]);

    await confirmed(page, toggleButton(page), "ENABLE");
    await waitForText(badge(page), "STATUS: ENABLED");
    assert.match(ufw("status"), /^Status: active$/m);
    assert.equal(await toggleButton(page).innerText(), "DISABLE_FIREWALL");
    assert.deepEqual(await page.locator("#firewall-app thead th").allInnerTexts(), [
      "ID",
      "TO",
      "ACTION",
      "FROM",
      "OP",
    ]);
    // The panel's own port was let in before the firewall went up.
    await waitForText(ruleRows(page).first().locator("td").nth(1), `${panel.port}/tcp`);

    // An empty box sends nothing.
    const sent = posts.length;
    await page.getByRole("button", { name: "ALLOW_PORT" }).click();
    assert.equal(posts.length, sent);
    await page.locator("#fw-port").fill("8080/tcp");
    // Opening a port asks too; no keeps the text in the box.
    assert.equal(
      await confirmed(page, page.getByRole("button", { name: "ALLOW_PORT" }), "CANCEL"),
      "Allow incoming connections to 8080/tcp?",
    );
    assert.equal(posts.length, sent);
    assert.equal(await page.locator("#fw-port").inputValue(), "8080/tcp");
    await confirmed(page, page.getByRole("button", { name: "ALLOW_PORT" }), "ALLOW");
    await page.locator('#firewall-app tr[data-id="2"]').filter({ hasText: "8080/tcp" }).waitFor();
    assert.equal(await page.locator("#fw-port").inputValue(), "");
    assert.deepEqual(posts.at(-2), { action: "add", port: "8080/tcp" });
    assert.match(ufw("status"), /^8080\/tcp +ALLOW +Anywhere/m);
    assert.deepEqual(await ruleRows(page).first().locator("td").allInnerTexts(), [
      "1",
      `${panel.port}/tcp`,
      "ALLOW IN",
      "Anywhere",
      "REMOVE",
    ]);
    assert.deepEqual(await ruleRows(page).nth(2).locator("td").allInnerTexts(), [
      "3",
      `${panel.port}/tcp (v6)`,
      "ALLOW IN",
      "Anywhere (v6)",
      "REMOVE",
    ]);
    await screenshot(page, "firewall");

    // The rule that lets the panel in says so in the question, apart from it; an ordinary rule does not.
    await page.locator('#firewall-app tr[data-id="1"]').getByRole("button", { name: "REMOVE" }).click();
    assert.match(await dialogText(page), /^Delete rule #1\b/);
    assert.equal(
      await page.locator(".vt-dialog .vt-dialog-warning").innerText(),
      "This rule lets this panel in: removing it may cut your connection to the panel.",
    );
    await screenshot(page, "firewall-delete-way-in");
    await answerDialog(page, "CANCEL");
    await page.locator('#firewall-app tr[data-id="2"]').getByRole("button", { name: "REMOVE" }).click();
    await dialogText(page);
    assert.equal(await page.locator(".vt-dialog .vt-dialog-warning").count(), 0);
    await answerDialog(page, "CANCEL");

    const asked = await confirmed(
      page,
      page.locator('#firewall-app tr[data-id="2"]').getByRole("button", { name: "REMOVE" }),
      "DELETE",
    );
    // Only the IPv4 rule goes; its IPv6 twin moves up to number 3.
    await page.locator('#firewall-app tr[data-id="4"]').waitFor({ state: "detached" });
    assert.equal(asked, "Delete rule #2?");
    assert.deepEqual(posts.at(-2), { action: "delete", id: 2 });
    assert.doesNotMatch(ufw("status"), /^8080\/tcp +ALLOW/m);
    assert.deepEqual(await ruleRows(page).locator("td:nth-child(2)").allInnerTexts(), [
      `${panel.port}/tcp`,
      `${panel.port}/tcp (v6)`,
      "8080/tcp (v6)",
    ]);

    assert.equal(
      await confirmed(page, toggleButton(page), "DISABLE"),
      "Are you sure you want to DISABLE the firewall?",
    );
    await waitForText(badge(page), "STATUS: DISABLED");
    assert.match(ufw("status"), /^Status: inactive$/m);
  });
});

test(
  "firewall page: a refused port and ufw's own refusal are shown; a source and a comment are listed",
  { skip },
  async () => {
    resetUfw();
    ufw("--force", "enable");
    ufw("allow", "from", "10.0.0.0/8", "to", "any", "port", "22", "proto", "tcp", "comment", "office net");
    try {
      await withPage(DESKTOP, async ({ page }) => {
        await page.goto("/firewall");
        await ruleRows(page).first().waitFor();
        assert.deepEqual(await ruleRows(page).first().locator("td").allInnerTexts(), [
          "1",
          "22/tcp\n# office net",
          "ALLOW IN",
          "10.0.0.0/8",
          "REMOVE",
        ]);

        const allow = page.getByRole("button", { name: "ALLOW_PORT" });
        await page.locator("#fw-port").fill("abc");
        await confirmed(page, allow, "ALLOW");
        await page
          .locator("#firewall-app .fw-error")
          .filter({ hasText: /^Invalid port: abc \(/ })
          .waitFor();

        await page.locator("#fw-port").fill(`${Array.from({ length: 16 }, (_, i) => i + 1).join(",")}/tcp`);
        await confirmed(page, allow, "ALLOW");
        await waitForText(page.locator("#firewall-app .fw-error"), "ERROR: Bad port");

        // A change that works clears the message.
        await page.locator("#fw-port").fill("8080");
        await confirmed(page, allow, "ALLOW");
        await page.locator("#firewall-app tr[data-id]").filter({ hasText: "8080" }).first().waitFor();
        assert.equal(await page.locator("#firewall-app .fw-error").count(), 0);
      });
    } finally {
      resetUfw();
    }
  },
);

test("firewall page: no rules, and a failed status read is shown", { skip }, async () => {
  resetUfw();
  ufw("--force", "enable");
  try {
    await withPage(DESKTOP, async ({ page }) => {
      await page.goto("/firewall");
      await waitForText(badge(page), "STATUS: ENABLED");
      await waitForText(page.locator("#firewall-app td.empty"), "NO_ACTIVE_RULES_FOUND");

      await page.route("**/api/firewall", (route) => route.abort(), { times: 1 });
      await page.reload();
      await page
        .locator("#firewall-app .fw-error")
        .filter({ hasText: /^Could not read the firewall state: Cannot reach the panel/ })
        .waitFor();
      await waitForText(badge(page), "STATUS: ...");
    });
  } finally {
    resetUfw();
  }
});

test("firewall page on a phone: nothing wider than the screen", { skip }, async () => {
  resetUfw();
  ufw("allow", "22/tcp");
  ufw("allow", "from", "10.0.0.0/8", "to", "any", "port", "443", "proto", "tcp");
  ufw("--force", "enable");
  try {
    await withPage(PHONE, async ({ page }) => {
      await page.goto("/firewall");
      await waitForText(badge(page), "STATUS: ENABLED");
      await ruleRows(page).first().waitFor();
      assert.ok((await pageScrollWidth(page)) <= PHONE.width, "the page scrolls sideways");
      for (const selector of [".fw-head", ".fw-toggle", "#fw-port", ".fw-allow button", ".table-wrap"]) {
        const box = await page.locator(`#firewall-app ${selector}`).boundingBox();
        assert.ok(box.x >= 0 && box.x + box.width <= PHONE.width, `${selector}: ${JSON.stringify(box)}`);
      }
      await screenshot(page, "firewall-phone");

      // The question fits the phone, and no says no.
      await ruleRows(page).first().getByRole("button", { name: "REMOVE" }).click();
      assert.equal(await dialogText(page), "Delete rule #1?");
      // The rule itself is named beside the question.
      assert.equal(await page.locator(".vt-dialog[open] .vt-dialog-detail").innerText(), "22/tcp ALLOW IN Anywhere");
      const box = await page.locator(".vt-dialog").boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= PHONE.width, `dialog: ${JSON.stringify(box)}`);
      await screenshot(page, "firewall-delete-asked-phone");
      await answerDialog(page, "CANCEL");
      assert.match(ufw("status"), /^22\/tcp +ALLOW +Anywhere/m);
    });
  } finally {
    resetUfw();
  }
});
