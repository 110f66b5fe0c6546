// /api/nginx and /api/nginx/cert against the real nginx (driven by the
// systemctl fake), the real openssl and PHP-FPM 8.4's socket.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import {
  existsSync,
  mkdirSync,
  readFileSync,
  writeFileSync,
  statSync,
  lstatSync,
  readlinkSync,
  rmSync,
  renameSync,
  symlinkSync,
  chmodSync,
  readdirSync,
} from "node:fs";
import { startPanel, login, request, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

let panel, cookie;
const HOSTS = "/etc/hosts";
let hostsAtStart;
// Previous versions of the files the panel rewrites go here (/run is the sandbox's own).
const STATE = "/run/vt-nginx-state";
const historyOf = (path) => `${STATE}/history/${path.replaceAll("%", "%25").replaceAll("/", "%2F")}`;

before(async () => {
  execFileSync("systemctl", ["start", "nginx"]);
  hostsAtStart = readFileSync(HOSTS, "utf8");
  rmSync(STATE, { recursive: true, force: true });
  mkdirSync(STATE, { recursive: true });
  panel = await startPanel({ env: { VT_STATE_DIR: STATE } });
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  await panel?.stop();
  spawnSync("systemctl", ["stop", "nginx", "php8.4-fpm"]);
});

async function nginx(body, { raw = false } = {}) {
  const res = await fetch(`${panel.url}/api/nginx`, {
    method: "POST",
    headers: { Cookie: cookie, "Content-Type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  const text = await res.text();
  if (raw) return { status: res.status, text, type: res.headers.get("content-type") };
  assert.equal(res.status, 200, text);
  return JSON.parse(text);
}

// The lines the panel printed from `from` on, from the first one that matches
// `first` (when given) up to and including the first one after it that matches
// `last`. The panel's standard output can reach this process after the reply
// to the request before, so a line of an earlier request may follow `from`.
async function linesUntil(from, last, first) {
  const span = first ? new RegExp(`${first.source}[\\s\\S]*?${last.source}`, "m") : new RegExp(last.source, "m");
  await panel.waitFor(span, 60000, from);
  const lines = panel.stdout().slice(from).split("\n");
  const start = first ? lines.findIndex((l) => first.test(l)) : 0;
  return lines.slice(start, lines.findIndex((l, i) => i >= start && last.test(l)) + 1);
}

const enablingSsl = /^=== ENABLING SSL FOR: [a-z.]+ ===$/;

// The deployment's own lines (request timing and page lines left out).
const ownLines = (lines) => lines.filter((l) => !/^\[(SLOW|Nginx|SSE)\]/.test(l));

async function deploy(request, last = /^(SUCCESS: \/etc\/hosts updated\.|ERROR .*)$/) {
  const from = panel.stdout().length;
  const { job_id: job, ...started } = await nginx({ action: "create", ...request });
  assert.deepEqual(started, { status: "creating" });
  assert.equal(typeof job, "number");
  return ownLines(await linesUntil(from, last, /^=== STARTING NGINX DEPLOYMENT ===$/));
}

function curlOnce(args) {
  const r = spawnSync("curl", ["-sS", "--max-time", "20", ...args], { encoding: "utf8" });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

// nginx -s reload only signals the master, which takes the new configuration
// a moment later: ask until the answer is `want` (or give the last one).
async function curl(args, want) {
  let r;
  for (let i = 0; i < 200; i++) {
    r = curlOnce(args);
    if (want === undefined || r.out === want) return r;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return r;
}

function webRoot(dir, file = "index.html", text = `<h1>${dir}</h1>\n`) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(`${dir}/${file}`, text);
}

const hostsLines = (domain) =>
  readFileSync(HOSTS, "utf8")
    .split("\n")
    .filter((l) => l.split(/\s+/).includes(domain));

test("deploy with a self-signed certificate: served over TLS, key 0600, one hosts line, listed", async () => {
  webRoot("/var/www/a");
  const lines = await deploy({ domain: "a.test", root: "/var/www/a", ssl_mode: "self", preset: "production" });
  assert.deepEqual(
    lines.filter((l) => !l.startsWith("[STD")),
    [
      "=== STARTING NGINX DEPLOYMENT ===",
      "Domain: a.test, Root: /var/www/a, SSL: self, Preset: production",
      "Writing config to /etc/nginx/sites-available/a.test...",
      "Generating Self-Signed Certs...",
      "Enabling Site...",
      "Reloading Nginx...",
      "SUCCESS: Site a.test is live.",
      ">>> UPDATING /etc/hosts: Adding 127.0.0.1 a.test",
      "SUCCESS: /etc/hosts updated.",
    ],
  );
  const config = readFileSync("/etc/nginx/sites-available/a.test", "utf8");
  assert.ok(config.includes("    client_max_body_size 10M;\n"));
  assert.ok(config.endsWith("    ssl_certificate_key /etc/ssl/private/a.test.key;\n}"));
  assert.equal(statSync("/etc/nginx/sites-available/a.test").mode & 0o777, 0o644);
  assert.equal(readlinkSync("/etc/nginx/sites-enabled/a.test"), "/etc/nginx/sites-available/a.test");
  assert.equal(statSync("/etc/ssl/private/a.test.key").mode & 0o777, 0o600);

  const subject = execFileSync(
    "openssl",
    ["x509", "-in", "/etc/ssl/certs/a.test.crt", "-noout", "-subject", "-ext", "subjectAltName"],
    { encoding: "utf8" },
  );
  assert.match(subject, /CN\s*=\s*a\.test/);
  assert.match(subject, /DNS:a\.test/);
  const page = await curl(
    ["--resolve", "a.test:443:127.0.0.1", "--cacert", "/etc/ssl/certs/a.test.crt", "https://a.test/"],
    "<h1>/var/www/a</h1>\n",
  );
  assert.equal(page.out, "<h1>/var/www/a</h1>\n", page.err);
  assert.deepEqual(hostsLines("a.test"), ["127.0.0.1 a.test"]);
  // /etc/hosts (a mount point of its own here, as in containers) was rewritten
  // through the one replacement, its old text kept as a version.
  const hostsVersions = readdirSync(historyOf(HOSTS));
  assert.equal(hostsVersions.length, 1);
  assert.equal(readFileSync(`${historyOf(HOSTS)}/${hostsVersions[0]}`, "utf8"), hostsAtStart);
  assert.equal(statSync(`${historyOf(HOSTS)}/${hostsVersions[0]}`).mode & 0o777, 0o600);

  const status = await nginx({ action: "status", content: "refresh" });
  assert.equal(status.status, "active");
  const listed = status.sites.find((s) => s.domain === "a.test");
  assert.deepEqual(
    { ...listed, cert_expires: undefined, cert_days_left: undefined },
    {
      domain: "a.test",
      enabled: true,
      has_ssl: true,
      https_redirect: false,
      acme: false,
      cert_issuer: "Vantorel",
      cert_self_signed: true,
      cert_expires: undefined,
      cert_days_left: undefined,
    },
  );
  assert.ok(listed.cert_days_left >= 364 && listed.cert_days_left <= 365, listed.cert_expires);

  // A second deployment rewrites the files, keeps the link and adds no hosts line;
  // a key that someone opened up is closed again.
  chmodSync("/etc/ssl/private/a.test.key", 0o644);
  const again = await deploy(
    { domain: "a.test", root: "/var/www/a", ssl_mode: "self", preset: "production", overwrite: true },
    /^SUCCESS: Site a\.test is live\.$/,
  );
  assert.ok(again.includes("SUCCESS: Site a.test is live."));
  await nginx({ action: "status" }); // a marker after the task's last possible line
  assert.deepEqual(hostsLines("a.test"), ["127.0.0.1 a.test"]);
  assert.equal(statSync("/etc/ssl/private/a.test.key").mode & 0o777, 0o600);
});

test('HTTP only, then enable_ssl: TLS lines after "listen 80;", served over TLS; a second run changes nothing', async () => {
  webRoot("/var/www/b");
  await deploy({ domain: "b.test", root: "/var/www/b", ssl_mode: "none", preset: "development" });
  const plain = readFileSync("/etc/nginx/sites-available/b.test", "utf8");
  // 17 lines, the challenge location (4 lines and an empty one), the brace.
  assert.equal(plain.split("\n").length, 23);
  assert.ok(!plain.includes("443"));

  let from = panel.stdout().length;
  const { job_id: job, ...enabling } = await nginx({ action: "enable_ssl", domain: "b.test" });
  assert.deepEqual(enabling, { status: "enabling" });
  assert.equal(typeof job, "number");
  const lines = ownLines(
    await linesUntil(from, /^(SUCCESS: SSL enabled for b\.test|Failed to reload.*)$/, enablingSsl),
  );
  assert.deepEqual(
    lines.filter((l) => !l.startsWith("[STD")),
    [
      "=== ENABLING SSL FOR: b.test ===",
      "Generating self-signed certificate...",
      "✓ Certificate generated",
      "✓ SSL configuration added",
      "Reloading Nginx...",
      "SUCCESS: SSL enabled for b.test",
    ],
  );
  const withTls = readFileSync("/etc/nginx/sites-available/b.test", "utf8");
  assert.ok(
    withTls.startsWith(
      "server {\n    listen 80;\n    listen 443 ssl;\n    ssl_certificate /etc/ssl/certs/b.test.crt;\n" +
        "    ssl_certificate_key /etc/ssl/private/b.test.key;\n\n    server_name b.test;\n",
    ),
    withTls,
  );
  assert.equal(statSync("/etc/ssl/private/b.test.key").mode & 0o777, 0o600);
  const page = await curl(
    ["--resolve", "b.test:443:127.0.0.1", "--cacert", "/etc/ssl/certs/b.test.crt", "https://b.test/"],
    "<h1>/var/www/b</h1>\n",
  );
  assert.equal(page.out, "<h1>/var/www/b</h1>\n", page.err);

  from = panel.stdout().length;
  await nginx({ action: "enable_ssl", domain: "b.test" });
  assert.deepEqual(ownLines(await linesUntil(from, /^SSL already configured in Nginx config$/, enablingSsl)), [
    "=== ENABLING SSL FOR: b.test ===",
    "✓ Certificate already exists",
    "SSL already configured in Nginx config",
  ]);
  assert.equal(readFileSync("/etc/nginx/sites-available/b.test", "utf8"), withTls);

  // No "listen 80;" (a parameter after the port): a warning, nothing written.
  const other = "server {\n    listen 80 default_server;\n    server_name w.test;\n}";
  await nginx({ action: "save", domain: "w.test", content: other });
  from = panel.stdout().length;
  await nginx({ action: "enable_ssl", domain: "w.test" });
  assert.deepEqual(
    ownLines(await linesUntil(from, /^WARNING: Could not find 'listen 80;' directive$/, enablingSsl)).filter(
      (l) => !l.startsWith("[STD"),
    ),
    [
      "=== ENABLING SSL FOR: w.test ===",
      "Generating self-signed certificate...",
      "✓ Certificate generated",
      "WARNING: Could not find 'listen 80;' directive",
    ],
  );
  assert.equal(readFileSync("/etc/nginx/sites-available/w.test", "utf8"), other);
  await nginx({ action: "delete", domain: "w.test" });
});

test("custom certificates: installed as given, the key 0600 even over a wider file; missing content only warns", async () => {
  webRoot("/var/www/c");
  const dir = "/run/vt-custom";
  mkdirSync(dir, { recursive: true });
  execFileSync(
    "openssl",
    [
      "req",
      "-x509",
      "-nodes",
      "-days",
      "2",
      "-newkey",
      "rsa:2048",
      "-keyout",
      `${dir}/k`,
      "-out",
      `${dir}/c`,
      "-subj",
      "/CN=c.test",
      "-addext",
      "subjectAltName=DNS:c.test",
    ],
    { stdio: "ignore" },
  );
  const cert = readFileSync(`${dir}/c`, "utf8"),
    key = readFileSync(`${dir}/k`, "utf8");
  writeFileSync("/etc/ssl/private/c.test.key", "old\n", { mode: 0o644 });
  const lines = await deploy({
    domain: "c.test",
    root: "/var/www/c",
    ssl_mode: "custom",
    preset: "development",
    cert_content: cert,
    key_content: key,
  });
  assert.ok(lines.includes("Installing Custom Certs..."));
  assert.ok(lines.includes("SUCCESS: Site c.test is live."), lines.join("\n"));
  assert.equal(readFileSync("/etc/ssl/certs/c.test.crt", "utf8"), cert);
  assert.equal(readFileSync("/etc/ssl/private/c.test.key", "utf8"), key);
  assert.equal(statSync("/etc/ssl/private/c.test.key").mode & 0o777, 0o600);
  assert.equal(statSync("/etc/ssl/certs/c.test.crt").mode & 0o777, 0o644);
  const page = await curl(
    ["--resolve", "c.test:443:127.0.0.1", "--cacert", `${dir}/c`, "https://c.test/"],
    "<h1>/var/www/c</h1>\n",
  );
  assert.equal(page.out, "<h1>/var/www/c</h1>\n", page.err);

  const warned = await deploy(
    { domain: "d.test", root: "/var/www/c", ssl_mode: "custom", preset: "", cert_content: cert, key_content: "" },
    /^ERROR: nginx refused the new site d\.test; it was removed again:$/,
  );
  assert.deepEqual(warned.slice(3, 6), [
    "Installing Custom Certs...",
    "WARNING: Custom SSL selected but cert/key content missing.",
    "Enabling Site...",
  ]);
  // The TLS lines name files that do not exist: nginx -t refuses the new
  // site, so it is taken away again before anything is reloaded.
  await panel.waitFor(
    /^nginx: configuration file \/etc\/nginx\/nginx\.conf test failed$/m,
    30000,
    panel.stdout().lastIndexOf("d.test; it was removed again"),
  );
  assert.match(panel.stdout(), /^.*\[emerg\] .*cannot load certificate "\/etc\/ssl\/certs\/d\.test\.crt"/m);
  for (const path of [
    "/etc/ssl/certs/d.test.crt",
    "/etc/nginx/sites-available/d.test",
    "/etc/nginx/sites-enabled/d.test",
  ])
    assert.ok(!existsSync(path), path);
  assert.deepEqual(hostsLines("d.test"), []);
  assert.equal(
    curlOnce(["--resolve", "c.test:443:127.0.0.1", "--cacert", `${dir}/c`, "https://c.test/"]).out,
    "<h1>/var/www/c</h1>\n",
  );
  rmSync(dir, { recursive: true, force: true });
});

test("a PHP page is served through PHP-FPM 8.4's socket", async () => {
  execFileSync("systemctl", ["start", "php8.4-fpm"]);
  webRoot("/var/www/p", "index.php", '<?php echo "php says ", 6 * 7, " via ", PHP_SAPI;\n');
  await deploy({ domain: "p.test", root: "/var/www/p", ssl_mode: "none", preset: "development" });
  const page = await curl(["--resolve", "p.test:80:127.0.0.1", "http://p.test/"], "php says 42 via fpm-fcgi");
  assert.equal(page.out, "php says 42 via fpm-fcgi", page.err);
});

test("the deployment stops at a configuration it cannot write; hosts files of every shape", async () => {
  renameSync("/etc/nginx/sites-available", "/etc/nginx/sites-available.away");
  try {
    const from = panel.stdout().length;
    await nginx({ action: "create", domain: "e.test", root: "/var/www", ssl_mode: "self", preset: "production" });
    const lines = ownLines(await linesUntil(from, /^ERROR writing config: /));
    assert.deepEqual(lines.slice(0, 3), [
      "=== STARTING NGINX DEPLOYMENT ===",
      "Domain: e.test, Root: /var/www, SSL: self, Preset: production",
      "Writing config to /etc/nginx/sites-available/e.test...",
    ]);
    assert.match(
      lines[3],
      /^ERROR writing config: open \/etc\/nginx\/sites-available\/e\.test: No such file or directory$/,
    );
    assert.equal(lines.length, 4);
    await nginx({ action: "status", content: "refresh" });
    assert.ok(!/^(Generating|Enabling|Reloading).*$/m.test(panel.stdout().slice(from)));
    assert.ok(!existsSync("/etc/ssl/certs/e.test.crt"));
  } finally {
    renameSync("/etc/nginx/sites-available.away", "/etc/nginx/sites-available");
  }

  const cases = [
    ["127.0.0.1 localhost", "f.test", "127.0.0.1 localhost\n127.0.0.1 f.test\n"], // no final line feed
    ["127.0.0.1 localhost\r\n127.0.0.1 f.test\r\n", "f.test", null], // CRLF: already there
    ["127.0.0.1 localhost\n# f.test\n", "f.test", null], // a comment names it
    ["127.0.0.1 ff.test\n", "f.test", "127.0.0.1 ff.test\n127.0.0.1 f.test\n"], // a longer name is another
  ];
  try {
    for (const [text, domain, expected] of cases) {
      writeFileSync(HOSTS, text);
      const lines = await deploy(
        { domain, root: "/var/www", ssl_mode: "none", preset: "", overwrite: true },
        /^SUCCESS: Site f\.test is live\.$/,
      );
      assert.ok(lines.length > 0);
      await nginx({ action: "status" });
      const after = panel.stdout().split("\n");
      if (expected === null) {
        assert.equal(readFileSync(HOSTS, "utf8"), text);
      } else {
        await panel.waitFor(
          /^SUCCESS: \/etc\/hosts updated\.$/m,
          10000,
          panel.stdout().lastIndexOf("SUCCESS: Site f.test is live."),
        );
        assert.equal(readFileSync(HOSTS, "utf8"), expected, after.slice(-5).join("\n"));
      }
    }
  } finally {
    writeFileSync(HOSTS, hostsAtStart);
    await nginx({ action: "delete", domain: "f.test" });
  }
});

test("input checks come before anything is touched", async () => {
  for (const [body, pattern] of [
    [{ action: "create", domain: "ca-certificates", root: "/var/www", ssl_mode: "self" }, /domain/],
    [{ action: "delete", domain: "ca-certificates" }, /domain/],
    [{ action: "delete", domain: "ssl-cert-snakeoil" }, /domain/],
    [{ action: "read", domain: "../x" }, /domain/],
    [{ action: "save", domain: "a/b", content: "x" }, /domain/],
    [{ action: "toggle", domain: "a b" }, /domain/],
    // Host names follow RFC 1123: nothing that reads as an option reaches /etc/hosts or a command line.
    [{ action: "create", domain: "--staging", root: "/var/www", ssl_mode: "self" }, /domain/],
    [{ action: "create", domain: "a.-b", root: "/var/www" }, /domain/],
    [{ action: "create", domain: "g.test", root: "var/www" }, /root/],
    [{ action: "create", domain: "g.test", root: "/var/www; return 200" }, /root/],
    [{ action: "create", domain: "g.test", root: "/var/www/x\\" }, /root/],
    [{ action: "create", domain: "g.test", root: "/var/www/#x" }, /root/],
    [{ action: "create", domain: "default", root: "/var/www" }, /domain/],
    [{ action: "save", domain: "default", content: "" }, /domain/],
    [{ action: "create", domain: "g.test", root: "/var/www", preset: "a\nb" }, /preset/],
    [{ action: "bogus" }, /^Unknown action\n$/],
    [{ action: "", domain: "" }, /^Unknown action\n$/],
  ]) {
    const r = await nginx(body, { raw: true });
    assert.equal(r.status, 400, JSON.stringify(body));
    assert.match(r.text, pattern, JSON.stringify(body));
  }
  assert.ok(existsSync("/etc/ssl/certs/ca-certificates.crt"));
  assert.ok(!existsSync("/etc/nginx/sites-available/g.test"));
  assert.equal((await nginx('{"action":', { raw: true })).status, 400);
  const get = await fetch(`${panel.url}/api/nginx`, { headers: { Cookie: cookie } });
  assert.equal(get.status, 405);
  assert.equal(await get.text(), "Method not allowed\n");
  assert.deepEqual(await nginx({ action: "read", domain: "my_site.conf" }, { raw: true }), {
    status: 500,
    text: "Could not read file\n",
    type: "text/plain; charset=utf-8",
  });
  // A save that cannot be written: the fixed sentence, the reason in the live log.
  mkdirSync("/etc/nginx/sites-available/dir.test");
  try {
    const before = panel.stdout().length;
    assert.deepEqual(await nginx({ action: "save", domain: "dir.test", content: "server {}\n" }, { raw: true }), {
      status: 500,
      text: "Failed to save file\n",
      type: "text/plain; charset=utf-8",
    });
    await panel.waitFor(/^>>> Failed to save \/etc\/nginx\/sites-available\/dir\.test: .+$/m, 5000, before);
  } finally {
    rmSync("/etc/nginx/sites-available/dir.test", { recursive: true, force: true });
  }

  // The empty action with a domain deploys as "create" would.
  const from = panel.stdout().length;
  const started = await nginx({ domain: "h.test", root: "/var/www", ssl_mode: "none" }, { raw: true });
  assert.equal(started.status, 200);
  assert.equal(started.text, "Nginx Setup Started\n");
  await linesUntil(from, /^SUCCESS: Site h\.test is live\.$/);
  await nginx({ action: "delete", domain: "h.test" });
});

test("create replaces an existing site unless overwrite is false, and uses a missing web root only with create_root", async () => {
  const path = "/etc/nginx/sites-available/o.test";
  webRoot("/var/www/o");
  await deploy({ domain: "o.test", root: "/var/www/o", ssl_mode: "none", preset: "development" });
  const first = readFileSync(path, "utf8");
  const again = { domain: "o.test", root: "/var/www/o", ssl_mode: "none", preset: "production", overwrite: false };
  // The create action and the empty-action form alike; a missing root to be made is not made either.
  for (const body of [
    { action: "create", ...again },
    again,
    { action: "create", ...again, root: "/var/www/o2", create_root: true },
  ]) {
    const r = await nginx(body, { raw: true });
    assert.deepEqual(
      [r.status, r.text],
      [409, "Site o.test already exists; overwrite is false, so it is not replaced\n"],
      JSON.stringify(body),
    );
  }
  assert.equal(readFileSync(path, "utf8"), first);
  assert.ok(!existsSync("/var/www/o2"));
  // Without overwrite (a second deployment as ever) the site is replaced, the old file kept as a version.
  const { overwrite, ...plain } = again;
  await deploy(plain, /^SUCCESS: Site o\.test is live\.$/);
  assert.match(readFileSync(path, "utf8"), /client_max_body_size 10M;/);
  const versions = await nginx({ action: "versions", domain: "o.test" });
  assert.ok(versions.versions.length >= 1, JSON.stringify(versions));
  await deploy({ ...plain, preset: "development", overwrite: true }, /^SUCCESS: Site o\.test is live\.$/);
  assert.equal(readFileSync(path, "utf8"), first);
  await nginx({ action: "delete", domain: "o.test" });

  // A web root that is missing or not a folder: 400 naming the root, nothing written or made.
  writeFileSync("/var/www/a-file", "");
  for (const [root, createRoot, text] of [
    ["/var/www/new/q", false, 'Invalid root: /var/www/new/q does not exist; tick "create it" to have it made\n'],
    ["/var/www/a-file", true, "Invalid root: /var/www/a-file is not a folder\n"],
    ["/var/www/a-file/q", true, "Invalid root: stat /var/www/a-file/q: Not a directory\n"],
  ]) {
    const r = await nginx(
      { action: "create", domain: "q.test", root, ssl_mode: "none", create_root: createRoot },
      { raw: true },
    );
    assert.deepEqual([r.status, r.text], [400, text], root);
  }
  assert.ok(!existsSync("/var/www/new"));
  assert.ok(!existsSync("/etc/nginx/sites-available/q.test"));
  rmSync("/var/www/a-file");
});

test("create_root makes the web root, owned by the account user-level commands run as", async () => {
  // Logged in as TEST_USER, while config.json names another account to run as.
  const plain = process.env.VT_PLAIN_USER || "vtplain";
  const other = await startPanel({ config: { run_as_user: plain }, env: { VT_STATE_DIR: STATE } });
  try {
    const otherCookie = await login(other, TEST_USER, TEST_PASSWORD);
    const from = other.stdout().length;
    const res = await fetch(`${other.url}/api/nginx`, {
      method: "POST",
      headers: { Cookie: otherCookie, "Content-Type": "application/json" },
      body: JSON.stringify({
        action: "create",
        domain: "r.test",
        root: "/var/www/made/r",
        ssl_mode: "none",
        create_root: true,
      }),
    });
    const { job_id: job, ...reply } = await res.json();
    assert.deepEqual([res.status, reply], [200, { status: "creating" }]);
    assert.equal(typeof job, "number");
    // Made before the answer: the owner and group are the account's, the folder above is root's.
    const made = statSync("/var/www/made/r");
    assert.ok(made.isDirectory());
    const id = (flag) => Number(execFileSync("id", [flag, plain], { encoding: "utf8" }));
    assert.deepEqual([made.uid, made.gid, made.mode & 0o777], [id("-u"), id("-g"), 0o755]);
    assert.equal(statSync("/var/www/made").uid, 0);
    await other.waitFor(/^SUCCESS: Site r\.test is live\.$/m, 60000, from);
    assert.match(
      other.stdout().slice(from),
      new RegExp(`^Created the web root /var/www/made/r \\(owner ${plain}\\)$`, "m"),
    );
    assert.match(readFileSync("/etc/nginx/sites-available/r.test", "utf8"), /^ {4}root \/var\/www\/made\/r;$/m);
  } finally {
    await other.stop();
    await nginx({ action: "delete", domain: "r.test" });
    rmSync("/var/www/made", { recursive: true, force: true });
  }
});

test("save: nginx -t decides; a refused configuration is put back and nginx keeps serving", async () => {
  const path = "/etc/nginx/sites-available/a.test";
  const good = readFileSync(path, "utf8");
  const r = await nginx({
    action: "save",
    domain: "a.test",
    content: good.replace(
      "    index index.php index.html;\n",
      "    index index.php index.html;\n    bogus_directive on;\n",
    ),
  });
  assert.equal(r.status, "error");
  assert.match(r.message, /unknown directive "bogus_directive"/);
  assert.equal(readFileSync(path, "utf8"), good);
  assert.deepEqual(
    readdirSync("/etc/nginx/sites-available").filter((n) => n.startsWith(".")),
    [],
  );
  const page = await curl(
    ["--resolve", "a.test:443:127.0.0.1", "--cacert", "/etc/ssl/certs/a.test.crt", "https://a.test/"],
    "<h1>/var/www/a</h1>\n",
  );
  assert.equal(page.out, "<h1>/var/www/a</h1>\n", page.err);

  // A new file that nginx refuses (its site already linked) is removed again.
  await nginx({ action: "toggle", domain: "n.test" });
  const fresh = await nginx({ action: "save", domain: "n.test", content: "server { listen 80; nonsense; }" });
  assert.equal(fresh.status, "error");
  assert.ok(!existsSync("/etc/nginx/sites-available/n.test"));
  await nginx({ action: "delete", domain: "n.test" });

  chmodSync(path, 0o640);
  assert.deepEqual(await nginx({ action: "save", domain: "a.test", content: good.replace("10M", "12M") }), {
    status: "saved",
  });
  assert.match(readFileSync(path, "utf8"), /client_max_body_size 12M;/);
  assert.equal(statSync(path).mode & 0o777, 0o640);
  assert.deepEqual(await nginx({ action: "read", domain: "a.test" }), { content: good.replace("10M", "12M") });
  assert.deepEqual(await nginx({ action: "save", domain: "new.test", content: "# nothing yet\n" }), {
    status: "saved",
  });
  assert.equal(statSync("/etc/nginx/sites-available/new.test").mode & 0o777, 0o644);
  await nginx({ action: "delete", domain: "new.test" });
});

test("save keeps the previous versions: listed newest first, read back, 0600; a save without content is refused", async () => {
  const path = "/etc/nginx/sites-available/v.test";
  const texts = ["# one\n", "# two\n", "# three\n"];
  for (const content of texts)
    assert.deepEqual(await nginx({ action: "save", domain: "v.test", content }), { status: "saved" });
  const { status, versions } = await nginx({ action: "versions", domain: "v.test" });
  assert.equal(status, "success");
  // The first save made the file: there was nothing to keep.
  assert.equal(versions.length, 2);
  for (const v of versions) {
    assert.deepEqual(Object.keys(v).sort(), ["id", "saved", "size"]);
    assert.match(v.saved, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.equal(statSync(`${historyOf(path)}/${v.id}`).mode & 0o777, 0o600);
  }
  assert.deepEqual(
    versions.map((v) => v.size),
    [texts[1].length, texts[0].length],
  );
  assert.deepEqual(await nginx({ action: "read_version", domain: "v.test", id: versions[0].id }), {
    status: "success",
    content: "# two\n",
  });
  assert.deepEqual(await nginx({ action: "read_version", domain: "v.test", id: versions[1].id }), {
    status: "success",
    content: "# one\n",
  });
  for (const id of ["", "1", "../x", versions[0].id + "x"])
    assert.deepEqual(await nginx({ action: "read_version", domain: "v.test", id }), {
      status: "error",
      message: "No such version",
    });
  assert.deepEqual(await nginx({ action: "versions", domain: "none.test" }), { status: "success", versions: [] });

  // Without a content member (or with null) the file is left as it is.
  for (const body of [
    { action: "save", domain: "v.test" },
    { action: "save", domain: "v.test", content: null },
  ]) {
    assert.deepEqual(await nginx(body, { raw: true }), {
      status: 400,
      text: "content is required\n",
      type: "text/plain; charset=utf-8",
    });
  }
  assert.equal(readFileSync(path, "utf8"), "# three\n");
  assert.equal((await nginx({ action: "versions", domain: "v.test" })).versions.length, 2);
  await nginx({ action: "delete", domain: "v.test" });
});

test("another site broke the configuration first: saves and new sites go through and say what is broken", async () => {
  const broken = "/etc/nginx/sites-available/broken.test";
  writeFileSync(broken, "server {\n    listen 80;\n    nonsense_directive on;\n}\n");
  symlinkSync(broken, "/etc/nginx/sites-enabled/broken.test");
  try {
    const path = "/etc/nginx/sites-available/a.test";
    const good = readFileSync(path, "utf8");
    const r = await nginx({
      action: "save",
      domain: "a.test",
      content: good.replace("index index.php index.html;", "index index.html;"),
    });
    assert.equal(r.status, "saved", JSON.stringify(r));
    assert.match(r.warning, /^The nginx configuration was already broken before this save:\n/);
    assert.match(r.warning, /unknown directive "nonsense_directive" in \/etc\/nginx\/sites-enabled\/broken\.test:3/);
    assert.match(readFileSync(path, "utf8"), /^ {4}index index\.html;$/m);
    await nginx({ action: "save", domain: "a.test", content: good });

    const lines = await deploy(
      { domain: "k.test", root: "/var/www", ssl_mode: "none", preset: "" },
      /^(SUCCESS: Site k\.test is live\.|Failed to reload Nginx\. Check configuration\.|ERROR.*)$/,
    );
    assert.ok(
      lines.includes("WARNING: the nginx configuration was already broken before this site was added:"),
      lines.join("\n"),
    );
    assert.ok(
      lines.some((l) => /unknown directive "nonsense_directive"/.test(l)),
      lines.join("\n"),
    );
    assert.ok(existsSync("/etc/nginx/sites-available/k.test"));
    assert.equal(readlinkSync("/etc/nginx/sites-enabled/k.test"), "/etc/nginx/sites-available/k.test");
  } finally {
    rmSync("/etc/nginx/sites-enabled/broken.test", { force: true });
    rmSync(broken, { force: true });
  }
  await nginx({ action: "delete", domain: "k.test" });
});

test("status cache, toggle and delete", async () => {
  const first = await nginx({ action: "status", content: "refresh" });
  writeFileSync("/etc/nginx/sites-available/byhand.test", "# by hand\n");
  symlinkSync("/etc/nginx/sites-available/missing", "/etc/nginx/sites-enabled/byhand.test");
  assert.deepEqual(await nginx({ action: "status" }), first); // cached
  const fresh = await nginx({ action: "status", content: "refresh" });
  assert.ok(!fresh.sites.some((s) => s.domain === "default"));
  // The default site is never listed; whether it is enabled is told apart.
  const defaultLink = "/etc/nginx/sites-enabled/default";
  assert.equal(fresh.default_enabled, existsSync(defaultLink));
  const hadDefault = existsSync(defaultLink),
    hadFile = existsSync("/etc/nginx/sites-available/default");
  if (!hadFile) writeFileSync("/etc/nginx/sites-available/default", "# default\n");
  if (!hadDefault) symlinkSync("/etc/nginx/sites-available/default", defaultLink);
  try {
    assert.equal((await nginx({ action: "status", content: "refresh" })).default_enabled, true);
    renameSync(defaultLink, `${defaultLink}.off`);
    assert.equal((await nginx({ action: "status", content: "refresh" })).default_enabled, false);
  } finally {
    renameSync(`${defaultLink}.off`, defaultLink);
    if (!hadDefault) rmSync(defaultLink, { force: true });
    if (!hadFile) rmSync("/etc/nginx/sites-available/default", { force: true });
  }
  assert.deepEqual(
    fresh.sites.find((s) => s.domain === "byhand.test"),
    { domain: "byhand.test", enabled: false, has_ssl: false, https_redirect: false, acme: false },
  );
  const names = fresh.sites.map((s) => s.domain);
  assert.deepEqual(names, [...names].sort());

  // A dangling link is made afresh: the site can be enabled again.
  assert.deepEqual(await nginx({ action: "toggle", domain: "byhand.test" }), { status: "toggled" });
  assert.equal(readlinkSync("/etc/nginx/sites-enabled/byhand.test"), "/etc/nginx/sites-available/byhand.test");
  let site = (await nginx({ action: "status" })).sites.find((s) => s.domain === "byhand.test");
  assert.equal(site.enabled, true);
  await nginx({ action: "toggle", domain: "byhand.test" });
  assert.ok(!existsSync("/etc/nginx/sites-enabled/byhand.test"));
  site = (await nginx({ action: "status" })).sites.find((s) => s.domain === "byhand.test");
  assert.equal(site.enabled, false);

  // A regular file in sites-enabled is never removed by a toggle.
  writeFileSync("/etc/nginx/sites-enabled/byhand.test", "# a file\n");
  assert.deepEqual(await nginx({ action: "toggle", domain: "byhand.test" }), {
    status: "error",
    message: "/etc/nginx/sites-enabled/byhand.test is a file, not a link; not changed",
  });
  assert.ok(lstatSync("/etc/nginx/sites-enabled/byhand.test").isFile());

  assert.deepEqual(await nginx({ action: "delete", domain: "byhand.test" }), { status: "deleted" });
  assert.ok(!existsSync("/etc/nginx/sites-available/byhand.test"));
  assert.ok(!existsSync("/etc/nginx/sites-enabled/byhand.test"));
  assert.ok(!(await nginx({ action: "status" })).sites.some((s) => s.domain === "byhand.test"));

  assert.deepEqual(await nginx({ action: "ssl_info", domain: "a.test" }), {
    has_ssl: true,
    cert_path: "/etc/ssl/certs/a.test.crt",
  });
  assert.deepEqual(await nginx({ action: "ssl_info", domain: "zz.test" }), {
    has_ssl: false,
    cert_path: "/etc/ssl/certs/zz.test.crt",
  });
  assert.match(panel.stdout(), /^\[Nginx\] Action ssl_info: \d/m);

  // Each is said on the live log too: every open page follows nginx's state.
  const said = panel.stdout().length;
  assert.deepEqual(await nginx({ action: "stop" }), { status: "stopped" });
  assert.equal((await nginx({ action: "status" })).status, "inactive");
  await panel.waitFor(/^>>> Nginx stopped$/m, 5000, said);
  assert.deepEqual(await nginx({ action: "restart" }), { status: "restarted" });
  assert.equal((await nginx({ action: "status" })).status, "active");
  await panel.waitFor(/^>>> Nginx restarted$/m, 5000, said);
});

test("a service action anywhere clears the status; a failed start says nginx's own words", async () => {
  const services = async (body) =>
    (
      await fetch(`${panel.url}/api/services`, {
        method: "POST",
        headers: { Cookie: cookie, "Content-Type": "application/json" },
        body: JSON.stringify(body),
      })
    ).json();
  assert.equal((await nginx({ action: "status", content: "refresh" })).status, "active");
  // Stopped and started from the Services page: the (cached) nginx status follows at once.
  assert.deepEqual(await services({ action: "stop", name: "nginx" }), {
    status: "success",
    message: "Service nginx stopd successfully",
  });
  assert.equal((await nginx({ action: "status" })).status, "inactive");
  assert.deepEqual(await services({ action: "start", name: "nginx" }), {
    status: "success",
    message: "Service nginx startd successfully",
  });
  assert.equal((await nginx({ action: "status" })).status, "active");

  // A site file nginx refuses, put there by hand: restart and start fail in nginx's words.
  const bogus = "/etc/nginx/sites-enabled/bogus.test";
  writeFileSync(bogus, "server {\n  bogus_directive on;\n}\n");
  try {
    const from = panel.stdout().length;
    const restarted = await nginx({ action: "restart" });
    assert.equal(restarted.status, "error");
    assert.match(
      restarted.message,
      /unknown directive "bogus_directive" in \/etc\/nginx\/sites-enabled\/bogus\.test:2/,
    );
    assert.doesNotMatch(restarted.message, /See "systemctl status|exit status/);
    await panel.waitFor(/unknown directive "bogus_directive"/, 5000, from);
    assert.equal((await nginx({ action: "status" })).status, "inactive");

    const started = await services({ action: "start", name: "nginx" });
    assert.equal(started.status, "error");
    // The exit status in the message; nginx's own words beside it.
    assert.equal(started.message, "Failed to start nginx: exit status 1");
    assert.match(
      started.output,
      /^Job for nginx\.service failed because the control process exited with error code\.\n[^]*unknown directive "bogus_directive"/,
    );
    assert.ok(started.output.split("\n").length <= 20, started.output);
  } finally {
    rmSync(bogus, { force: true });
    execFileSync("systemctl", ["start", "nginx"]);
  }
  assert.equal((await nginx({ action: "status", content: "refresh" })).status, "active");
});

test("certificate download: headers, ranges and conditional requests from the file on disk", async () => {
  const headers = { Cookie: cookie };
  assert.deepEqual(
    [
      (await request(panel, "/api/nginx/cert", { headers })).status,
      (await request(panel, "/api/nginx/cert", { headers })).text,
    ],
    [400, "Domain parameter required\n"],
  );
  const invalid = await request(panel, "/api/nginx/cert?domain=..%2Fx", { headers });
  assert.equal(invalid.status, 400);
  assert.match(invalid.text, /domain/);
  const missing = await request(panel, "/api/nginx/cert?domain=zz.test", { headers });
  assert.deepEqual([missing.status, missing.text], [404, "Certificate not found\n"]);

  const file = readFileSync("/etc/ssl/certs/a.test.crt");
  const whole = await request(panel, "/api/nginx/cert?domain=a.test&domain=b.test", { headers });
  assert.equal(whole.status, 200);
  assert.equal(whole.headers["content-type"], "application/x-x509-ca-cert");
  assert.equal(whole.headers["content-disposition"], 'attachment; filename="a.test.crt"');
  assert.equal(whole.headers["last-modified"], statSync("/etc/ssl/certs/a.test.crt").mtime.toUTCString());
  assert.deepEqual(whole.body, file);

  const part = await request(panel, "/api/nginx/cert?domain=a.test", { headers: { ...headers, Range: "bytes=0-9" } });
  assert.equal(part.status, 206);
  assert.equal(part.headers["content-range"], `bytes 0-9/${file.length}`);
  assert.deepEqual(part.body, file.subarray(0, 10));
  const same = await request(panel, "/api/nginx/cert?domain=a.test", {
    headers: { ...headers, "If-Modified-Since": whole.headers["last-modified"] },
  });
  assert.equal(same.status, 304);

  const action = await nginx({ action: "download_cert", domain: "a.test" }, { raw: true });
  assert.equal(action.status, 200);
  assert.equal(action.text, file.toString());
  assert.equal((await nginx({ action: "download_cert", domain: "zz.test" }, { raw: true })).status, 404);

  const anonymous = await request(panel, "/api/nginx/cert?domain=a.test");
  assert.equal(anonymous.status, 401);
});
