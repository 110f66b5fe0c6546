// /api/install: the provisioning run, seen on the panel's standard output,
// and the shell start-up files it leaves in the start-up account's home.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, chmodSync, readFileSync, writeFileSync, rmSync, statSync, openSync, writeSync, closeSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startPanel, login, TEST_USER, TEST_PASSWORD } from '../lib/panel.mjs';

const HOME = `/home/${TEST_USER}`;
const UID = Number(execFileSync('id', ['-u', TEST_USER]).toString().trim());
const SHELL_LINES = [
  '# --- Vantorel AUTO-GENERATED PATHS ---',
  'export PNPM_HOME="$HOME/.local/share/pnpm"',
  'case ":$PATH:" in *":$PNPM_HOME:"*) ;; *) export PATH="$PNPM_HOME:$PATH" ;; esac',
  'export DENO_INSTALL="$HOME/.deno"',
  'export PATH="$DENO_INSTALL/bin:$PATH"',
  'export PATH="$HOME/.local/bin:$PATH"',
  'export PATH="$PATH:/usr/local/go/bin"',
].map((l) => l + '\n').join('');
const COMPLETE = '=== INSTALLATION COMPLETE ===';

let panel, cookie;
before(async () => {
  // Started through sudo by the test account: its home is the one provisioned.
  panel = await startPanel({ config: { repo_url: '/nonexistent/dotfiles.git', packages: [] }, env: { SUDO_USER: TEST_USER } });
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(() => panel?.stop());

function install(body, method = 'POST') {
  return fetch(`${panel.url}/api/install`, {
    method,
    headers: { Cookie: cookie, 'Content-Type': 'application/json' },
    body: method === 'GET' ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  }).then(async (res) => ({ status: res.status, text: await res.text() }));
}

const WAITING = '>>> Another installation is running; this one waits for it to finish...';

// The run's lines on standard output from `from` on, once `count` runs have
// completed. A run asked for just after another's last line may still find
// that one finishing (and say so): `keepWaiting` false drops that line.
async function runLines(from, count = 1, keepWaiting = false) {
  const completions = new RegExp(`(${COMPLETE}\\n[^]*){${count}}`);
  await panel.waitFor(completions, 30000, from);
  return panel.stdout().slice(from).split('\n')
    .filter((l) => l && !l.startsWith('[SLOW]') && !l.startsWith('[SSE]') && (keepWaiting || l !== WAITING));
}

test('wrong method and undecodable bodies start no run', async () => {
  const from = panel.stdout().length;
  assert.deepEqual(await install(undefined, 'GET'), { status: 405, text: 'Method not allowed\n' });
  for (const bad of ['{', '{"packages":"curl"}', '{"dotfiles":1}']) {
    const res = await install(bad);
    assert.equal(res.status, 400, bad);
  }
  const res = await fetch(`${panel.url}/api/install`, { method: 'POST', body: '{}' });
  assert.equal(res.status, 401);
  assert.ok(!panel.stdout().slice(from).includes('=== STARTING INSTALLATION ==='));
});

test('an empty request syncs the shell files and completes; a second run changes nothing', async () => {
  writeFileSync(`${HOME}/.bashrc`, "alias ll='ls -l'");  // no final line feed, root's
  rmSync(`${HOME}/.zshrc`, { force: true });

  const from = panel.stdout().length;
  assert.deepEqual(await install({ packages: [], dotfiles: false, zsh: false }), { status: 200, text: 'Install Started' });
  assert.deepEqual(await runLines(from), [
    '=== STARTING INSTALLATION ===',
    '>>> Verifying Repositories...',
    '>>> Syncing Shell PATHs (.bashrc & .zshrc)...',
    COMPLETE,
  ]);
  assert.equal(readFileSync(`${HOME}/.bashrc`, 'utf8'), "alias ll='ls -l'\n" + SHELL_LINES);
  assert.equal(readFileSync(`${HOME}/.zshrc`, 'utf8'), SHELL_LINES);
  const before = {};
  for (const f of ['.bashrc', '.zshrc']) {
    const st = statSync(`${HOME}/${f}`);
    assert.equal(st.uid, UID, f);
    assert.equal(st.gid, UID, f);
    before[f] = st;
  }

  const again = panel.stdout().length;
  await install({ packages: ['-rf'] });  // never reaches apt: no apt line at all
  assert.deepEqual(await runLines(again), [
    '=== STARTING INSTALLATION ===',
    '>>> Verifying Repositories...',
    '>>> Syncing Shell PATHs (.bashrc & .zshrc)...',
    COMPLETE,
  ]);
  for (const f of ['.bashrc', '.zshrc']) {
    const st = statSync(`${HOME}/${f}`);
    assert.equal(st.ino, before[f].ino, `${f} was rewritten`);
    assert.equal(st.mtimeMs, before[f].mtimeMs, `${f} was touched`);
  }
});

test('a run requested while another runs waits for it, and says so', async (t) => {
  // The first run's user shells block in the account's login profile until the gate opens.
  const dir = mkdtempSync(join(tmpdir(), 'vt-install-'));
  chmodSync(dir, 0o755);
  const gate = join(dir, 'gate');
  execFileSync('mkfifo', ['-m', '0666', gate]);
  writeFileSync(`${HOME}/.bash_profile`, `[ -p ${gate} ] && read -r _ < ${gate}\n`);
  let gateFd;
  t.after(() => {
    if (gateFd !== undefined) closeSync(gateFd);
    rmSync(`${HOME}/.bash_profile`, { force: true });
    rmSync(dir, { recursive: true, force: true });
  });

  const from = panel.stdout().length;
  assert.equal((await install({ packages: [], dotfiles: true })).text, 'Install Started');
  await panel.waitFor(/\[USER-SHELL\] test -d '\/home\/[a-z]+\/dotfiles' \(as [a-z]+\)\n/, 20000, from);
  assert.equal((await install({ packages: [] })).text, 'Install Started');
  await panel.waitFor(new RegExp(`${WAITING.replace(/[.]/g, '\\.')}\n`), 20000, from);

  gateFd = openSync(gate, 'r+');  // read-write: opening never waits for a reader
  writeSync(gateFd, 'go\n'.repeat(10));
  const lines = await runLines(from, 2, true);
  const starts = lines.flatMap((l, i) => (l === '=== STARTING INSTALLATION ===' ? [i] : []));
  const ends = lines.flatMap((l, i) => (l === COMPLETE ? [i] : []));
  const waiting = lines.indexOf(WAITING);
  assert.equal(starts.length, 2, lines.join('\n'));
  assert.ok(waiting > starts[0] && waiting < starts[1], lines.join('\n'));
  assert.ok(ends[0] < starts[1], `the second run started before the first ended:\n${lines.join('\n')}`);
  // The first run went through the dotfiles steps in order.
  const first = lines.slice(starts[0], ends[0] + 1).filter((l) => !/^( {2}[>!] |\[USER-SHELL\] )/.test(l) && l !== lines[waiting]);
  assert.deepEqual(first, [
    '=== STARTING INSTALLATION ===',
    '>>> Verifying Repositories...',
    `>>> Syncing Dotfiles (User: ${TEST_USER})...`,
    'Cloning /nonexistent/dotfiles.git...',
    'Running Stow...',
    '>>> Syncing Shell PATHs (.bashrc & .zshrc)...',
    COMPLETE,
  ]);
});

test('a download that fails sends one line and runs nothing (the sandbox has no network)', async () => {
  const onPath = (name) => { try { execFileSync('sh', ['-c', `command -v ${name}`]); return true; } catch { return false; } };
  const from = panel.stdout().length;
  await install({ packages: ['go', 'wp-cli', 'composer', 'pnpm', 'deno'], zsh: true });
  const lines = (await runLines(from)).filter((l) => !l.startsWith('  ! '));
  // curl's own words say why: "(exit status 6: curl: (6) Could not resolve host: go.dev)".
  const failed = (url) => new RegExp(`^Download failed: ${url.replace(/[.?/]/g, '\\$&')} \\(exit status \\d+: curl: .+\\)$`);
  const expected = [
    '=== STARTING INSTALLATION ===',
    '>>> Verifying Repositories...',
    ...(onPath('go') ? [] : ['>>> Installing Go (Latest)...', failed('https://go.dev/dl/?mode=json')]),
    '>>> Installing WP-CLI...', failed('https://raw.githubusercontent.com/wp-cli/builds/gh-pages/phar/wp-cli.phar'),
    ...(onPath('composer') ? [] : ['>>> Installing Composer...', failed('https://getcomposer.org/installer')]),
    '>>> Checking PNPM...', failed('https://get.pnpm.io/install.sh'),
    '>>> Checking Deno...', failed('https://deno.land/install.sh'),
    '>>> Configuring ZSH...',
    'Installing Oh-My-Zsh...', failed('https://raw.githubusercontent.com/ohmyzsh/ohmyzsh/master/tools/install.sh'),
    'Cloning zsh-autosuggestions...',
    `[USER-SHELL] git clone -- 'https://github.com/zsh-users/zsh-autosuggestions' '${HOME}/.oh-my-zsh/custom/plugins/zsh-autosuggestions' (as ${TEST_USER})`,
    'Installing Starship...', failed('https://starship.rs/install.sh'),
    '>>> Syncing Shell PATHs (.bashrc & .zshrc)...',
    COMPLETE,
  ];
  assert.equal(lines.length, expected.length, lines.join('\n'));
  expected.forEach((want, i) => {
    if (want instanceof RegExp) assert.match(lines[i], want);
    else assert.equal(lines[i], want);
  });
  assert.throws(() => statSync('/usr/local/bin/wp'));
  // The run's private download folder is gone.
  assert.deepEqual(execFileSync('sh', ['-c', 'ls -d /tmp/vantorel-install.* 2>/dev/null || true']).toString(), '');
});
