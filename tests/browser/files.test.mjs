// The file manager page in a real browser against a scratch folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync, statSync, truncateSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
  launchBrowser, startOtpPanel, openPage, sessionFor, screenshot, waitForText, pageScrollWidth, DESKTOP, PHONE,
} from './helpers.mjs';

// A 2x2 red PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAFklEQVR4nGP4z8DAwMDAxMDAwMDAAAANHQEDasKb6QAAAABJRU5ErkJggg==', 'base64');

let panel, browser, session, dir;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'vt-fm-'));
  mkdirSync(join(dir, 'docs'));
  writeFileSync(join(dir, 'notes.txt'), 'hello\n');
  writeFileSync(join(dir, 'pic.png'), PNG);
  writeFileSync(join(dir, 'empty.txt'), '');
  writeFileSync(join(dir, 'kilo.bin'), Buffer.alloc(1536));
  writeFileSync(join(dir, 'mega.bin'), '');
  truncateSync(join(dir, 'mega.bin'), 3 * 1024 * 1024 + 123456);
  panel = await startOtpPanel();
  browser = await launchBrowser();
  session = await sessionFor(panel);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  rmSync(dir, { recursive: true, force: true });
});

const rows = (page) => page.locator('#files-app tbody tr.fm-row:not(.fm-parent)');
const row = (page, name) => page.locator(`#files-app tr.fm-row[data-name="${name}"]`);

// Answers every alert/confirm/prompt in turn from `answers` (true, false or a text) and records its message.
function dialogs(page, answers = []) {
  const seen = [];
  page.on('dialog', async (d) => {
    seen.push(d.message());
    const answer = answers.shift();
    if (answer === false) await d.dismiss();
    else await d.accept(typeof answer === 'string' ? answer : undefined);
  });
  return seen;
}

