// HTTPS: -tls with a certificate of the panel's own making, or the files config.json names.
import { test } from "node:test";
import assert from "node:assert/strict";
import https from "node:https";
import tls from "node:tls";
import { mkdtempSync, mkdirSync, readFileSync, statSync, rmSync } from "node:fs";
import { execFile, execFileSync } from "node:child_process";
import { X509Certificate } from "node:crypto";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startPanel, stripAnsi, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";
import { newShell, run } from "../lib/terminal.mjs";

// One HTTPS request checked against `ca`, the name "localhost" as the server name.
function httpsRequest(port, path, { ca, method = "GET", headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request(
      { host: "127.0.0.1", servername: "localhost", port, path, method, headers, ca, agent: false },
      (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () =>
          resolve({ status: res.statusCode, headers: res.headers, text: Buffer.concat(chunks).toString("utf8") }),
        );
        res.on("error", reject);
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

function protocolWith(port, ca, version) {
  return new Promise((resolve) => {
    const s = tls.connect(
      { host: "127.0.0.1", port, servername: "localhost", ca, minVersion: version, maxVersion: version },
      () => {
        const p = s.getProtocol();
        s.destroy();
        resolve(p);
      },
    );
    s.once("error", () => resolve(null));
  });
}

test("-tls makes a self-signed certificate at first start, serves HTTPS with it and reuses it", async (t) => {
  const state = mkdtempSync(join(tmpdir(), "vt-state-"));
  t.after(() => rmSync(state, { recursive: true, force: true }));
  const env = { VT_STATE_DIR: state };
  const panel = await startPanel({ extraArgs: ["-tls"], env });
  t.after(() => panel.stop());

  const keyFile = join(state, "tls", "key.pem"),
    certFile = join(state, "tls", "cert.pem");
  assert.equal(statSync(keyFile).mode & 0o777, 0o600);
  const pem = readFileSync(certFile);
  const cert = new X509Certificate(pem);
  assert.equal(cert.publicKey.asymmetricKeyDetails.namedCurve, "prime256v1");
  assert.match(cert.subjectAltName, /DNS:localhost/);
  assert.match(cert.subjectAltName, /IP Address:127\.0\.0\.1/);
  assert.match(stripAnsi(panel.stdout()), new RegExp(`UI: https://localhost:${panel.port}\\n`));

  // Login over TLS: the cookie is Secure; a few APIs answer through it.
  const res = await httpsRequest(panel.port, "/api/login", {
    ca: pem,
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username: TEST_USER, password: TEST_PASSWORD }),
  });
  assert.equal(res.status, 200, res.text);
  const setCookie = res.headers["set-cookie"].find((c) => c.startsWith("session_token="));
  assert.match(setCookie, /; Secure/);
  const cookie = setCookie.split(";")[0];
  for (const path of ["/api/sysinfo", "/api/processes", "/api/config", "/api/security", "/files", "/static/sse.js"]) {
    const r = await httpsRequest(panel.port, path, { ca: pem, headers: { Cookie: cookie } });
    assert.equal(r.status, 200, `${path}: ${r.status} ${r.text.slice(0, 200)}`);
  }
  // A body posted over TLS reaches its handler.
  const posted = await httpsRequest(panel.port, "/api/security", {
    ca: pem,
    method: "POST",
    headers: { Cookie: cookie, "Content-Type": "application/json" },
    body: JSON.stringify({ action: "enable", code: "000000" }),
  });
  assert.equal(posted.status, 400, posted.text);
  assert.equal(JSON.parse(posted.text).message, "Invalid code");

  // The live log streams over TLS too: its first piece arrives.
  const first = await new Promise((resolve, reject) => {
    const req = https.get(
      {
        host: "127.0.0.1",
        servername: "localhost",
        port: panel.port,
        path: "/api/logs",
        ca: pem,
        agent: false,
        headers: { Cookie: cookie },
      },
      (res) => {
        res.once("data", (d) => {
          resolve({ status: res.statusCode, type: res.headers["content-type"], text: String(d) });
          req.destroy();
        });
      },
    );
    req.on("error", reject);
  });
  assert.equal(first.status, 200);
  assert.match(first.type, /^text\/event-stream/);

  // A terminal's WebSocket over TLS: a command answers, and the close ends cleanly.
  const { term } = await newShell(panel, cookie, { ca: pem });
  assert.equal((await run(term, "echo $((6*7))")).trim(), "42");
  assert.equal((await term.close()).code, 1000);

  // TLS 1.2 and 1.3 only.
  assert.equal(await protocolWith(panel.port, pem, "TLSv1.3"), "TLSv1.3");
  assert.equal(await protocolWith(panel.port, pem, "TLSv1.2"), "TLSv1.2");
  assert.equal(await protocolWith(panel.port, pem, "TLSv1.1"), null);
  // Plain HTTP on the TLS port gets nothing useful.
  await assert.rejects(fetch(`http://127.0.0.1:${panel.port}/login`));

  await panel.stop();
  const again = await startPanel({ extraArgs: ["-tls"], env });
  t.after(() => again.stop());
  assert.deepEqual(readFileSync(certFile), pem, "the certificate is reused on restart");
  const page = await httpsRequest(again.port, "/login", { ca: pem });
  assert.equal(page.status, 200);
});

test('config.json "tls" names the certificate and key to serve', async (t) => {
  // A certificate made by a first run serves as the configured pair.
  const state = mkdtempSync(join(tmpdir(), "vt-state-"));
  t.after(() => rmSync(state, { recursive: true, force: true }));
  const first = await startPanel({ extraArgs: ["-tls"], env: { VT_STATE_DIR: state } });
  await first.stop();
  const cert = join(state, "tls", "cert.pem"),
    key = join(state, "tls", "key.pem");
  const other = mkdtempSync(join(tmpdir(), "vt-state-"));
  t.after(() => rmSync(other, { recursive: true, force: true }));
  const panel = await startPanel({ config: { tls: { cert, key } }, env: { VT_STATE_DIR: other } });
  t.after(() => panel.stop());
  const page = await httpsRequest(panel.port, "/login", { ca: readFileSync(cert) });
  assert.equal(page.status, 200);
  assert.throws(() => statSync(join(other, "tls")), "no certificate of its own is made");

  const broken = await startPanel({ config: { tls: { cert } }, waitListen: false });
  t.after(() => broken.stop());
  const { code } = await broken.waitExit();
  assert.notEqual(code, 0);
  assert.match(broken.output(), /"tls" needs "cert" and "key"/);
});

// `openssl s_client` as the peer: the TLS 1.2 suite it ends up with, or null when the handshake fails.
function negotiated(port, args) {
  return new Promise((resolve) => {
    execFile(
      "openssl",
      ["s_client", "-connect", `127.0.0.1:${port}`, "-servername", "localhost", ...args],
      { timeout: 120000 },
      (err, stdout) => {
        const suite = stdout.match(/Cipher is (\S+)/)?.[1];
        resolve(err || !suite || suite === "(NONE)" ? null : suite);
      },
    ).stdin.end();
  });
}

test("TLS 1.2 offers only ECDHE with AES-GCM or ChaCha20-Poly1305, in the server's order; HSTS over TLS", async (t) => {
  const state = mkdtempSync(join(tmpdir(), "vt-state-"));
  t.after(() => rmSync(state, { recursive: true, force: true }));
  const panel = await startPanel({ extraArgs: ["-tls"], env: { VT_STATE_DIR: state } });
  t.after(() => panel.stop());
  const tls12 = (ciphers) => negotiated(panel.port, ["-tls1_2", "-cipher", ciphers]);
  // CBC, with or without ECDHE, and static RSA key exchange: refused.
  for (const cbc of ["ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA384", "AES128-GCM-SHA256", "AES128-SHA"])
    assert.equal(await tls12(cbc), null, cbc);
  for (const aead of [
    "ECDHE-ECDSA-AES128-GCM-SHA256",
    "ECDHE-ECDSA-AES256-GCM-SHA384",
    "ECDHE-ECDSA-CHACHA20-POLY1305",
  ])
    assert.equal(await tls12(aead), aead);
  // The client's favourite comes last in the server's order: the server's choice wins.
  assert.equal(
    await tls12("ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256"),
    "ECDHE-ECDSA-AES128-GCM-SHA256",
  );
  assert.match(await negotiated(panel.port, ["-tls1_3"]), /^TLS_/);

  const ca = readFileSync(join(state, "tls", "cert.pem"));
  for (const path of ["/login", "/api/sysinfo"]) {
    const res = await httpsRequest(panel.port, path, { ca });
    assert.equal(res.headers["strict-transport-security"], "max-age=31536000", path);
  }
});

test("-tls: the certificate lasts a year and is made anew at start in its last 30 days", async (t) => {
  const state = mkdtempSync(join(tmpdir(), "vt-state-"));
  t.after(() => rmSync(state, { recursive: true, force: true }));
  const dir = join(state, "tls");
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  const certFile = join(dir, "cert.pem"),
    keyFile = join(dir, "key.pem");
  const make = (days) =>
    execFileSync(
      "openssl",
      [
        "req",
        "-x509",
        "-newkey",
        "ec",
        "-pkeyopt",
        "ec_paramgen_curve:P-256",
        "-nodes",
        "-days",
        String(days),
        "-subj",
        "/CN=localhost",
        "-keyout",
        keyFile,
        "-out",
        certFile,
      ],
      { stdio: "ignore" },
    );
  const day = 86400000;

  make(40); // 40 days left: kept
  let kept = readFileSync(certFile);
  let panel = await startPanel({ extraArgs: ["-tls"], env: { VT_STATE_DIR: state } });
  await panel.stop();
  assert.deepEqual(readFileSync(certFile), kept);

  make(20); // 20 days left: a new one, valid for a year
  const old = readFileSync(certFile);
  panel = await startPanel({ extraArgs: ["-tls"], env: { VT_STATE_DIR: state } });
  t.after(() => panel.stop());
  const fresh = new X509Certificate(readFileSync(certFile));
  assert.notDeepEqual(readFileSync(certFile), old);
  const lasts = Date.parse(fresh.validTo) - Date.now();
  assert.ok(lasts > 364 * day && lasts <= 366 * day, fresh.validTo);
  assert.equal(statSync(keyFile).mode & 0o777, 0o600);
  const page = await httpsRequest(panel.port, "/login", { ca: readFileSync(certFile) });
  assert.equal(page.status, 200);
});
