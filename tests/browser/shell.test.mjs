// The page shell and the login page in a real browser against the real binary.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { TEST_USER } from '../lib/panel.mjs';
import { launchBrowser, startOtpPanel, openPage, sessionFor, screenshot } from './helpers.mjs';

const NAV = [
  ['[1] SYSTEM INSTALL', '/'],
  ['[2] FILE MANAGER', '/files'],
  ['[3] NGINX MANAGER', '/nginx'],
  ['[4] MYSQL MANAGER', '/mysql'],
  ['[5] PHP MANAGER', '/php'],
  ['[6] LOG EXPLORER', '/logs'],
  ['[7] FIREWALL CTRL', '/firewall'],
  ['[8] PROCESS LITE', '/processes'],
  ['[9] SYSTEM UPDATES', '/updates'],
  ['[10] SERVICE MANAGER', '/services'],
  ['[11] CRON JOBS', '/cron'],
  ['[12] SCRIPTS', '/scripts'],
  ['[13] SYSTEM ABOUT', '/about'],
];
const PLACEHOLDER = '// Ready for commands...';

let panel, browser;

before(async () => {
  panel = await startOtpPanel();
  assert.ok(panel.otp, `no one-time password in the banner:\n${panel.output()}`);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

test('login form: a wrong password shows the error, the one-time password opens the shell', async () => {
  const { context, page, errors } = await openPage(browser, panel);
  const logins = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/login') logins.push(r); });

  await page.goto('/login');
  assert.equal(await page.locator('.login-title').innerText(), 'Vantorel');
  assert.equal(await page.locator('.login-subtitle').innerText(), 'ACCESS_RESTRICTED // LOGIN_REQUIRED');
  const user = page.getByLabel('USERNAME');
  const pass = page.getByLabel('PASSWORD');
  const button = page.getByRole('button', { name: 'Authenticate' });
  const errorBox = page.locator('#login-error');
  assert.equal(await user.getAttribute('placeholder'), TEST_USER);
  assert.equal(await errorBox.isVisible(), false);
  // Without a session there is no shell and no live log connection.
  assert.equal(await page.locator('.app-header, .sidebar, #terminal-output').count(), 0);
  await screenshot(page, 'login');

  // An empty field sends nothing.
  await user.fill(TEST_USER);
  await button.click();
  await page.keyboard.press('Enter');
  assert.equal(logins.length, 0);

  await pass.fill('definitely wrong');
  await page.keyboard.press('Enter');
  await errorBox.waitFor({ state: 'visible' });
  assert.equal(await errorBox.innerText(), 'INVALID_CREDENTIALS');
  assert.equal(await button.innerText(), 'Authenticate');
  assert.equal(await button.isEnabled(), true);
  const sent = logins[0];
  assert.equal(sent.headers()['content-type'], 'application/json');
  assert.deepEqual(sent.postDataJSON(), { username: TEST_USER, password: 'definitely wrong' });
  await screenshot(page, 'login-error');

  // Typing hides the error again.
  await pass.fill('');
  assert.equal(await errorBox.isVisible(), false);

  await pass.fill(panel.otp);
  await Promise.all([page.waitForURL('/'), button.click()]);
  assert.equal(await page.locator('#header-user').innerText(), TEST_USER);
  const header = await page.locator('.app-header').innerText();
  for (const text of ['Vantorel', '// v1.0', 'USER:', 'SYSTEM:', 'LINUX_AMD64', 'LOGOUT']) {
    assert.ok(header.includes(text), `header lacks ${text}: ${header}`);
  }
  assert.equal(await page.getByRole('link', { name: 'LOGOUT' }).getAttribute('href'), '/api/logout');
  const links = await page.locator('.sidebar a').evaluateAll((as) => as.map((a) => [a.textContent.trim(), a.getAttribute('href')]));
  assert.deepEqual(links, NAV);
  assert.equal(await page.locator('#app-root').count(), 1);
  assert.equal(await page.locator('.terminal-caption').innerText(), 'TERMINAL OUTPUT >>');
  assert.equal(await page.locator('#terminal-output').innerText(), PLACEHOLDER);
  assert.equal(await page.title(), 'Vantorel // God Mode');
  await screenshot(page, 'index');
  assert.deepEqual(errors, []);
  await context.close();
});

test('login form: button shows Verifying... and a failed request shows CONNECTION_ERROR', async () => {
  const { context, page, errors } = await openPage(browser, panel);
  await page.goto('/login');
  let duringRequest;
  await page.route('**/api/login', async (route) => {
    const button = page.locator('#login-button');
    duringRequest = { text: await button.innerText(), enabled: await button.isEnabled() };
    await route.abort('connectionrefused');
  });
  await page.getByLabel('USERNAME').fill(TEST_USER);
  await page.getByLabel('PASSWORD').fill('whatever');
  await page.getByRole('button', { name: 'Authenticate' }).click();
  await page.locator('#login-error').waitFor({ state: 'visible' });
  assert.deepEqual(duringRequest, { text: 'Verifying...', enabled: false });
  assert.equal(await page.locator('#login-error').innerText(), 'CONNECTION_ERROR');
  assert.equal(await page.locator('#login-button').innerText(), 'Authenticate');
  assert.equal(await page.locator('#login-button').isEnabled(), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test('login form: a throttled address is shown TOO_MANY_ATTEMPTS', async () => {
  // Own panel: the failures below lock out this machine's address.
  const own = await startOtpPanel();
  const { context, page, errors } = await openPage(browser, own);
  const failLogin = async () => (await fetch(`${own.url}/api/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ username: TEST_USER, password: 'wrong' }),
  })).status;
  try {
    // The browser's attempt is passed on to the server only once the address is
    // refused, so it meets the real refusal however slow the steps before were.
    // Should the refusal run out first, the attempt counts as one more failure,
    // which starts a refusal twice as long, and it is passed on again.
    const statuses = [];
    await page.route('**/api/login', async (route) => {
      for (let round = 0; round < 10; round++) {
        while (await failLogin() !== 429);
        const response = await route.fetch();
        statuses.push(response.status());
        if (response.status() === 429) return route.fulfill({ response });
      }
      return route.abort();
    });
    await page.goto('/login');
    await page.getByLabel('USERNAME').fill(TEST_USER);
    await page.getByLabel('PASSWORD').fill('wrong again');
    await page.getByRole('button', { name: 'Authenticate' }).click();
    await page.locator('#login-error').waitFor({ state: 'visible' });
    assert.equal(statuses.at(-1), 429, `statuses ${statuses}`);
    assert.equal(await page.locator('#login-error').innerText(), 'TOO_MANY_ATTEMPTS');
    assert.equal(await page.locator('#login-button').innerText(), 'Authenticate');
    assert.equal(await page.locator('#login-button').isEnabled(), true);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await own.stop();
  }
});

test('terminal panel: markup is shown as text; CLEAR_LOGS() keeps the live stream open', async () => {
  const { context, page, errors } = await openPage(browser, panel, { session: await sessionFor(panel) });
  const mark = panel.stdout().length;
  await page.goto('/');
  await page.waitForFunction(() => window.logStream?.readyState === EventSource.OPEN);
  await panel.waitFor(/\[SSE\] New Client Connected/, 300000, mark);

  const out = page.locator('#terminal-output');
  await page.evaluate(() => log('<b>x</b>'));
  assert.equal(await out.locator('b').count(), 0);
  assert.equal(await out.innerText(), '<b>x</b>');

  await page.getByRole('button', { name: 'CLEAR_LOGS()' }).click();
  assert.equal(await out.innerText(), PLACEHOLDER);
  assert.equal(await page.evaluate(() => window.logStream.readyState), 1); // OPEN

  await page.evaluate(() => log('after clear'));
  assert.equal(await out.innerText(), 'after clear');
  // The server still holds the same client: no disconnect was logged.
  assert.doesNotMatch(panel.stdout().slice(mark), /Client Disconnected/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('live log messages go to the panel as text and out as "terminal-msg" events', async () => {
  // Nothing in the server core emits a log line on request, so the first
  // connection gets a recorded stream in the server's wire format; later
  // reconnects reach the real server.
  const { context, page, errors } = await openPage(browser, panel, { session: await sessionFor(panel) });
  let served = false;
  await page.route('**/api/logs', async (route) => {
    if (served) return route.continue();
    served = true;
    await route.fulfill({
      status: 200,
      headers: { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' },
      body: ': heartbeat\n\ndata: <i>markup</i> & more\n\ndata: [STDOUT] step one\ndata: [STDOUT] step two\n\n',
    });
  });
  await page.addInitScript(() => {
    window.seen = [];
    window.addEventListener('terminal-msg', (e) => window.seen.push(e.detail));
  });
  await page.goto('/');
  await page.waitForFunction(() => window.seen.length >= 2);
  const expected = ['<i>markup</i> & more', '[STDOUT] step one\n[STDOUT] step two'];
  assert.deepEqual(await page.evaluate(() => window.seen), expected);
  assert.deepEqual(await page.locator('#terminal-output .terminal-line').allTextContents(), expected);
  assert.equal(await page.locator('#terminal-output i').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test('/login with a session shows the login card over the full shell', async () => {
  const { context, page, errors } = await openPage(browser, panel, { session: await sessionFor(panel) });
  await page.goto('/login');
  assert.equal(new URL(page.url()).pathname, '/login');
  assert.equal(await page.locator('.sidebar a').count(), NAV.length);
  assert.equal(await page.locator('.login-card').isVisible(), true);
  // The overlay covers the shell: a sidebar link is not what the pointer would hit.
  const hit = await page.evaluate(() => {
    const link = document.querySelector('.sidebar a');
    const r = link.getBoundingClientRect();
    const el = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return el.closest('.login-overlay') !== null;
  });
  assert.equal(hit, true);
  await screenshot(page, 'login-over-shell');
  assert.deepEqual(errors, []);
  await context.close();
});

test('sse.js: connectSSE reports errors, closeSSE closes, named events reach their handlers', async () => {
  const { context, page, errors } = await openPage(browser, panel, { session: await sessionFor(panel) });
  await page.route('**/named-events', (route) => route.fulfill({
    status: 200,
    headers: { 'Content-Type': 'text/event-stream' },
    body: 'event: done\ndata: finished\n\n',
  }));
  const consoleErrors = [];
  page.on('console', (m) => { if (m.type() === 'error') consoleErrors.push(m.text()); });
  await page.goto('/');
  const result = await page.evaluate(async () => {
    const sse = await import('/static/sse.js');
    // The live log stream opens; closeSSE closes it.
    const live = await new Promise((resolve) => {
      const s = sse.connectSSE('/api/logs', () => {});
      s.onopen = () => resolve(s);
    });
    sse.closeSSE(live);
    sse.closeSSE(null);
    // A page path is no event stream: the error callback runs.
    const failed = await new Promise((resolve) => {
      const s = sse.connectSSE('/no/such/stream', () => {}, () => { sse.closeSSE(s); resolve(true); });
    });
    const named = await new Promise((resolve) => {
      const s = sse.connectSSEWithEvents('/named-events', {
        done: (data, event) => { sse.closeSSE(s); resolve([data, event.type]); },
      });
    });
    return { closed: live.readyState === EventSource.CLOSED, failed, named };
  });
  assert.deepEqual(result, { closed: true, failed: true, named: ['finished', 'done'] });
  assert.ok(consoleErrors.some((t) => t.startsWith('SSE Error:')), JSON.stringify(consoleErrors));
  assert.deepEqual(errors, []);
  await context.close();
});
