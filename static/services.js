// The services page: every systemd service unit with its states, filters,
// the unit actions (each asked first), and a unit's details: its
// `systemctl status` text and its last journal lines.
import { html, render } from "/static/lit-html.js";
import { api, withDetails } from "/static/api.js";
import { confirmAction } from "/static/dialog.js";

const root = document.getElementById("services-app");
const state = {
  services: [],
  loading: true,
  error: "",
  text: "",
  status: "all",
  // The outcome of the last action, shown above the list until the next one.
  notice: null,
  busy: new Set(),
  // The unit whose details are open: { name, loading, error, data }.
  details: null,
};

async function fetchServices() {
  state.loading = true;
  state.error = "";
  draw();
  const reply = await api("/api/services");
  if (reply.ok) state.services = reply.data?.services || [];
  else state.error = withDetails(reply);
  state.loading = false;
  draw();
}

// Start and enable ask as well: every action on a unit is a deliberate one.
// done: the action in the words the page shows once it worked (the API's
// message puts "d" after the action word as sent).
const QUESTIONS = {
  start: { confirm: "START", danger: false, done: "started" },
  stop: { confirm: "STOP", danger: true, done: "stopped" },
  restart: { confirm: "RESTART", danger: true, done: "restarted" },
  enable: { confirm: "ENABLE", danger: false, done: "enabled" },
  disable: { confirm: "DISABLE", danger: true, done: "disabled" },
};

async function act(action, name) {
  const { confirm, danger, done } = QUESTIONS[action];
  const yes = await confirmAction({
    title: `${confirm} SERVICE`,
    message: `${action.toUpperCase()} service ${name}?`,
    confirm,
    danger,
  });
  if (!yes) return;
  state.busy.add(name);
  state.notice = null;
  draw();
  const reply = await api("/api/services", { action, name });
  state.busy.delete(name);
  state.notice = { ok: reply.ok, text: reply.ok ? `Service ${name} ${done} successfully` : withDetails(reply) };
  draw();
  if (reply.ok) await fetchServices();
  if (state.details?.name === name) showDetails(name);
}

async function showDetails(name) {
  const mine = { name, loading: true, error: "", data: null };
  state.details = mine;
  draw();
  const box = document.getElementById("svc-details");
  if (!box.open) box.showModal();
  const reply = await api("/api/services", { action: "details", name });
  if (state.details !== mine) return; // closed, or another unit opened since
  mine.loading = false;
  if (reply.ok) mine.data = reply.data.details;
  else mine.error = reply.message;
  draw();
  // The newest journal lines are the ones wanted: scroll to them.
  const journal = document.getElementById("svc-journal");
  if (journal) journal.scrollTop = journal.scrollHeight;
}

function closeDetails() {
  document.getElementById("svc-details").close();
}

function visible(s) {
  const text = state.text.toLowerCase();
  if (text && !s.name.toLowerCase().includes(text) && !s.description.toLowerCase().includes(text)) return false;
  switch (state.status) {
    case "active":
      return s.active === "active";
    case "inactive":
      return s.active === "inactive";
    case "enabled":
      return s.enabled;
    case "disabled":
      return !s.enabled;
    default:
      return true;
  }
}

function loadBadge(value) {
  if (value === "loaded") return html`<span class="badge badge-success">LOADED</span>`;
  if (value === "masked") return html`<span class="badge badge-neutral">MASKED</span>`;
  return html`<span class="badge badge-neutral">${value.toUpperCase()}</span>`;
}

function activeBadge(value) {
  if (value === "active") return html`<span class="badge badge-success">ACTIVE</span>`;
  if (value === "inactive") return html`<span class="badge badge-danger">INACTIVE</span>`;
  return html`<span class="badge badge-neutral">${value.toUpperCase()}</span>`;
}

function button(label, style, action, name) {
  return html`<button type="button" class="btn btn-sm ${style}" ?disabled=${state.busy.has(name)}
    @click=${() => act(action, name)}>${label}</button>`;
}

// A click anywhere on a row but its buttons opens the unit's details.
function rowClicked(event, name) {
  if (event.target.closest("button, a, input, select")) return;
  showDetails(name);
}

