// The Jobs page: every long operation the panel ran or runs, and one job's
// transcript with its colours, followed live while it runs.
import { html, render } from "/static/lit-html.js";
import { AnsiUp } from "/static/ansi_up.js";
import { api } from "/static/api.js";
import { confirmAction } from "/static/dialog.js";
import { isFailureLine } from "/static/failure_lines.js";
import { followJob } from "/static/sse.js";

const root = document.getElementById("jobs-app");
const state = { jobs: [], error: "", selected: null, lines: [], filter: "", message: "" };
let stopFollowing = null; // stops following the selected job's transcript
const ansi = new AnsiUp();
ansi.use_classes = false;

const KINDS = {
  install: "PROVISIONING",
  upgrade: "UPGRADE",
  "apt-update": "PACKAGE LISTS",
  script: "SCRIPT",
  "nginx-deploy": "SITE DEPLOY",
  "nginx-ssl": "CERTIFICATE",
  "mysql-backup": "MYSQL BACKUP",
};

function when(text) {
  return text ? new Date(text).toLocaleString() : "--";
}

function duration(job) {
  if (!job.started) return "--";
  const end = job.ended ? new Date(job.ended) : new Date();
  const s = Math.max(0, Math.round((end - new Date(job.started)) / 1000));
  if (s < 60) return s + " s";
  if (s < 3600) return Math.floor(s / 60) + " min " + (s % 60) + " s";
  return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min";
}

// A line's text without its colour codes, as the browser would show it.
function plain(text) {
  const box = document.createElement("div");
  box.innerHTML = ansi.ansi_to_html(text);
  return box.textContent;
}

async function loadJobs() {
  const reply = await api("/api/jobs");
  if (!reply.ok) state.error = reply.message;
  else {
    state.error = "";
    state.jobs = reply.data.jobs || [];
    if (state.selected) {
      const fresh = state.jobs.find((j) => j.id === state.selected.id);
      if (fresh) state.selected = fresh;
    }
  }
  draw();
}

function follow(job) {
  if (stopFollowing) stopFollowing();
  state.selected = job;
  state.lines = [];
  state.message = "";
  const wanted = new URLSearchParams(window.location.search);
  wanted.set("job", String(job.id));
  window.history.replaceState(null, "", "?" + wanted.toString());
  stopFollowing = followJob(job.id, {
    onLine: (text, seq) => {
      state.lines.push({ seq, text });
      scheduleDraw();
    },
    onEnd: (record) => {
      stopFollowing = null;
      if (record) state.selected = record;
      loadJobs();
    },
  });
  draw();
}

let drawPending = false;
function scheduleDraw() {
  if (drawPending) return;
  drawPending = true;
  requestAnimationFrame(() => {
    drawPending = false;
    const box = root.querySelector(".jobs-transcript");
    const atEnd = box && box.scrollTop + box.clientHeight >= box.scrollHeight - 4;
    draw();
    const after = root.querySelector(".jobs-transcript");
    if (after && (atEnd || !box)) after.scrollTop = after.scrollHeight;
  });
}

async function cancelJob(job) {
  const ok = await confirmAction({
    title: "CANCEL JOB",
    message: `Cancel job ${job.id} (${KINDS[job.kind] || job.kind}${job.title ? ": " + job.title : ""})?`,
    confirm: "CANCEL JOB",
  });
  if (!ok) return;
  const reply = await api(`/api/jobs/${job.id}/cancel`, {});
  state.message = reply.message;
  draw();
}

function download(job) {
  const text = state.lines.map((l) => plain(l.text)).join("\n") + "\n";
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([text], { type: "text/plain" }));
  link.download = `job-${job.id}.txt`;
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
}

function lineView(line) {
  const div = document.createElement("div");
  div.className = isFailureLine(line.text) ? "jobs-line terminal-failure" : "jobs-line";
  div.innerHTML = ansi.ansi_to_html(line.text);
  return div;
}