async function until(check) {
  for (let i = 0; i < 6000 && !(await check()); i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(await check());
}

test('files page: browse, sizes, fragment history, path bar', async () => {
  const { context, page, errors } = await openPage(browser, panel, { session, viewport: DESKTOP });
  try {
    await page.goto(`/files#${dir}`);
    await row(page, 'notes.txt').waitFor();
    assert.equal(await page.locator('.page-title').innerText(), 'FILE_EXPLORER_V1.0');
    assert.deepEqual(await page.locator('#files-app thead th').allInnerTexts(),
      ['', 'NAME', 'PERMS / OWNER', 'SIZE', 'MODIFIED', 'ACTIONS']);
    assert.deepEqual(await rows(page).evaluateAll((trs) => trs.map((tr) => [tr.cells[1].textContent, tr.cells[3].textContent])), [
      ['docs/', '--'], ['empty.txt', '0 B'], ['kilo.bin', '1.5 KB'], ['mega.bin', '3.12 MB'], ['notes.txt', '6 B'], ['pic.png', '79 B'],
    ]);
    assert.equal(await row(page, 'notes.txt').locator('.fm-perms').innerText(), '0644 | root:root');
    assert.equal(await row(page, 'docs').locator('.fm-icon').innerText(), '📁');
    assert.deepEqual(await row(page, 'notes.txt').locator('button').evaluateAll((b) => b.map((x) => x.textContent + ':' + x.title)),
      ['S:Permissions', 'E:Edit', 'P:Preview', 'D:Download', 'X:Delete']);
    assert.deepEqual(await row(page, 'docs').locator('button').allInnerTexts(), ['S', 'X']);
    // The path bar: "/" then each element; only the last is plain text.
    const parts = dir.split('/').filter(Boolean);
    assert.deepEqual(await page.locator('.fm-pathbar .fm-crumb').allInnerTexts(), ['/', ...parts]);
    assert.equal(await page.locator('.fm-pathbar button.fm-crumb').count(), parts.length);
    await screenshot(page, 'files-desktop');
    assert.ok(await pageScrollWidth(page) <= DESKTOP.width);

    await row(page, 'docs').locator('.fm-name').click();
    await waitForText(page.locator('#files-app td.empty'), 'Empty directory.');
    await until(async () => decodeURIComponent(new URL(page.url()).hash.slice(1)) === `${dir}/docs`);
    await page.locator('.fm-parent .fm-name').click();
    await row(page, 'docs').waitFor();
    await page.goBack();
    await waitForText(page.locator('#files-app td.empty'), 'Empty directory.');
    await page.goBack();
    await row(page, 'notes.txt').waitFor();

    // Typing a folder into the path bar; Escape leaves it unchanged.
    await page.locator('.fm-pathbar').click({ position: { x: 600, y: 10 } });
    const field = page.locator('.fm-path-input');
    await field.waitFor();
    await until(() => field.evaluate((f) => document.activeElement === f && f.selectionEnd - f.selectionStart === f.value.length));
    await field.press('Escape');
    await field.waitFor({ state: 'detached' });
    await page.locator('.fm-pathbar').click({ position: { x: 600, y: 10 } });
    await field.fill(`${dir}/docs/`);
    await field.press('Enter');
    await waitForText(page.locator('#files-app td.empty'), 'Empty directory.');
    assert.equal(await page.locator('.fm-pathbar .fm-crumb.current').innerText(), 'docs');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('files page: edit and save, preview an image, permissions, upload, new entries, delete', async () => {
  const { context, page, errors } = await openPage(browser, panel, { session, viewport: DESKTOP });
  const answers = [];
  const seen = dialogs(page, answers);
  try {
    await page.goto(`/files#${dir}`);
    await row(page, 'notes.txt').waitFor();

    // Clicking a text file opens it read-only; E opens it for editing.
    await row(page, 'notes.txt').locator('.fm-name').click();
    await waitForText(page.locator('.fm-dialog-title'), `PREVIEW: ${dir}/notes.txt`);
    await page.locator('.fm-editor .monaco-editor').waitFor();
    assert.equal(await page.getByRole('button', { name: 'SAVE_CHANGES' }).count(), 0);
    await page.keyboard.press('Escape');
    await page.locator('.fm-editor').waitFor({ state: 'detached' });

    await row(page, 'notes.txt').getByTitle('Edit').click();
    await waitForText(page.locator('.fm-dialog-title'), `EDITING: ${dir}/notes.txt`);
    await page.locator('.fm-editor .monaco-editor .view-lines').waitFor();
    await until(() => page.evaluate(() => window.monaco?.editor.getModels().some((m) => m.getValue() === 'hello\n')));
    await page.evaluate(() => window.monaco.editor.getEditors()[0].setValue('changed in the browser\n'));
    await screenshot(page, 'files-editor');
    await page.getByRole('button', { name: 'SAVE_CHANGES' }).click();
    await page.locator('.fm-editor').waitFor({ state: 'detached' });
    assert.equal(seen.at(-1), 'File saved.');
    assert.equal(readFileSync(join(dir, 'notes.txt'), 'utf8'), 'changed in the browser\n');

    // An image opens the preview, loaded through the download route.
    await row(page, 'pic.png').locator('.fm-name').click();
    const img = page.locator('.fm-preview img');
    await img.waitFor();
    await until(() => img.evaluate((i) => i.complete && i.naturalWidth === 2));
    assert.equal(await page.locator('.fm-preview .fm-path').innerText(), `${dir}/pic.png`);
    await screenshot(page, 'files-preview');
    await page.locator('.fm-preview').click({ position: { x: 5, y: 5 } });
    await img.waitFor({ state: 'detached' });
    await row(page, 'kilo.bin').getByTitle('Preview').click();
    await waitForText(page.locator('.fm-preview p'), 'Preview not available for this file type.');
    await page.keyboard.press('Escape');
    await page.locator('.fm-preview').waitFor({ state: 'detached' });

    // Permissions: prefilled mode, owner and group remembered from the last use.
    await row(page, 'notes.txt').getByTitle('Permissions').click();
    assert.equal(await page.locator('.fm-perm-mode').inputValue(), '0644');
    assert.equal(await page.locator('.fm-perm-owner').inputValue(), 'root');
    // What is not 3 or 4 octal digits is refused in the dialog: nothing is sent.
    for (const typed of ['999', '12', '07555', 'rw-']) {
      await page.locator('.fm-perm-mode').fill(typed);
      await page.getByRole('button', { name: 'APPLY' }).click();
      await waitForText(page.locator('.fm-perm-error'), `"${typed}" is not a mode: type 3 or 4 octal digits (0-7), e.g. 0644 or 4755.`);
    }
    assert.equal(statSync(join(dir, 'notes.txt')).mode & 0o7777, 0o644);
    await page.locator('.fm-perm-mode').fill('0600');
    await page.locator('.fm-perm-owner').fill('vtadmin');
    await page.locator('.fm-perm-group').fill('vtlocked');
    await screenshot(page, 'files-permissions');
    await page.getByRole('button', { name: 'APPLY' }).click();
    await until(() => seen.at(-1) === 'Permissions updated. / Ownership updated.');
    await waitForText(row(page, 'notes.txt').locator('.fm-perms'), '0600 | vtadmin:vtlocked');
    const st = statSync(join(dir, 'notes.txt'));
    assert.deepEqual([st.mode & 0o777, st.uid, st.gid], [0o600, 2001, 2002]);
    assert.equal(seen.filter((m) => m.startsWith('Permissions')).length, 1);
    // Four digits carry the special bits, and the dialog shows them again.
    await row(page, 'kilo.bin').getByTitle('Permissions').click();
    assert.equal(await page.locator('.fm-perm-owner').inputValue(), 'vtadmin');
    await page.locator('.fm-perm-mode').fill('4750');
    await page.getByRole('button', { name: 'APPLY' }).click();
    await until(() => seen.filter((m) => m.startsWith('Permissions')).length === 2);
    assert.equal(statSync(join(dir, 'kilo.bin')).mode & 0o7777, 0o4750);
    await row(page, 'kilo.bin').getByTitle('Permissions').click();
    assert.equal(await page.locator('.fm-perm-mode').inputValue(), '4750');
    await page.getByRole('button', { name: 'CANCEL' }).click();
    await page.locator('.fm-perms-overlay').waitFor({ state: 'detached' });

    // Upload through the file picker.
    await page.locator('.fm-upload').setInputFiles({ name: 'up.txt', mimeType: 'text/plain', buffer: Buffer.from('uploaded') });
    await row(page, 'up.txt').waitFor();
    assert.equal(seen.at(-1), 'Uploaded: up.txt');
    assert.equal(readFileSync(join(dir, 'up.txt'), 'utf8'), 'uploaded');

    // New file and folder from prompts; a cancelled prompt sends nothing.
    answers.push('made.txt');
    await page.getByRole('button', { name: '+ NEW_FILE' }).click();
    await row(page, 'made.txt').waitFor();
    answers.push('newdir/inner');
    await page.getByRole('button', { name: '+ NEW_DIR' }).click();
    await row(page, 'newdir').waitFor();
    assert.ok(statSync(join(dir, 'newdir/inner')).isDirectory());
    answers.push(false);
    await page.getByRole('button', { name: '+ NEW_FILE' }).click();
    await until(() => seen.at(-1) === 'New file name:');

    // Delete asks first.
    answers.push(false);
    await row(page, 'made.txt').getByTitle('Delete').click();
    await until(() => seen.at(-1) === `Delete ${dir}/made.txt? This cannot be undone.`);
    assert.ok(existsSync(join(dir, 'made.txt')));
    answers.push(true);
    await row(page, 'made.txt').getByTitle('Delete').click();
    await row(page, 'made.txt').waitFor({ state: 'detached' });
    assert.equal(existsSync(join(dir, 'made.txt')), false);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('files page on a phone: usable without sideways scrolling', async () => {
  const { context, page, errors } = await openPage(browser, panel, { session, viewport: PHONE });
  try {
    await page.goto(`/files#${dir}`);
    await row(page, 'notes.txt').waitFor();
    assert.ok(await pageScrollWidth(page) <= PHONE.width, `scroll width ${await pageScrollWidth(page)}`);
    await screenshot(page, 'files-phone');
    await row(page, 'notes.txt').getByTitle('Permissions').click();
    const box = await page.locator('.fm-perm-dialog').boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= PHONE.width, JSON.stringify(box));
    await screenshot(page, 'files-phone-permissions');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
