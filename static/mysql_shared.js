// The MySQL manager's shared pieces: the page state, the action table every
// view calls into, the panel frame and the API call.
const html = (strings, ...values) => window.html(strings, ...values);

export const state = {
  tab: "general",
  serviceStatus: "unknown",
  showPasswordPopup: false,
  showBackupPopup: false,
  oldPassword: "",
  newPassword: "",
  backup: { username: "root", password: "", database: "", filename: "" },
  slowLog: {
    config: { enabled: false, long_query_time: 1.0, log_file: "" },
    entries: [],
    rootPassword: "",
    explainResult: "",
    analyzeDb: "",
  },
  configEditor: { content: "", rootPassword: "", instance: null, loadError: "", versions: null, versionsError: "", shown: null },
  console: {
    connected: false,
    username: "root",
    password: "",
    host: "localhost",
    port: 3306,
    databases: [],
    tables: [],
    selectedDatabase: null,
    selectedTable: null,
    expandedDatabases: new Set(),
    viewMode: "data",
    tableData: null,
    tableStructure: null,
    customQuery: "",
    queryResult: null,
    error: null,
    loading: false,
    queryEditor: null,
    showCreateDbModal: false,
    newDbName: "",
  },
  message: "",
  status: "",
};

// Filled by the entry module: every action by name, including those whose
// module is loaded on first use.
export const Actions = {};

let update = () => {};
export function setUpdate(fn) { update = fn; }

let initConfigEditor = () => {};
export function setInitMonaco(fn) { initConfigEditor = fn; }
export function initMonaco() { initConfigEditor(); }

// One POST to the API; the reply is read as JSON whatever its status, so a
// plain-text refusal makes the call fail.
export async function api(body) {
  const res = await fetch("/api/mysql", { method: "POST", body: JSON.stringify(body) });
  return res.json();
}

// The message box of the popups: green for success, red for error, neutral otherwise.
export function messageClass(status) {
  if (status === "success") return "text-success";
  if (status === "error") return "text-danger";
  return "text-muted";
}

// Monaco through the layout's loader.
export function loadMonaco() {
  return new Promise((resolve) => window.require(["vs/editor/editor.main"], () => resolve(window.monaco)));
}

function statusClass(status) {
  if (status === "active") return "badge-success";
  if (status === "inactive") return "badge-danger";
  return "badge-neutral";
}

function ServiceHeader() {
  return html`
    <div class="my-service">
      <span class="badge ${statusClass(state.serviceStatus)}" id="mysql-service-status">SERVICE: ${String(state.serviceStatus).toUpperCase()}</span>
      <button type="button" class="btn btn-sm btn-success" title="Restart MySQL" @click=${() => Actions.restartService()}>(RE)START</button>
      <button type="button" class="btn btn-sm btn-danger" title="Stop MySQL" @click=${() => Actions.stopService()}>STOP</button>
    </div>`;
}

export function Panel(title, content) {
  return html`
    <section class="card my-panel">
      <header class="my-panel-head">
        <h2 class="my-panel-title">${title}</h2>
        ${ServiceHeader()}
      </header>
      <div class="my-panel-body">${content}</div>
    </section>`;
}

export function redraw() { update(); }
