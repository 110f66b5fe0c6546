// The about page: the machine at a glance, refreshed every 3 s, and the
// system update run.
import { html, render } from "/static/lit-html.js";
import { api } from "/static/api.js";
import { confirmAction } from "/static/dialog.js";
import { log } from "/static/shell.js";
import { followJob, runningJob, runningText } from "/static/running_job.js";
import { alignSeries, createChart, fetchHistory, formats } from "/static/charts.js";

const REFRESH_MS = 3000;
const HISTORY_MS = 10000;
const RANGES = [
  ["1h", "1H"],
  ["24h", "24H"],
  ["7d", "7D"],
  ["30d", "30D"],
];
const UPDATE_QUESTION = "Run apt update & upgrade? Output will stream to the console below.";
const root = document.getElementById("about-app");
const state = { info: null, updating: false, job: null, range: "1h" };
let inFlight = false;
let timer = null;

async function fetchInfo() {
  // Every reply takes a moment (the processor is sampled); a slow one is not asked for twice.
  if (inFlight) return;
  inFlight = true;
  const reply = await api("/api/sysinfo");
  if (reply.ok && reply.data) state.info = reply.data;
  else console.error("Failed to fetch system info:", reply.message);
  inFlight = false;
  draw();
}

async function runUpdate() {
  if (
    !(await confirmAction({ title: "SYSTEM UPDATE", message: UPDATE_QUESTION, confirm: "RUN UPDATE", danger: false }))
  )
    return;
  log(">>> INITIALIZING SYSTEM UPDATE...");
  state.updating = true;
  draw();
  const reply = await api("/api/install", { packages: ["apt-update-upgrade-special"], dotfiles: false, zsh: false });
  if (!reply.ok) {
    log("Update request failed.");
    if (reply.message) log(reply.message);
  }
  state.updating = false;
  draw();
}

const number = (value) => Number(value) || 0;
const percent = (value) => number(value).toFixed(1) + "%";
const size = (mib) => (number(mib) > 1024 ? (number(mib) / 1024).toFixed(1) + " GB" : number(mib) + " MB");
const text = (value) => (value === undefined || value === null || value === "" ? "--" : String(value));

function meter(id, label, value, detail) {
  const share = Math.min(100, Math.max(0, number(value)));
  const level = share >= 90 ? "high" : share >= 70 ? "warn" : "";
  return html`
    <div class="meter" id=${id}>
      <div class="meter-line">
        <span class="meter-label">${label}</span>
        ${detail ? html`<span class="meter-detail">${detail}</span>` : ""}
        <span class="meter-value">${state.info ? percent(value) : "--"}</span>
      </div>
      <div class="meter-track" role="progressbar" aria-label=${label} aria-valuemin="0" aria-valuemax="100"
           aria-valuenow=${share.toFixed(1)}>
        <div class="meter-fill ${level}" style="width: ${share}%"></div>
      </div>
    </div>`;
}

function spec(label, value) {
  return html`<div class="spec"><div class="spec-label">${label}</div><div class="spec-value">${value}</div></div>`;
}

// ---- history charts ----

const NAMES = {
  cpu: "total",
  cpu_user: "user",
  cpu_system: "system",
  cpu_iowait: "iowait",
  cpu_steal: "steal",
  load1: "1 min",
  load5: "5 min",
  load15: "15 min",
  mem_used: "used",
  mem_cached: "cache",
  swap_used: "swap",
  disk_read: "read",
  disk_write: "write",
  net_rx: "in",
  net_tx: "out",
};
const seriesLabel = (s) => {
  const [family, label] = s.name.split(/:(.*)/s);
  return label ? `${label} ${NAMES[family] || family}` : NAMES[family] || family;
};
// The average of a 5-minute point, the value of a 10-second one.
const average = (point) => point[1];

// Used share of each file system, from its size and free space.
function spaceUsed(reply) {
  const sizes = new Map();
  for (const s of reply.series)
    if (s.name.startsWith("fs_size:")) sizes.set(s.name.slice(8), new Map(s.points.map((p) => [p[0], p[1]])));
  const series = [];
  for (const s of reply.series) {
    if (!s.name.startsWith("fs_avail:")) continue;
    const mount = s.name.slice(9),
      size = sizes.get(mount);
    if (!size) continue;
    const points = s.points.filter((p) => size.get(p[0]) > 0).map((p) => [p[0], (1 - p[1] / size.get(p[0])) * 100]);
    series.push({ name: mount, points });
  }
  return { step: reply.step, series };
}

const CHARTS = [
  {
    id: "cpu",
    title: "CPU",
    series: ["cpu", "cpu_user", "cpu_system", "cpu_iowait", "cpu_steal"],
    format: formats.percent,
    min: 0,
    value: (s, p) => average(p) * 100,
  },
  { id: "load", title: "LOAD", series: ["load1", "load5", "load15"], format: formats.load, min: 0 },
  { id: "memory", title: "MEMORY", series: ["mem_used", "mem_cached", "swap_used"], format: formats.bytes, min: 0 },
  {
    id: "space",
    title: "DISK SPACE USED",
    series: ["fs_size", "fs_avail"],
    format: formats.percent,
    min: 0,
    prepare: spaceUsed,
    label: (s) => s.name,
  },
  { id: "disk", title: "DISK I/O", series: ["disk_read", "disk_write"], format: formats.rate, min: 0 },
  { id: "net", title: "NETWORK", series: ["net_rx", "net_tx"], format: formats.rate, min: 0 },
];
const charts = new Map(); // id -> { chart, names }
let historyTimer = null;

