// /api/firewall and /firewall against the real ufw, in the sandbox's own
// network namespace with its private /etc/ufw: each action, then the status
// as ufw itself reports it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startPanel, login, request, TEST_USER, TEST_PASSWORD } from '../lib/panel.mjs';
import { ufw, resetUfw } from '../lib/ufw.mjs';

const skip = !process.env.VT_SANDBOX && 'changes the firewall: runs inside tests/sandbox/run only';

let panel, cookie;
before(async () => {
  if (skip) return;
  resetUfw();
  panel = await startPanel();
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  await panel?.stop();
  if (!skip) resetUfw();
});

async function api(body, { method = 'POST', session = cookie } = {}) {
  const res = await request(panel, '/api/firewall', {
    method,
    headers: { ...(session ? { Cookie: session } : {}), 'Content-Type': 'application/json' },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
  return { ...res, type: res.headers['content-type'] };
}

async function status() {
  const res = await api({ action: 'status' });
  assert.equal(res.status, 200);
  assert.equal(res.type, 'application/json');
  return JSON.parse(res.text);
}

async function ok(body) {
  const res = await api(body);
  assert.equal(res.status, 200, res.text);
  assert.equal(res.type, 'application/json');
  assert.equal(res.text, '{"status":"ok"}\n');
}

test('enable, allow, numbered status, delete, disable: each seen by ufw itself', { skip }, async () => {
  assert.deepEqual(await status(), { enabled: false, rules: null });
  assert.equal((await api({ action: 'status' })).text, '{"enabled":false,"rules":null}\n');

  // Switching on first lets the panel's own port in, and says so.
  const from = panel.stdout().length;
  await ok({ action: 'toggle' });
  await panel.waitFor(new RegExp(`>>> Firewall: allowing ${panel.port}/tcp \\(this panel's port\\) before enabling, so the panel stays reachable\\n`), 5000, from);
  assert.match(ufw('status'), /^Status: active$/m);
  assert.deepEqual(await status(), {
    enabled: true,
    rules: [
      { id: 1, to: `${panel.port}/tcp`, action: 'ALLOW', from: 'Anywhere' },
      { id: 2, to: `${panel.port}/tcp`, action: '(v6)', from: 'Anywhere' },
    ],
  });

  await ok({ action: 'add', port: '8080' });
  await ok({ action: 'add', port: '2222/tcp' });
  assert.match(ufw('status'), /^8080 +ALLOW +Anywhere/m);
  const listed = await status();
  assert.deepEqual(listed.rules.map((r) => [r.id, r.to, r.action]), [
    [1, `${panel.port}/tcp`, 'ALLOW'], [2, '8080', 'ALLOW'], [3, '2222/tcp', 'ALLOW'],
    [4, `${panel.port}/tcp`, '(v6)'], [5, '8080', '(v6)'], [6, '2222/tcp', '(v6)'],
  ]);

  // Rule 2 goes; ufw's question is answered "y".
  await ok({ action: 'delete', id: 2 });
  assert.doesNotMatch(ufw('status'), /^8080 +ALLOW/m);
  assert.deepEqual((await status()).rules.map((r) => r.to), [`${panel.port}/tcp`, '2222/tcp', `${panel.port}/tcp`, '8080', '2222/tcp']);

  await ok({ action: 'toggle' });
  assert.match(ufw('status'), /^Status: inactive$/m);
  assert.deepEqual(await status(), { enabled: false, rules: null });

  // On again: the rule for the panel is still there, so nothing is added or said.
  const again = panel.stdout().length;
  await ok({ action: 'toggle' });
  assert.equal((await status()).rules.length, 5);
  assert.doesNotMatch(panel.stdout().slice(again), /allowing/);
  await ok({ action: 'toggle' });
  assert.equal((await status()).enabled, false);
});

test('a rule that already lets the panel in is enough; a comment saying "inactive" changes nothing', { skip }, async () => {
  resetUfw();
  ufw('allow', 'from', '127.0.0.0/8', 'to', 'any', 'port', String(panel.port), 'proto', 'tcp', 'comment', 'panel, inactive elsewhere');
  const from = panel.stdout().length;
  await ok({ action: 'toggle' });
  const s = await status();
  assert.equal(s.enabled, true);
  assert.deepEqual(s.rules, [{ id: 1, to: `${panel.port}/tcp`, action: 'ALLOW', from: 'Anywhere' }]);
  assert.doesNotMatch(panel.stdout().slice(from), /allowing/);
  resetUfw();
});

test('requests that change nothing still answer "ok"; refusals are plain text', { skip }, async (t) => {
  resetUfw();
  ufw('--force', 'enable');
  ufw('allow', '22');
  const before = ufw('status', 'numbered');
  const noops = [
    { name: 'add with an empty port', body: { action: 'add', port: '' } },
    { name: 'add without a port', body: { action: 'add' } },
    { name: 'add of a port ufw does not know', body: { action: 'add', port: 'no such profile' } },
    { name: 'delete of rule 0', body: { action: 'delete', id: 0 } },
    { name: 'delete of rule -1', body: { action: 'delete', id: -1 } },
    { name: 'delete of a rule that does not exist', body: { action: 'delete', id: 99 } },
  ];
  for (const c of noops) {
    await t.test(c.name, async () => {
      await ok(c.body);
      assert.equal(ufw('status', 'numbered'), before);
    });
  }
  const refusals = [
    { name: 'GET', method: 'GET', body: '', status: 405, text: 'Method not allowed\n' },
    { name: 'invalid JSON', body: '{"action":', status: 400, text: 'invalid JSON in request body\n' },
    { name: 'id as text', body: { action: 'delete', id: '1' }, status: 400 },
    { name: 'unknown action', body: { action: 'reload' }, status: 400, text: 'Unknown action\n' },
    { name: 'no action', body: {}, status: 400, text: 'Unknown action\n' },
    // ufw takes no "--" and reads --rootdir= and --datadir= wherever they stand.
    { name: 'a port that reads as an option', body: { action: 'add', port: '--rootdir=/tmp' }, status: 400, text: 'Invalid port\n' },
    { name: 'a port with a NUL byte', body: { action: 'add', port: '80\u0000' }, status: 400, text: 'Invalid port\n' },
  ];
  for (const c of refusals) {
    await t.test(c.name, async () => {
      const res = await api(c.body, { method: c.method });
      assert.equal(res.status, c.status, res.text);
      if (c.text) assert.equal(res.text, c.text);
      assert.match(res.type, /^text\/plain/);
      assert.equal(ufw('status', 'numbered'), before);
    });
  }
  const res = await api({ action: 'status' }, { session: null });
  assert.equal(res.status, 401);
  resetUfw();
});

test('the page renders and prints its render time', { skip }, async () => {
  const from = panel.stdout().length;
  const res = await request(panel, '/firewall', { headers: { Cookie: cookie } });
  assert.equal(res.status, 200);
  assert.match(res.text, /id="firewall-app"/);
  await panel.waitFor(/\[Firewall\] Page Render: \d[^\n]*s\n/, 5000, from);
});
