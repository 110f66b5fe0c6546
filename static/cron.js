// Cron jobs: the crontab of the panel's account (named on the page), jobs
// added, switched on and off, and deleted after asking.
import { html, render } from "/static/lit-html.js";
import { api as request, withDetails } from "/static/api.js";
import { confirmAction } from "/static/dialog.js";

const FIELDS = [
  { key: "minute", label: "MINUTE", hint: "0-59 or *" },
  { key: "hour", label: "HOUR", hint: "0-23 or *" },
  { key: "day", label: "DAY", hint: "1-31 or *" },
  { key: "month", label: "MONTH", hint: "1-12 or *" },
  { key: "weekday", label: "WEEKDAY", hint: "0-6 or *" },
];
const PRESETS = [
  { label: "Hourly", values: ["0", "*", "*", "*", "*"] },
  { label: "Daily (midnight)", values: ["0", "0", "*", "*", "*"] },
  { label: "Weekly (Sun 2am)", values: ["0", "2", "*", "*", "0"] },
  { label: "Monthly (1st 2am)", values: ["0", "2", "1", "*", "*"] },
  { label: "Every 5 min", values: ["*/5", "*", "*", "*", "*"] },
  { label: "Every 15 min", values: ["*/15", "*", "*", "*", "*"] },
];
const root = document.getElementById("cron-app");

const emptyForm = () => ({ minute: "*", hour: "*", day: "*", month: "*", weekday: "*", command: "" });
const state = {
  loading: true,
  error: "",
  jobs: [],
  environment: [],
  dialog: false,
  form: emptyForm(),
  busy: false,
  user: "root",
  notice: "",
  formError: "",
};

const api = (body) => request("/api/cron", body);

async function loadJobs() {
  state.loading = true;
  state.error = "";
  draw();
  const reply = await api({ action: "list" });
  // The account whose crontab this is (the panel's own), not the one logged in.
  if (reply.data?.crontab_user) state.user = reply.data.crontab_user;
  if (reply.ok) {
    state.jobs = Array.isArray(reply.data?.jobs) ? reply.data.jobs : [];
    state.environment = Array.isArray(reply.data?.environment) ? reply.data.environment : [];
  } else {
    state.error = withDetails(reply);
  }
  state.loading = false;
  draw();
}

// Delete and toggle: reload on success, crontab's words otherwise.
async function act(body) {
  state.notice = "";
  const reply = await api(body);
  if (reply.ok) return loadJobs();
  state.notice = withDetails(reply);
  draw();
}

const scheduleOf = (job) =>
  job.minute.startsWith("@") ? job.minute : [job.minute, job.hour, job.day, job.month, job.weekday].join(" ");

async function removeJob(job) {
  const yes = await confirmAction({
    title: "Delete this cron job?",
    message: `${scheduleOf(job)}  ${job.command}\nThe line is taken out of ${state.user}'s crontab.`,
    confirm: "DELETE",
  });
  if (yes) act({ action: "delete", id: job.id });
}

function openDialog() {
  state.dialog = true;
  state.formError = "";
  draw();
  root.querySelector(".cron-dialog input")?.focus();
}

function closeDialog() {
  state.dialog = false;
  state.form = emptyForm();
  state.formError = "";
  draw();
}

async function addJob(event) {
  event.preventDefault();
  const f = state.form;
  if (!f.command.trim()) {
    state.formError = "Please enter a command";
    draw();
    return;
  }
  const job = { command: f.command, enabled: true };
  for (const field of FIELDS) job[field.key] = f[field.key] || "*";
  state.busy = true;
  state.formError = "";
  draw();
  const reply = await api({ action: "add", jobs: [job] });
  state.busy = false;
  if (reply.ok) {
    closeDialog();
    loadJobs();
  } else {
    state.formError = withDetails(reply);
    draw();
  }
}

// Typing changes the boxes without a redraw, so the preset is written to
// them directly as well (a redraw would skip a value it drew last time).
function applyPreset(values) {
  FIELDS.forEach((field, i) => {
    state.form[field.key] = values[i];
    const box = root.querySelector(`.cron-dialog input[name=${field.key}]`);
    if (box) box.value = values[i];
  });
}

