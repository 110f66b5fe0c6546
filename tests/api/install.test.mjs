// /api/install: the provisioning run, seen on the panel's standard output,
// and the shell start-up files it leaves in the start-up account's home.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  existsSync,
  mkdtempSync,
  readdirSync,
  mkdirSync,
  chmodSync,
  readFileSync,
  writeFileSync,
  rmSync,
  statSync,
  lstatSync,
  readlinkSync,
  openSync,
  writeSync,
  closeSync,
} from "node:fs";
import { execFileSync } from "node:child_process";
import http from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startPanel, login, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

const HOME = `/home/${TEST_USER}`;
const UID = Number(execFileSync("id", ["-u", TEST_USER]).toString().trim());
const SHELL_LINES = [
  "# --- Vantorel AUTO-GENERATED PATHS ---",
  'export PNPM_HOME="$HOME/.local/share/pnpm"',
  'case ":$PATH:" in *":$PNPM_HOME:"*) ;; *) export PATH="$PNPM_HOME:$PATH" ;; esac',
  'export DENO_INSTALL="$HOME/.deno"',
  'export PATH="$DENO_INSTALL/bin:$PATH"',
  'export PATH="$HOME/.local/bin:$PATH"',
  'export PATH="$PATH:/usr/local/go/bin"',
]
  .map((l) => l + "\n")
  .join("");
const COMPLETE = "=== INSTALLATION COMPLETE ===";

const WORK = /\/tmp\/vantorel-install\.\w+\//g; // the run's download folder, named at random
const FAKE_LOG = process.env.VT_FAKE_LOG || "/run/vt-fakes.log";
const FAKE_ANSWERS = `${process.env.VT_FAKE_STATE || "/run/vt-fakes"}/downloads.tsv`;
const onPath = (name) => {
  try {
    execFileSync("sh", ["-c", `command -v ${name}`]);
    return true;
  } catch {
    return false;
  }
};
const fakeCalls = (from) => readFileSync(FAKE_LOG, "utf8").slice(from).split("\n").filter(Boolean);
const fakeLogSize = () => statSync(FAKE_LOG).size;

// The account's dotfiles: a local repository it owns, reached through a file:// URL.
const DOTFILES_SRC = mkdtempSync(join(tmpdir(), "vt-dotfiles-"));
const REPO_URL = `file://${DOTFILES_SRC}`;

let panel, cookie;
before(async () => {
  chmodSync(DOTFILES_SRC, 0o755);
  mkdirSync(`${DOTFILES_SRC}/.config/starship`, { recursive: true });
  writeFileSync(`${DOTFILES_SRC}/.zshrc`, "setopt autocd\n");
  writeFileSync(`${DOTFILES_SRC}/.vimrc`, "set number\n");
  writeFileSync(`${DOTFILES_SRC}/.config/starship/starship.toml`, "add_newline = false\n");
  const git = (...args) =>
    execFileSync("git", ["-C", DOTFILES_SRC, "-c", "user.name=t", "-c", "user.email=t@example.test", ...args]);
  git("init", "-q", "-b", "main");
  git("add", "-A");
  git("commit", "-qm", "dotfiles");
  execFileSync("chown", ["-R", `${UID}:${UID}`, DOTFILES_SRC]);
  // Started through sudo by the test account: its home is the one provisioned.
  panel = await startPanel({ config: { repo_url: REPO_URL, packages: [] }, env: { SUDO_USER: TEST_USER } });
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(() => {
  rmSync(DOTFILES_SRC, { recursive: true, force: true });
  return panel?.stop();
});

// The jobs of the runs started and not yet waited for by runLines.
const started = [];

function install(body, method = "POST") {
  return fetch(`${panel.url}/api/install`, {
    method,
    headers: { Cookie: cookie, "Content-Type": "application/json" },
    body: method === "GET" ? undefined : typeof body === "string" ? body : JSON.stringify(body),
  }).then(async (res) => {
    const job = Number(res.headers.get("x-job-id"));
    if (job > 0) started.push(job);
    return { status: res.status, text: await res.text() };
  });
}

// Resolves once the job has ended: its event stream closes after the "end" event.
function jobEnded(id) {
  return new Promise((resolve, reject) => {
    const req = http.get(`${panel.url}/api/jobs/${id}/stream`, { headers: { Cookie: cookie } }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => {
        text += d;
      });
      res.on("end", () =>
        /^event: end$/m.test(text) ? resolve() : reject(new Error(`job ${id}: the stream closed without its end`)),
      );
      res.on("error", reject);
    });
    req.on("error", reject);
  });
}