function row(s) {
  const running = s.active === "active";
  return html`
    <tr data-service=${s.name} class="svc-row" @click=${(e) => rowClicked(e, s.name)}>
      <td class="svc-unit">
        <div class="svc-name">${s.name}</div>
        <div class="svc-desc">${s.description}</div>
      </td>
      <td>${loadBadge(s.loaded)}</td>
      <td>${activeBadge(s.active)}</td>
      <td class="svc-subst">${s.sub}</td>
      <td>${
        s.enabled
          ? html`<span class="badge badge-success">ENABLED</span>`
          : html`<span class="badge badge-neutral">DISABLED</span>`
      }</td>
      <td class="svc-actions">
        ${running ? button("STOP", "btn-danger", "stop", s.name) : button("START", "btn-success", "start", s.name)}
        ${button("RESTART", "btn-warning", "restart", s.name)}
        ${s.enabled ? button("DISABLE", "btn-ghost", "disable", s.name) : button("ENABLE", "btn-primary", "enable", s.name)}
        <button type="button" class="btn btn-sm btn-ghost" aria-label=${"Details of " + s.name}
          @click=${() => showDetails(s.name)}>DETAILS</button>
      </td>
    </tr>`;
}

function list() {
  if (state.loading && state.services.length === 0)
    return html`<div class="card empty-state">Loading services...</div>`;
  if (state.error) return html`<div class="card empty-state text-danger">${state.error}</div>`;
  const rows = state.services.filter(visible);
  if (rows.length === 0) return html`<div class="card empty-state">No services found</div>`;
  return html`
    <div class="table-wrap">
      <table class="table table-cards svc-table">
        <thead>
          <tr><th>SERVICE</th><th>LOAD</th><th>ACTIVE</th><th>SUB</th><th>AUTO-START</th><th class="svc-actions">ACTIONS</th></tr>
        </thead>
        <tbody>${rows.map(row)}</tbody>
      </table>
    </div>`;
}

function detailsBody() {
  const d = state.details;
  if (!d) return "";
  if (d.loading) return html`<div class="empty-state">Loading...</div>`;
  if (d.error) return html`<div class="svc-notice error" role="alert">${d.error}</div>`;
  return html`
    <h4 class="label">STATUS</h4>
    <pre class="svc-pre" id="svc-status">${d.data.status}</pre>
    <h4 class="label">JOURNAL (LAST 200 LINES)</h4>
    ${d.data.journal_error ? html`<div class="svc-notice error" role="alert">${d.data.journal_error}</div>` : ""}
    <pre class="svc-pre svc-journal" id="svc-journal">${d.data.journal}</pre>`;
}

function detailsDialog() {
  const d = state.details;
  return html`
    <dialog id="svc-details" class="card svc-details" aria-labelledby="svc-details-title"
      @close=${() => {
        state.details = null;
        draw();
      }}>
      <div class="svc-details-head">
        <h3 id="svc-details-title" class="svc-details-title">${d ? d.name : ""}</h3>
        <div class="svc-details-buttons">
          <button type="button" class="btn btn-sm btn-primary" ?disabled=${!d || d.loading}
            @click=${() => showDetails(d.name)}>REFRESH</button>
          <button type="button" class="btn btn-sm btn-ghost" @click=${closeDetails}>CLOSE</button>
        </div>
      </div>
      <div class="svc-details-body">${detailsBody()}</div>
    </dialog>`;
}

function draw() {
  render(
    html`
    <div class="page-header">
      <h2 class="page-title">SYSTEMD SERVICES</h2>
    </div>
    <p class="page-sub">Manage systemd services (start, stop, restart, enable, disable); click a row for its status and log</p>
    <div class="svc-filters">
      <input class="input" type="search" placeholder="Filter services..." aria-label="Filter services"
        .value=${state.text} @input=${(e) => {
          state.text = e.target.value;
          draw();
        }}>
      <select class="input" aria-label="Status filter" .value=${state.status}
        @change=${(e) => {
          state.status = e.target.value;
          draw();
        }}>
        <option value="all">All Status</option>
        <option value="active">Active</option>
        <option value="inactive">Inactive</option>
        <option value="enabled">Enabled</option>
        <option value="disabled">Disabled</option>
      </select>
      <button type="button" class="btn btn-primary" ?disabled=${state.loading} @click=${fetchServices}>REFRESH</button>
    </div>
    ${state.notice ? html`<div class="svc-notice ${state.notice.ok ? "ok" : "error"}" role=${state.notice.ok ? "status" : "alert"}>${state.notice.text}</div>` : ""}
    ${list()}
    ${detailsDialog()}`,
    root,
  );
}

fetchServices();