function row(job) {
  return html`
    <tr class=${job.enabled ? "" : "disabled"} data-id=${job.id}>
      ${
        job.minute.startsWith("@")
          ? html`<td class="cron-field cron-special" colspan="5" data-label="SCHEDULE">${job.minute}</td>`
          : FIELDS.map((field) => html`<td class="cron-field" data-label=${field.label}>${job[field.key]}</td>`)
      }
      <td class="cron-command">${job.command}</td>
      <td class="cron-actions">
        ${
          job.enabled
            ? html`<button type="button" class="btn btn-warning btn-sm" @click=${() => act({ action: "toggle", id: job.id })}>DISABLE</button>`
            : html`<button type="button" class="btn btn-success btn-sm" @click=${() => act({ action: "toggle", id: job.id })}>ENABLE</button>`
        }
        <button type="button" class="btn btn-danger btn-sm" @click=${() => removeJob(job)}>DELETE</button>
      </td>
    </tr>`;
}

// The crontab's settings apply to every job below them: shown, not edited here.
function environmentView() {
  if (!state.environment.length) return "";
  return html`
    <div class="card cron-env" id="cron-environment">
      <div class="cron-env-title">ENVIRONMENT (set for the jobs below; read-only)</div>
      ${state.environment.map((e) => html`<div class="cron-env-line">${e.raw}</div>`)}
    </div>`;
}

function listView() {
  if (state.loading) return html`<div class="card cron-panel">Loading cron jobs...</div>`;
  if (state.error) return html`<div class="card cron-panel error">${state.error}</div>`;
  return html`${environmentView()}${jobsView()}`;
}

function jobsView() {
  if (!state.jobs.length) {
    return html`
      <div class="card cron-panel">
        <div class="cron-empty-title">No cron jobs found</div>
        <div>Add a scheduled task to get started</div>
      </div>`;
  }
  return html`
    <div class="table-wrap">
      <table class="table cron-table">
        <thead>
          <tr>${["MINUTE", "HOUR", "DAY", "MONTH", "WEEKDAY", "COMMAND"].map((h) => html`<th>${h}</th>`)}<th class="cron-actions">ACTIONS</th></tr>
        </thead>
        <tbody>${state.jobs.map(row)}</tbody>
      </table>
    </div>`;
}

function dialogView() {
  if (!state.dialog) return "";
  const f = state.form;
  return html`
    <div class="cron-backdrop" @click=${(e) => {
      if (e.target === e.currentTarget) closeDialog();
    }}
      @keydown=${(e) => {
        if (e.key === "Escape") closeDialog();
      }}>
      <form class="card cron-dialog" role="dialog" aria-modal="true" aria-labelledby="cron-dialog-title" @submit=${addJob}>
        <h3 id="cron-dialog-title">Add Cron Job</h3>
        <div class="cron-schedule">
          ${FIELDS.map(
            (field) => html`
            <label>
              <span class="label">${field.label}</span>
              <input class="input" type="text" name=${field.key} autocomplete="off" .value=${f[field.key]}
                @input=${(e) => {
                  f[field.key] = e.target.value;
                }}>
              <div class="cron-hint">${field.hint}</div>
            </label>`,
          )}
        </div>
        <label class="cron-command-field">
          <span class="label">COMMAND</span>
          <input class="input" type="text" name="command" autocomplete="off" placeholder="/path/to/command --arg"
            .value=${f.command} @input=${(e) => {
              f.command = e.target.value;
            }}>
        </label>
        <div class="cron-presets">
          <span class="label">QUICK PRESETS</span>
          ${PRESETS.map((p) => html`<button type="button" class="btn btn-ghost btn-sm" @click=${() => applyPreset(p.values)}>${p.label}</button>`)}
        </div>
        ${state.formError ? html`<div class="cron-form-error" role="alert">${state.formError}</div>` : ""}
        <div class="cron-dialog-buttons">
          <button type="button" class="btn btn-ghost" @click=${closeDialog}>CANCEL</button>
          <button type="submit" class="btn btn-primary" ?disabled=${state.busy}>ADD JOB</button>
        </div>
      </form>
    </div>`;
}

function draw() {
  render(
    html`
    <div class="page-header">
      <div>
        <h2 class="page-title">CRON JOBS</h2>
        <div class="cron-sub">Manage scheduled tasks for user: <span id="cron-user">${state.user}</span></div>
      </div>
      <div class="toolbar" id="cron-toolbar">
        <button type="button" class="btn btn-primary" @click=${openDialog}>+ ADD CRON JOB</button>
        <button type="button" class="btn" ?disabled=${state.loading} @click=${loadJobs}>REFRESH</button>
      </div>
    </div>
    ${state.notice ? html`<div class="card cron-panel error" role="alert" id="cron-notice">${state.notice}</div>` : ""}
    ${listView()}
    <div id="cron-dialog-root">${dialogView()}</div>`,
    root,
  );
}

loadJobs();