const WAITING = ">>> Another installation is running; this one waits for it to finish...";

// The run's lines on standard output from `from` on, once `count` runs have
// completed. A run asked for just after another's last line may still find
// that one finishing (and say so): `keepWaiting` false drops that line.
async function runLines(from, count = 1, keepWaiting = false) {
  const completions = new RegExp(`(${COMPLETE}\\n[^]*){${count}}`);
  // A run clones, links, runs apt and starts programs as the account, which
  // takes what it takes on a busy machine: the wait is for the jobs' ends,
  // after which their last lines are written.
  for (const job of started.splice(0)) await jobEnded(job);
  await panel.waitFor(completions, 120000, from);
  return panel
    .stdout()
    .slice(from)
    .split("\n")
    .filter((l) => l && !l.startsWith("[SLOW]") && !l.startsWith("[SSE]") && (keepWaiting || l !== WAITING));
}

test("wrong method and undecodable bodies start no run", async () => {
  const from = panel.stdout().length;
  assert.deepEqual(await install(undefined, "GET"), { status: 405, text: "Method not allowed\n" });
  for (const bad of ["{", '{"packages":"curl"}', '{"dotfiles":1}']) {
    const res = await install(bad);
    assert.equal(res.status, 400, bad);
  }
  const res = await fetch(`${panel.url}/api/install`, { method: "POST", body: "{}" });
  assert.equal(res.status, 401);
  assert.ok(!panel.stdout().slice(from).includes("=== STARTING INSTALLATION ==="));
});

test("an empty request syncs the shell files and completes; a second run changes nothing", async () => {
  writeFileSync(`${HOME}/.bashrc`, "alias ll='ls -l'"); // no final line feed, root's
  rmSync(`${HOME}/.zshrc`, { force: true });

  const from = panel.stdout().length;
  assert.deepEqual(await install({ packages: [], dotfiles: false, zsh: false }), {
    status: 200,
    text: "Install Started",
  });
  assert.deepEqual(await runLines(from), [
    "=== STARTING INSTALLATION ===",
    ">>> Verifying Repositories...",
    ">>> Syncing Shell PATHs (.bashrc & .zshrc)...",
    COMPLETE,
  ]);
  assert.equal(readFileSync(`${HOME}/.bashrc`, "utf8"), "alias ll='ls -l'\n" + SHELL_LINES);
  assert.equal(readFileSync(`${HOME}/.zshrc`, "utf8"), SHELL_LINES);
  const before = {};
  for (const f of [".bashrc", ".zshrc"]) {
    const st = statSync(`${HOME}/${f}`);
    assert.equal(st.uid, UID, f);
    assert.equal(st.gid, UID, f);
    before[f] = st;
  }

  const again = panel.stdout().length;
  await install({ packages: ["-rf"] }); // never reaches apt: no apt line at all
  assert.deepEqual(await runLines(again), [
    "=== STARTING INSTALLATION ===",
    ">>> Verifying Repositories...",
    ">>> Syncing Shell PATHs (.bashrc & .zshrc)...",
    COMPLETE,
  ]);
  for (const f of [".bashrc", ".zshrc"]) {
    const st = statSync(`${HOME}/${f}`);
    assert.equal(st.ino, before[f].ino, `${f} was rewritten`);
    assert.equal(st.mtimeMs, before[f].mtimeMs, `${f} was touched`);
  }
});

test("the run clears the catalogue cache: the next /api/config recomputes", async () => {
  const config = () => fetch(`${panel.url}/api/config`, { headers: { Cookie: cookie } }).then((r) => r.json());
  const detections = (from) =>
    panel
      .stdout()
      .slice(from)
      .match(/\[Home\] Config Update Logic: /g)?.length ?? 0;
  const start = panel.stdout().length;
  await config();
  await config(); // answered from the cache
  assert.equal(detections(start), 1, "the second request is answered from the cache");

  const from = panel.stdout().length;
  await install({ packages: [] });
  await runLines(from);
  const after = panel.stdout().length;
  await config();
  assert.equal(detections(after), 1, panel.stdout().slice(after));
});

