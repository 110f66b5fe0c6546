// The processes page: the busiest processes as ps sees them, refreshed every
// three seconds, with a search box, sortable columns and KILL.
import { html, render } from "/static/lit-html.js";
import { api } from "/static/api.js";
import { confirmAction } from "/static/dialog.js";

const REFRESH_MS = 3000;

// The sortable columns: header text, the field, the way it compares, and the
// direction a first click gives (numbers largest first, text from A).
const COLUMNS = [
  { key: "pid", label: "PID", num: true, first: "ascending" },
  { key: "user", label: "USER", num: false, first: "ascending" },
  { key: "cpu", label: "CPU %", num: true, first: "descending" },
  { key: "mem", label: "MEM %", num: true, first: "descending" },
  { key: "command", label: "COMMAND", num: false, first: "ascending" },
];

/** Whether a process matches the search text: its PID, user, name or command line. */
export function matches(p, query) {
  const q = query.trim().toLowerCase();
  if (!q) return true;
  return [String(p.pid), p.user, p.command, p.args].some((field) =>
    String(field ?? "")
      .toLowerCase()
      .includes(q),
  );
}

/** The rows in the order of a column; ties keep the server's order (CPU share). */
export function sortRows(rows, { key, dir }) {
  const column = COLUMNS.find((c) => c.key === key);
  if (!column) return rows;
  const sign = dir === "ascending" ? 1 : -1;
  const compare = column.num
    ? (a, b) => (Number(a[key]) || 0) - (Number(b[key]) || 0)
    : (a, b) => String(a[key] ?? "").localeCompare(String(b[key] ?? ""));
  return rows
    .map((row, i) => [row, i])
    .sort(([a, i], [b, j]) => sign * compare(a, b) || i - j)
    .map(([row]) => row);
}

