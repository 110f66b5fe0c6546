// The script runner: the catalogue of script folders, one script's details
// and parameters, and RUN SCRIPT (its output arrives in the terminal panel).
import { html, render } from "/static/lit-html.js";
import { api } from "/static/api.js";
import { log } from "/static/shell.js";
import { followJob, runningText } from "/static/running_job.js";

const root = document.getElementById("scripts-app");
const state = { scripts: [], loading: false, error: "", selectedId: null, running: false, jobs: [] };

const plural = (n, word) => n + " " + word + (n === 1 ? "" : "s");
const selected = () => state.scripts.find((s) => s.id === state.selectedId) || null;
const paramsOf = (script) => (script && Array.isArray(script.metadata.parameters) ? script.metadata.parameters : []);

async function loadScripts() {
  state.loading = true;
  state.error = "";
  draw();
  const reply = await api("/api/scripts");
  if (reply.ok) {
    state.scripts = Array.isArray(reply.data?.data) ? reply.data.data : [];
  } else {
    state.scripts = [];
    state.error = reply.message;
  }
  state.loading = false;
  if (!selected()) state.selectedId = null;
  draw();
}

// Puts every input of the selected script back to its starting value.
function resetInputs(script) {
  paramsOf(script).forEach((p, i) => {
    const input = root.querySelector('[data-param-index="' + i + '"]');
    if (!input) return;
    if (p.type === "select") input.selectedIndex = 0;
    else if (p.type === "boolean") input.checked = p.default === "true";
    else input.value = p.default || "";
  });
}

function selectScript(id) {
  state.selectedId = id;
  draw();
  resetInputs(selected());
  if (window.matchMedia("(max-width: 799.98px)").matches) {
    root.querySelector(".script-detail")?.scrollIntoView({ block: "start", behavior: "smooth" });
  }
}

// RUN SCRIPT stays off from the click to the end of the run's job: a double
// click cannot start the script twice.
async function runScript() {
  const script = selected();
  if (!script || state.running) return;
  const parameters = {};
  paramsOf(script).forEach((p, i) => {
    const input = root.querySelector('[data-param-index="' + i + '"]');
    if (!input) return;
    parameters[p.name] = input.type === "checkbox" ? String(input.checked) : input.value;
  });
  state.running = true;
  draw();
  const reply = await api("/api/scripts/execute", { id: script.id, parameters });
  if (!reply.ok) {
    log("Error: " + reply.message);
    state.running = false;
    draw();
    return;
  }
  // The run is a job: its end gives the button back, whatever other scripts say meanwhile.
  if (reply.data && reply.data.job_id) {
    followJob(reply.data.job_id, {
      onEnd: () => {
        state.running = false;
        draw();
      },
    });
  }
}

// Scripts that were running when the page opened (a reload mid-run): each
// with its name, who started it and when, and its output from the first line.
async function showRunningScripts() {
  const reply = await api("/api/jobs?state=running");
  if (!reply.ok || !reply.data) return;
  for (const job of reply.data.jobs.filter((j) => j.kind === "script")) {
    const entry = { job, lines: [] };
    state.jobs.push(entry);
    followJob(job.id, {
      onLine: (line) => {
        entry.lines.push(line);
        draw();
      },
      onEnd: () => {
        state.jobs = state.jobs.filter((e) => e !== entry);
        draw();
      },
    });
  }
  draw();
}

function runningPart() {
  if (state.jobs.length === 0) return "";
  return html`${state.jobs.map(
    ({ job, lines }) => html`
    <section class="card script-job" data-job=${job.id}>
      <h3 class="script-job-title">${job.title}: ${runningText(job)} <a href="/jobs?job=${job.id}">job ${job.id}</a></h3>
      <pre class="script-job-output" aria-label="Output of ${job.title}">${lines.join("\n")}</pre>
    </section>`,
  )}`;
}

function paramInput(p, i) {
  const label = html`<label class="label" for="script-param-${i}">${p.label}</label>`;
  if (p.type === "select") {
    const options = Array.isArray(p.options) ? p.options : [];
    return html`<div class="script-param">${label}
      <select class="input" id="script-param-${i}" data-param-index=${i}>
        ${options.map((o) => html`<option .value=${o}>${o}</option>`)}
      </select></div>`;
  }
  if (p.type === "boolean") {
    return html`<div class="script-param">${label}
      <span class="check"><input type="checkbox" id="script-param-${i}" data-param-index=${i} ?checked=${p.default === "true"}></span></div>`;
  }
  const type = p.type === "number" ? "number" : "text";
  return html`<div class="script-param">${label}
    <input class="input" type=${type} id="script-param-${i}" data-param-index=${i} .value=${p.default || ""}
      step=${type === "number" ? "any" : ""}></div>`;
}

function card(s) {
  const m = s.metadata;
  const count = paramsOf(s).length;
  return html`
    <button type="button" class="card script-card ${s.id === state.selectedId ? "selected" : ""}"
        data-script-id=${s.id} @click=${() => selectScript(s.id)}>
      <div class="script-card-head">
        <span class="script-name">${m.name}</span>
        <span class="badge script-version">${m.version}</span>
      </div>
      <div class="script-desc">${m.description}</div>
      <div class="script-meta">
        <span>by ${m.author}</span>
        ${count ? html`<span>• ${plural(count, "parameter")}</span>` : ""}
      </div>
    </button>`;
}

function listPart() {
  if (state.loading) return html`<div class="scripts-status">⏳ Loading scripts...</div>`;
  if (state.error) return html`<div class="scripts-status error">${state.error}</div>`;
  if (!state.scripts.length) {
    return html`<div class="card scripts-empty">
      <div class="title">No scripts found</div>
      <div>Add scripts to <span class="folder">~/.vantorel/scripts/</span></div>
      <div class="hints">Each script needs:<br>• metadata.json<br>• main.sh (or main.py, main.go)</div>
    </div>`;
  }
  return html`<div class="scripts-list">${state.scripts.map(card)}</div>`;
}

function detailPart() {
  const s = selected();
  if (!s) return html`<div class="card script-detail placeholder">Select a script to view details and run</div>`;
  const m = s.metadata;
  const params = paramsOf(s);
  return html`
    <div class="card script-detail">
      <h3>${m.name}</h3>
      <p class="script-desc">${m.description}</p>
      <div class="facts"><span>Version: ${m.version}</span><span>Author: ${m.author}</span></div>
      <div class="script-params" ?hidden=${!params.length}>
        <div class="script-params-title">PARAMETERS</div>
        ${params.map(paramInput)}
      </div>
      <button type="button" class="btn btn-primary script-run" ?disabled=${state.running}
        @click=${runScript}>${state.running ? "RUNNING..." : "RUN SCRIPT"}</button>
      <div class="script-run-note">Script output is shown in the "Terminal Output" panel at the bottom of the screen.</div>
    </div>`;
}

function draw() {
  render(
    html`
    <div class="page-header">
      <div>
        <h2 class="page-title">SCRIPTS</h2>
        <div class="scripts-intro">Run custom scripts and automations (output in Terminal panel)</div>
      </div>
    </div>
    ${runningPart()}
    <div class="scripts-columns">
      <section>
        <div class="scripts-bar">
          <span class="scripts-count">${plural(state.scripts.length, "script")} found</span>
          <button type="button" class="btn btn-primary btn-sm scripts-refresh" ?disabled=${state.loading} @click=${loadScripts}>REFRESH</button>
        </div>
        ${listPart()}
      </section>
      <section>${detailPart()}</section>
    </div>`,
    root,
  );
}

loadScripts();
showRunningScripts();
