// The log viewer in a real browser: the real tail through /api/logs/read,
// both selectors, REFRESH, the 3-second auto-refresh and a failed fetch.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync, mkdirSync, rmSync } from 'node:fs';
import {
  launchBrowser, startOtpPanel, openPage, sessionFor, screenshot, waitForText, pageScrollWidth, DESKTOP, PHONE,
} from './helpers.mjs';

const SYSLOG = Array.from({ length: 1200 }, (_, i) => `Jan  1 00:00:00 host app[1]: syslog line ${i + 1}`);
let panel, browser, session;

before(async () => {
  writeFileSync('/var/log/syslog', SYSLOG.join('\n') + '\n');
  mkdirSync('/var/log/nginx', { recursive: true });
  writeFileSync('/var/log/nginx/error.log', '2026/01/01 00:00:00 [error] 1#1: nginx says <b>hello</b>\n');
  rmSync('/var/log/auth.log', { force: true });
  panel = await startOtpPanel();
  browser = await launchBrowser();
  session = await sessionFor(panel);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
  rmSync('/var/log/syslog', { force: true });
  rmSync('/var/log/nginx/error.log', { force: true });
});

// The page's clock stands still from its first script on (runFor moves it);
// every read the page asks for is recorded.
async function openLogs(viewport) {
  const opened = await openPage(browser, panel, { session, viewport });
  const { page } = opened;
  const start = Date.parse('2026-01-04T00:00:00Z');
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 3600000);
  const reads = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/logs/read') reads.push(r.postDataJSON()); });
  await page.goto('/logs');
  return { ...opened, reads };
}

const output = (page) => page.locator('#logs-app .logs-output');
// Polls the text area until it holds exactly `text` (many lines, so not a
// text filter, which would fold its white space).
async function waitForOutput(page, text) {
  while (await output(page).textContent() !== text) await new Promise((resolve) => setTimeout(resolve, 50));
}
const lastLines = (n) => SYSLOG.slice(-n).join('\n') + '\n';

test('log viewer: reads syslog at start, then each source and line count chosen', async () => {
  const { context, page, errors, reads } = await openLogs(DESKTOP);
  try {
    await waitForOutput(page, lastLines(100));
    assert.deepEqual(reads, [{ path: '/var/log/syslog', lines: 100 }]);
    assert.equal(await page.locator('#logs-app .logs-file').innerText(), 'FILE: /var/log/syslog');
    assert.deepEqual(await page.locator('#logs-source option').allInnerTexts(),
      ['System (syslog)', 'Nginx Error', 'Nginx Access', 'MySQL Error', 'PHP-FPM Log', 'Auth Log']);
    assert.deepEqual(await page.locator('#logs-lines option').allInnerTexts(), ['50', '100', '500', '1000']);
    assert.equal(await page.locator('#logs-app .logs-auto').innerText(), 'AUTO_OFF');
    await screenshot(page, 'logs');

    await page.locator('#logs-lines').selectOption('50');
    await waitForOutput(page, lastLines(50));
    assert.deepEqual(reads.at(-1), { path: '/var/log/syslog', lines: 50 });

    // Markup in a log line is text.
    await page.locator('#logs-source').selectOption({ label: 'Nginx Error' });
    await waitForOutput(page, '2026/01/01 00:00:00 [error] 1#1: nginx says <b>hello</b>\n');
    assert.equal(await page.locator('#logs-app .logs-file').innerText(), 'FILE: /var/log/nginx/error.log');
    assert.equal(await output(page).locator('b').count(), 0);

    // A missing file is said in words.
    await page.locator('#logs-source').selectOption({ label: 'Auth Log' });
    await waitForOutput(page, 'File not found: /var/log/auth.log');
    assert.deepEqual(reads.map((r) => r.path),
      ['/var/log/syslog', '/var/log/syslog', '/var/log/nginx/error.log', '/var/log/auth.log']);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('log viewer: REFRESH while loading, auto-refresh every 3 s, and a refused request', async () => {
  const { context, page, errors, reads } = await openLogs(DESKTOP);
  try {
    const refresh = page.locator('#logs-app .logs-refresh');
    const auto = page.locator('#logs-app .logs-auto');
    await waitForOutput(page, lastLines(100));

    // A read held back shows LOADING... on a disabled button.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/logs/read', async (route) => { await held; await route.continue(); }, { times: 1 });
    await refresh.click();
    await waitForText(refresh, 'LOADING...');
    assert.equal(await refresh.isDisabled(), true);
    release();
    await waitForText(refresh, 'REFRESH');
    assert.equal(reads.length, 2);

    // Off at start: time passes and nothing is read.
    await page.clock.runFor(10000);
    assert.equal(reads.length, 2);
    await auto.click();
    assert.equal(await auto.innerText(), 'AUTO_ON');
    await page.clock.runFor(2999);
    assert.equal(reads.length, 2);
    let answered = page.waitForResponse('**/api/logs/read');
    await page.clock.runFor(1);
    await answered;
    assert.equal(reads.length, 3);
    answered = page.waitForResponse('**/api/logs/read');
    await page.clock.runFor(3000);
    await answered;
    assert.equal(reads.length, 4);
    await auto.click();
    assert.equal(await auto.innerText(), 'AUTO_OFF');
    await page.clock.runFor(9000);
    assert.equal(reads.length, 4);

    // A plain-text refusal is not JSON.
    await page.route('**/api/logs/read', (route) => route.fulfill({
      status: 405, contentType: 'text/plain; charset=utf-8', body: 'Method not allowed\n',
    }), { times: 1 });
    await refresh.click();
    await waitForOutput(page, 'ERROR: Failed to fetch logs.');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('log viewer on a phone: nothing wider than the screen', async () => {
  const { context, page, errors } = await openLogs(PHONE);
  try {
    await waitForOutput(page, lastLines(100));
    assert.ok(await pageScrollWidth(page) <= PHONE.width, 'the page scrolls sideways');
    for (const selector of ['#logs-source', '#logs-lines', '.logs-refresh', '.logs-auto', '.logs-output']) {
      const box = await page.locator(`#logs-app ${selector}`).boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= PHONE.width, `${selector}: ${JSON.stringify(box)}`);
    }
    await screenshot(page, 'logs-phone');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
