// The about page: the machine at a glance, refreshed every 3 s, and the
// system update run.
import { html, render } from "/static/lit-html.js";
import { api } from "/static/api.js";
import { confirmAction } from "/static/dialog.js";
import { log } from "/static/shell.js";
import { followJob, runningJob, runningText } from "/static/running_job.js";

const REFRESH_MS = 3000;
const UPDATE_QUESTION = "Run apt update & upgrade? Output will stream to the console below.";
const root = document.getElementById("about-app");
const state = { info: null, updating: false, job: null };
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
  if (!(await confirmAction({ title: "SYSTEM UPDATE", message: UPDATE_QUESTION, confirm: "RUN UPDATE", danger: false }))) return;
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

function draw() {
  const i = state.info || {};
  const loaded = state.info !== null;
  render(html`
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
        ${meter("meter-ram", "RAM USAGE", i.ram_usage,
                loaded ? number(i.ram_used) + " MB / " + number(i.ram_total) + " MB" : "")}
        ${meter("meter-disk", "DISK USAGE", i.disk_usage,
                loaded ? size(i.disk_used) + " / " + size(i.disk_total) + " (" + text(i.disk_type) + ")" : "")}
      </section>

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
          ${state.job ? html`<span class="maintenance-caption" id="running-job">${runningText(state.job)}
            <a href="/jobs?job=${state.job.id}">job ${state.job.id}</a></span>` : ""}
        </div>
      </section>

      <div class="about-closing">
        <div class="about-closing-head">&gt; VANTOREL_v1.0</div>
        <p>Server management dashboard. Designed for rapid deployment and daily server administration.</p>
        <p>All systems nominal. God mode engaged.</p>
      </div>
    </div>
    <div class="about-build">BUILD: 2026.01.04 // VANTOREL</div>`, root);
}

// A provisioning run or an upgrade going on holds the button until it ends.
async function watchRunningJob() {
  const job = await runningJob(["install", "upgrade", "apt-update"]);
  if (!job) return;
  state.job = job;
  draw();
  followJob(job.id, { onEnd: () => { state.job = null; draw(); } });
}

window.addEventListener("pagehide", () => window.clearInterval(timer));
watchRunningJob();
draw();
fetchInfo();
timer = window.setInterval(fetchInfo, REFRESH_MS);
