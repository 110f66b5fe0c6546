// The services page in a real browser, against the sandbox's systemctl.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startPanel, TEST_USER } from '../lib/panel.mjs';
import { launchBrowser, openPage, sessionFor, screenshot, waitForText, pageScrollWidth, DESKTOP, PHONE } from './helpers.mjs';

const UNITS = [
  ['cron.service', 'loaded', 'active', 'running', 'enabled', '-', '-', 'Regular background program processing daemon'],
  ['dbus.service', 'loaded', 'active', 'running', 'static', '-', '-', 'D-Bus System Message Bus'],
  ['broken.service', 'loaded', 'failed', 'failed', 'enabled', '-', '-', 'A unit that failed to start'],
  ['ghost.service', 'not-found', 'inactive', 'dead', '-', '-', '-', 'ghost.service'],
  ['ssh.service', 'loaded', 'active', 'running', 'enabled', '-', 'sshd.service', 'OpenBSD Secure Shell server'],
  ['unattended-upgrades.service', 'loaded', 'inactive', 'dead', 'disabled', '-', '-', 'Unattended Upgrades Shutdown'],
];

let panel, browser, session, state;
before(async () => {
  state = mkdtempSync(join(tmpdir(), 'vt-svc-'));
  chmodSync(state, 0o755);
  writeFileSync(join(state, 'units.tsv'), UNITS.map((u) => u.join('\t') + '\n').join(''));
  panel = await startPanel({ extraArgs: ['-otp'], env: { SUDO_USER: TEST_USER, VT_FAKE_STATE: state } });
  await panel.waitFor(/One-Time Password: /, 300000);
  browser = await launchBrowser();
  session = await sessionFor(panel);
});
after(async () => {
  await browser?.close();
  await panel?.stop();
  rmSync(state, { recursive: true, force: true });
});

const row = (page, name) => page.locator(`#services-app tr[data-service="${name}"]`);
// The sandbox adds a php-fpm unit for each installed PHP; the filters are checked on the suite's own units.
const shown = (page) => page.locator('#services-app tbody tr').evaluateAll((trs) => trs.map((tr) => tr.dataset.service)
  .filter((name) => !name.startsWith('php')));

