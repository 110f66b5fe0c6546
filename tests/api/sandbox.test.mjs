// The sandbox itself (tests/sandbox/run): what is private, and the fakes that
// stand in for the programs that cannot run here.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync, writeFileSync, existsSync, rmSync } from "node:fs";
import { join } from "node:path";
import { REPO, TEST_USER } from "../lib/panel.mjs";

// Outside the sandbox these would be the machine's own programs.
const skip = !process.env.VT_SANDBOX && "runs inside tests/sandbox/run only";
const FAKE_LOG = process.env.VT_FAKE_LOG;
const FAKE_STATE = process.env.VT_FAKE_STATE;

function run(cmd, ...args) {
  const r = spawnSync(cmd, args, { encoding: "utf8", timeout: 60_000 });
  return { status: r.status, stdout: r.stdout, stderr: r.stderr };
}

// mount point -> file system type, the last mount on a path winning.
function mounts() {
  const types = new Map();
  for (const line of readFileSync("/proc/self/mountinfo", "utf8").split("\n")) {
    const f = line.split(" ");
    if (f.length < 10) continue;
    const sep = f.indexOf("-");
    types.set(f[4].replace(/\\040/g, " "), f[sep + 1]);
  }
  return types;
}

function logSince(from) {
  return readFileSync(FAKE_LOG, "utf8").slice(from);
}

test("the folders a test writes to are the sandbox's own", { skip }, () => {
  const types = mounts();
  const cases = [
    ["/etc/nginx", "tmpfs"],
    ["/etc/php", "tmpfs"],
    ["/etc/mysql", "tmpfs"],
    ["/etc/ufw", "tmpfs"],
    ["/etc/ssl", "tmpfs"],
    ["/etc/apt", "tmpfs"],
    ["/run", "tmpfs"],
    ["/var/lib/nginx", "tmpfs"],
    ["/var/lib/mysql", "tmpfs"],
    ["/var/www", "tmpfs"],
    ["/usr/share/keyrings", "tmpfs"],
    ["/var/log", "tmpfs"],
    ["/home", "tmpfs"],
    ["/usr/local", "overlay"],
    ["/tmp", "tmpfs"],
    // Made on an overlay of their parent where the machine lacks them.
    ["/var/spool/cron", "tmpfs"],
    ["/opt/vantorel", "tmpfs"],
    // The panel's own state: an installed panel's TOTP enrolment must not reach the tests.
    ["/var/lib/vantorel", "tmpfs"],
    ["/var/log/vantorel", "tmpfs"],
    ["/etc/vantorel", "tmpfs"],
  ];
  for (const [path, type] of cases) assert.equal(types.get(path), type, path);
  // Copies, not empty folders: the machine's configuration is there to start daemons with.
  if (existsSync("/usr/sbin/nginx")) {
    assert.ok(existsSync("/etc/nginx/nginx.conf"));
    assert.ok(existsSync("/var/log/nginx"), "the package's log folder is made again");
  }
  assert.ok(existsSync("/etc/ssl/certs"));
  // The fakes come first, also for a login shell of another account.
  const r = run(
    "sudo",
    "-u",
    TEST_USER,
    "bash",
    "-lc",
    "command -v systemctl apt apt-get add-apt-repository service curl",
  );
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(
    r.stdout.trim().split("\n"),
    ["systemctl", "apt", "apt-get", "add-apt-repository", "service", "curl"].map((p) => `/usr/local/bin/${p}`),
  );
});

