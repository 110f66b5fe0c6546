// The processes page in a real browser: the real `ps` listing, a real KILL.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { setPriority } from 'node:os';
import { launchBrowser, startOtpPanel, openPage, sessionFor, screenshot, waitForText } from './helpers.mjs';

let panel, browser, session;

before(async () => {
  panel = await startOtpPanel();
  browser = await launchBrowser();
  session = await sessionFor(panel);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

const rowsOf = (page) => page.locator('#processes-app tbody tr[data-pid]');

test('processes page: lists the top processes and KILL ends the chosen one', async () => {
  // The list holds the 50 busiest processes, so the victim has to be busy to
  // be listed at all: a shell spinning at the lowest priority.
  const victim = spawn('sh', ['-c', 'while :; do :; done'], { stdio: 'ignore' });
  const victimEnd = new Promise((resolve) => victim.once('exit', (code, signal) => resolve(signal)));
  setPriority(victim.pid, 19);
  const { context, page, errors } = await openPage(browser, panel, { session });
  try {
    await page.goto('/processes');
    assert.equal(await page.locator('.page-title').innerText(), 'PROCESS_MANAGER (TOP 50)');
    assert.deepEqual(await page.locator('#processes-app thead th').allInnerTexts(),
      ['PID', 'USER', 'CPU %', 'MEM %', 'COMMAND', 'OP']);

    // The page refreshes on its own until ps lists the victim.
    const row = page.locator(`#processes-app tr[data-pid="${victim.pid}"]`);
    await row.waitFor();
    const count = await rowsOf(page).count();
    assert.ok(count >= 1 && count <= 50, `row count ${count}`);
    assert.deepEqual((await row.locator('td').allInnerTexts()).slice(0, 2), [String(victim.pid), 'root']);
    assert.equal(await row.locator('td').nth(4).innerText(), 'sh');

    // One decimal everywhere; only a CPU share above 50 is drawn as danger.
    const cells = await rowsOf(page).evaluateAll((trs) => trs.map((tr) => ({
      cpu: tr.cells[2].textContent, mem: tr.cells[3].textContent, hot: tr.cells[2].classList.contains('proc-hot'),
    })));
    for (const c of cells) {
      assert.match(c.cpu, /^\d+\.\d$/);
      assert.match(c.mem, /^\d+\.\d$/);
      assert.equal(c.hot, Number(c.cpu) > 50, `CPU ${c.cpu}`);
    }
    await screenshot(page, 'processes');

    const posts = [];
    page.on('request', (r) => { if (r.method() === 'POST') posts.push(r); });
    const dialogs = [];

    // Dismissing the question kills nothing.
    page.once('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
    await row.getByRole('button', { name: 'KILL' }).click();
    assert.deepEqual(dialogs, [`TERMINATE PROCESS ${victim.pid}?`]);
    assert.equal(posts.length, 0);
    assert.equal(victim.exitCode, null);

    page.once('dialog', (d) => { dialogs.push(d.message()); d.accept(); });
    const refetch = page.waitForRequest((r) => r.method() === 'GET' && new URL(r.url()).pathname === '/api/processes'
      && posts.length > 0);
    await row.getByRole('button', { name: 'KILL' }).click();
    assert.equal(await victimEnd, 'SIGKILL');
    await refetch;
    await row.waitFor({ state: 'detached' });
    assert.equal(posts.length, 1);
    assert.equal(new URL(posts[0].url()).pathname, '/api/processes');
    assert.equal(posts[0].headers()['content-type'], 'application/json');
    assert.deepEqual(posts[0].postDataJSON(), { action: 'kill', pid: victim.pid });
    assert.deepEqual(errors, []);
  } finally {
    victim.kill('SIGKILL');
    await context.close();
  }
});

test('processes page: auto-refresh every 3 s, the switch, REFRESH while loading, a failed fetch', async () => {
  const { context, page, errors } = await openPage(browser, panel, { session });
  try {
    // The page's clock stands still from its first script on: only runFor()
    // moves it, so the 3-second timer fires when the test says and never
    // because the machine was slow.
    const start = Date.parse('2025-01-01T00:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 3600000);
    await page.addInitScript(() => {
      // Count list requests as the page makes them, so that "no request" can be
      // asserted right after the clock moves.
      window.listFetches = 0;
      const realFetch = window.fetch;
      window.fetch = function (url, options) {
        if (String(url) === '/api/processes' && !options?.method) window.listFetches++;
        return realFetch.apply(this, arguments);
      };
    });
    const fetches = () => page.evaluate(() => window.listFetches);
    const refresh = page.locator('#processes-app .proc-refresh');
    const auto = page.locator('#processes-app .proc-auto');

    await page.goto('/processes');
    await rowsOf(page).first().waitFor();
    await waitForText(refresh, 'REFRESH');
    assert.equal(await fetches(), 1);
    assert.equal(await auto.innerText(), 'AUTO_ON');

    // Just short of 3 s nothing happens; at 3 s the timer's fetch goes out.
    // Held back, it shows "..." on REFRESH and disables it.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/processes', async (route) => { await held; await route.continue(); }, { times: 1 });
    await page.clock.runFor(2999);
    assert.equal(await fetches(), 1);
    await page.clock.runFor(1);
    assert.equal(await fetches(), 2);
    await waitForText(refresh, '...');
    assert.equal(await refresh.isDisabled(), true);
    release();
    await waitForText(refresh, 'REFRESH');
    assert.equal(await refresh.isEnabled(), true);

    await auto.click();
    assert.equal(await auto.innerText(), 'AUTO_OFF');
    await page.clock.runFor(10000);
    assert.equal(await fetches(), 2);

    await auto.click();
    assert.equal(await auto.innerText(), 'AUTO_ON');
    // A failed fetch keeps the rows and only reports to the console.
    const before = await rowsOf(page).count();
    await page.route('**/api/processes', (route) => route.abort(), { times: 1 });
    const reported = page.waitForEvent('console',
      (m) => m.type() === 'error' && m.text().includes('Failed to fetch processes'));
    await page.clock.runFor(3000);
    assert.equal(await fetches(), 3);
    await reported;
    await waitForText(refresh, 'REFRESH');
    assert.equal(await rowsOf(page).count(), before);

    await refresh.click();
    assert.equal(await fetches(), 4);
    await waitForText(refresh, 'REFRESH');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
