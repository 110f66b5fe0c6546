// The updates page in a real browser, against the sandbox's apt.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, copyFileSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startPanel, REPO, TEST_USER } from '../lib/panel.mjs';
import { launchBrowser, openPage, sessionFor, screenshot, waitForText, pageScrollWidth, DESKTOP, PHONE } from './helpers.mjs';

let panel, browser, session, state;
before(async () => {
  state = mkdtempSync(join(tmpdir(), 'vt-upd-'));
  chmodSync(state, 0o755);
  mkdirSync(join(state, 'apt'));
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

// Five upgradable packages, three of them from a security archive.
const seed = () => copyFileSync(`${REPO}/tests/sandbox/fixtures/apt-upgradable.txt`, join(state, 'apt', 'upgradable'));
const heading = (page) => page.locator('#updates-app .upd-heading');
const message = (page) => page.locator('#updates-app .upd-message');
const checkButton = (page) => page.locator('#updates-app .upd-status button');
const updateButton = (page) => page.locator('#updates-app .upd-all');

for (const [size, viewport] of [['desktop', DESKTOP], ['phone', PHONE]]) {
  test(`updates page (${size}): the check on load, security rows, the warning`, async () => {
    seed();
    const { context, page, errors } = await openPage(browser, panel, { session, viewport });
    try {
      await page.goto('/updates');
      assert.equal(await page.locator('.page-title').innerText(), 'SYSTEM UPDATES');
      await page.getByText('Check and install system package updates via APT').waitFor();
      await waitForText(heading(page), 'Update check complete');
      assert.equal(await message(page).innerText(), 'Found 5 updates available');
      assert.equal(await page.locator('#updates-app [role=alert]').innerText(), 'SECURITY UPDATES AVAILABLE: 3');
      const rows = page.locator('#updates-app tbody tr');
      assert.equal(await rows.count(), 5);
      assert.deepEqual(await page.locator('#updates-app tr.upd-security').evaluateAll((trs) => trs.map((t) => t.dataset.package)),
        ['libssl3', 'openssl', 'tzdata']);
      assert.equal(await page.locator('#updates-app tr.upd-security .badge').count(), 3);
      assert.equal(await updateButton(page).innerText(), 'UPDATE ALL PACKAGES');
      if (size === 'desktop') {
        assert.deepEqual(await page.locator('#updates-app thead th').allInnerTexts(), ['PACKAGE', 'CURRENT', 'NEW VERSION', 'ARCHIVE']);
        assert.deepEqual((await rows.nth(2).locator('td').allInnerTexts()).map((t) => t.trim()),
          ['libssl3\nSECURITY', '3.0.19-1~deb12u2', '3.0.22-1~deb12u2', 'oldstable-security']);
      }
      assert.ok(await pageScrollWidth(page) <= viewport.width, 'the page does not scroll sideways');
      await screenshot(page, `updates-${size}`);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
}

test('updates page: UPDATE ALL, its failure, the empty state and a failed request', async () => {
  seed();
  const { context, page, errors } = await openPage(browser, panel, { session, viewport: DESKTOP });
  try {
    await page.goto('/updates');
    await waitForText(heading(page), 'Update check complete');

    // The question first; dismissed, nothing is sent.
    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(r.postDataJSON()); });
    const dialogs = [];
    page.once('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    await updateButton(page).click();
    assert.deepEqual(dialogs, ['This will update all packages. Continue?']);
    assert.equal(posts.length, 0);

    // A failing package: "Update failed" with the reply's message; the list stays.
    writeFileSync(join(state, 'apt', 'failing'), 'openssl\n');
    page.once('dialog', (d) => d.accept());
    await updateButton(page).click();
    await waitForText(heading(page), 'Update failed');
    assert.equal(await message(page).innerText(), 'Update failed: exit status 100');
    assert.equal(await updateButton(page).innerText(), 'UPDATE ALL PACKAGES');
    rmSync(join(state, 'apt', 'failing'));

    // Held back, the button shows that the upgrade runs.
    await checkButton(page).click();
    await waitForText(message(page), 'Found 1 update available');
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/updates', async (route) => { await held; await route.continue(); }, { times: 1 });
    page.once('dialog', (d) => d.accept());
    await updateButton(page).click();
    await waitForText(updateButton(page), 'UPDATING...');
    assert.equal(await updateButton(page).isDisabled(), true);
    release();
    await waitForText(heading(page), 'Update complete!');
    assert.equal(await message(page).innerText(), 'System has been updated');
    await page.getByText('All packages up to date').waitFor();
    await page.getByText('No updates available at this time').waitFor();
    assert.equal(await updateButton(page).count(), 0);
    assert.equal(await page.locator('#updates-app [role=alert]').count(), 0);
    await page.locator('#terminal-output').getByText('>>> System updated successfully').waitFor();

    // CHECK UPDATES: "CHECKING..." while it runs; nothing left to upgrade.
    let releaseCheck;
    const heldCheck = new Promise((resolve) => { releaseCheck = resolve; });
    await page.route('**/api/updates', async (route) => { await heldCheck; await route.continue(); }, { times: 1 });
    await checkButton(page).click();
    await waitForText(checkButton(page), 'CHECKING...');
    assert.equal(await checkButton(page).isDisabled(), true);
    assert.equal(await heading(page).innerText(), 'Checking for updates...');
    assert.equal(await message(page).innerText(), '');
    releaseCheck();
    await waitForText(heading(page), 'Update check complete');
    assert.equal(await message(page).innerText(), 'Found 0 updates available');
    await page.getByText('All packages up to date').waitFor();

    await page.route('**/api/updates', (route) => route.abort(), { times: 1 });
    await checkButton(page).click();
    await waitForText(heading(page), 'Error checking updates');
    assert.notEqual(await message(page).innerText(), '');
    await waitForText(checkButton(page), 'CHECK UPDATES');
    assert.deepEqual(posts.map((p) => p.action), ['update_all', 'check', 'update_all', 'check', 'check']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