test("systemctl: state, exit statuses and output forms", { skip }, async (t) => {
  // From the seeded units, and back to them for the suites that follow.
  const reset = () => rmSync(join(FAKE_STATE, "units.tsv"), { force: true });
  reset();
  t.after(() => {
    run("systemctl", "stop", "nginx");
    reset();
  });
  const from = readFileSync(FAKE_LOG, "utf8").length;
  const nginx = existsSync("/usr/sbin/nginx");

  const steps = [
    // [arguments, exit status, standard output (regex), standard error (regex)]
    [["is-active", "nginx"], 3, /^inactive\n$/],
    [
      ["status", "nginx"],
      3,
      /^(○|o) nginx\.service - .*\n\s+Loaded: loaded \(.*; enabled; .*\n\s+Active: inactive \(dead\)/,
    ],
    [["start", "nginx"], 0, /^$/],
    [["is-active", "--quiet", "nginx"], 0, /^$/],
    [
      ["status", "nginx.service"],
      0,
      nginx ? /Active: active \(running\) since .*\n\s+Main PID: \d+ \(nginx\)/ : /Active: active \(running\)/,
    ],
    [["reload", "nginx"], 0, /^$/],
    [["stop", "nginx"], 0, /^$/],
    [["is-active", "nginx"], 3, /^inactive\n$/],
    [["reload", "nginx"], 1, /^$/, /^nginx\.service is not active, cannot reload\.\n$/],
    [["stop", "nope"], 5, /^$/, /^Failed to stop nope\.service: Unit nope\.service not loaded\.\n$/],
    [["start", "nope"], 5, /^$/, /^Failed to start nope\.service: Unit nope\.service not found\.\n$/],
    [["status", "nope"], 4, /^$/, /^Unit nope\.service could not be found\.\n$/],
    [["is-active", "nope"], 3, /^inactive\n$/],
    [["is-enabled", "nginx.service"], 0, /^enabled\n$/],
    [["is-enabled", "unattended-upgrades.service"], 1, /^disabled\n$/],
    [["is-enabled", "mysql"], 0, /^alias\n$/],
    [
      ["is-enabled", "nope.service"],
      1,
      /^$/,
      /^Failed to get unit file state for nope\.service: No such file or directory\n$/,
    ],
    [
      ["disable", "nginx"],
      0,
      /^$/,
      /^Removed "\/etc\/systemd\/system\/multi-user\.target\.wants\/nginx\.service"\.\n$/,
    ],
    [["is-enabled", "nginx"], 1, /^disabled\n$/],
    [
      ["enable", "nginx"],
      0,
      /^$/,
      /^Created symlink \/etc\/systemd\/system\/multi-user\.target\.wants\/nginx\.service (→|->) \/lib\/systemd\/system\/nginx\.service\.\n$/,
    ],
    [["restart", "mysql"], 0, /^$/],
    [["is-active", "mariadb"], 0, /^active\n$/],
    [["stop", "mysql"], 0, /^$/],
  ];
  for (const [args, status, stdout, stderr = /^$/] of steps) {
    const r = run("systemctl", ...args);
    const what = `systemctl ${args.join(" ")}: ${JSON.stringify(r)}`;
    assert.equal(r.status, status, what);
    assert.match(r.stdout, stdout, what);
    assert.match(r.stderr, stderr, what);
  }

  // The form the services page reads: marker column, then unit, load, active, sub, description.
  const list = run("systemctl", "list-units", "--type=service", "--all", "--no-legend");
  assert.equal(list.status, 0);
  const rows = list.stdout.trimEnd().split("\n");
  for (const row of rows) assert.match(row, /^(  |● |\* )\S+\.service +\S+ +\S+ +\S+ +\S.*$/, row);
  assert.ok(
    rows.some((r) => /^  nginx\.service +loaded +inactive +dead +A high performance web server/.test(r)),
    list.stdout,
  );
  assert.ok(
    rows.some((r) => /^(●|\*) plymouth-quit-wait\.service +not-found /.test(r)),
    list.stdout,
  );

  assert.match(logSince(from), /^systemctl is-active nginx\nsystemctl status nginx\nsystemctl start nginx\n/);
});

test(
  "a broken nginx configuration fails the reload as systemd reports it",
  { skip: skip || (!existsSync("/usr/sbin/nginx") && "nginx is not installed") },
  async (t) => {
    const bad = "/etc/nginx/conf.d/zz-sandbox-broken.conf";
    t.after(() => {
      rmSync(bad, { force: true });
      run("systemctl", "stop", "nginx");
    });
    assert.equal(run("systemctl", "start", "nginx").status, 0);
    // The real daemon answers inside the sandbox's network.
    const res = await fetch("http://127.0.0.1/");
    assert.match(res.headers.get("server") ?? "", /^nginx/);
    await res.arrayBuffer();
    run("bash", "-c", `echo 'not_a_directive;' > ${bad}`);
    const r = run("systemctl", "reload", "nginx");
    assert.equal(r.status, 1);
    assert.match(r.stderr, /^Job for nginx\.service failed because the control process exited with error code\.\n/);
    const status = run("systemctl", "status", "nginx");
    assert.equal(status.status, 0, "the old configuration keeps serving");
    assert.match(status.stdout, /unknown directive "not_a_directive"/);
  },
);

test("apt: the real output forms, state kept between calls", { skip }, (t) => {
  const reset = () => rmSync(join(FAKE_STATE, "apt"), { recursive: true, force: true });
  reset();
  t.after(reset);
  const from = readFileSync(FAKE_LOG, "utf8").length;

  const list = run("apt", "list", "--upgradable");
  assert.equal(list.status, 0);
  assert.match(list.stderr, /WARNING: apt does not have a stable CLI interface/);
  const [head, ...rows] = list.stdout.trimEnd().split("\n");
  assert.equal(head, "Listing...");
  assert.ok(rows.length > 0);
  for (const row of rows) assert.match(row, /^[a-z0-9][a-z0-9+.-]*\/\S+ \S+ \S+ \[upgradable from: [^\]]+\]$/, row);

  const update = run("apt", "update");
  assert.equal(update.status, 0);
  assert.match(update.stdout, /^Hit:1 \S+ \S+ InRelease\n/);
  assert.match(
    update.stdout,
    new RegExp(`\n${rows.length} packages can be upgraded\\. Run 'apt list --upgradable' to see them\\.\n$`),
  );

  const missing = run("apt", "install", "-y", "vt-no-such-package");
  assert.equal(missing.status, 100);
  assert.match(missing.stderr, /E: Unable to locate package vt-no-such-package\n/);

  const install = run("apt", "install", "-y", "htop");
  assert.equal(install.status, 0, install.stderr);
  assert.match(
    install.stdout,
    /The following NEW packages will be installed:\n  htop\n0 upgraded, 1 newly installed, 0 to remove and \d+ not upgraded\.\n[^]*Setting up htop \(/,
  );
  assert.match(run("apt", "install", "-y", "htop").stdout, /htop is already the newest version \(/);

  assert.equal(run("apt", "upgrade").status, 1, "no -y: apt asks, and gets no answer");
  const upgrade = run("apt", "upgrade", "-y");
  assert.equal(upgrade.status, 0);
  assert.match(
    upgrade.stdout,
    new RegExp(`\n${rows.length} upgraded, 0 newly installed, 0 to remove and 0 not upgraded\\.\n`),
  );
  assert.equal(run("apt", "list", "--upgradable").stdout, "Listing...\n");
  assert.match(run("apt-get", "update").stdout, /InRelease\nReading package lists\.\.\.\n$/);

  const notRoot = run("sudo", "-u", TEST_USER, "apt-get", "install", "-y", "htop");
  assert.equal(notRoot.status, 100);
  assert.match(notRoot.stderr, /are you root\?/);

  assert.equal(
    logSince(from),
    [
      "apt list --upgradable",
      "apt update",
      "apt install -y vt-no-such-package",
      "apt install -y htop",
      "apt install -y htop",
      "apt upgrade",
      "apt upgrade -y",
      "apt list --upgradable",
      "apt-get update",
      "apt-get install -y htop",
      "",
    ].join("\n"),
  );
});

test("add-apt-repository writes a source list that apt update then reads", { skip }, (t) => {
  const file = "/etc/apt/sources.list.d/ondrej-ubuntu-php-bookworm.list";
  t.after(() => rmSync(file, { force: true }));
  const codename = readFileSync("/etc/os-release", "utf8").match(/^VERSION_CODENAME=(.*)$/m)?.[1];
  const r = run("add-apt-repository", "-y", "ppa:ondrej/php");
  assert.equal(r.status, 0, r.stderr);
  if (codename !== "bookworm") return;
  assert.match(
    readFileSync(file, "utf8"),
    /^deb https:\/\/ppa\.launchpadcontent\.net\/ondrej\/php\/ubuntu\/ bookworm main\n/,
  );
  assert.match(r.stdout, /Adding deb entry to \/etc\/apt\/sources\.list\.d\/ondrej-ubuntu-php-bookworm\.list\n/);
  assert.match(r.stdout, /Hit:\d+ https:\/\/ppa\.launchpadcontent\.net\/ondrej\/php\/ubuntu bookworm InRelease\n/);
  assert.equal(run("add-apt-repository", "-y", "ppa:nobody/nothing").status, 1);
});

test("curl serves the download fixtures and leaves other addresses to the real one", { skip }, () => {
  const from = readFileSync(FAKE_LOG, "utf8").length;
  const fixture = readFileSync(join(REPO, "tests/sandbox/fixtures/downloads/hello.txt"), "utf8");
  const cases = [
    // [arguments, exit status, standard output]
    [["-fsSL", "https://downloads.sandbox.test/hello.txt"], 0, fixture],
    [["-fsS", "https://downloads.sandbox.test/missing"], 22, ""],
    [["-s", "-o", "/dev/null", "-w", "%{http_code}", "https://downloads.sandbox.test/missing"], 0, "404"],
    [["-fsS", "http://127.0.0.1:1/"], 7, ""], // not listed: the real curl, refused
    // The provisioning run's form: options with values, the URL after `--`.
    [
      [
        "-fsSL",
        "--proto",
        "=https",
        "--proto-redir",
        "=https",
        "--connect-timeout",
        "30",
        "--retry",
        "2",
        "--",
        "https://downloads.sandbox.test/hello.txt",
      ],
      0,
      fixture,
    ],
  ];
  for (const [args, status, stdout] of cases) {
    const r = run("curl", ...args);
    assert.equal(r.status, status, `curl ${args.join(" ")}: ${r.stderr}`);
    assert.equal(r.stdout, stdout);
  }
  const asUser = run("sudo", "-u", TEST_USER, "bash", "-lc", "curl -fsSL https://downloads.sandbox.test/hello.txt");
  assert.equal(asUser.stdout, fixture);
  // A test's own answers come before the fixtures'.
  const answers = join(FAKE_STATE, "downloads.tsv");
  writeFileSync(answers, "https://downloads.sandbox.test/hello.txt\t-\t500\n");
  try {
    assert.equal(run("curl", "-fsS", "https://downloads.sandbox.test/hello.txt").status, 22);
  } finally {
    rmSync(answers, { force: true });
  }
  assert.match(logSince(from), /^curl -fsSL https:\/\/downloads\.sandbox\.test\/hello\.txt\n/);
});
