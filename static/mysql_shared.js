// The MySQL manager's shared pieces: the page state, the action table every
// view calls into, the panel frame and the API call.
import { html } from "/static/lit-html.js";
import { api } from "/static/api.js";

export const state = {
  tab: "general",
  serviceStatus: "unknown",
  serviceBusy: false,
  // The outcome of the last stop or restart, shown under the service buttons.
  serviceNotice: null,
  showPasswordPopup: false,
  showBackupPopup: false,
  oldPassword: "",
  newPassword: "",
  backup: { username: "root", password: "", database: "", filename: "" },
  // A backup under way (its buttons wait), and the backups folder as last listed.
  backupRunning: false,
  backups: { folder: "", list: null, error: "" },
  slowLog: {
    config: { enabled: false, long_query_time: 1.0, log_file: "" },
    entries: [],
    notice: null,
    rootPassword: "",
    explainResult: "",
    analyzeDb: "",
  },
  configEditor: {
    content: "",
    path: "",
    rootPassword: "",
    loadError: "",
    notice: null,
    saving: false,
  },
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
    structureError: "",
    customQuery: "",
    queryResult: null,
    error: null,
    loading: false,
    queryEditor: null,
    showCreateDbModal: false,
    newDbName: "",
    createError: "",
  },
  message: "",
  messageDetail: "", // words beside the message: the reason, or where a backup went
  status: "",
};

// Filled by the entry module: every action by name, including those whose
// module is loaded on first use.
export const Actions = {};

let update = () => {};
export function setUpdate(fn) {
  update = fn;
}

let initConfigEditor = () => {};
export function setInitMonaco(fn) {
  initConfigEditor = fn;
}
export function initMonaco() {
  initConfigEditor();
}

// One action of the MySQL API: the shared request helper's reply
// ({ ok, data, message }), the action's own reply in `data`.
export function mysqlApi(body) {
  return api("/api/mysql", body);
}

// The message box of the popups: green for success, red for error, neutral otherwise.
export function messageClass(status) {
  if (status === "success") return "text-success";
  if (status === "error") return "text-danger";
  return "text-muted";
}

// A line of outcome under a bar of buttons: { ok, text, detail } or null. The
// detail (the reason behind a fixed sentence) goes under it, apart.
export function Notice(notice) {
  if (!notice) return "";
  return html`<div class="my-message ${notice.ok ? "text-success" : "text-danger"}" role=${notice.ok ? "status" : "alert"}>${notice.text}</div>${
    notice.detail ? html`<div class="my-message-detail">${notice.detail}</div>` : ""
  }`;
}

// A call that got no JSON reply (the network failed, or the server answered
// in plain text): the popups call this a failure to connect.
export function callFailed(reply) {
  return reply.data === null || typeof reply.data !== "object";
}

// The `detail` member of a reply, or "".
export function detailOf(reply) {
  return typeof reply.data?.detail === "string" ? reply.data.detail : "";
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
      <button type="button" class="btn btn-sm btn-success" title="Restart MySQL" ?disabled=${state.serviceBusy} @click=${() => Actions.restartService()}>(RE)START</button>
      <button type="button" class="btn btn-sm btn-danger" title="Stop MySQL" ?disabled=${state.serviceBusy} @click=${() => Actions.stopService()}>STOP</button>
    </div>`;
}

export function Panel(title, content) {
  return html`
    <section class="card my-panel">
      <header class="my-panel-head">
        <h2 class="my-panel-title">${title}</h2>
        ${ServiceHeader()}
      </header>
      ${state.serviceNotice ? html`<div class="my-panel-notice">${Notice(state.serviceNotice)}</div>` : ""}
      <div class="my-panel-body">${content}</div>
    </section>`;
}

export function redraw() {
  update();
}