export function mountProcesses(root) {
  const state = {
    rows: [],
    pending: 0,
    auto: true,
    query: "",
    sort: { key: "cpu", dir: "descending" },
    error: "",
    killError: "",
    notice: "",
    expanded: new Set(),
  };
  let timer = null;

  async function fetchProcesses() {
    state.pending++;
    draw();
    const reply = await api("/api/processes");
    if (reply.ok) {
      state.rows = Array.isArray(reply.data) ? reply.data : [];
      state.error = "";
    } else {
      console.error("Failed to fetch processes:", reply.message);
      state.error = "Failed to fetch processes: " + reply.message;
    }
    state.pending--;
    draw();
  }

  async function killProcess(p) {
    const yes = await confirmAction({
      title: "KILL PROCESS",
      message: `TERMINATE PROCESS ${p.pid}? ${p.args || p.command} (${p.user}) is sent SIGKILL: it ends at once, without saving anything.`,
      confirm: "KILL",
    });
    if (!yes) return;
    const reply = await api("/api/processes", { action: "kill", pid: Number(p.pid) });
    // The kill reply is not labelled as JSON: its words are read from the text.
    let said = null;
    try {
      said = JSON.parse(reply.text);
    } catch {
      said = null;
    }
    // What the kill came to stays on the page until the next one (a refresh
    // of the list does not clear it).
    state.killError = "";
    state.notice = "";
    if (!reply.ok) state.killError = `Failed to kill process ${p.pid}: ${reply.message}`;
    else if (said && said.killed === false) state.killError = said.detail || `Process ${p.pid} was not killed`;
    else state.notice = (said && said.detail) || `Process ${p.pid} was sent SIGKILL`;
    await fetchProcesses();
  }

  function startTimer() {
    stopTimer();
    timer = window.setInterval(fetchProcesses, REFRESH_MS);
  }

  function stopTimer() {
    if (timer !== null) window.clearInterval(timer);
    timer = null;
  }

  function toggleAuto() {
    state.auto = !state.auto;
    if (state.auto) startTimer();
    else stopTimer();
    draw();
  }

  function sortBy(column) {
    const same = state.sort.key === column.key;
    const flipped = state.sort.dir === "ascending" ? "descending" : "ascending";
    state.sort = { key: column.key, dir: same ? flipped : column.first };
    draw();
  }

  // A long command line shows two lines until it is clicked.
  function toggleArgs(pid) {
    if (!state.expanded.delete(pid)) state.expanded.add(pid);
    draw();
  }

  const pct = (value) => (Number(value) || 0).toFixed(1);

  function header(column) {
    const active = state.sort.key === column.key;
    const arrow = active ? (state.sort.dir === "ascending" ? "▲" : "▼") : "";
    return html`<th class="${column.num ? "num" : ""} col-${column.key}" aria-sort=${active ? state.sort.dir : "none"}>
      <button type="button" class="proc-sort ${active ? "active" : ""}" @click=${() => sortBy(column)}>${column.label}<span class="proc-arrow" aria-hidden="true">${arrow}</span></button>
    </th>`;
  }

  function row(p) {
    const open = state.expanded.has(p.pid);
    return html`
      <tr data-pid=${p.pid}>
        <td class="num proc-pid" data-label="PID">${p.pid}</td>
        <td class="proc-user" data-label="USER">${p.user}</td>
        <td class="num proc-cpu ${p.cpu > 50 ? "proc-hot" : ""}" data-label="CPU %">${pct(p.cpu)}</td>
        <td class="num proc-mem" data-label="MEM %">${pct(p.mem)}</td>
        <td class="proc-command">
          <span class="proc-name">${p.command}</span>
          <button type="button" class="proc-args ${open ? "open" : ""}" title=${open ? "Show less" : "Show the whole command line"}
            aria-expanded=${open ? "true" : "false"} @click=${() => toggleArgs(p.pid)}>${p.args ?? ""}</button>
        </td>
        <td class="proc-op">
          <button type="button" class="btn btn-danger btn-sm" aria-label=${`KILL process ${p.pid}`} @click=${() => killProcess(p)}>KILL</button>
        </td>
      </tr>`;
  }

  function draw() {
    const loading = state.pending > 0;
    const rows = sortRows(
      state.rows.filter((p) => matches(p, state.query)),
      state.sort,
    );
    const empty =
      loading && !state.rows.length
        ? "// Loading..."
        : state.rows.length
          ? "// No process matches the search"
          : "// No processes";
    render(
      html`
      <div class="page-header">
        <h2 class="page-title">PROCESS_MANAGER (TOP 50)</h2>
        <div class="toolbar">
          <button type="button" class="btn btn-primary proc-refresh" ?disabled=${loading} @click=${fetchProcesses}>${loading ? "..." : "REFRESH"}</button>
          <button type="button" class="btn proc-auto ${state.auto ? "on" : "off"}" @click=${toggleAuto}>${state.auto ? "AUTO_ON" : "AUTO_OFF"}</button>
        </div>
      </div>
      <div class="proc-filters">
        <input class="input proc-search" type="search" placeholder="Search by command, user or PID..." aria-label="Search processes"
          .value=${state.query} @input=${(e) => {
            state.query = e.target.value;
            draw();
          }}>
        <span class="proc-count">${rows.length} / ${state.rows.length}</span>
      </div>
      ${state.error ? html`<div class="proc-error text-danger" role="alert">${state.error}</div>` : ""}
      ${state.killError ? html`<div class="proc-error proc-kill-error text-danger" role="alert">${state.killError}</div>` : ""}
      ${state.notice ? html`<div class="proc-notice text-success" role="status">${state.notice}</div>` : ""}
      <div class="table-wrap">
        <table class="table table-cards proc-table">
          <thead>
            <tr>${COLUMNS.map(header)}<th class="proc-op">OP</th></tr>
          </thead>
          <tbody>
            ${rows.length ? rows.map(row) : html`<tr><td class="empty" colspan="6">${empty}</td></tr>`}
          </tbody>
        </table>
      </div>`,
      root,
    );
  }

  window.addEventListener("pagehide", stopTimer);
  fetchProcesses();
  startTimer();
}

const root = document.getElementById("processes-app");
if (root) mountProcesses(root);
