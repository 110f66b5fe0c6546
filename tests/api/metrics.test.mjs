// The panel's own history (/api/metrics/*) and /metrics: sampled from the
// sandbox's real /proc, kept across a stop by SIGTERM, checked by promtool
// and scraped by a real Prometheus started here.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startPanel, login, request, freePort, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

const TOKEN = "scrape-token-5f1c0d2e9a";
const stateDir = mkdtempSync(join(tmpdir(), "vt-metrics-state-"));
const promDir = mkdtempSync(join(tmpdir(), "vt-prometheus-"));
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

let panel, cookie, prometheus, promPort;

async function startOurPanel() {
  const p = await startPanel({ config: { metrics_token: TOKEN }, env: { VT_STATE_DIR: stateDir } });
  cookie = await login(p, TEST_USER, TEST_PASSWORD);
  return p;
}

// Polls `check` (returns a value or undefined) until it gives something, within `ms`.
async function until(what, check, ms = 60000) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value !== undefined) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ""}`);
    await sleep(500);
  }
}

async function history(series, range = "1h") {
  const res = await request(panel, `/api/metrics/history?series=${series}&range=${range}`, {
    headers: { Cookie: cookie },
  });
  assert.equal(res.status, 200, res.text);
  return JSON.parse(res.text);
}

before(async () => {
  panel = await startOurPanel();
  // Prometheus scrapes from the start, every 2 s, with the bearer token.
  promPort = await freePort();
  writeFileSync(
    join(promDir, "prometheus.yml"),
    [
      "global:",
      "  scrape_interval: 2s",
      "scrape_configs:",
      "  - job_name: vantorel",
      "    authorization:",
      `      credentials: ${TOKEN}`,
      "    static_configs:",
      `      - targets: ["127.0.0.1:${panel.port}"]`,
      "",
    ].join("\n"),
  );
  prometheus = spawn(
    "prometheus",
    [
      `--config.file=${join(promDir, "prometheus.yml")}`,
      `--storage.tsdb.path=${join(promDir, "data")}`,
      `--web.listen-address=127.0.0.1:${promPort}`,
    ],
    {
      stdio: ["ignore", "ignore", "pipe"],
    },
  );
  prometheus.stderr.setEncoding("utf8");
  prometheus.log = "";
  prometheus.stderr.on("data", (d) => {
    prometheus.log += d;
  });
});

after(async () => {
  prometheus?.kill("SIGKILL");
  await panel?.stop();
  rmSync(stateDir, { recursive: true, force: true });
  rmSync(promDir, { recursive: true, force: true });
});

test("/metrics: a session or the bearer token, anything else 401", async () => {
  const cases = [
    { name: "nothing", headers: {}, status: 401 },
    { name: "a wrong token", headers: { Authorization: "Bearer nope" }, status: 401 },
    { name: "the token as Basic", headers: { Authorization: `Basic ${TOKEN}` }, status: 401 },
    { name: "a forged session", headers: { Cookie: "session_token=deadbeef" }, status: 401 },
    { name: "the session", headers: { Cookie: cookie }, status: 200 },
    { name: "the token", headers: { Authorization: `Bearer ${TOKEN}` }, status: 200 },
  ];
  for (const c of cases) {
    const res = await request(panel, "/metrics", { headers: c.headers });
    assert.equal(res.status, c.status, `${c.name}: ${res.text.slice(0, 200)}`);
    if (c.status !== 200) continue;
    assert.match(res.headers["content-type"], /^text\/plain; version=0\.0\.4/);
    assert.match(res.text, /^node_load1 [0-9.e+-]+$/m);
    assert.match(res.text, /^node_cpu_seconds_total\{cpu="0",mode="idle"\} /m);
    assert.match(res.text, /^node_memory_MemAvailable_bytes \d/m);
    assert.match(res.text, /^node_network_receive_bytes_total\{device="lo"\} \d+$/m);
    assert.match(res.text, /^process_resident_memory_bytes \d/m);
  }
  assert.equal((await request(panel, "/metrics", { method: "POST", headers: { Cookie: cookie } })).status, 405);
});

test("promtool check metrics passes on the output, and the panel counts its own requests", async () => {
  await request(panel, "/api/sysinfo", { headers: { Cookie: cookie } });
  const res = await request(panel, "/metrics", { headers: { Authorization: `Bearer ${TOKEN}` } });
  const check = spawnSync("promtool", ["check", "metrics"], { input: res.text, encoding: "utf8" });
  // The text parses (status 1 otherwise). Its one lint is the node exporter's
  // own names for /proc/meminfo fields (node_memory_MemAvailable_bytes), kept
  // so that existing dashboards work: promtool would have them in snake_case.
  const problems = `${check.stdout}${check.stderr}`.split("\n").filter((l) => l.trim());
  const others = problems.filter(
    (l) => !/^node_memory_\w+ metric names should be written in 'snake_case' not 'camelCase'$/.test(l),
  );
  assert.deepEqual(others, [], problems.join("\n"));
  assert.ok(check.status === 0 || (check.status === 3 && problems.length > 0), `promtool status ${check.status}`);
  assert.match(res.text, /^vantorel_http_requests_total\{route="\/api\/sysinfo",code="200"\} [1-9]/m);
  assert.match(res.text, /^vantorel_http_request_duration_seconds_bucket\{route="\/api\/sysinfo",le="\+Inf"\} [1-9]/m);
  assert.match(res.text, /^vantorel_sessions [1-9]/m);
  assert.match(res.text, /^vantorel_http_connections [1-9]/m);
});

test("history: 10-second points from the sampler, the series listed, the ranges checked", async () => {
  const reply = await until("3 points of load1", async () => {
    const h = await history("cpu,load1,mem_used");
    const load = h.series.find((s) => s.name === "load1");
    return load && load.points.length >= 3 ? h : undefined;
  });
  assert.equal(reply.step, 10);
  const load = reply.series.find((s) => s.name === "load1");
  assert.equal(load.unit, "load");
  for (const [t, v] of load.points) {
    assert.equal(t % 10, 0);
    assert.equal(typeof v, "number");
  }
  const mem = reply.series.find((s) => s.name === "mem_used");
  assert.equal(mem.unit, "bytes");
  assert.ok(mem.points.at(-1)[1] > 0);
  // The processor share needs two readings; it is a share.
  const cpu = reply.series.find((s) => s.name === "cpu");
  assert.ok(cpu.points.length >= 2, JSON.stringify(cpu));
  for (const [, v] of cpu.points) assert.ok(v >= 0 && v <= 1, String(v));

  const listed = JSON.parse((await request(panel, "/api/metrics/series", { headers: { Cookie: cookie } })).text).series;
  const names = listed.map((s) => s.name);
  for (const n of ["cpu", "load1", "load15", "mem_total", "swap_used", "processes", "panel_rss"])
    assert.ok(names.includes(n), n);
  const fs = listed.find((s) => s.family === "fs_size");
  assert.ok(fs && fs.labels.mountpoint, JSON.stringify(listed));

  // Beyond 24 hours: 5-minute points with minimum and maximum.
  const month = await history("load1", "30d");
  assert.equal(month.step, 300);
  const [t, avg, min, max] = month.series[0].points.at(-1);
  assert.equal(t % 300, 0);
  assert.ok(min <= avg && avg <= max, JSON.stringify(month.series[0].points.at(-1)));

  for (const bad of ["range=2h", "series=cpu,,load1", "series=cpu%00"]) {
    const res = await request(panel, `/api/metrics/history?${bad}`, { headers: { Cookie: cookie } });
    assert.equal(res.status, 400, bad);
    assert.match(res.text, bad.startsWith("range") ? /range/ : /series/);
  }
  assert.equal((await request(panel, "/api/metrics/history")).status, 401);
});

test("a real Prometheus scrapes the panel with the token", async () => {
  const query = async (q) => {
    const res = await fetch(`http://127.0.0.1:${promPort}/api/v1/query?query=${encodeURIComponent(q)}`);
    const body = await res.json();
    return body.data?.result ?? [];
  };
  const up = await until('up{job="vantorel"} = 1', async () => {
    const r = await query('up{job="vantorel"}');
    return r.length === 1 && r[0].value[1] === "1" ? r : undefined;
  }).catch((e) => {
    throw new Error(`${e.message}\n--- prometheus:\n${prometheus.log.slice(-3000)}`);
  });
  assert.equal(up[0].metric.instance, `127.0.0.1:${panel.port}`);
  const load = await until("node_load1", async () => {
    const r = await query('node_load1{job="vantorel"}');
    return r.length === 1 ? r : undefined;
  });
  assert.ok(Number(load[0].value[1]) >= 0);
});

test("after a stop by SIGTERM the history is saved, and loaded by the next start", async () => {
  const before = (await history("load1")).series[0].points;
  assert.ok(before.length >= 3);
  panel.proc.kill("SIGTERM");
  const end = await panel.waitExit(15000);
  assert.equal(end.signal, "SIGTERM");
  const file = statSync(join(stateDir, "metrics", "history.bin"));
  assert.equal(file.mode & 0o777, 0o600);
  assert.ok(file.size < 4 * 1024 * 1024, String(file.size));
  await panel.stop();
  panel = await startOurPanel();
  const after = (await history("load1")).series[0].points;
  const times = new Set(after.map((p) => p[0]));
  for (const [t, v] of before) {
    assert.ok(times.has(t), `point at ${t} lost`);
    // A finished hour is kept packed, within 1/65534 of its range.
    assert.ok(Math.abs(after.find((p) => p[0] === t)[1] - v) < 0.01, `point at ${t}`);
  }
});