test("a run requested while another runs is refused, naming the job that runs; the first goes on", async (t) => {
  // The first run's user shells block in the account's login profile until the gate opens.
  const dir = mkdtempSync(join(tmpdir(), "vt-install-"));
  chmodSync(dir, 0o755);
  const gate = join(dir, "gate");
  execFileSync("mkfifo", ["-m", "0666", gate]);
  writeFileSync(`${HOME}/.bash_profile`, `[ -p ${gate} ] && read -r _ < ${gate}\n`);
  let gateFd;
  t.after(() => {
    if (gateFd !== undefined) closeSync(gateFd);
    rmSync(`${HOME}/.bash_profile`, { force: true });
    rmSync(dir, { recursive: true, force: true });
  });

  const from = panel.stdout().length;
  const first = await fetch(`${panel.url}/api/install`, {
    method: "POST",
    headers: { Cookie: cookie, "Content-Type": "application/json" },
    body: JSON.stringify({ packages: [], dotfiles: true }),
  });
  assert.equal(await first.text(), "Install Started");
  const job = Number(first.headers.get("x-job-id"));
  assert.ok(job > 0);
  await panel.waitFor(/\[USER-SHELL\] test -d '\/home\/[a-z]+\/dotfiles' \(as [a-z]+\)\n/, 20000, from);
  const second = await install({ packages: [] });
  assert.equal(second.status, 409);
  const refused = JSON.parse(second.text);
  assert.equal(refused.job_id, job);
  assert.match(
    refused.message,
    new RegExp(
      `^A provisioning run is already running \\(job ${job}, started by ${TEST_USER} at \\d\\d:\\d\\d:\\d\\d\\)$`,
    ),
  );

  gateFd = openSync(gate, "r+"); // read-write: opening never waits for a reader
  writeSync(gateFd, "go\n".repeat(10));
  const lines = await runLines(from, 1);
  assert.equal(lines.filter((l) => l === "=== STARTING INSTALLATION ===").length, 1, lines.join("\n"));
  const steps = lines.filter((l) => !/^( {2}[>!] |\[USER-SHELL\] )/.test(l));
  assert.deepEqual(steps, [
    "=== STARTING INSTALLATION ===",
    ">>> Verifying Repositories...",
    `>>> Syncing Dotfiles (User: ${TEST_USER})...`,
    `Cloning ${REPO_URL}...`,
    "Running Stow...",
    ">>> Syncing Shell PATHs (.bashrc & .zshrc)...",
    COMPLETE,
  ]);
  const record = await (await fetch(`${panel.url}/api/jobs/${job}`, { headers: { Cookie: cookie } })).json();
  assert.equal(record.kind, "install");
});

// Lines of one run without the programs' own output; the download folder as WORK/.
const steps = (lines) =>
  lines.filter((l) => !/^( {2}[>!] |\[STDOUT\] |\[STDERR\] )/.test(l)).map((l) => l.replace(WORK, "WORK/"));

