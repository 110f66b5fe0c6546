// Certificates from an ACME server for nginx sites: the real certbot against
// a real ACME server (pebble, tests/lib/pebble.mjs), validating through the
// sandbox's real nginx on port 80, names resolved by the sandbox's /etc/hosts.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { appendFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { connect } from "node:tls";
import { startPanel, login } from "../lib/panel.mjs";
import { startPebble } from "../lib/pebble.mjs";

const STATE = "/run/vt-acme-state";
const FAKE_STATE = process.env.VT_FAKE_STATE || "/run/vt-fakes";
const ROOT_FILE = "/run/vt-acme-root.pem";
let panel, cookie, pebble, root;

before(async () => {
  execFileSync("systemctl", ["start", "nginx"]);
  // certbot's timer, as the package installs it (enabled) but switched off here.
  appendFileSync(
    `${FAKE_STATE}/units.tsv`,
    "certbot.timer\tloaded\tactive\twaiting\tdisabled\t-\t-\tRun certbot twice daily\n",
  );
  // A name the ACME server resolves to an address where nothing answers.
  appendFileSync("/etc/hosts", "192.0.2.1 bad.test\n");
  // The sites' own names, before the ACME server starts: it keeps what it read
  // of /etc/hosts for a few seconds, so an entry the panel adds just before a
  // request could be missed.
  appendFileSync("/etc/hosts", "127.0.0.1 le.test\n127.0.0.1 h.test\n");
  pebble = await startPebble();
  root = await pebble.root();
  writeFileSync(ROOT_FILE, root);
  rmSync(STATE, { recursive: true, force: true });
  mkdirSync(STATE, { recursive: true });
  panel = await startPanel({
    config: { acme_email: "admin@example.org", acme_directory: pebble.directory, acme_ca_bundle: pebble.caBundle },
    env: { VT_STATE_DIR: STATE },
  });
  cookie = await login(panel, process.env.VT_USER, process.env.VT_PASSWORD);
});
after(async () => {
  // The sandbox is shared by every suite: the sites made here go again (the
  // delete also lets certbot forget their certificates).
  if (panel)
    for (const domain of ["le.test", "h.test", "bad.test", "x.test"]) await nginx({ action: "delete", domain });
  await panel?.stop();
  await pebble?.stop();
  spawnSync("systemctl", ["stop", "nginx"]);
});

