// The nginx page's certificates from an ACME server, in a real browser: the
// real certbot against pebble (tests/lib/pebble.mjs) through the sandbox's nginx.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { appendFileSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { startPanel, TEST_USER } from "../lib/panel.mjs";
import { startPebble } from "../lib/pebble.mjs";
import {
  launchBrowser,
  openPage,
  sessionFor,
  screenshot,
  pageScrollWidth,
  answerDialog,
  dialogText,
  DESKTOP,
  PHONE,
} from "./helpers.mjs";

const STATE = "/run/vt-acme-browser-state";
const FAKE_STATE = process.env.VT_FAKE_STATE || "/run/vt-fakes";
let panel, browser, session, pebble;

before(async () => {
  execFileSync("systemctl", ["start", "nginx"]);
  appendFileSync(
    `${FAKE_STATE}/units.tsv`,
    "certbot.timer\tloaded\tactive\twaiting\tdisabled\t-\t-\tRun certbot twice daily\n",
  );
  pebble = await startPebble();
  rmSync(STATE, { recursive: true, force: true });
  mkdirSync(STATE, { recursive: true });
  panel = await startPanel({
    config: { acme_email: "admin@example.org", acme_directory: pebble.directory, acme_ca_bundle: pebble.caBundle },
    extraArgs: ["-otp"],
    env: { SUDO_USER: TEST_USER, VT_STATE_DIR: STATE },
  });
  await panel.waitFor(/One-Time Password: /, 300000);
  browser = await launchBrowser();
  session = await sessionFor(panel);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  await pebble?.stop();
  spawnSync("systemctl", ["stop", "nginx"]);
});

const row = (page, domain) => page.locator(`#nginx-app tr[data-domain="${domain}"]`);

async function api(body) {
  const res = await fetch(`${panel.url}/api/nginx`, {
    method: "POST",
    headers: { Cookie: session, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  return res.json();
}

async function jobEnded(id) {
  for (;;) {
    const job = await (await fetch(`${panel.url}/api/jobs/${id}`, { headers: { Cookie: session } })).json();
    if (job.state !== "running") return job;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

test("get a certificate from the page: issuer and days left, RENEW, the redirect switch, the renewal timer", async () => {
  mkdirSync("/var/www/web", { recursive: true });
  writeFileSync("/var/www/web/index.html", "web\n");
  const created = await api({
    action: "create",
    domain: "web.test",
    root: "/var/www/web",
    ssl_mode: "none",
    preset: "",
  });
  assert.equal((await jobEnded(created.job_id)).state, "succeeded");

  const { context, page, errors } = await openPage(browser, panel, { session, viewport: DESKTOP });
  try {
    await page.goto("/nginx");
    // certbot's timer is off: the page says so and offers to switch it on.
    const timer = page.locator(".ngx-timer");
    await timer.waitFor();
    assert.match(await timer.innerText(), /certbot\.timer is disabled/);

    // The create view offers Let's Encrypt beside the other modes.
    await page.getByRole("button", { name: "+ NEW SITE" }).click();
    await page.getByLabel("Let's Encrypt").check();
    assert.match(await page.locator("#ngx-acme-hint").innerText(), /certbot then gets its certificate/);
    await page.getByRole("button", { name: "← BACK TO LIST" }).click();

    await row(page, "web.test").getByRole("button", { name: "GET CERTIFICATE" }).click();
    assert.match(await dialogText(page), /Get a certificate for web\.test from Let's Encrypt\?/);
    await answerDialog(page, "GET CERTIFICATE");
    await page.locator(".terminal-line", { hasText: ">>> GETTING A CERTIFICATE FOR: web.test" }).waitFor();
    await page.locator(".terminal-line", { hasText: "SUCCESS: ACME certificate for web.test installed" }).waitFor();
    const issuer = row(page, "web.test").locator(".ngx-issuer");
    await issuer.waitFor();
    assert.match(await issuer.innerText(), /^ACME: Pebble Intermediate CA \w+$/);
    assert.match(await row(page, "web.test").locator(".ngx-expiry").innerText(), /^\d{4}-\d\d-\d\d · \d+ days left$/);
    await row(page, "web.test").getByRole("button", { name: "RENEW" }).waitFor();
    assert.equal(await row(page, "web.test").getByRole("button", { name: "GET CERTIFICATE" }).count(), 0);
    assert.equal(await row(page, "web.test").getByRole("button", { name: "TRUST CERT" }).count(), 0);

    const redirect = row(page, "web.test").getByLabel("HTTPS REDIRECT");
    await redirect.check();
    await row(page, "web.test").locator(".ngx-badges .badge", { hasText: "HTTP → HTTPS" }).waitFor();
    await screenshot(page, "nginx-acme");

    await page.getByRole("button", { name: "ENABLE AUTOMATIC RENEWAL" }).click();
    await timer.waitFor({ state: "detached" });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }

  const phone = await openPage(browser, panel, { session, viewport: PHONE });
  try {
    await phone.page.goto("/nginx");
    const issuer = row(phone.page, "web.test").locator(".ngx-issuer");
    await issuer.waitFor();
    assert.match(await issuer.innerText(), /^ACME: Pebble Intermediate CA/);
    assert.match(await row(phone.page, "web.test").locator(".ngx-expiry").innerText(), /days left$/);
    await row(phone.page, "web.test").getByRole("button", { name: "RENEW" }).waitFor();
    assert.ok((await pageScrollWidth(phone.page)) <= PHONE.width);
    await screenshot(phone.page, "nginx-acme-phone");
    assert.deepEqual(phone.errors, []);
  } finally {
    await phone.context.close();
  }
});
