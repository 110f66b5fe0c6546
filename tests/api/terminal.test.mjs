// The browser terminal's WebSocket: the handshake's checks, a real login shell
// on a pseudo-terminal, resize, reattaching with the replay, the limit per
// account, logout, the audit log and flow control against a client that stops reading.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, existsSync, readdirSync, writeFileSync, mkdirSync, chownSync } from "node:fs";
import { startPanel, login, memoryOf, openStream, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";
import { openTerminal, newShell, run } from "../lib/terminal.mjs";

const AUDIT = "/var/log/vantorel/audit.log";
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
    method: "POST",
    headers: { Cookie: c, "Content-Type": "application/json" },
    body: JSON.stringify({ action: "end", id }),
  });
  return res.status;
}

test("the handshake needs a session and a same-site page", async () => {
  assert.equal((await openTerminal(panel, null)).status, 401);
  assert.equal((await openTerminal(panel, "session_token=0123456789abcdef0123456789abcdef")).status, 401);
  assert.equal((await openTerminal(panel, cookie, { origin: "https://elsewhere.example" })).status, 403);
  assert.equal((await openTerminal(panel, cookie, { headers: { "Sec-Fetch-Site": "cross-site" } })).status, 403);
  // A plain GET of the socket's path is no handshake.
  const plain = await fetch(`${panel.url}/api/terminal`, { headers: { Cookie: cookie } });
  assert.equal(plain.status, 426);
  const { status, term } = await openTerminal(panel, cookie, { origin: panel.url });
  open.add(term);
  assert.equal(status, 101);
  await term.waitMessage("attached");
  await term.close();
});

test("a login shell of the account: arithmetic, environment, resize", async () => {
  const { term } = await shell(cookie, { cols: 100, rows: 30 });
  assert.equal((await run(term, "echo $((6*7))")).trim(), "42");
  const env = await run(term, 'echo "$USER|$HOME|$TERM|$(pwd)|$(id -un)"; shopt -q login_shell && echo login');
  assert.match(
    env,
    new RegExp(`^${TEST_USER}\\|/home/${TEST_USER}\\|xterm-256color\\|/home/${TEST_USER}\\|${TEST_USER}\\nlogin`),
  );
  // A controlling terminal: tty names it, and the size given at the start holds.
  assert.match(await run(term, "tty"), /^\/dev\/pts\/\d+/);
  assert.equal((await run(term, "tput cols")).trim(), "100");
  term.resize(123, 40);
  assert.equal((await run(term, "tput cols; tput lines")).trim(), "123\n40");
  // UTF-8 both ways.
  assert.equal((await run(term, 'printf "%s\\n" "grüße ✓"')).trim(), "grüße ✓");
  await term.close();
});

test("a closed window leaves the shell running; reattaching replays its output and keeps its state", async () => {
  const { term, id } = await shell();
  await run(term, "SECRET_STATE=kept_$((20+3)); echo before-close-marker");
  await term.close();
  // The panel lets the window go once it has seen the close; the terminal stays.
  let listed;
  while ((listed = (await list()).find((t) => t.id === id))?.attached) await new Promise((r) => setTimeout(r, 50));
  assert.ok(listed, "the terminal is still listed");

  const { status, term: again } = await openTerminal(panel, cookie, { id });
  open.add(again);
  assert.equal(status, 101);
  await again.waitMessage("attached");
  await again.waitOutput(/before-close-marker/);
  assert.equal((await run(again, "echo $SECRET_STATE")).trim(), "kept_23");

  // Opened in a second window, the first one is told and let go.
  const { term: third } = await openTerminal(panel, cookie, { id });
  open.add(third);
  await third.waitMessage("attached");
  assert.match((await again.waitMessage("detached")).message, /another window/);
  await again.waitClosed();
  assert.equal((await run(third, "echo still-$SECRET_STATE")).trim(), "still-kept_23");

  // Once ended, nobody reaches it.
  assert.equal(await end(id), 200);
  assert.match((await third.waitMessage("ended")).message, /ended/);
  const { term: late } = await openTerminal(panel, cookie, { id });
  assert.match((await late.waitMessage("ended")).message, /ended/);
  assert.equal(await end(id), 404);
});

test("a shell that exits is gone, and the window says so", async () => {
  const { term, id } = await shell();
  term.type("exit 3\r");
  assert.match((await term.waitMessage("ended")).message, /exit status 3/);
  await term.waitClosed();
  assert.ok(!(await list()).some((t) => t.id === id));
});

test("at most 8 terminals per account; logout ends those of its session", async () => {
  const other = await login(panel, TEST_USER, TEST_PASSWORD);
  const mine = (await list()).length;
  const started = [];
  for (let i = mine; i < 8; i++) started.push(await shell(other));
  const { status, term } = await openTerminal(panel, other);
  assert.equal(status, 101);
  assert.match((await term.waitMessage("error")).message, /At most 8 terminals/);
  assert.equal((await term.waitClosed()).code, 4008);
  assert.equal((await list()).length, 8);

  const res = await fetch(`${panel.url}/api/logout`, { redirect: "manual", headers: { Cookie: other } });
  assert.equal(res.status, 302);
  for (const { term: t } of started) assert.match((await t.waitMessage("ended")).message, /logout/);
  assert.equal((await list()).length, mine);

  const audit = readFileSync(AUDIT, "utf8")
    .trim()
    .split("\n")
    .map((l) => JSON.parse(l));
  const starts = audit.filter((l) => l.action === "terminal_start");
  const ends = audit.filter((l) => l.action === "terminal_end");
  for (const { id } of started) {
    assert.ok(
      starts.some((l) => l.target.terminal === id && l.user === TEST_USER),
      `start of ${id} audited`,
    );
    assert.ok(
      ends.some((l) => l.target.terminal === id && /logout/.test(l.target.reason)),
      `end of ${id} audited`,
    );
  }
  assert.ok(!audit.some((l) => JSON.stringify(l).includes("SECRET_STATE")), "no keystrokes in the audit log");
});