async function refreshChart(spec) {
  const range = state.range;
  const reply = await fetchHistory(spec.series, range);
  if (range !== state.range) return; // switched meanwhile: the newer request draws
  const box = document.getElementById(`chart-${spec.id}`);
  if (!box) return;
  if (!reply.ok || !reply.data) {
    box.dataset.state = "error";
    box.title = reply.message || "";
    return;
  }
  const data = spec.prepare ? spec.prepare(reply.data) : reply.data;
  const names = data.series.map((s) => s.name).join(",");
  let entry = charts.get(spec.id);
  if (!entry || entry.names !== names) {
    if (entry) entry.chart.destroy();
    const label = spec.label || seriesLabel;
    entry = {
      names,
      chart: createChart(box, {
        lines: data.series.map((s) => ({ label: label(s) })),
        format: spec.format,
        min: spec.min,
      }),
    };
    charts.set(spec.id, entry);
  }
  entry.chart.setData(alignSeries(data, spec.value || ((s, p) => average(p))));
  box.dataset.state = "drawn";
  box.dataset.range = range;
  box.dataset.points = String(data.series.reduce((n, s) => n + s.points.length, 0));
}

function refreshCharts() {
  return Promise.all(CHARTS.map(refreshChart));
}

function switchRange(range) {
  if (range === state.range) return;
  state.range = range;
  draw();
  refreshCharts();
}

function historySection() {
  return html`
    <section class="about-section" id="about-history">
      <div class="history-head">
        <div class="about-heading">HISTORY</div>
        <span class="range-switch" role="group" aria-label="Range">
          ${RANGES.map(
            ([range, label]) => html`
            <button type="button" class="btn btn-sm range-btn ${state.range === range ? "active" : ""}" data-range=${range}
                    aria-pressed=${state.range === range ? "true" : "false"} @click=${() => switchRange(range)}>${label}</button>`,
          )}
        </span>
      </div>
      <div class="chart-grid">
        ${CHARTS.map(
          (spec) => html`
          <figure class="chart-card">
            <figcaption class="chart-title">${spec.title}</figcaption>
            <div class="chart-box" id="chart-${spec.id}"></div>
          </figure>`,
        )}
      </div>
    </section>`;
}

function draw() {
  const i = state.info || {};
  const loaded = state.info !== null;
  render(
    html`
    <div class="card about-card">
      <div class="about-head">
        <div class="about-tile" aria-hidden="true">V</div>
        <div>
          <h2 class="about-title">SYSTEM_OVERVIEW</h2>
          <div class="about-host" id="about-host">${loaded ? text(i.hostname) + " // " + text(i.distro) : "// Loading..."}</div>
        </div>
      </div>

      <section class="about-section">
        <div class="about-heading">RESOURCE_USAGE</div>
        ${meter("meter-cpu", "CPU LOAD", i.cpu_usage, "")}
        ${meter(
          "meter-ram",
          "RAM USAGE",
          i.ram_usage,
          loaded ? number(i.ram_used) + " MB / " + number(i.ram_total) + " MB" : "",
        )}
        ${meter(
          "meter-disk",
          "DISK USAGE",
          i.disk_usage,
          loaded ? size(i.disk_used) + " / " + size(i.disk_total) + " (" + text(i.disk_type) + ")" : "",
        )}
      </section>

      ${historySection()}

      <section class="about-section">
        <div class="about-heading">SYSTEM_SPECS</div>
        <div class="spec-grid" id="about-specs">
          ${spec("KERNEL", text(i.kernel))}
          ${spec("PROCS", loaded ? number(i.processes) : "--")}
          ${spec("UPTIME", text(i.uptime))}
          ${spec("ARCH", "AMD64")}
        </div>
      </section>

      <section class="about-section">
        <div class="about-heading">CPU_INFO</div>
        <dl class="cpu-info" id="about-cpu">
          <dt>MODEL</dt><dd>${text(i.cpu_model)}</dd>
          <dt>CORES</dt><dd>${loaded ? number(i.cpu_cores) : "--"}</dd>
          <dt>THREADS</dt><dd>${loaded ? number(i.cpu_threads) : "--"}</dd>
        </dl>
      </section>

      <section class="about-section">
        <div class="about-heading">MAINTENANCE</div>
        <div class="maintenance">
          <button type="button" class="btn btn-warning" id="run-update" ?disabled=${state.updating}
                  @click=${runUpdate}>${state.updating ? "UPDATING..." : "RUN_SYSTEM_UPDATE"}</button>
          <span class="maintenance-caption">Triggers apt update &amp; upgrade</span>
          ${
            state.job
              ? html`<span class="maintenance-caption" id="running-job">${runningText(state.job)}
            <a href="/jobs?job=${state.job.id}">job ${state.job.id}</a></span>`
              : ""
          }
        </div>
      </section>

      <div class="about-closing">
        <div class="about-closing-head">&gt; VANTOREL_v1.0</div>
        <p>Server management dashboard. Designed for rapid deployment and daily server administration.</p>
        <p>All systems nominal. God mode engaged.</p>
      </div>
    </div>
    <div class="about-build">BUILD: 2026.01.04 // VANTOREL</div>`,
    root,
  );
}

// A provisioning run or an upgrade going on holds the button until it ends.
async function watchRunningJob() {
  const job = await runningJob(["install", "upgrade", "apt-update"]);
  if (!job) return;
  state.job = job;
  draw();
  followJob(job.id, {
    onEnd: () => {
      state.job = null;
      draw();
    },
  });
}

window.addEventListener("pagehide", () => {
  window.clearInterval(timer);
  window.clearInterval(historyTimer);
});
watchRunningJob();
draw();
fetchInfo();
timer = window.setInterval(fetchInfo, REFRESH_MS);
refreshCharts();
historyTimer = window.setInterval(refreshCharts, HISTORY_MS);
