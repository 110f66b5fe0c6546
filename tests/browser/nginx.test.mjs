// The nginx and PHP pages in a real browser, against the real nginx and PHP-FPM.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { readFileSync, mkdirSync, writeFileSync, existsSync, rmSync } from 'node:fs';
import {
  launchBrowser, startOtpPanel, openPage, sessionFor, screenshot, waitForText, pageScrollWidth, DESKTOP, PHONE,
} from './helpers.mjs';

let panel, browser, session;

// Previous versions of rewritten files go to the sandbox's own /run, never the machine's state folder.
const STATE = '/run/vt-nginx-browser-state';

before(async () => {
  execFileSync('systemctl', ['start', 'nginx', 'php8.4-fpm']);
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
  spawnSync('systemctl', ['stop', 'nginx', 'php8.4-fpm']);
});

const row = (page, domain) => page.locator(`#nginx-app tr[data-domain="${domain}"]`);

async function api(body) {
  const res = await fetch(`${panel.url}/api/nginx`, {
    method: 'POST', headers: { Cookie: session, 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  return res.json();
}

test('nginx page: deploy from the create view, edit in Monaco (a refused save keeps the text), trust dialog', async () => {
  mkdirSync('/var/www/ui', { recursive: true });
  writeFileSync('/var/www/ui/index.html', 'ui\n');
  const { context, page, errors } = await openPage(browser, panel, { session, viewport: DESKTOP });
  try {
    await page.goto('/nginx');
    await waitForText(page.locator('#ngx-service'), 'SERVICE: ACTIVE');
    await page.getByRole('button', { name: '+ NEW SITE' }).click();
    assert.equal(await page.locator('#ngx-root').inputValue(), '/var/www/html');
    assert.equal(await page.locator('#ngx-preset').inputValue(), 'development');
    assert.ok(await page.getByLabel('Self-Signed SSL').isChecked());

    page.once('dialog', async (d) => { assert.equal(d.message(), 'Domain required'); await d.accept(); });
    await page.getByRole('button', { name: 'GENERATE & ENABLE' }).click();

    await page.getByLabel('Custom Certs').check();
    await page.locator('#ngx-cert').waitFor();
    page.once('dialog', async (d) => { assert.equal(d.message(), 'Certificate and Key files required for custom SSL'); await d.accept(); });
    await page.locator('#ngx-domain').fill('ui.test');
    await page.getByRole('button', { name: 'GENERATE & ENABLE' }).click();

    await page.getByLabel('Self-Signed SSL').check();
    await page.locator('#ngx-root').fill('/var/www/ui');
    await page.locator('#ngx-preset').selectOption('production');
    await screenshot(page, 'nginx-create');
    await page.getByRole('button', { name: 'GENERATE & ENABLE' }).click();
    await page.locator('.terminal-line', { hasText: '>>> DEPLOYING SITE: ui.test' }).waitFor();
    // The task's own lines arrive over the live log; the list shows the site once it is there.
    await page.locator('.terminal-line', { hasText: 'SUCCESS: Site ui.test is live.' }).waitFor();
    await page.getByRole('button', { name: 'REFRESH' }).click();
    await row(page, 'ui.test').locator('.ngx-badges .badge', { hasText: '🔒 HTTPS' }).waitFor();
    assert.match(await row(page, 'ui.test').locator('.ngx-badges').innerText(), /ENABLED/);
    assert.match(readFileSync('/etc/nginx/sites-available/ui.test', 'utf8'), /client_max_body_size 10M;/);
    await screenshot(page, 'nginx-list');

    // Trust dialog: the command line and the download link.
    await row(page, 'ui.test').getByRole('button', { name: 'TRUST CERT' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.match(await dialog.innerText(), /certutil -addstore "Root" \\\\wsl\.localhost\\Ubuntu-24\.04\\etc\\ssl\\certs\\ui\.test\.crt/);
    const [download] = await Promise.all([page.waitForEvent('download'), dialog.getByRole('button', { name: '⬇️ DOWNLOAD CERTIFICATE' }).click()]);
    assert.equal(download.suggestedFilename(), 'ui.test.crt');
    await screenshot(page, 'nginx-trust');
    await dialog.getByRole('button', { name: 'Close' }).click();

    // Editor: a line typed into Monaco is saved.
    await row(page, 'ui.test').getByRole('button', { name: 'EDIT' }).click();
    await waitForText(page.locator('.ngx-caption'), 'EDITING: ui.test');
    const lines = page.locator('#ngx-editor .view-lines');
    await lines.filter({ hasText: 'server_name ui.test;' }).waitFor();
    await lines.click();
    await page.keyboard.press('Control+Home');
    await page.keyboard.type('# edited in the browser\n');
    await screenshot(page, 'nginx-editor');
    await page.getByRole('button', { name: 'SAVE & RELOAD' }).click();
    await row(page, 'ui.test').waitFor();
    assert.ok(readFileSync('/etc/nginx/sites-available/ui.test', 'utf8').startsWith('# edited in the browser\nserver {\n'));

    // A configuration nginx refuses: the reason is shown, the text stays, the file is kept.
    const kept = readFileSync('/etc/nginx/sites-available/ui.test', 'utf8');
    await row(page, 'ui.test').getByRole('button', { name: 'EDIT' }).click();
    await lines.filter({ hasText: '# edited in the browser' }).waitFor();
    await lines.click();
    await page.keyboard.press('Control+Home');
    await page.keyboard.type('bogus_directive on;\n');
    await page.getByRole('button', { name: 'SAVE & RELOAD' }).click();
    await page.locator('.ngx-error', { hasText: 'unknown directive "bogus_directive"' }).waitFor();
    assert.match(await lines.innerText(), /bogus_directive\s+on;/);
    assert.equal(readFileSync('/etc/nginx/sites-available/ui.test', 'utf8'), kept);
    await screenshot(page, 'nginx-editor-refused');
    await page.getByRole('button', { name: '← BACK' }).click();

    // DEL asks first.
    page.once('dialog', async (d) => { assert.equal(d.message(), 'Delete config for ui.test? This cannot be undone.'); await d.accept(); });
    await row(page, 'ui.test').getByRole('button', { name: 'DEL' }).click();
    await row(page, 'ui.test').waitFor({ state: 'detached' });
    assert.ok(!existsSync('/etc/nginx/sites-available/ui.test'));
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('nginx editor: PREVIOUS VERSIONS shows a version and restores it through the save', async () => {
  const path = '/etc/nginx/sites-available/hist.test';
  const texts = ['# first\n', '# second\n', '# third\n'];
  for (const content of texts) assert.deepEqual(await api({ action: 'save', domain: 'hist.test', content }), { status: 'saved' });
  // The phone only looks: the desktop round restores.
  for (const [viewport, suffix] of [[PHONE, '-phone'], [DESKTOP, '']]) {
    const { context, page, errors } = await openPage(browser, panel, { session, viewport });
    try {
      await page.goto('/nginx');
      await page.getByRole('button', { name: 'REFRESH' }).click();
      await row(page, 'hist.test').getByRole('button', { name: 'EDIT' }).click();
      await page.locator('#ngx-editor .view-lines').filter({ hasText: '# third' }).waitFor();
      const list = page.getByRole('region', { name: 'Previous versions' });
      const items = list.locator('.vt-version');
      await items.nth(1).waitFor();
      assert.equal(await items.count(), 2);
      assert.match(await items.nth(0).innerText(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\s+9 B/);

      // SHOW puts the older text in front of the admin; the editor keeps its own.
      await items.nth(1).getByRole('button', { name: 'SHOW' }).click();
      await page.locator('#ngx-version-text', { hasText: '# first' }).waitFor();
      assert.equal(await page.locator('#ngx-version-text').textContent(), '# first\n');
      assert.ok(await pageScrollWidth(page) <= viewport.width);
      await screenshot(page, `nginx-versions${suffix}`);
      if (suffix) continue;

      // RESTORE asks first, then saves the version as typed text would be saved.
      const asked = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.message()); d.accept(); }));
      await items.nth(1).getByRole('button', { name: 'RESTORE' }).click();
      assert.match(await asked, /^Restore the version of hist\.test saved .* UTC\? The current file is kept as a version\.$/);
      await page.locator('#ngx-editor .view-lines').filter({ hasText: '# first' }).waitFor();
      await items.nth(2).waitFor();  // the text it replaced is now a version too
      assert.equal(readFileSync(path, 'utf8'), '# first\n');
      await page.locator('.terminal-line', { hasText: 'Restored the version of hist.test saved' }).waitFor();
      assert.deepEqual((await api({ action: 'read_version', domain: 'hist.test', id: await items.nth(0).getAttribute('data-version') })).content, '# third\n');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
  await api({ action: 'delete', domain: 'hist.test' });
});

test('nginx page: the SERVICE badge is read afresh on every load; a failed restart shows nginx\'s own words', async () => {
  const bogus = '/etc/nginx/sites-enabled/bogus-ui.test';
  const { context, page, errors } = await openPage(browser, panel, { session, viewport: DESKTOP });
  try {
    await page.goto('/nginx');
    await waitForText(page.locator('#ngx-service'), 'SERVICE: ACTIVE');
    execFileSync('systemctl', ['stop', 'nginx']);  // behind the panel's back
    await page.goto('/nginx');
    await waitForText(page.locator('#ngx-service'), 'SERVICE: INACTIVE');

    writeFileSync(bogus, 'server {\n  bogus_directive on;\n}\n');
    await page.getByRole('button', { name: '(RE)START' }).click();
    await page.locator('#nginx-app .ngx-notice').filter({ hasText: 'unknown directive "bogus_directive"' }).waitFor();
    await waitForText(page.locator('#ngx-service'), 'SERVICE: INACTIVE');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    rmSync(bogus, { force: true });
    execFileSync('systemctl', ['start', 'nginx']);
  }
});

test('nginx page on a phone: list and create view fit the width', async () => {
  const { context, page, errors } = await openPage(browser, panel, { session, viewport: PHONE });
  try {
    writeFileSync('/etc/nginx/sites-available/phone-with-a-long-name.test', '# by hand\n');
    await page.goto('/nginx');
    await page.getByRole('button', { name: 'REFRESH' }).click();  // the page opens on the cached list
    await row(page, 'phone-with-a-long-name.test').waitFor();
    assert.ok(await pageScrollWidth(page) <= PHONE.width);
    // The actions wrap under the domain instead of hiding in a sideways scroll.
    assert.ok(await page.locator('#nginx-app .table-wrap').evaluate((el) => el.scrollWidth <= el.clientWidth));
    await screenshot(page, 'nginx-phone');
    await page.getByRole('button', { name: '+ NEW SITE' }).click();
    await page.getByLabel('Custom Certs').check();
    assert.ok(await pageScrollWidth(page) <= PHONE.width);
    await screenshot(page, 'nginx-create-phone');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('PHP page: runtime info, tabs, a preset into the editor and saved', async () => {
  for (const [viewport, suffix] of [[DESKTOP, ''], [PHONE, '-phone']]) {
    const { context, page, errors } = await openPage(browser, panel, { session, viewport });
    try {
      await page.goto('/php');
      await waitForText(page.locator('#php-service'), 'SERVICE: ACTIVE');
      const version = execFileSync('php', ['-r', 'echo PHP_VERSION;'], { encoding: 'utf8' });
      await page.locator('.php-value', { hasText: version }).waitFor();
      assert.match(await page.locator('.php-ext-title').innerText(), /^ENABLED EXTENSIONS \(\d+\)$/);
      assert.ok(await pageScrollWidth(page) <= viewport.width);
      await screenshot(page, `php-info${suffix}`);

      await page.getByRole('tab', { name: 'PHP_INI_EDITOR' }).click();
      const lines = page.locator('#php-editor .view-lines');
      await lines.waitFor();
      // The file is there on opening, without LOAD.
      const firstLine = readFileSync('/etc/php/8.4/fpm/php.ini', 'utf8').split('\n')[0];
      await lines.filter({ hasText: firstLine }).waitFor();
      const asked = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.message()); d.accept(); }));
      await page.getByRole('button', { name: 'PRODUCTION' }).click();
      assert.equal(await asked, 'Replace the whole file with the PRODUCTION preset?');
      await lines.filter({ hasText: 'opcache.revalidate_freq=60' }).waitFor();
      assert.ok(await pageScrollWidth(page) <= viewport.width);
      await screenshot(page, `php-editor${suffix}`);
      if (suffix) continue;

      const alerted = new Promise((resolve) => page.once('dialog', (d) => { resolve(d.message()); d.accept(); }));
      await page.getByRole('button', { name: 'SAVE & RESTART PHP-FPM' }).click();
      assert.equal(await alerted, 'Config saved and PHP-FPM restarted.');
      assert.ok(readFileSync('/etc/php/8.4/fpm/php.ini', 'utf8').startsWith('; PHP Production Settings\ndisplay_errors = Off\n'));
      assert.ok(readFileSync('/etc/php/8.4/fpm/php.ini', 'utf8').endsWith('opcache.revalidate_freq=60'));

      await page.getByRole('tab', { name: 'RUNTIME_INFO' }).click();
      await page.locator('.php-card').first().waitFor();
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  }
});
