// /api/sysinfo and /about against the sandbox's real /proc, uname and uptime.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, readdirSync, statfsSync } from "node:fs";
import { hostname, release } from "node:os";
import { startPanel, login, request, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

let panel, cookie;
before(async () => {
  panel = await startPanel();
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  await panel?.stop();
});

const KEYS = [
  "distro",
  "kernel",
  "processes",
  "cpu_usage",
  "cpu_model",
  "cpu_cores",
  "cpu_threads",
  "ram_usage",
  "ram_total",
  "ram_used",
  "disk_usage",
  "disk_total",
  "disk_used",
  "disk_type",
  "uptime",
  "hostname",
];

async function sysinfo(method = "GET") {
  const res = await request(panel, "/api/sysinfo", { method, headers: { Cookie: cookie } });
  assert.equal(res.status, 200, res.text);
  assert.equal(res.headers["content-type"], "application/json");
  assert.ok(res.text.endsWith("}\n"), res.text);
  return JSON.parse(res.text);
}

const isCount = (v) => Number.isInteger(v) && v >= 0;
const isShare = (v) => typeof v === "number" && v >= 0 && v <= 100;

test("the snapshot has every member, in order, with its type, and matches this machine", async () => {
  const info = await sysinfo();
  assert.deepEqual(Object.keys(info), KEYS);
  for (const k of ["distro", "kernel", "cpu_model", "disk_type", "uptime", "hostname"]) {
    assert.equal(typeof info[k], "string", k);
  }
  for (const k of ["processes", "cpu_cores", "cpu_threads", "ram_total", "ram_used", "disk_total", "disk_used"]) {
    assert.ok(isCount(info[k]), `${k}: ${info[k]}`);
  }
  for (const k of ["cpu_usage", "ram_usage", "disk_usage"]) assert.ok(isShare(info[k]), `${k}: ${info[k]}`);

  const pretty = readFileSync("/etc/os-release", "utf8")
    .match(/^PRETTY_NAME=(.*)$/m)?.[1]
    .replace(/^"+|"+$/g, "");
  assert.equal(info.distro, pretty || "Linux");
  assert.equal(info.kernel, release());
  assert.equal(info.hostname, hostname());
  assert.match(info.uptime, /^\d+ \w+(, \d+ \w+)*$/);

  const cpuinfo = readFileSync("/proc/cpuinfo", "utf8");
  assert.equal(info.cpu_threads, cpuinfo.match(/^processor/gm).length);
  assert.equal(info.cpu_model, cpuinfo.match(/^model name[^:]*:(.*)$/m)?.[1].trim() ?? "Unknown CPU");
  assert.ok(info.cpu_cores >= 1 && info.cpu_cores <= info.cpu_threads, `cores ${info.cpu_cores}`);

  const memTotal = Number(readFileSync("/proc/meminfo", "utf8").match(/^MemTotal:\s+(\d+) kB$/m)[1]);
  assert.equal(info.ram_total, Math.floor(memTotal / 1024));
  assert.ok(info.ram_used <= info.ram_total);
  assert.ok(Math.abs(info.ram_usage - (info.ram_used / info.ram_total) * 100) < 1e-9);

  const fs = statfsSync("/", { bigint: true });
  const mib = (blocks) => Number((blocks * fs.bsize) >> 20n);
  assert.equal(info.disk_total, mib(fs.blocks));
  // The disk is shared with whatever else runs: its use may move a little between the two reads.
  assert.ok(Math.abs(info.disk_used - (mib(fs.blocks) - mib(fs.bfree))) < 1024, `disk_used ${info.disk_used}`);
  assert.ok(["NVMe SSD", "SSD", "HDD"].includes(info.disk_type), info.disk_type);

  // The sandbox's own PID namespace: this test, the panel and the sandbox's shell at least.
  const pids = readdirSync("/proc").filter((n) => /^\d+$/.test(n)).length;
  assert.ok(info.processes >= 3 && info.processes <= pids + 100, `processes ${info.processes}, /proc has ${pids}`);
});

test("any method gets the snapshot, and each request samples the processor for longer than 100 ms", async () => {
  for (const method of ["POST", "HEAD", "DELETE"]) {
    const res = await request(panel, "/api/sysinfo", { method, headers: { Cookie: cookie } });
    assert.equal(res.status, 200, method);
    assert.equal(res.headers["content-type"], "application/json", method);
    if (method !== "HEAD") assert.deepEqual(Object.keys(JSON.parse(res.text)), KEYS, method);
  }
  await panel.waitFor(/\[SLOW\] POST \/api\/sysinfo took \d+(\.\d+)?(ms|s)\n/);
  await panel.waitFor(/\[SLOW\] DELETE \/api\/sysinfo took /);
});

test("without a session: 401 SESSION_EXPIRED for the API, the login page for /about", async () => {
  const api = await request(panel, "/api/sysinfo");
  assert.equal(api.status, 401);
  assert.equal(api.headers["content-type"], "application/json");
  assert.equal(api.text, '{"status":"error","message":"SESSION_EXPIRED"}\n');

  const page = await request(panel, "/about");
  assert.equal(page.status, 302);
  assert.equal(page.headers.location, "/login");
});

test("/about renders the page inside the shell and reports its render time", async () => {
  const from = panel.stdout().length;
  const res = await request(panel, "/about", { headers: { Cookie: cookie } });
  assert.equal(res.status, 200);
  assert.match(res.headers["content-type"], /^text\/html/);
  assert.match(res.text, /id="about-app"/);
  assert.match(res.text, /\[13\] <span class="nav-label">SYSTEM ABOUT<\/span>/);
  await panel.waitFor(/\[About\] Page Render: \d+(\.\d+)?(ns|µs|ms|s)\n/, 5000, from);
});