test("apt: the full upgrade installs nothing else; an install goes after the update; a failed one says so", async () => {
  const cases = [
    {
      packages: ["apt-update-upgrade-special", "curl"],
      lines: [">>> INITIATING FULL SYSTEM UPDATE & UPGRADE...", ">>> SYSTEM UPGRADE FINISHED."],
      calls: ["apt update", "apt upgrade -y"],
      out: /^\[STDOUT\] \d+ upgraded, 0 newly installed, 0 to remove/,
    },
    {
      packages: ["curl", "pnpm", "git"],
      lines: [
        ">>> Updating Apt Repositories...",
        ">>> Installing Selected Packages: [curl git]",
        ">>> Checking PNPM...",
      ],
      calls: ["apt update", "apt install -y -- curl git"],
      out: /^\[STDOUT\] git is already the newest version/,
      skipDownloads: true,
    },
    {
      packages: ["vt-no-such-package"],
      lines: [
        ">>> Updating Apt Repositories...",
        ">>> Installing Selected Packages: [vt-no-such-package]",
        "ERROR Installing packages: exit status 100",
      ],
      calls: ["apt update", "apt install -y -- vt-no-such-package"],
      out: /^\[STDERR\] E: Unable to locate package vt-no-such-package$/,
    },
  ];
  for (const c of cases) {
    // pnpm's script is answered with an error here: this case is about apt.
    writeFileSync(FAKE_ANSWERS, c.skipDownloads ? "https://get.pnpm.io/install.sh\t-\t503\n" : "");
    const from = panel.stdout().length;
    const log = fakeLogSize();
    await install({ packages: c.packages });
    const lines = await runLines(from);
    const want = [
      "=== STARTING INSTALLATION ===",
      ">>> Verifying Repositories...",
      ...c.lines,
      ...(c.skipDownloads
        ? ["Download failed: https://get.pnpm.io/install.sh (curl: (22) The requested URL returned error: 503)"]
        : []),
      ">>> Syncing Shell PATHs (.bashrc & .zshrc)...",
      COMPLETE,
    ];
    assert.deepEqual(steps(lines), want, lines.join("\n"));
    // apt's own output streams between the lines that frame it.
    const start = lines.indexOf(c.lines[0]),
      end = lines.indexOf(c.lines.at(-1));
    const out = lines.slice(start + 1, end);
    assert.ok(
      out.every((l) => c.lines.includes(l) || /^\[(STDOUT|STDERR)\] /.test(l)),
      lines.join("\n"),
    );
    for (const re of [/^\[STDOUT\] Hit:1 /, /^\[STDERR\] WARNING: apt does not have a stable CLI interface/, c.out]) {
      assert.ok(
        out.some((l) => re.test(l)),
        `${re}\n${lines.join("\n")}`,
      );
    }
    assert.deepEqual(
      fakeCalls(log).filter((l) => l.startsWith("apt")),
      c.calls,
    );
  }
  rmSync(FAKE_ANSWERS, { force: true });
});