function transcript() {
  const needle = state.filter.toLowerCase();
  const shown = needle ? state.lines.filter((l) => plain(l.text).toLowerCase().includes(needle)) : state.lines;
  if (shown.length === 0)
    return html`<pre class="jobs-transcript"><span class="text-dim">${needle ? "No line matches the filter" : "No output yet"}</span></pre>`;
  return html`<pre class="jobs-transcript" aria-label="Transcript">${shown.map(lineView)}</pre>`;
}

// Why a running job offers no CANCEL.
function noCancelReason(job) {
  if (job.kind === "upgrade" || job.kind === "apt-update")
    return "Cannot be cancelled: stopping apt halfway could leave packages half installed";
  return "Cannot be cancelled safely: stopping it halfway could leave things half done";
}

function detail() {
  const job = state.selected;
  if (!job) return html`<div class="card empty-state">Choose a job to see what it printed</div>`;
  const running = job.state === "running";
  return html`
    <section class="card jobs-detail" aria-label="Job ${job.id}">
      <div class="jobs-detail-head">
        <h3 class="jobs-detail-title">#${job.id} ${KINDS[job.kind] || job.kind}${job.title ? " // " + job.title : ""}</h3>
        <span class="badge jobs-state-${job.state}">${job.state.toUpperCase()}</span>
        ${
          running && job.cancellable
            ? html`<button type="button" class="btn btn-sm btn-danger" @click=${() => cancelJob(job)}>CANCEL</button>`
            : ""
        }
        ${running && !job.cancellable ? html`<span class="text-dim jobs-no-cancel">${noCancelReason(job)}</span>` : ""}
        <button type="button" class="btn btn-sm btn-ghost" @click=${() => download(job)}>DOWNLOAD</button>
      </div>
      <div class="jobs-detail-meta">
        Started ${when(job.started)} by ${job.user}${job.ended ? " // ended " + when(job.ended) : ""}${job.exit_code !== null && job.exit_code !== undefined ? " // exit code " + job.exit_code : ""}
      </div>
      ${state.message ? html`<div class="text-warning">${state.message}</div>` : ""}
      <input class="input jobs-filter" type="search" placeholder="Filter lines..." aria-label="Filter lines"
        .value=${state.filter} @input=${(e) => {
          state.filter = e.target.value;
          draw();
        }}>
      ${transcript()}
    </section>`;
}

function table() {
  if (state.error) return html`<div class="card empty-state text-danger">${state.error}</div>`;
  if (state.jobs.length === 0) return html`<div class="card empty-state">No jobs yet</div>`;
  return html`
    <div class="table-wrap">
      <table class="table jobs-table">
        <thead><tr><th>#</th><th>KIND</th><th>TITLE</th><th class="jobs-user">USER</th><th class="jobs-started">STARTED</th><th class="jobs-duration">DURATION</th><th>STATE</th></tr></thead>
        <tbody>${state.jobs.map(
          (job) => html`
          <tr data-job=${job.id} class=${state.selected && state.selected.id === job.id ? "selected" : ""}
              tabindex="0" @click=${() => follow(job)} @keydown=${(e) => {
                if (e.key === "Enter") follow(job);
              }}>
            <td>${job.id}</td>
            <td>${KINDS[job.kind] || job.kind}</td>
            <td class="jobs-title" title=${job.title}>${job.title || "--"}</td>
            <td class="jobs-user">${job.user}</td>
            <td class="jobs-started">${when(job.started)}</td>
            <td class="jobs-duration">${duration(job)}</td>
            <td><span class="badge jobs-state-${job.state}">${job.state.toUpperCase()}</span></td>
          </tr>`,
        )}</tbody>
      </table>
    </div>`;
}

function draw() {
  render(
    html`
    <div class="page-header">
      <h2 class="page-title">JOBS</h2>
      <button type="button" class="btn btn-primary" @click=${loadJobs}>REFRESH</button>
    </div>
    <div class="jobs-layout">${table()}${detail()}</div>`,
    root,
  );
}

draw();
await loadJobs();
const asked = Number(new URLSearchParams(window.location.search).get("job"));
const first = state.jobs.find((j) => j.id === asked);
if (first) follow(first);
