// A real ACME server for the tests: Debian's pebble, inside the sandbox. Its
// own TLS certificate (for the directory and the management port) is made
// here with openssl; it validates http-01 challenges on port 80, where the
// sandbox's nginx answers, and resolves names through the sandbox's /etc/hosts.
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync, rmSync } from "node:fs";
import { request } from "node:https";
import { tmpdir } from "node:os";
import { join } from "node:path";

const PORT = 14000;
const MANAGEMENT = 15000;

function get(url, ca) {
  return new Promise((resolve, reject) => {
    const req = request(url, { ca }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (d) => {
        body += d;
      });
      res.on("end", () => resolve({ status: res.statusCode, body }));
    });
    req.on("error", reject);
    req.end();
  });
}

// { directory, caBundle (the file certbot trusts), root() (the PEM of the CA
// that signs issued certificates), stop() }
export async function startPebble() {
  const dir = mkdtempSync(join(tmpdir(), "vt-pebble-"));
  const cert = join(dir, "cert.pem"),
    key = join(dir, "key.pem"),
    config = join(dir, "pebble.json");
  execFileSync(
    "openssl",
    [
      "req",
      "-x509",
      "-nodes",
      "-days",
      "2",
      "-newkey",
      "ec",
      "-pkeyopt",
      "ec_paramgen_curve:P-256",
      "-keyout",
      key,
      "-out",
      cert,
      "-subj",
      "/CN=localhost",
      "-addext",
      "subjectAltName=DNS:localhost,IP:127.0.0.1",
    ],
    { stdio: "ignore" },
  );
  writeFileSync(
    config,
    JSON.stringify({
      pebble: {
        listenAddress: `127.0.0.1:${PORT}`,
        managementListenAddress: `127.0.0.1:${MANAGEMENT}`,
        certificate: cert,
        privateKey: key,
        httpPort: 80,
        tlsPort: 5001,
        ocspResponderURL: "",
        externalAccountBindingRequired: false,
      },
    }),
  );
  const proc = spawn("pebble", ["-config", config], {
    env: { ...process.env, PEBBLE_VA_NOSLEEP: "1", PEBBLE_WFE_NONCEREJECT: "0" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let log = "";
  proc.stdout.on("data", (d) => {
    log += d;
  });
  proc.stderr.on("data", (d) => {
    log += d;
  });
  const ca = readFileSync(cert, "utf8");
  const directory = `https://127.0.0.1:${PORT}/dir`;
  // Up when its directory answers.
  for (let i = 0; ; i++) {
    if (proc.exitCode !== null) throw new Error(`pebble ended: ${log}`);
    try {
      if ((await get(directory, ca)).status === 200) break;
    } catch {
      /* not listening yet */
    }
    if (i > 600) throw new Error(`pebble did not start: ${log}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return {
    directory,
    caBundle: cert,
    log: () => log,
    root: async () => (await get(`https://127.0.0.1:${MANAGEMENT}/roots/0`, ca)).body,
    stop: async () => {
      if (proc.exitCode === null) {
        proc.kill();
        await new Promise((resolve) => proc.once("exit", resolve));
      }
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
