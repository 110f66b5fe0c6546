// The security page in a real browser: enrol in TOTP with the secret the page
// shows, log out, and log in again with password and code.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHmac } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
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

function totp(secret, offsetSteps = 0) {
  const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  let bits = 0,
    value = 0;
  const key = [];
  for (const c of secret) {
    value = (value << 5) | alphabet.indexOf(c);
    bits += 5;
    if (bits >= 8) {
      key.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(Math.floor(Date.now() / 30000) + offsetSteps));
  const mac = createHmac("sha1", Buffer.from(key)).update(counter).digest();
  const o = mac[mac.length - 1] & 0xf;
  return String((mac.readUInt32BE(o) & 0x7fffffff) % 1000000).padStart(6, "0");
}

// After user name and password, the login page asks for the code or says why
// not: the wait ends at whichever comes first, and only the code field passes.
async function waitForCodeField(page) {
  const field = page.locator("#login-totp");
  const refusal = page.locator("#login-error");
  await field.or(refusal).filter({ visible: true }).first().waitFor();
  if (await refusal.isVisible())
    assert.fail(`the login page answered "${await refusal.textContent()}" instead of asking for the code`);
  assert.ok(await field.isVisible());
}

let panel, browser, state;

before(async () => {
  state = mkdtempSync(join(tmpdir(), "vt-state-"));
  panel = await startPanel({ env: { VT_STATE_DIR: state, SUDO_USER: TEST_USER } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  if (state) rmSync(state, { recursive: true, force: true });
});

test("enrol on the security page, log out, log in with the code", async () => {
  const session = await login(panel, TEST_USER, TEST_PASSWORD);
  const { page, errors } = await openPage(browser, panel, { session, viewport: DESKTOP });
  await page.goto("/");
  await page.locator('#sidebar a[href="/security"]').click();
  await page.waitForURL("**/security");
  const secret = (await page.locator("#sec-secret").textContent()).trim();
  assert.match(secret, /^[A-Z2-7]{32}$/);
  assert.equal(await page.locator("#sec-qr svg").count(), 1);
  await screenshot(page, "security-enrol-desktop");

  await page.locator("#sec-code").fill("000000");
  await page.locator("#sec-submit").click();
  await page.locator("#sec-status.error").waitFor();
  await page.locator("#sec-code").fill(totp(secret));
  await page.locator("#sec-submit").click();
  await page.locator("#sec-notice").waitFor();
  assert.match(await page.locator("#sec-state").textContent(), /^Enabled for /);

  await page.locator("a.logout-link").click();
  await page.waitForURL("**/login");
  await page.locator("#login-username").fill(TEST_USER);
  await page.locator("#login-password").fill(TEST_PASSWORD);
  await page.locator("#login-button").click();
  await waitForCodeField(page);
  await screenshot(page, "security-login-code-desktop");
  await page.locator("#login-totp").fill(totp(secret, 1));
  await page.locator("#login-button").click();
  await page.waitForURL((url) => url.pathname === "/");

  // Guessing the code to switch the second factor off is throttled like a login, and the page says so.
  await page.goto("/security");
  const status = page.locator("#sec-status");
  let text = "";
  for (let i = 0; i < 12 && !text.startsWith("Too many"); i++) {
    await page.locator("#sec-code").fill("000000");
    await page.locator("#sec-submit").click();
    // Switching the second factor off asks first.
    if (i === 0) assert.match(await dialogText(page), /^Logging in as \S+ will then ask for the password only\.$/);
    await answerDialog(page, "DISABLE");
    await page.locator("#sec-status.error").waitFor();
    text = (await status.textContent()).trim();
    await page.locator("#sec-submit:not([disabled])").waitFor();
  }
  assert.match(text, /^Too many attempts, try again in \d+ s$/);
  assert.match(await page.locator("#sec-state").textContent(), /^Enabled for /);
  assert.deepEqual(errors, []);
  await page.context().close();
});

test("the security page and the code field fit a phone", async () => {
  // A panel of its own: the test above leaves this client's login throttle
  // refusing, and its account enrolled; here the account is enrolled afresh.
  const state2 = mkdtempSync(join(tmpdir(), "vt-state-"));
  const own = await startPanel({ env: { VT_STATE_DIR: state2, SUDO_USER: TEST_USER } });
  try {
    const session = await login(own, TEST_USER, TEST_PASSWORD);
    const opened = await openPage(browser, own, { session, viewport: PHONE });
    await opened.page.goto("/security");
    await opened.page.locator("#sec-qr svg").waitFor();
    assert.ok((await pageScrollWidth(opened.page)) <= PHONE.width);
    await screenshot(opened.page, "security-enrol-phone");
    // Only the secret shown last can be confirmed: the one on the page.
    const secret = (await opened.page.locator("#sec-secret").textContent()).trim();
    const enabled = await fetch(`${own.url}/api/security`, {
      method: "POST",
      headers: { Cookie: session, "Content-Type": "application/json" },
      body: JSON.stringify({ action: "enable", code: totp(secret) }),
    });
    assert.equal(enabled.status, 200, await enabled.text());
    await opened.context.close();

    const { page, errors } = await openPage(browser, own, { viewport: PHONE });
    await page.goto("/login");
    await page.locator("#login-username").fill(TEST_USER);
    await page.locator("#login-password").fill(TEST_PASSWORD);
    await page.locator("#login-button").click();
    await waitForCodeField(page);
    assert.ok((await pageScrollWidth(page)) <= PHONE.width);
    await screenshot(page, "security-login-code-phone");
    assert.deepEqual([...errors, ...opened.errors], []);
    await page.context().close();
  } finally {
    await own.stop();
    rmSync(state2, { recursive: true, force: true });
  }
});