test("PHP and PostgreSQL archives are added once, before apt; a key that cannot be fetched writes no list", async (t) => {
  const PGDG_LIST = "/etc/apt/sources.list.d/pgdg.list",
    KEYRING = "/usr/share/keyrings/postgresql-keyring.gpg";
  const KEY_URL = "https://www.postgresql.org/media/keys/ACCC4CF8.asc";
  // What the runs add to the sandbox's /etc/apt goes again, so later suites start from the machine's copy.
  t.after(() => {
    for (const f of [
      FAKE_ANSWERS,
      PGDG_LIST,
      KEYRING,
      "/etc/apt/trusted.gpg.d/ondrej-ubuntu-php.gpg",
      ...readdirSync("/etc/apt/sources.list.d")
        .filter((n) => n.startsWith("ondrej-ubuntu-php-"))
        .map((n) => `/etc/apt/sources.list.d/${n}`),
    ]) {
      rmSync(f, { force: true });
    }
  });
  const run = async (packages) => {
    const from = panel.stdout().length;
    const log = fakeLogSize();
    await install({ packages });
    return { lines: steps(await runLines(from)), calls: fakeCalls(log) };
  };
  const head = ["=== STARTING INSTALLATION ===", ">>> Verifying Repositories..."];
  const tail = [">>> Syncing Shell PATHs (.bashrc & .zshrc)...", COMPLETE];

  // The key's download fails: one line, and neither keyring nor list.
  writeFileSync(FAKE_ANSWERS, `${KEY_URL}\t-\t404\n`);
  const failed = await run(["postgresql"]);
  assert.equal(failed.lines[2], "Adding PostgreSQL Repo...", failed.lines.join("\n"));
  assert.match(
    failed.lines[3],
    /^Download failed: https:\/\/www\.postgresql\.org\/media\/keys\/ACCC4CF8\.asc \(curl: \(22\)/,
  );
  assert.ok(!existsSync(PGDG_LIST) && !existsSync(KEYRING));
  rmSync(FAKE_ANSWERS, { force: true });

  const first = await run(["php8.4", "postgresql"]);
  assert.deepEqual(first.lines, [
    ...head,
    "Adding Ferrin PHP PPA...",
    "Adding PostgreSQL Repo...",
    ">>> Updating Apt Repositories...",
    ">>> Installing Selected Packages: [php8.4 postgresql]",
    ...tail,
  ]);
  assert.ok(first.calls.includes("add-apt-repository -y ppa:ondrej/php"), first.calls.join("\n"));
  const codename = execFileSync("lsb_release", ["-cs"]).toString().trim();
  assert.equal(
    readFileSync(PGDG_LIST, "utf8"),
    `deb [signed-by=${KEYRING}] https://apt.postgresql.org/pub/repos/apt ${codename}-pgdg main\n`,
  );
  assert.ok(statSync(KEYRING).size > 0);

  const second = await run(["php8.4", "postgresql"]);
  assert.deepEqual(second.lines, [
    ...head,
    ">>> Updating Apt Repositories...",
    ">>> Installing Selected Packages: [php8.4 postgresql]",
    ...tail,
  ]);
  assert.ok(!second.calls.some((c) => c.startsWith("add-apt-repository")));
});

test("a download that fails or does not match its published sum sends one line and runs nothing", async (t) => {
  assert.ok(!onPath("go"), "this machine has go on its path: the Go step would not run");
  const dir = mkdtempSync(join(tmpdir(), "vt-install-"));
  t.after(() => {
    rmSync(dir, { recursive: true, force: true });
    rmSync(FAKE_ANSWERS, { force: true });
  });
  // The real index, with the archive's sum changed.
  const index = readFileSync(`${process.env.VT_REPO}/tests/sandbox/fixtures/downloads/go-releases.json`, "utf8");
  const good = JSON.parse(index)[0].files[0].sha256;
  const bad = "f".repeat(64);
  writeFileSync(`${dir}/index.json`, index.replaceAll(good, bad));
  writeFileSync(
    FAKE_ANSWERS,
    [
      `https://go.dev/dl/?mode=json\t${dir}/index.json`,
      "https://raw.githubusercontent.com/wp-cli/builds/gh-pages/phar/wp-cli.phar.sha512\t-\t404",
      "https://get.pnpm.io/install.sh\t-\t503",
    ].join("\n") + "\n",
  );

  const from = panel.stdout().length;
  const log = fakeLogSize();
  await install({ packages: ["go", "wp-cli", "pnpm"] });
  const wp = "https://raw.githubusercontent.com/wp-cli/builds/gh-pages/phar/wp-cli.phar";
  assert.deepEqual(await runLines(from), [
    "=== STARTING INSTALLATION ===",
    ">>> Verifying Repositories...",
    ">>> Installing Go (Latest)...",
    `Checksum mismatch for https://go.dev/dl/go1.24.5.linux-amd64.tar.gz: the sha256 published is ${bad}, the download's is ${good}; nothing was run`,
    ">>> Installing WP-CLI...",
    `Download failed: ${wp}.sha512 (curl: (22) The requested URL returned error: 404); nothing from ${wp} was run`,
    ">>> Checking PNPM...",
    "Download failed: https://get.pnpm.io/install.sh (curl: (22) The requested URL returned error: 503)",
    ">>> Syncing Shell PATHs (.bashrc & .zshrc)...",
    COMPLETE,
  ]);
  const calls = fakeCalls(log);
  // Every download goes through curl over HTTPS only, after `--`.
  const curl = "curl -fsSL --proto =https --proto-redir =https --connect-timeout 30 --retry 2";
  assert.deepEqual(
    calls.map((l) => l.replace(/\/tmp\/vantorel-install\.\w+\//, "WORK/")),
    [
      `${curl} -o WORK/go-releases.json -- https://go.dev/dl/\\?mode=json`,
      `${curl} -o WORK/go1.24.5.linux-amd64.tar.gz -- https://go.dev/dl/go1.24.5.linux-amd64.tar.gz`,
      `${curl} -o WORK/wp-cli.phar -- ${wp}`,
      `${curl} -- ${wp}.sha512`,
      `${curl} -o WORK/pnpm-install.sh -- https://get.pnpm.io/install.sh`,
    ],
  );
  for (const p of ["/usr/local/go", "/usr/local/bin/go", "/usr/local/bin/wp", `${HOME}/.local/share/pnpm`]) {
    assert.throws(() => lstatSync(p), { code: "ENOENT" }, p);
  }
});

test("tools from their downloads: Go, WP-CLI, pnpm and PM2, Deno, Oh-My-Zsh and Starship", async () => {
  for (const d of [".local", ".deno", ".oh-my-zsh"]) rmSync(`${HOME}/${d}`, { recursive: true, force: true });
  const composer = onPath("php"); // the Composer installer is a PHP script
  const from = panel.stdout().length;
  await install({ packages: ["go", "wp-cli", ...(composer ? ["composer"] : []), "pnpm", "pm2", "deno"], zsh: true });
  const lines = await runLines(from);
  const as = `(as ${TEST_USER})`;
  assert.deepEqual(
    steps(lines),
    [
      "=== STARTING INSTALLATION ===",
      ">>> Verifying Repositories...",
      ">>> Installing Go (Latest)...",
      ">>> Installing WP-CLI...",
      ...(composer ? [">>> Installing Composer..."] : []),
      ">>> Checking PNPM...",
      `[USER-SHELL] SHELL=bash sh 'WORK/pnpm-install.sh' ${as}`,
      `[USER-SHELL] SHELL=zsh sh 'WORK/pnpm-install.sh' ${as}`,
      ">>> Installing PM2...",
      `[USER-SHELL] pnpm add -g pm2 ${as}`,
      ">>> Checking Deno...",
      `[USER-SHELL] sh 'WORK/deno-install.sh' ${as}`,
      ">>> Configuring ZSH...",
      "Installing Oh-My-Zsh...",
      `[USER-SHELL] sh 'WORK/ohmyzsh-install.sh' --unattended ${as}`,
      "Cloning zsh-autosuggestions...",
      `[USER-SHELL] git clone -- 'https://github.com/zsh-users/zsh-autosuggestions' '${HOME}/.oh-my-zsh/custom/plugins/zsh-autosuggestions' ${as}`,
      "Installing Starship...",
      ">>> Syncing Shell PATHs (.bashrc & .zshrc)...",
      COMPLETE,
    ],
    lines.join("\n"),
  );
  assert.ok(lines.includes("  > + pm2"), lines.join("\n"));

  assert.equal(readlinkSync("/usr/local/bin/go"), "/usr/local/go/bin/go");
  assert.match(execFileSync("/usr/local/bin/go", ["version"]).toString(), /go1\.24\.5/);
  assert.equal(
    readFileSync("/usr/local/bin/wp", "utf8"),
    readFileSync(`${process.env.VT_REPO}/tests/sandbox/fixtures/downloads/wp-cli.phar`, "utf8"),
  );
  assert.ok(statSync("/usr/local/bin/wp").mode & 0o111);
  if (composer) assert.ok(statSync("/usr/local/bin/composer").mode & 0o111);
  assert.ok(statSync("/usr/local/bin/starship").mode & 0o111);
  // What the account's installers made is the account's.
  for (const p of [".local/share/pnpm/pnpm", ".local/share/pnpm/pm2", ".deno/bin/deno", ".oh-my-zsh/oh-my-zsh.sh"]) {
    assert.equal(statSync(`${HOME}/${p}`).uid, UID, p);
  }

  // Go is on the path now: no line and no download for it.
  const again = panel.stdout().length;
  const log = fakeLogSize();
  await install({ packages: ["go"] });
  assert.deepEqual(await runLines(again), [
    "=== STARTING INSTALLATION ===",
    ">>> Verifying Repositories...",
    ">>> Syncing Shell PATHs (.bashrc & .zshrc)...",
    COMPLETE,
  ]);
  assert.deepEqual(fakeCalls(log), []);
});

test("dotfiles: cloned from the repository, linked by stow, pulled on the next run; the shell files stay the account's", async () => {
  for (const f of ["dotfiles", ".zshrc", ".vimrc", ".config"]) rmSync(`${HOME}/${f}`, { recursive: true, force: true });
  const sync = ["Running Stow...", ">>> Syncing Shell PATHs (.bashrc & .zshrc)...", COMPLETE];
  const head = [
    "=== STARTING INSTALLATION ===",
    ">>> Verifying Repositories...",
    `>>> Syncing Dotfiles (User: ${TEST_USER})...`,
  ];

  const from = panel.stdout().length;
  await install({ packages: [], dotfiles: true });
  let lines = await runLines(from);
  assert.deepEqual(
    steps(lines).filter((l) => !l.startsWith("[USER-SHELL]")),
    [...head, `Cloning ${REPO_URL}...`, ...sync],
    lines.join("\n"),
  );
  assert.ok(
    lines.includes(`[USER-SHELL] git clone -- '${REPO_URL}' '${HOME}/dotfiles' (as ${TEST_USER})`),
    lines.join("\n"),
  );
  assert.ok(
    lines.includes(`[USER-SHELL] cd '${HOME}/dotfiles' && stow -R . --target='${HOME}' (as ${TEST_USER})`),
    lines.join("\n"),
  );

  assert.equal(readlinkSync(`${HOME}/.vimrc`), "dotfiles/.vimrc");
  assert.equal(readFileSync(`${HOME}/.config/starship/starship.toml`, "utf8"), "add_newline = false\n");
  // The linked .zshrc keeps its link; the lines go into the repository's file, still the account's.
  assert.ok(lstatSync(`${HOME}/.zshrc`).isSymbolicLink());
  assert.equal(readFileSync(`${HOME}/dotfiles/.zshrc`, "utf8"), "setopt autocd\n" + SHELL_LINES);
  for (const f of [".bashrc", "dotfiles/.zshrc", "dotfiles/.vimrc"]) {
    const st = statSync(`${HOME}/${f}`);
    assert.deepEqual([st.uid, st.gid], [UID, UID], f);
  }

  const again = panel.stdout().length;
  await install({ packages: [], dotfiles: true });
  lines = await runLines(again);
  assert.deepEqual(
    steps(lines).filter((l) => !l.startsWith("[USER-SHELL]")),
    [...head, "Pulling latest changes...", ...sync],
    lines.join("\n"),
  );
  assert.ok(
    lines.some((l) => /^ {2}[>!] Already up to date\.$/.test(l)),
    lines.join("\n"),
  );
  assert.equal(readlinkSync(`${HOME}/.vimrc`), "dotfiles/.vimrc");
});

test("mysql-server: MariaDB started through the service, root given a generated password kept in a 0600 file", async (t) => {
  assert.ok(onPath("mariadbd"), "mariadb-server is not installed on this machine");
  t.after(() => execFileSync("systemctl", ["stop", "mariadb"]));
  const file = join(panel.cwd, "mysql_root_password");
  const from = panel.stdout().length;
  await install({ packages: ["mysql-server"] });
  const lines = await runLines(from);
  assert.deepEqual(
    steps(lines),
    [
      "=== STARTING INSTALLATION ===",
      ">>> Verifying Repositories...",
      ">>> Updating Apt Repositories...",
      ">>> Installing Selected Packages: [mysql-server]",
      ">>> Configuring MySQL...",
      `MySQL root password generated and saved in ${file}`,
      ">>> Syncing Shell PATHs (.bashrc & .zshrc)...",
      COMPLETE,
    ],
    lines.join("\n"),
  );
  const st = statSync(file);
  assert.deepEqual([st.mode & 0o777, st.uid], [0o600, 0]);
  const password = readFileSync(file, "utf8").trim();
  assert.ok(password.length >= 16);
  // Another account (no socket login as root) gets in as root with that password.
  const query = (pw) =>
    execFileSync(
      "sudo",
      ["-u", TEST_USER, "env", `MYSQL_PWD=${pw}`, "mysql", "-uroot", "-N", "-e", "SELECT CURRENT_USER()"],
      { stdio: ["ignore", "pipe", "pipe"] },
    ).toString();
  assert.equal(query(password), "root@localhost\n");
  assert.throws(() => query("wrong"), /Access denied/);

  // The next run takes the kept one.
  const again = panel.stdout().length;
  await install({ packages: ["mysql-server"] });
  assert.ok((await runLines(again)).includes(`MySQL root password taken from ${file}`));
  assert.equal(readFileSync(file, "utf8").trim(), password);
  assert.equal(query(password), "root@localhost\n");
});