async function nginx(body, p = panel, c = cookie) {
  const res = await fetch(`${p.url}/api/nginx`, {
    method: "POST",
    headers: { Cookie: c, "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
  const text = await res.text();
  let json;
  try {
    json = JSON.parse(text);
  } catch {
    /* plain text */
  }
  return { status: res.status, text, json };
}

// The job's record and lines once it has ended.
async function finished(id) {
  for (;;) {
    const res = await fetch(`${panel.url}/api/jobs/${id}`, { headers: { Cookie: cookie } });
    const job = await res.json();
    if (job.state !== "running") return { ...job, texts: job.lines.map((l) => l.text) };
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

async function startJob(body, word) {
  const r = await nginx(body);
  assert.equal(r.status, 200, r.text);
  assert.equal(r.json.status, word);
  return finished(r.json.job_id);
}

async function siteStatus(domain) {
  const r = await nginx({ action: "status", content: "refresh" });
  return { reply: r.json, site: r.json.sites.find((s) => s.domain === domain) };
}

function webRoot(dir) {
  mkdirSync(dir, { recursive: true });
  writeFileSync(`${dir}/index.html`, `<h1>${dir}</h1>\n`);
}

function curl(args) {
  const r = spawnSync("curl", ["-sS", "--max-time", "20", ...args], { encoding: "utf8" });
  return { code: r.status, out: r.stdout, err: r.stderr };
}

// The certificate nginx hands out for the name, checked against pebble's root.
function servedCertificate(domain) {
  return new Promise((resolve, reject) => {
    const socket = connect({ host: "127.0.0.1", port: 443, servername: domain, ca: root }, () => {
      const cert = socket.getPeerCertificate();
      socket.end();
      resolve(cert);
    });
    socket.on("error", reject);
  });
}

// nginx takes a reload a moment after the signal: ask until the answer comes.
async function until(what, check) {
  let last;
  for (let i = 0; i < 200; i++) {
    try {
      last = await what();
      if (check(last)) return last;
    } catch (err) {
      last = err;
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return last;
}

const nginxTest = () => spawnSync("nginx", ["-t"], { encoding: "utf8" });
const hexSerial = (s) => s.toUpperCase().replace(/^0+/, "");

test("create with Let's Encrypt: one nginx-ssl job, the certificate from the ACME server served, status shows it", async () => {
  webRoot("/var/www/le");
  const job = await startJob(
    { action: "create", domain: "le.test", root: "/var/www/le", ssl_mode: "acme", preset: "production" },
    "creating",
  );
  assert.equal(job.kind, "nginx-ssl");
  assert.equal(job.state, "succeeded", job.texts.join("\n"));
  for (const line of ["SUCCESS: Site le.test is live.", "Requesting a certificate with certbot..."])
    assert.ok(job.texts.includes(line), line);
  assert.match(
    job.texts.at(-1),
    /^SUCCESS: ACME certificate for le\.test installed \(issuer Pebble Intermediate CA \w+, expires \d{4}-/,
  );
  // certbot's own words came live through the job.
  assert.ok(
    job.texts.some((l) => l.startsWith("Successfully received certificate")),
    job.texts.join("\n"),
  );

  const config = readFileSync("/etc/nginx/sites-available/le.test", "utf8");
  assert.ok(
    config.includes(
      "    ssl_certificate /etc/letsencrypt/live/le.test/fullchain.pem;\n" +
        "    ssl_certificate_key /etc/letsencrypt/live/le.test/privkey.pem;\n",
    ),
    config,
  );
  assert.ok(config.includes("    location ^~ /.well-known/acme-challenge/ {\n        root /var/www/acme;\n"));
  assert.ok(!existsSync("/etc/ssl/certs/le.test.crt"));
  // certbot's renewal file carries the hook that reloads nginx.
  assert.match(readFileSync("/etc/letsencrypt/renewal/le.test.conf", "utf8"), /^renew_hook = systemctl reload nginx$/m);

  const page = await until(
    () => curl(["--resolve", "le.test:443:127.0.0.1", "--cacert", ROOT_FILE, "https://le.test/"]),
    (r) => r.out === "<h1>/var/www/le</h1>\n",
  );
  assert.equal(page.out, "<h1>/var/www/le</h1>\n", page.err);
  const served = await until(
    () => servedCertificate("le.test"),
    (c) => c.subjectaltname === "DNS:le.test",
  );
  assert.equal(served.subjectaltname, "DNS:le.test");
  assert.match(served.issuer.CN, /^Pebble Intermediate CA/);

  const { reply, site } = await siteStatus("le.test");
  const enddate = execFileSync(
    "openssl",
    ["x509", "-in", "/etc/letsencrypt/live/le.test/fullchain.pem", "-noout", "-enddate"],
    { encoding: "utf8" },
  );
  assert.equal(new Date(site.cert_expires).getTime(), new Date(enddate.trim().slice("notAfter=".length)).getTime());
  assert.match(site.cert_expires, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  const days = (new Date(site.cert_expires) - Date.now()) / 86400000;
  assert.ok(
    Number.isInteger(site.cert_days_left) && Math.abs(site.cert_days_left - days) <= 1,
    `${site.cert_days_left} ${days}`,
  );
  assert.deepEqual(
    { ...site, cert_expires: "X", cert_days_left: "X", cert_issuer: site.cert_issuer.replace(/\w+$/, "N") },
    {
      // has_ssl: a certificate at /etc/ssl/certs/le.test.crt; the ACME one shows through acme and cert_issuer.
      domain: "le.test",
      enabled: true,
      has_ssl: false,
      acme: true,
      https_redirect: false,
      cert_self_signed: false,
      cert_issuer: "Pebble Intermediate CA N",
      cert_expires: "X",
      cert_days_left: "X",
    },
  );
  assert.deepEqual(reply.acme_setup, { certbot: true, email_set: true, timer: "disabled" });
});

test('enable_ssl "acme" on an HTTP site; renew gives a new serial, served without a restart; the HTTPS redirect', async () => {
  webRoot("/var/www/h");
  const plain = await startJob(
    { action: "create", domain: "h.test", root: "/var/www/h", ssl_mode: "none", preset: "" },
    "creating",
  );
  assert.equal(plain.kind, "nginx-deploy");
  assert.equal(plain.state, "succeeded", plain.texts.join("\n"));
  // Without TLS there is nothing to redirect to.
  const early = await nginx({ action: "https_redirect", domain: "h.test", enabled: true });
  assert.equal(early.status, 400);
  assert.match(early.text, /no TLS certificate/);

  const issued = await startJob({ action: "enable_ssl", domain: "h.test", ssl_mode: "acme" }, "enabling");
  assert.equal(issued.kind, "nginx-ssl");
  assert.equal(issued.state, "succeeded", issued.texts.join("\n"));
  const first = await until(
    () => servedCertificate("h.test"),
    (c) => c.subjectaltname === "DNS:h.test",
  );
  assert.equal(first.subjectaltname, "DNS:h.test");

  const masterBefore = readFileSync("/run/nginx.pid", "utf8");
  const renewed = await startJob({ action: "renew_cert", domain: "h.test" }, "renewing");
  assert.equal(renewed.kind, "nginx-ssl");
  assert.equal(renewed.state, "succeeded", renewed.texts.join("\n"));
  assert.match(renewed.texts.at(-1), /^SUCCESS: Renewed the certificate of h\.test/);
  const fileSerial = execFileSync(
    "openssl",
    ["x509", "-in", "/etc/letsencrypt/live/h.test/fullchain.pem", "-noout", "-serial"],
    { encoding: "utf8" },
  )
    .trim()
    .slice("serial=".length);
  assert.notEqual(hexSerial(fileSerial), hexSerial(first.serialNumber));
  const second = await until(
    () => servedCertificate("h.test"),
    (c) => hexSerial(c.serialNumber) === hexSerial(fileSerial),
  );
  assert.equal(hexSerial(second.serialNumber), hexSerial(fileSerial));
  assert.equal(readFileSync("/run/nginx.pid", "utf8"), masterBefore);

  // The redirect: plain HTTP goes to https, the challenge path stays on HTTP.
  mkdirSync("/var/www/acme/.well-known/acme-challenge", { recursive: true });
  writeFileSync("/var/www/acme/.well-known/acme-challenge/probe", "token\n");
  const on = await nginx({ action: "https_redirect", domain: "h.test", enabled: true });
  assert.deepEqual(on.json, { status: "success", https_redirect: true });
  const http = ["--resolve", "h.test:80:127.0.0.1", "-o", "/dev/null", "-w", "%{http_code} %{redirect_url}"];
  const moved = await until(
    () => curl([...http, "http://h.test/a?b=1"]),
    (r) => r.out.startsWith("301"),
  );
  assert.equal(moved.out, "301 https://h.test/a?b=1");
  const challenge = curl(["--resolve", "h.test:80:127.0.0.1", "http://h.test/.well-known/acme-challenge/probe"]);
  assert.equal(challenge.out, "token\n");
  const https = curl(["--resolve", "h.test:443:127.0.0.1", "--cacert", ROOT_FILE, "https://h.test/"]);
  assert.equal(https.out, "<h1>/var/www/h</h1>\n");
  assert.equal((await siteStatus("h.test")).site.https_redirect, true);
  assert.equal(nginxTest().status, 0);

  const off = await nginx({ action: "https_redirect", domain: "h.test", enabled: false });
  assert.deepEqual(off.json, { status: "success", https_redirect: false });
  const back = await until(
    () => curl([...http, "http://h.test/"]),
    (r) => r.out.startsWith("200"),
  );
  assert.equal(back.out, "200 ");
  assert.equal((await siteStatus("h.test")).site.https_redirect, false);
  assert.equal((await nginx({ action: "https_redirect", domain: "h.test" })).status, 400);
});

test("a name the ACME server cannot validate: the job fails in certbot's words, the site still serves HTTP", async () => {
  webRoot("/var/www/bad");
  const job = await startJob(
    { action: "create", domain: "bad.test", root: "/var/www/bad", ssl_mode: "acme", preset: "" },
    "creating",
  );
  assert.equal(job.state, "failed");
  const error = job.texts.find((l) => l.startsWith("ERROR: certbot could not get a certificate for bad.test: "));
  assert.ok(error, job.texts.join("\n"));
  assert.match(error, /bad\.test: connection: .*192\.0\.2\.1:80.*network is unreachable/);
  assert.ok(!readFileSync("/etc/nginx/sites-available/bad.test", "utf8").includes("ssl_certificate"));
  const page = curl(["--resolve", "bad.test:80:127.0.0.1", "http://bad.test/"]);
  assert.equal(page.out, "<h1>/var/www/bad</h1>\n");
  assert.equal(nginxTest().status, 0, nginxTest().stderr);
  const { site } = await siteStatus("bad.test");
  assert.equal(site.has_ssl, false);
  assert.equal(site.acme, false);
  assert.equal(site.cert_issuer, undefined);
  // The hosts line the test wrote stays the only one.
  assert.deepEqual(
    readFileSync("/etc/hosts", "utf8")
      .split("\n")
      .filter((l) => l.includes("bad.test")),
    ["192.0.2.1 bad.test"],
  );
  assert.equal(job.texts.at(-1), "The site keeps its configuration and stays reachable as before.");

  // With nginx stopped meanwhile, the last line says that no site is reachable, as a failure.
  execFileSync("systemctl", ["stop", "nginx"]);
  try {
    const again = await startJob({ action: "enable_ssl", domain: "bad.test", ssl_mode: "acme" }, "enabling");
    assert.equal(again.state, "failed");
    assert.ok(
      again.texts.some((l) => l.startsWith("ERROR: certbot could not get a certificate for bad.test: ")),
      again.texts.join("\n"),
    );
    assert.equal(
      again.texts.at(-1),
      "ERROR: nginx is not running: the site keeps its configuration, but no site is reachable until nginx is started",
    );
  } finally {
    execFileSync("systemctl", ["start", "nginx"]);
  }
});

test("renewal timer: enabled from the panel; without acme_email ACME is refused with what to set", async () => {
  const enabled = await nginx({ action: "enable_renewal_timer" });
  assert.equal(enabled.json.status, "success", enabled.text);
  assert.equal((await siteStatus("le.test")).reply.acme_setup.timer, "enabled");
  assert.ok(readFileSync(process.env.VT_FAKE_LOG, "utf8").includes("systemctl enable -- certbot.timer"));

  const bare = await startPanel({ config: {}, env: { VT_STATE_DIR: `${STATE}-bare` } });
  try {
    const c = await login(bare, process.env.VT_USER, process.env.VT_PASSWORD);
    for (const body of [
      { action: "create", domain: "x.test", root: "/var/www/le", ssl_mode: "acme", preset: "" },
      { action: "enable_ssl", domain: "le.test", ssl_mode: "acme" },
    ]) {
      const r = await nginx(body, bare, c);
      assert.equal(r.status, 400, r.text);
      assert.match(r.text, /"acme_email" in config\.json/);
    }
    assert.ok(!existsSync("/etc/nginx/sites-available/x.test"));
    const status = await nginx({ action: "status", content: "refresh" }, bare, c);
    assert.equal(status.json.acme_setup.email_set, false);
    // None of the ACME settings reaches the configuration reply.
    const config = await (await fetch(`${panel.url}/api/config`, { headers: { Cookie: cookie } })).text();
    assert.ok(!/acme/.test(config), config);
  } finally {
    await bare.stop();
  }
});