test('services page: badges, buttons, filters, an action and its failure', async () => {
  const { context, page, errors } = await openPage(browser, panel, { session, viewport: DESKTOP });
  try {
    await page.goto('/services');
    assert.equal(await page.locator('.page-title').innerText(), 'SYSTEMD SERVICES');
    await page.getByText('Manage systemd services (start, stop, restart, enable, disable)').waitFor();
    await row(page, 'cron').waitFor();
    assert.deepEqual(await page.locator('#services-app thead th').allInnerTexts(),
      ['SERVICE', 'LOAD', 'ACTIVE', 'SUB', 'AUTO-START', 'ACTIONS']);

    const cells = async (name) => (await row(page, name).locator('td').allInnerTexts()).map((t) => t.trim().replace(/\s+/g, ' '));
    assert.deepEqual(await cells('cron'), ['cron Regular background program processing daemon', 'LOADED', 'ACTIVE', 'running', 'ENABLED', 'STOP RESTART DISABLE']);
    assert.deepEqual(await cells('broken'), ['broken A unit that failed to start', 'LOADED', 'FAILED', 'failed', 'ENABLED', 'START RESTART DISABLE']);
    assert.deepEqual(await cells('ghost'), ['ghost ghost.service', 'NOT-FOUND', 'INACTIVE', 'dead', 'DISABLED', 'START RESTART ENABLE']);
    assert.deepEqual(await cells('dbus'), ['dbus D-Bus System Message Bus', 'LOADED', 'ACTIVE', 'running', 'DISABLED', 'STOP RESTART ENABLE']);
    const colour = (name, col) => row(page, name).locator('td').nth(col).locator('.badge').getAttribute('class');
    assert.match(await colour('cron', 2), /badge-success/);
    assert.match(await colour('ghost', 2), /badge-danger/);
    assert.match(await colour('broken', 2), /badge-neutral/);
    assert.match(await colour('ghost', 1), /badge-neutral/);
    await screenshot(page, 'services-desktop');

    // Text and state filters, together.
    const filter = page.getByPlaceholder('Filter services...');
    const status = page.getByLabel('Status filter');
    assert.deepEqual(await status.locator('option').allInnerTexts(), ['All Status', 'Active', 'Inactive', 'Enabled', 'Disabled']);
    await filter.fill('MESSAGE bus');
    assert.deepEqual(await shown(page), ['dbus']);
    await filter.fill('s');
    await status.selectOption({ label: 'Inactive' });
    assert.deepEqual((await shown(page)).sort(), ['ghost', 'unattended-upgrades']);
    await status.selectOption({ label: 'Enabled' });
    assert.deepEqual((await shown(page)).sort(), ['broken', 'cron', 'ssh']);
    await status.selectOption({ label: 'Active' });
    await filter.fill('nothing like this');
    await page.getByText('No services found').waitFor();
    await filter.fill('');
    await status.selectOption({ label: 'All Status' });

    // START asks first; dismissed, nothing is sent.
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.postDataJSON()); });
    const dialogs = [];
    page.once('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    await row(page, 'unattended-upgrades').getByRole('button', { name: 'START', exact: true }).click();
    assert.deepEqual(dialogs, ['START service unattended-upgrades?']);
    assert.equal(posts.length, 0);

    // Accepted: the unit starts and the list, fetched again, shows it running.
    page.once('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
    await row(page, 'unattended-upgrades').getByRole('button', { name: 'START', exact: true }).click();
    await waitForText(row(page, 'unattended-upgrades').locator('td').nth(2), 'ACTIVE');
    await row(page, 'unattended-upgrades').getByRole('button', { name: 'STOP', exact: true }).waitFor();
    assert.deepEqual(posts, [{ action: 'start', name: 'unattended-upgrades' }]);
    // The terminal panel shows the server's line.
    await page.locator('#terminal-output').getByText('>>> Service unattended-upgrades started successfully').waitFor();

    // A failure comes back as an alert with the reply's message.
    const alert = new Promise((resolve) => page.on('dialog', (d) => {
      if (d.type() === 'alert') { resolve(d.message()); d.accept(); } else d.accept();
    }));
    await row(page, 'ghost').getByRole('button', { name: 'ENABLE', exact: true }).click();
    assert.equal(await alert, 'Failed to enable ghost: Failed to enable unit: Unit file ghost.service does not exist.');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('services page: loading, a list error, a failed fetch, and the phone layout', async () => {
  const { context, page, errors } = await openPage(browser, panel, { session, viewport: PHONE });
  try {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/services', async (route) => { await held; await route.continue(); }, { times: 1 });
    await page.goto('/services');
    await page.getByText('Loading services...').waitFor();
    release();
    await row(page, 'cron').waitFor();
    assert.ok(await pageScrollWidth(page) <= PHONE.width, 'the page does not scroll sideways');
    const box = await row(page, 'cron').getByRole('button', { name: 'RESTART', exact: true }).boundingBox();
    assert.ok(box.x + box.width <= PHONE.width, 'the buttons stay on screen');
    await screenshot(page, 'services-phone');

    await page.route('**/api/services', (route) => route.fulfill({
      contentType: 'application/json', body: '{"status":"error","message":"Failed to list services: exit status 1"}\n',
    }), { times: 1 });
    await page.getByRole('button', { name: 'REFRESH', exact: true }).click();
    const shownError = page.getByText('Failed to list services: exit status 1');
    await shownError.waitFor();
    assert.match(await shownError.getAttribute('class'), /text-danger/);

    await page.route('**/api/services', (route) => route.abort(), { times: 1 });
    await page.getByRole('button', { name: 'REFRESH', exact: true }).click();
    await page.getByText(/^Error: /).waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
