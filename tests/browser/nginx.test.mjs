// The nginx and PHP pages in a real browser, against the real nginx and PHP-FPM.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { join } from "node:path";
import { readFileSync, mkdirSync, writeFileSync, existsSync, rmSync, statSync } from "node:fs";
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

let panel, browser, session;
const withPage = pagesFor(() => ({ browser, panel, session }));

// Previous versions of rewritten files go to the sandbox's own /run, never the machine's state folder.
const STATE = "/run/vt-nginx-browser-state";

before(async () => {
  execFileSync("systemctl", ["start", "nginx", "php8.4-fpm"]);
  rmSync(STATE, { recursive: true, force: true });
  mkdirSync(STATE, { recursive: true });
  process.env.VT_STATE_DIR = STATE;
  panel = await startOtpPanel();
  browser = await launchBrowser();
  session = await sessionFor(panel);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  spawnSync("systemctl", ["stop", "nginx", "php8.4-fpm"]);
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

test("nginx page: deploy from the create view, edit in Monaco (a refused save keeps the text), trust dialog", async () => {
  mkdirSync("/var/www/ui", { recursive: true });
  writeFileSync("/var/www/ui/index.html", "ui\n");
  await withPage(DESKTOP, async ({ page, context }) => {
    await page.goto("/nginx");
    await waitForText(page.locator("#ngx-service"), "SERVICE: ACTIVE");
    await page.getByRole("button", { name: "+ NEW SITE" }).click();
    assert.equal(await page.locator("#ngx-root").inputValue(), "/var/www/html");
    assert.equal(await page.locator("#ngx-preset").inputValue(), "development");
    assert.ok(await page.getByLabel("Self-Signed SSL").isChecked());

    const refusal = page.locator("#ngx-create-error");
    await page.getByRole("button", { name: "GENERATE & ENABLE" }).click();
    await waitForText(refusal, "Domain required");

    await page.getByLabel("Custom Certs").check();
    await page.locator("#ngx-cert").waitFor();
    await page.locator("#ngx-domain").fill("ui.test");
    await page.getByRole("button", { name: "GENERATE & ENABLE" }).click();
    await waitForText(refusal, "Certificate and Key files required for custom SSL");

    await page.getByLabel("Self-Signed SSL").check();
    await page.locator("#ngx-root").fill("/var/www/ui");
    await page.locator("#ngx-preset").selectOption("production");
    await screenshot(page, "nginx-create");
    await page.getByRole("button", { name: "GENERATE & ENABLE" }).click();
    await page.locator(".terminal-line", { hasText: ">>> DEPLOYING SITE: ui.test" }).waitFor();
    // The task's own lines arrive over the live log; the list follows its last line.
    await page.locator(".terminal-line", { hasText: "SUCCESS: Site ui.test is live." }).waitFor();
    await row(page, "ui.test").locator(".ngx-badges .badge", { hasText: "🔒 HTTPS" }).waitFor();
    assert.match(await row(page, "ui.test").locator(".ngx-badges").innerText(), /ENABLED/);
    assert.match(readFileSync("/etc/nginx/sites-available/ui.test", "utf8"), /client_max_body_size 10M;/);
    await screenshot(page, "nginx-list");

    // Trust dialog: a command for each system, each with its copy button, and the download.
    await row(page, "ui.test").getByRole("button", { name: "TRUST CERT" }).click();
    const dialog = page.getByRole("dialog");
    await dialog.waitFor();
    assert.equal(
      await dialog.locator("#ngx-trust-cmd").innerText(),
      'certutil -addstore "Root" \\\\wsl.localhost\\Ubuntu-24.04\\etc\\ssl\\certs\\ui.test.crt',
    );
    assert.equal(
      await dialog.locator("#ngx-trust-debian-cmd").innerText(),
      "sudo cp ~/Downloads/ui.test.crt /usr/local/share/ca-certificates/ui.test.crt && sudo update-ca-certificates",
    );
    assert.equal(
      await dialog.locator("#ngx-trust-macos-cmd").innerText(),
      "sudo security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain ~/Downloads/ui.test.crt",
    );
    for (const label of ["📋 COPY POWERSHELL COMMAND", "📋 COPY DEBIAN/UBUNTU COMMAND", "📋 COPY MACOS COMMAND"])
      await dialog.getByRole("button", { name: label }).waitFor();
    await context.grantPermissions(["clipboard-read", "clipboard-write"]);
    await dialog.getByRole("button", { name: "📋 COPY DEBIAN/UBUNTU COMMAND" }).click();
    await page.locator(".terminal-line", { hasText: "Debian/Ubuntu command copied to clipboard!" }).waitFor();
    assert.equal(
      await page.evaluate(() => navigator.clipboard.readText()),
      "sudo cp ~/Downloads/ui.test.crt /usr/local/share/ca-certificates/ui.test.crt && sudo update-ca-certificates",
    );
    const [download] = await Promise.all([
      page.waitForEvent("download"),
      dialog.getByRole("button", { name: "⬇️ DOWNLOAD CERTIFICATE" }).click(),
    ]);
    assert.equal(download.suggestedFilename(), "ui.test.crt");
    await screenshot(page, "nginx-trust");
    await dialog.getByRole("button", { name: "Close" }).click();

    // Editor: a line typed into Monaco is saved.
    await row(page, "ui.test").getByRole("button", { name: "EDIT" }).click();
    await waitForText(page.locator(".ngx-caption"), "EDITING: ui.test");
    const lines = page.locator("#ngx-editor .view-lines");
    await lines.filter({ hasText: "server_name ui.test;" }).waitFor();
    await lines.click();
    await page.keyboard.press("Control+Home");
    await page.keyboard.type("# edited in the browser\n");
    await screenshot(page, "nginx-editor");
    await page.getByRole("button", { name: "SAVE & RELOAD" }).click();
    await row(page, "ui.test").waitFor();
    assert.ok(
      readFileSync("/etc/nginx/sites-available/ui.test", "utf8").startsWith("# edited in the browser\nserver {\n"),
    );

    // A configuration nginx refuses: the reason is shown, the text stays, the file is kept.
    const kept = readFileSync("/etc/nginx/sites-available/ui.test", "utf8");
    await row(page, "ui.test").getByRole("button", { name: "EDIT" }).click();
    await lines.filter({ hasText: "# edited in the browser" }).waitFor();
    await lines.click();
    await page.keyboard.press("Control+Home");
    await page.keyboard.type("bogus_directive on;\n");
    await page.getByRole("button", { name: "SAVE & RELOAD" }).click();
    await page.locator(".ngx-error", { hasText: 'unknown directive "bogus_directive"' }).waitFor();
    assert.match(await lines.innerText(), /bogus_directive\s+on;/);
    assert.equal(readFileSync("/etc/nginx/sites-available/ui.test", "utf8"), kept);
    await screenshot(page, "nginx-editor-refused");
    await page.getByRole("button", { name: "← BACK" }).click();

    // DISABLE and DEL ask first; CANCEL keeps the site as it was.
    await row(page, "ui.test").getByRole("button", { name: "DISABLE" }).click();
    assert.equal(await dialogText(page), "Disable ui.test? nginx stops serving it after the reload.");
    await answerDialog(page, "CANCEL");
    assert.ok(existsSync("/etc/nginx/sites-enabled/ui.test"));
    await row(page, "ui.test").getByRole("button", { name: "DEL" }).click();
    assert.equal(await dialogText(page), "Delete config for ui.test? This cannot be undone.");
    await answerDialog(page, "CANCEL");
    assert.ok(existsSync("/etc/nginx/sites-available/ui.test"));
    await row(page, "ui.test").getByRole("button", { name: "DEL" }).click();
    await answerDialog(page, "DELETE");
    await row(page, "ui.test").waitFor({ state: "detached" });
    assert.ok(!existsSync("/etc/nginx/sites-available/ui.test"));
  });
});

for (const [size, viewport] of [
  ["desktop", DESKTOP],
  ["phone", PHONE],
]) {
  test(`nginx create at ${size} size: the server's refusal shown, an existing site asks first, a missing root only when "create it"`, async () => {
    const domain = `ask-${size}.test`;
    const path = `/etc/nginx/sites-available/${domain}`;
    const webroot = `/var/www/made-${size}`;
    try {
      await withPage(viewport, async ({ page }) => {
        await page.goto("/nginx");
        await page.getByRole("button", { name: "+ NEW SITE" }).click();
        const refusal = page.locator("#ngx-create-error");
        // The server's 400 in its own words, on the page and in the live log.
        await page.locator("#ngx-domain").fill("bad domain!");
        await page.getByLabel("HTTP Only").check();
        await page.getByRole("button", { name: "GENERATE & ENABLE" }).click();
        await waitForText(refusal, "Invalid domain: only letters, digits, '-', '_' and '.' are allowed");
        await page
          .locator(".terminal-line", { hasText: "Deployment refused: Invalid domain" })
          .waitFor({ state: "attached" });
        assert.ok((await pageScrollWidth(page)) <= viewport.width);
        await screenshot(page, `nginx-create-refused-${size}`);

        // A web root that does not exist: refused until "create it" is ticked.
        await page.locator("#ngx-domain").fill(domain);
        await page.locator("#ngx-root").fill(webroot);
        await page.getByRole("button", { name: "GENERATE & ENABLE" }).click();
        await waitForText(refusal, `Invalid root: ${webroot} does not exist; tick "create it" to have it made`);
        await page.getByLabel(/create it/).check();
        await page.getByRole("button", { name: "GENERATE & ENABLE" }).click();
        await row(page, domain).waitFor();
        assert.ok(statSync(webroot).isDirectory());
        await page
          .locator(".terminal-line", { hasText: `SUCCESS: Site ${domain} is live.` })
          .waitFor({ state: "attached" });
        const first = readFileSync(path, "utf8");

        // The same domain again: the shared dialog asks; CANCEL keeps the site, REPLACE replaces it.
        await page.getByRole("button", { name: "+ NEW SITE" }).click();
        await page.locator("#ngx-domain").fill(domain);
        await page.locator("#ngx-root").fill(webroot);
        await page.locator("#ngx-preset").selectOption("production");
        await page.getByRole("button", { name: "GENERATE & ENABLE" }).click();
        assert.match(
          await dialogText(page),
          new RegExp(
            `^${domain.replaceAll(".", "\\.")} already exists\\. Replace its configuration with the new one\\?`,
          ),
        );
        assert.ok((await pageScrollWidth(page)) <= viewport.width);
        await screenshot(page, `nginx-create-replace-${size}`);
        await answerDialog(page, "CANCEL");
        await page
          .locator(".terminal-line", { hasText: `Deployment of ${domain} cancelled` })
          .waitFor({ state: "attached" });
        assert.equal(readFileSync(path, "utf8"), first);
        await page.getByRole("button", { name: "GENERATE & ENABLE" }).click();
        await answerDialog(page, "REPLACE");
        await row(page, domain).waitFor();
        await page
          .locator(".terminal-line", { hasText: `SUCCESS: Site ${domain} is live.` })
          .nth(1)
          .waitFor({ state: "attached" });
        assert.match(readFileSync(path, "utf8"), /client_max_body_size 10M;/);
      });
    } finally {
      await api({ action: "delete", domain });
      rmSync(webroot, { recursive: true, force: true });
    }
  });
}

test("nginx editor: PREVIOUS VERSIONS shows a version and restores it through the save", async () => {
  const path = "/etc/nginx/sites-available/hist.test";
  const texts = ["# first\n", "# second\n", "# third\n"];
  for (const content of texts)
    assert.deepEqual(await api({ action: "save", domain: "hist.test", content }), { status: "saved" });
  // The phone only looks: the desktop round restores.
  for (const [viewport, suffix] of [
    [PHONE, "-phone"],
    [DESKTOP, ""],
  ]) {
    await withPage(viewport, async ({ page }) => {
      await page.goto("/nginx");
      await page.getByRole("button", { name: "REFRESH" }).click();
      await row(page, "hist.test").getByRole("button", { name: "EDIT" }).click();
      await page.locator("#ngx-editor .view-lines").filter({ hasText: "# third" }).waitFor();
      const list = page.getByRole("region", { name: "Previous versions" });
      const items = list.locator(".vt-version");
      await items.nth(1).waitFor();
      assert.equal(await items.count(), 2);
      assert.match(await items.nth(0).innerText(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\s+9 B/);

      // On the phone, an edit not yet saved: the diff sets the version against it, and it outlives the diff.
      const current = suffix ? "# typed" : "# third";
      if (suffix) {
        await page.locator("#ngx-editor .view-lines").click();
        await page.keyboard.press("Control+A");
        await page.keyboard.type(current);
      }

      // SHOW sets the older text against the editor's in the diff view, the changed lines marked:
      // side by side on the desktop, one column on the phone.
      await items.nth(1).getByRole("button", { name: "SHOW" }).click();
      const diff = page.locator("#ngx-editor .monaco-diff-editor");
      await diff.waitFor();
      await diff.locator(".line-insert").first().waitFor();
      await diff.locator(".line-delete").first().waitFor();
      await diff.filter({ hasText: "# first" }).filter({ hasText: current }).waitFor();
      assert.equal(await diff.evaluate((d) => d.classList.contains("side-by-side")), !suffix);
      const bar = page.locator(".vt-diff-bar");
      assert.match(
        await bar.innerText(),
        /^Version saved \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC against the text in the editor/,
      );
      if (!suffix) await waitForText(bar.locator(".vt-diff-counts"), "+1 −1 lines");
      assert.equal(
        await page
          .locator(
            "#ngx-editor .monaco-editor:not(.original-in-monaco-diff-editor):not(.modified-in-monaco-diff-editor)",
          )
          .count(),
        0,
      );
      assert.ok((await pageScrollWidth(page)) <= viewport.width);
      await screenshot(page, `nginx-versions${suffix}`);

      // BACK TO EDITING: the editor again, with the text it had.
      await bar.getByRole("button", { name: "BACK TO EDITING" }).click();
      await diff.waitFor({ state: "detached" });
      await page.locator("#ngx-editor .view-lines").filter({ hasText: current }).waitFor();
      assert.equal(readFileSync(path, "utf8"), "# third\n");
      if (suffix) return;

      // RESTORE asks first, then saves the version as typed text would be saved.
      await items.nth(1).getByRole("button", { name: "RESTORE" }).click();
      assert.match(
        await dialogText(page),
        /^Restore the version of hist\.test saved .* UTC\? The current file is kept as a version\.$/,
      );
      await answerDialog(page, "RESTORE");
      await page.locator("#ngx-editor .view-lines").filter({ hasText: "# first" }).waitFor();
      await items.nth(2).waitFor(); // the text it replaced is now a version too
      assert.equal(readFileSync(path, "utf8"), "# first\n");
      await page.locator(".terminal-line", { hasText: "Restored the version of hist.test saved" }).waitFor();
      assert.deepEqual(
        (
          await api({
            action: "read_version",
            domain: "hist.test",
            id: await items.nth(0).getAttribute("data-version"),
          })
        ).content,
        "# third\n",
      );
    });
  }
  await api({ action: "delete", domain: "hist.test" });
});

test("nginx page: the SERVICE badge is read afresh on every load; a failed restart shows nginx's own words", async () => {
  const bogus = "/etc/nginx/sites-enabled/bogus-ui.test";
  try {
    await withPage(DESKTOP, async ({ page }) => {
      await page.goto("/nginx");
      await waitForText(page.locator("#ngx-service"), "SERVICE: ACTIVE");
      execFileSync("systemctl", ["stop", "nginx"]); // behind the panel's back
      await page.goto("/nginx");
      await waitForText(page.locator("#ngx-service"), "SERVICE: INACTIVE");

      writeFileSync(bogus, "server {\n  bogus_directive on;\n}\n");
      await page.getByRole("button", { name: "(RE)START" }).click();
      await page.locator("#nginx-app .ngx-notice").filter({ hasText: 'unknown directive "bogus_directive"' }).waitFor();
      await waitForText(page.locator("#ngx-service"), "SERVICE: INACTIVE");
    });
  } finally {
    rmSync(bogus, { force: true });
    execFileSync("systemctl", ["start", "nginx"]);
  }
});

test("nginx page: the SERVICE badge follows nginx stopped and started from the services page, live; the default site is told apart", async () => {
  const defaultLink = "/etc/nginx/sites-enabled/default",
    defaultFile = "/etc/nginx/sites-available/default";
  const hadLink = existsSync(defaultLink),
    hadFile = existsSync(defaultFile);
  if (!hadFile) writeFileSync(defaultFile, "# default\n");
  if (!hadLink) execFileSync("ln", ["-s", defaultFile, defaultLink]);
  const services = (action) =>
    fetch(`${panel.url}/api/services`, {
      method: "POST",
      headers: { Cookie: session, "Content-Type": "application/json" },
      body: JSON.stringify({ action, name: "nginx" }),
    }).then((r) => r.json());
  try {
    await withPage(DESKTOP, async ({ page }) => {
      await page.goto("/nginx");
      await waitForText(page.locator("#ngx-service"), "SERVICE: ACTIVE");
      assert.match(
        await page.locator("#ngx-default-note").innerText(),
        /^nginx's default site is enabled \(\/etc\/nginx\/sites-enabled\/default\)/,
      );
      assert.equal(await row(page, "default").count(), 0, "the default site is not listed");
      // The live log is open (its first heartbeat or line has come): what the panel says from now on reaches the page.
      await page.waitForFunction(() => window.logStream && window.logStream.readyState === EventSource.OPEN);
      // Stopped from elsewhere through the panel: the open page follows without a reload.
      assert.equal((await services("stop")).status, "success");
      await waitForText(page.locator("#ngx-service"), "SERVICE: INACTIVE");
      await screenshot(page, "nginx-stopped-elsewhere");
      assert.equal((await services("start")).status, "success");
      await waitForText(page.locator("#ngx-service"), "SERVICE: ACTIVE");
    });
  } finally {
    if (!hadLink) rmSync(defaultLink, { force: true });
    if (!hadFile) rmSync(defaultFile, { force: true });
    execFileSync("systemctl", ["start", "nginx"]);
  }
});

test("nginx page: a reload during a deployment shows its job from the first line, GENERATE & ENABLE held until it ends", async () => {
  const hold = join(process.env.VT_FAKE_STATE, "reload-hold");
  const domain = "held-deploy.test";
  try {
    await withPage(PHONE, async ({ page }) => {
      execFileSync("mkfifo", [hold]);
      // The deployment waits in nginx's reload until the test lets it go.
      const started = await api({
        action: "create",
        domain,
        root: "/var/www/held-deploy",
        create_root: true,
        ssl_mode: "none",
        preset: "development",
      });
      assert.ok(started.job_id, JSON.stringify(started));
      await page.goto("/nginx");
      const card = page.locator("#running-job");
      await card
        .locator(".job-card-title")
        .filter({ hasText: /^Running since \d\d:\d\d:\d\d \(started by / })
        .waitFor();
      // Its transcript from the first line, as the job said it.
      await card
        .locator(".job-card-lines")
        .filter({ hasText: /^=== STARTING NGINX DEPLOYMENT ===\nDomain: held-deploy\.test, / })
        .waitFor();
      await page.getByRole("button", { name: "+ NEW SITE" }).click();
      assert.ok(await page.getByRole("button", { name: "GENERATE & ENABLE" }).isDisabled());
      assert.ok((await pageScrollWidth(page)) <= PHONE.width);
      await screenshot(page, "nginx-running-job-phone");
      writeFileSync(hold, "go\n");
      await card.waitFor({ state: "detached" });
      assert.ok(await page.getByRole("button", { name: "GENERATE & ENABLE" }).isEnabled());
    });
  } finally {
    rmSync(hold, { force: true });
    await api({ action: "delete", domain });
  }
});

for (const [size, viewport] of [
  ["desktop", DESKTOP],
  ["phone", PHONE],
]) {
  test(`nginx page at ${size} size: STOP asks first, CANCEL leaves nginx running; a start of a stopped nginx does not ask`, async () => {
    const running = () => spawnSync("systemctl", ["is-active", "--quiet", "nginx"]).status === 0;
    try {
      await withPage(viewport, async ({ page }) => {
        await page.goto("/nginx");
        await waitForText(page.locator("#ngx-service"), "SERVICE: ACTIVE");
        await page.getByRole("button", { name: "STOP", exact: true }).click();
        assert.equal(
          await dialogText(page),
          "Stop nginx? Every site it serves goes offline until it is started again.",
        );
        assert.ok((await pageScrollWidth(page)) <= viewport.width);
        await screenshot(page, `nginx-stop-asks-${size}`);
        await answerDialog(page, "CANCEL");
        assert.ok(running());
        await page.getByRole("button", { name: "(RE)START" }).click();
        assert.equal(await dialogText(page), "Restart nginx? Open connections to every site are cut.");
        await answerDialog(page, "CANCEL");

        await page.getByRole("button", { name: "STOP", exact: true }).click();
        await answerDialog(page, "STOP");
        await waitForText(page.locator("#ngx-service"), "SERVICE: INACTIVE");
        assert.ok(!running());
        await page.getByRole("button", { name: "(RE)START" }).click();
        await waitForText(page.locator("#ngx-service"), "SERVICE: ACTIVE");
        assert.equal(await page.locator(".vt-dialog[open]").count(), 0);
      });
    } finally {
      execFileSync("systemctl", ["start", "nginx"]);
    }
  });
}

test("nginx page on a phone: list and create view fit the width", async () => {
  await withPage(PHONE, async ({ page }) => {
    writeFileSync("/etc/nginx/sites-available/phone-with-a-long-name.test", "# by hand\n");
    await page.goto("/nginx");
    await page.getByRole("button", { name: "REFRESH" }).click(); // the page opens on the cached list
    await row(page, "phone-with-a-long-name.test").waitFor();
    assert.ok((await pageScrollWidth(page)) <= PHONE.width);
    // The actions wrap under the domain instead of hiding in a sideways scroll.
    assert.ok(await page.locator("#nginx-app .table-wrap").evaluate((el) => el.scrollWidth <= el.clientWidth));
    await screenshot(page, "nginx-phone");
    await page.getByRole("button", { name: "+ NEW SITE" }).click();
    await page.getByLabel("Custom Certs").check();
    assert.ok((await pageScrollWidth(page)) <= PHONE.width);
    await screenshot(page, "nginx-create-phone");
  });
});

test("PHP page: the CLI and PHP-FPM facts, STOP asks, a preset into the editor and saved", async () => {
  const out = (cmd, ...args) => execFileSync(cmd, args, { encoding: "utf8" });
  const fpmVersion = out("php-fpm8.4", "-v").match(/^PHP (\S+) \(fpm-fcgi\)/)[1];
  for (const [viewport, suffix] of [
    [DESKTOP, ""],
    [PHONE, "-phone"],
  ]) {
    await withPage(viewport, async ({ page }) => {
      await page.goto("/php");
      await waitForText(page.locator("#php-service"), "SERVICE: ACTIVE");
      // The command-line PHP, labelled so, and the PHP-FPM the page manages beside it.
      await waitForText(page.locator("#php-cli-title"), "PHP CLI (the command-line php)");
      await waitForText(page.locator("#php-cli-version .php-value"), out("php", "-r", "echo PHP_VERSION;"));
      await waitForText(page.locator("#php-cli-ini .php-value"), out("php", "-r", "echo php_ini_loaded_file();"));
      await waitForText(page.locator("#php-fpm-title"), "PHP-FPM (php8.4-fpm: the service this page manages)");
      await waitForText(page.locator("#php-fpm-version .php-value"), fpmVersion);
      await waitForText(page.locator("#php-fpm-ini .php-value"), "/etc/php/8.4/fpm/php.ini");
      await waitForText(page.locator("#php-fpm-pools li"), "[www] /run/php/php8.4-fpm.sock");
      assert.match(await page.locator(".php-ext-title").innerText(), /^ENABLED EXTENSIONS \(\d+\)$/);
      assert.ok((await pageScrollWidth(page)) <= viewport.width);
      await screenshot(page, `php-info${suffix}`);

      await page.getByRole("button", { name: "STOP", exact: true }).click();
      assert.equal(
        await dialogText(page),
        "Stop php8.4-fpm? PHP pages answer with an error until it is started again.",
      );
      await screenshot(page, `php-stop-asks${suffix}`);
      await answerDialog(page, "CANCEL");
      assert.equal(spawnSync("systemctl", ["is-active", "--quiet", "php8.4-fpm"]).status, 0);

      await page.getByRole("tab", { name: "PHP_INI_EDITOR" }).click();
      const lines = page.locator("#php-editor .view-lines");
      await lines.waitFor();
      // The file is there on opening, without LOAD.
      const firstLine = readFileSync("/etc/php/8.4/fpm/php.ini", "utf8").split("\n")[0];
      await lines.filter({ hasText: firstLine }).waitFor();
      await page.getByRole("button", { name: "PRODUCTION" }).click();
      assert.equal(await dialogText(page), "Replace the whole file with the PRODUCTION preset?");
      await answerDialog(page, "REPLACE");
      await lines.filter({ hasText: "opcache.revalidate_freq=60" }).waitFor();
      assert.ok((await pageScrollWidth(page)) <= viewport.width);
      await screenshot(page, `php-editor${suffix}`);
      if (suffix) return;

      await page.getByRole("button", { name: "SAVE & RESTART PHP-FPM" }).click();
      await waitForText(page.locator("#php-notice"), "Config saved and PHP-FPM restarted.");
      assert.ok(
        readFileSync("/etc/php/8.4/fpm/php.ini", "utf8").startsWith(
          "; PHP Production Settings\ndisplay_errors = Off\n",
        ),
      );
      assert.ok(readFileSync("/etc/php/8.4/fpm/php.ini", "utf8").endsWith("opcache.revalidate_freq=60"));

      await page.getByRole("tab", { name: "RUNTIME_INFO" }).click();
      await page.locator(".php-card").first().waitFor();
    });
  }
});