test("a client that stops reading a flood does not grow the panel", async () => {
  const { term } = await shell();
  await run(term, "true");
  const idle = memoryOf(panel.proc.pid).now;
  term.ws.pause(); // reads nothing more: the panel must stop reading the terminal
  term.type("yes flood-line-of-some-length\r");
  let peak = idle;
  for (let i = 0; i < 20; i++) {
    await new Promise((r) => setTimeout(r, 200));
    peak = Math.max(peak, memoryOf(panel.proc.pid).now);
  }
  // AddressSanitizer keeps freed memory in quarantine: the bound holds for the real build.
  if (!process.env.VT_SANITIZED) assert.ok(peak - idle < 8 * 1024, `panel grew by ${peak - idle} KiB`);
  term.ws.resume();
  term.type("\x03");
  assert.equal((await run(term, "echo after-flood")).trim(), "after-flood");
  await term.close();
});

const count = (pid, what) => readdirSync(`/proc/${pid}/${what}`).length;
async function settle(test, ms = 10000) {
  const deadline = Date.now() + ms;
  while (!test()) {
    if (Date.now() > deadline) return false;
    await new Promise((r) => setTimeout(r, 50));
  }
  return true;
}

test("one thread reads every terminal: four windows typing in turn all see their output", async () => {
  const shells = [];
  for (let i = 0; i < 4; i++) shells.push(await shell());
  for (let round = 0; round < 3; round++) {
    for (const [i, { term }] of shells.entries())
      assert.equal((await run(term, `echo window-${i}-$((${round}+1))`)).trim(), `window-${i}-${round + 1}`);
  }
  for (const { id } of shells) assert.equal(await end(id), 200);
});

test("200 terminals started and ended leave no thread or descriptor behind", async () => {
  const pid = panel.proc.pid;
  const warm = await shell(); // the reading thread exists from the first terminal on
  assert.equal(await end(warm.id), 200);
  await warm.term.waitClosed();
  const threads = count(pid, "task"),
    fds = count(pid, "fd");
  for (let i = 0; i < 200; i += 4) {
    await Promise.all(
      [0, 1, 2, 3].map(async () => {
        const { term, id } = await shell();
        assert.equal(await end(id), 200);
        await term.waitClosed();
      }),
    );
  }
  // Worker threads may still be idling (they end after a minute); a thread per terminal may not.
  assert.ok(await settle(() => count(pid, "fd") <= fds), `descriptors: ${fds} before, ${count(pid, "fd")} after`);
  assert.ok(count(pid, "task") <= threads + 8, `threads: ${threads} before, ${count(pid, "task")} after`);
});

test("an account that stops qualifying loses its terminals and live streams within the check interval", async (t) => {
  const files = ["/etc/passwd", "/etc/group", "/etc/shadow"];
  const saved = Object.fromEntries(files.map((f) => [f, readFileSync(f, "utf8")]));
  t.after(() => {
    for (const f of files) writeFileSync(f, saved[f]);
  });
  const hash = saved["/etc/shadow"]
    .split("\n")
    .find((l) => l.startsWith(`${TEST_USER}:`))
    .split(":")[1];
  const NAME = "vtdemoted";
  // Written in place: the sandbox binds its own copies over them.
  const write = (inSudo) => {
    writeFileSync("/etc/passwd", `${saved["/etc/passwd"]}${NAME}:x:2051:2051::/home/${NAME}:/bin/bash\n`);
    const group = inSudo ? saved["/etc/group"].replace(/^sudo:.*$/m, (l) => `${l},${NAME}`) : saved["/etc/group"];
    writeFileSync("/etc/group", `${group}${NAME}:x:2051:\n`);
    writeFileSync("/etc/shadow", `${saved["/etc/shadow"]}${NAME}:${hash}:19700:0:99999:7:::\n`);
  };
  write(true);
  mkdirSync(`/home/${NAME}`, { recursive: true });
  chownSync(`/home/${NAME}`, 2051, 2051);
  const p = await startPanel({ env: { VT_ACCOUNT_CHECK_SECONDS: "1" } });
  t.after(() => p.stop());
  const demoted = await login(p, NAME, TEST_PASSWORD);
  const stays = await login(p, TEST_USER, TEST_PASSWORD);
  const { term } = await newShell(p, demoted);
  open.add(term);
  assert.match(await run(term, "id -Gn"), /\bsudo\b/);
  const kept = await newShell(p, stays);
  open.add(kept.term);
  const stream = await openStream(p, "/api/logs", { headers: { Cookie: demoted } });
  const other = await openStream(p, "/api/logs", { headers: { Cookie: stays } });
  assert.equal(stream.status, 200);
  const streamEnded = new Promise((r) => stream.res.once("end", r));

  // No request of that session comes: the periodic check alone ends it.
  write(false);
  const why = "the account is no longer an administrator";
  assert.equal(
    (await term.waitMessage("ended", 10000)).message,
    `The terminal ended with the session that opened it (${why}).`,
  );
  await term.waitClosed();
  await stream.next(new RegExp(`data: Your session has ended: ${why}\\.\\n\\n`), 10000);
  await streamEnded;
  const res = await fetch(`${p.url}/api/processes`, { headers: { Cookie: demoted } });
  assert.equal(res.status, 401);
  await res.arrayBuffer();
  // Another account's terminal and stream go on.
  assert.equal((await run(kept.term, "echo still-here")).trim(), "still-here");
  await other.next(/: heartbeat\n\n/, 5000, other.received().length);
  other.close();
  stream.close();
});
