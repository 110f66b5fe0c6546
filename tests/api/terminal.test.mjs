// The browser terminal's WebSocket: the handshake's checks, a real login shell
// on a pseudo-terminal, resize, reattaching with the replay, the limit per
// account, logout, the audit log and flow control against a client that stops reading.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import { startPanel, login, memoryOf, TEST_USER, TEST_PASSWORD } from '../lib/panel.mjs';
import { openTerminal, newShell, run } from '../lib/terminal.mjs';

const AUDIT = '/var/log/vantorel/audit.log';
let panel, cookie;
const open = new Set();

before(async () => {
  panel = await startPanel();
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  for (const t of open) t.ws.terminate();
  await panel?.stop();
});

async function shell(c = cookie, options) {
  const s = await newShell(panel, c, options);
  open.add(s.term);
  return s;
}

async function list(c = cookie) {
  const res = await fetch(`${panel.url}/api/terminals`, { headers: { Cookie: c } });
  assert.equal(res.status, 200);
  return (await res.json()).terminals;
}

async function end(id, c = cookie) {
  const res = await fetch(`${panel.url}/api/terminals`, {
    method: 'POST', headers: { Cookie: c, 'Content-Type': 'application/json' }, body: JSON.stringify({ action: 'end', id }),
  });
  return res.status;
}

test('the handshake needs a session and a same-site page', async () => {
  assert.equal((await openTerminal(panel, null)).status, 401);
  assert.equal((await openTerminal(panel, 'session_token=0123456789abcdef0123456789abcdef')).status, 401);
  assert.equal((await openTerminal(panel, cookie, { origin: 'https://elsewhere.example' })).status, 403);
  assert.equal((await openTerminal(panel, cookie, { headers: { 'Sec-Fetch-Site': 'cross-site' } })).status, 403);
  // A plain GET of the socket's path is no handshake.
  const plain = await fetch(`${panel.url}/api/terminal`, { headers: { Cookie: cookie } });
  assert.equal(plain.status, 426);
  const { status, term } = await openTerminal(panel, cookie, { origin: panel.url });
  open.add(term);
  assert.equal(status, 101);
  await term.waitMessage('attached');
  await term.close();
});

test('a login shell of the account: arithmetic, environment, resize', async () => {
  const { term } = await shell(cookie, { cols: 100, rows: 30 });
  assert.equal((await run(term, 'echo $((6*7))')).trim(), '42');
  const env = await run(term, 'echo "$USER|$HOME|$TERM|$(pwd)|$(id -un)"; shopt -q login_shell && echo login');
  assert.match(env, new RegExp(`^${TEST_USER}\\|/home/${TEST_USER}\\|xterm-256color\\|/home/${TEST_USER}\\|${TEST_USER}\\nlogin`));
  // A controlling terminal: tty names it, and the size given at the start holds.
  assert.match(await run(term, 'tty'), /^\/dev\/pts\/\d+/);
  assert.equal((await run(term, 'tput cols')).trim(), '100');
  term.resize(123, 40);
  assert.equal((await run(term, 'tput cols; tput lines')).trim(), '123\n40');
  // UTF-8 both ways.
  assert.equal((await run(term, 'printf "%s\\n" "grüße ✓"')).trim(), 'grüße ✓');
  await term.close();
});

test('a closed window leaves the shell running; reattaching replays its output and keeps its state', async () => {
  const { term, id } = await shell();
  await run(term, 'SECRET_STATE=kept_$((20+3)); echo before-close-marker');
  await term.close();
  // The panel lets the window go once it has seen the close; the terminal stays.
  let listed;
  while ((listed = (await list()).find((t) => t.id === id))?.attached) await new Promise((r) => setTimeout(r, 50));
  assert.ok(listed, 'the terminal is still listed');

  const { status, term: again } = await openTerminal(panel, cookie, { id });
  open.add(again);
  assert.equal(status, 101);
  await again.waitMessage('attached');
  await again.waitOutput(/before-close-marker/);
  assert.equal((await run(again, 'echo $SECRET_STATE')).trim(), 'kept_23');

  // Opened in a second window, the first one is told and let go.
  const { term: third } = await openTerminal(panel, cookie, { id });
  open.add(third);
  await third.waitMessage('attached');
  assert.match((await again.waitMessage('detached')).message, /another window/);
  await again.waitClosed();
  assert.equal((await run(third, 'echo still-$SECRET_STATE')).trim(), 'still-kept_23');

  // Once ended, nobody reaches it.
  assert.equal(await end(id), 200);
  assert.match((await third.waitMessage('ended')).message, /ended/);
  const { term: late } = await openTerminal(panel, cookie, { id });
  assert.match((await late.waitMessage('ended')).message, /ended/);
  assert.equal(await end(id), 404);
});

test('a shell that exits is gone, and the window says so', async () => {
  const { term, id } = await shell();
  term.type('exit 3\r');
  assert.match((await term.waitMessage('ended')).message, /exit status 3/);
  await term.waitClosed();
  assert.ok(!(await list()).some((t) => t.id === id));
});

test('at most 8 terminals per account; logout ends those of its session', async () => {
  const other = await login(panel, TEST_USER, TEST_PASSWORD);
  const mine = (await list()).length;
  const started = [];
  for (let i = mine; i < 8; i++) started.push(await shell(other));
  const { status, term } = await openTerminal(panel, other);
  assert.equal(status, 101);
  assert.match((await term.waitMessage('error')).message, /At most 8 terminals/);
  assert.equal((await term.waitClosed()).code, 4008);
  assert.equal((await list()).length, 8);

  const res = await fetch(`${panel.url}/api/logout`, { redirect: 'manual', headers: { Cookie: other } });
  assert.equal(res.status, 302);
  for (const { term: t } of started) assert.match((await t.waitMessage('ended')).message, /logout/);
  assert.equal((await list()).length, mine);

  const audit = readFileSync(AUDIT, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  const starts = audit.filter((l) => l.action === 'terminal_start');
  const ends = audit.filter((l) => l.action === 'terminal_end');
  for (const { id } of started) {
    assert.ok(starts.some((l) => l.target.terminal === id && l.user === TEST_USER), `start of ${id} audited`);
    assert.ok(ends.some((l) => l.target.terminal === id && /logout/.test(l.target.reason)), `end of ${id} audited`);
  }
  assert.ok(!audit.some((l) => JSON.stringify(l).includes('SECRET_STATE')), 'no keystrokes in the audit log');
});

test('a client that stops reading a flood does not grow the panel', async () => {
  const { term } = await shell();
  await run(term, 'true');
  const idle = memoryOf(panel.proc.pid).now;
  term.ws.pause();  // reads nothing more: the panel must stop reading the terminal
  term.type('yes flood-line-of-some-length\r');
  let peak = idle;
  for (let i = 0; i < 20; i++) {
    await new Promise((r) => setTimeout(r, 200));
    peak = Math.max(peak, memoryOf(panel.proc.pid).now);
  }
  // AddressSanitizer keeps freed memory in quarantine: the bound holds for the real build.
  if (!process.env.VT_SANITIZED) assert.ok(peak - idle < 8 * 1024, `panel grew by ${peak - idle} KiB`);
  term.ws.resume();
  term.type('\x03');
  assert.equal((await run(term, 'echo after-flood')).trim(), 'after-flood');
  await term.close();
});
