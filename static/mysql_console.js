// Console tab: a connection of the web session to any MySQL account, a tree
// of databases and tables, table data and structure, database creation and
// dropping, and a SQL editor for read-only statements.
import { html } from "/static/lit-html.js";
import { confirmAction } from "/static/dialog.js";
import { createEditor } from "/static/editor.js";
import { state, Actions, mysqlApi } from "/static/mysql_shared.js";

let update = () => {};
export function setUpdate(fn) {
  update = fn;
}

const c = () => state.console;
const quoted = (name) => "`" + name + "`";

function ResultTable(result) {
  return html`
    <div class="table-wrap my-scroll">
      <table class="table my-result">
        <thead><tr>${result.columns.map((col) => html`<th>${col}</th>`)}</tr></thead>
        <tbody>
          ${result.rows.map(
            (row) =>
              html`<tr>${result.columns.map((col) => {
                const v = row[col];
                return v === null || v === undefined
                  ? html`<td class="my-null">NULL</td>`
                  : html`<td class="mono">${v}</td>`;
              })}</tr>`,
          )}
        </tbody>
      </table>
    </div>`;
}

function ConnectionPart() {
  const s = c();
  if (s.connected) {
    return html`
      <div class="my-conn">
        <div class="text-success mono my-conn-state">CONNECTED</div>
        <div class="mono text-muted my-conn-who">${s.username}@${s.host}</div>
        <button type="button" class="btn btn-sm btn-danger" @click=${() => Actions.consoleDisconnect()}>DISCONNECT</button>
      </div>`;
  }
  return html`
    <div class="my-conn">
      <label class="my-field"><span class="label">USERNAME</span>
        <input class="input" type="text" .value=${s.username} @input=${(e) => {
          s.username = e.target.value;
        }}></label>
      <label class="my-field"><span class="label">PASSWORD</span>
        <input class="input" type="password" .value=${s.password} @input=${(e) => {
          s.password = e.target.value;
        }}
          @keydown=${(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              Actions.consoleConnect();
            }
          }}></label>
      <label class="my-field"><span class="label">HOST</span>
        <input class="input" type="text" .value=${s.host} @input=${(e) => {
          s.host = e.target.value;
        }}></label>
      <label class="my-field"><span class="label">PORT</span>
        <input class="input" type="number" .value=${String(Number.isNaN(s.port) ? "" : s.port)} @input=${(e) => {
          s.port = parseInt(e.target.value, 10);
        }}></label>
      ${s.error ? html`<div class="text-danger my-error">${s.error}</div>` : ""}
      <button type="button" class="btn btn-primary" ?disabled=${s.loading} @click=${() => Actions.consoleConnect()}>${s.loading ? "CONNECTING..." : "CONNECT"}</button>
    </div>`;
}

function Tree() {
  const s = c();
  if (!s.connected) return html`<div class="text-dim my-tree-empty">Not connected</div>`;
  return html`
    ${s.error ? html`<div class="text-danger my-error" role="alert">${s.error}</div>` : ""}
    <div class="my-tree">
      <div class="my-tree-head">
        <span class="label">DATABASES</span>
        <button type="button" class="btn btn-sm btn-ghost" title="Create Database" @click=${() => {
          s.showCreateDbModal = true;
          s.createError = "";
          update();
        }}>+</button>
      </div>
      ${s.databases.length === 0 ? html`<div class="text-dim my-tree-empty">No databases found</div>` : ""}
      ${s.databases.map((db) => {
        const open = s.expandedDatabases.has(db.name);
        const selected = s.selectedDatabase === db.name;
        return html`
          <div class="my-tree-db">
            <div class="my-tree-line ${selected ? "selected" : ""}" data-db=${db.name}>
              <button type="button" class="my-toggle" @click=${() => Actions.toggleDatabaseExpanded(db.name)}>${open ? "▼" : "▶"}</button>
              <button type="button" class="my-tree-name" @click=${() => Actions.consoleSelectDatabase(db.name)}>${db.name}</button>
            </div>
            ${
              open && selected
                ? html`
              <div class="my-tree-tables">
                ${s.tables.length === 0 ? html`<div class="text-dim my-tree-empty">No tables found</div>` : ""}
                ${s.tables.map(
                  (t) => html`
                  <button type="button" class="my-tree-table ${s.selectedTable === t.name ? "selected" : ""}" data-table=${t.name}
                    @click=${() => Actions.consoleSelectTable(t.name)}>${t.name}</button>`,
                )}
              </div>`
                : ""
            }
          </div>`;
      })}
    </div>`;
}

function StructureTable(columns) {
  return html`
    <div class="table-wrap my-scroll">
      <table class="table my-structure">
        <thead><tr><th>COLUMN</th><th>TYPE</th><th>NULL</th><th>KEY</th><th>DEFAULT</th><th>EXTRA</th></tr></thead>
        <tbody>
          ${columns.map(
            (col) => html`
            <tr>
              <td class="mono">${col.field}</td>
              <td class="mono">${col.type}</td>
              <td>${col.null}</td>
              <td>${col.key}</td>
              <td>${col.default === "" ? html`<span class="my-null">NULL</span>` : col.default}</td>
              <td>${col.extra}</td>
            </tr>`,
          )}
        </tbody>
      </table>
    </div>`;
}

function TableView() {
  const s = c();
  let body;
  if (s.loading) {
    body = html`<div class="text-dim my-center">Loading...</div>`;
  } else if (s.viewMode === "structure" && s.structureError) {
    body = html`<div class="text-danger my-error" role="alert">${s.structureError}</div>`;
  } else if (s.viewMode === "structure" && s.tableStructure) {
    body = StructureTable(s.tableStructure);
  } else if (s.viewMode === "data" && s.tableData) {
    const d = s.tableData;
    if (d.error) {
      body = html`<div class="text-danger my-error">${d.error}</div>`;
    } else {
      const rows = d.rows || [];
      body = html`
        ${ResultTable({ columns: d.columns || [], rows })}
        ${rows.length === 0 ? html`<div class="text-dim my-center">No data found.</div>` : ""}
        <div class="text-dim my-count">Showing ${rows.length} rows (limited to 100)</div>`;
    }
  } else {
    body = html`<div class="text-dim my-center">Select a table to view</div>`;
  }
  return html`
    <div class="my-table-head">
      <span class="label">TABLE:</span>
      <span class="mono my-table-name">${s.selectedDatabase}.${s.selectedTable}</span>
      <div class="my-push my-mode">
        <button type="button" class="btn btn-sm ${s.viewMode === "structure" ? "btn-primary" : "btn-ghost"}"
          @click=${() => {
            s.viewMode = "structure";
            update();
            Actions.consoleLoadTableStructure();
          }}>STRUCTURE</button>
        <button type="button" class="btn btn-sm ${s.viewMode === "data" ? "btn-primary" : "btn-ghost"}"
          @click=${() => {
            s.viewMode = "data";
            update();
          }}>DATA</button>
      </div>
    </div>
    ${body}`;
}

function UpperArea() {
  const s = c();
  if (s.selectedDatabase && s.selectedTable) return TableView();
  if (s.selectedDatabase) {
    return html`
      <div class="my-db-view">
        <div class="my-db-icon">🗄️</div>
        <div class="mono my-db-name">${s.selectedDatabase}</div>
        <div class="text-dim">${s.tables.length === 0 ? "No tables found in this database" : "Select a table from the sidebar to view its data"}</div>
        <div class="my-db-actions">
          <span class="label">DATABASE ACTIONS</span>
          <button type="button" class="btn btn-sm btn-danger" @click=${() => Actions.consoleDropDatabase(s.selectedDatabase)}>DROP DATABASE</button>
        </div>
      </div>`;
  }
  return html`<div class="text-dim my-center">${s.connected ? "Select a database or run a custom query" : "Connect to MySQL to start"}</div>`;
}

function QueryResult() {
  const r = c().queryResult;
  if (!r) return "";
  let body;
  if (r.error) body = html`<div class="text-danger my-error">${r.error}</div>`;
  else if (r.columns && r.rows) {
    body = html`${ResultTable(r)}${r.rows.length === 0 ? html`<div class="text-dim my-center">No results returned.</div>` : ""}`;
  } else body = html`<div class="text-dim">No result data available.</div>`;
  return html`<div class="my-query-result">${body}</div>`;
}

function QueryArea() {
  const s = c();
  if (!s.connected) return "";
  return html`
    <div class="my-query">
      <div class="my-query-head">
        <span class="label">SQL_QUERY (SELECT, SHOW, DESCRIBE, EXPLAIN)</span>
        <button type="button" class="btn btn-sm btn-success" ?disabled=${s.loading} @click=${() => Actions.consoleRunQuery()}>${s.loading ? "RUNNING..." : "RUN"}</button>
      </div>
      <div id="mysql-query-editor" class="my-query-editor"></div>
      ${QueryResult()}
    </div>`;
}

function CreateDialog() {
  const s = c();
  if (!s.showCreateDbModal) return "";
  return html`
    <div class="my-overlay">
      <div class="card my-modal" role="dialog" aria-label="CREATE_DATABASE">
        <h3 class="my-modal-title">CREATE_DATABASE</h3>
        <label class="my-field"><span class="label">DATABASE NAME</span>
          <input class="input" type="text" placeholder="my_database" .value=${s.newDbName}
            @input=${(e) => {
              s.newDbName = e.target.value;
            }}
            @keydown=${(e) => {
              if (e.key === "Enter") Actions.consoleCreateDatabase();
            }}></label>
        ${s.createError ? html`<div class="my-message text-danger" role="alert">${s.createError}</div>` : ""}
        <div class="my-modal-buttons">
          <button type="button" class="btn btn-success" ?disabled=${s.loading} @click=${() => Actions.consoleCreateDatabase()}>CREATE</button>
          <button type="button" class="btn btn-ghost" @click=${() => {
            s.showCreateDbModal = false;
            s.newDbName = "";
            s.createError = "";
            update();
          }}>CANCEL</button>
        </div>
      </div>
    </div>`;
}

export function ConsoleView() {
  return html`
    <div class="my-console">
      <aside class="my-console-side">
        ${ConnectionPart()}
        ${Tree()}
      </aside>
      <div class="my-console-main">
        <div class="my-upper">${UpperArea()}</div>
        ${QueryArea()}
      </div>
    </div>
    ${CreateDialog()}`;
}

// What a failed action leaves in `error`: the reply's message as the server
// wrote it; when no JSON reply came, `prefix` and the reason.
function errorOf(reply, prefix) {
  const said = reply.data && typeof reply.data === "object" ? reply.data.message : undefined;
  return typeof said === "string" ? said : prefix + reply.message;
}

async function consoleConnect() {
  const s = c();
  s.loading = true;
  s.error = null;
  update();
  const reply = await mysqlApi({
    action: "console_connect",
    username: s.username,
    password: s.password,
    host: s.host,
    port: s.port,
  });
  s.loading = false;
  if (reply.ok) {
    s.connected = true;
    s.databases = [];
    s.tables = [];
    s.selectedDatabase = null;
    s.selectedTable = null;
    update();
    Actions.consoleListDatabases();
    setTimeout(() => Actions.initQueryMonaco(), 100);
  } else {
    s.error = errorOf(reply, "Connection failed: ");
  }
  update();
}

async function consoleDisconnect() {
  const s = c();
  await mysqlApi({ action: "console_disconnect" }); // closed here whatever the reply
  if (s.queryEditor) s.queryEditor.dispose();
  s.queryEditor = null;
  s.connected = false;
  s.databases = [];
  s.tables = [];
  s.selectedDatabase = null;
  s.selectedTable = null;
  s.tableData = null;
  s.tableStructure = null;
  s.expandedDatabases = new Set();
  s.password = "";
  s.customQuery = "";
  s.queryResult = null;
  s.error = null;
  update();
}

async function consoleListDatabases() {
  const s = c();
  const reply = await mysqlApi({ action: "console_list_databases" });
  if (reply.ok) s.databases = reply.data.data || [];
  else s.error = errorOf(reply, "Failed to list databases: ");
  update();
}

async function consoleSelectDatabase(name) {
  const s = c();
  s.selectedDatabase = name;
  s.selectedTable = null;
  s.tables = [];
  s.tableData = null;
  s.tableStructure = null;
  setQueryEditor("SHOW TABLES FROM " + quoted(name));
  update();
  const reply = await mysqlApi({ action: "console_list_tables", database: name });
  if (reply.ok) s.tables = reply.data.data || [];
  else s.error = errorOf(reply, "Failed to list tables: ");
  update();
}

function toggleDatabaseExpanded(name) {
  const s = c();
  if (s.expandedDatabases.has(name)) {
    s.expandedDatabases.delete(name);
  } else {
    s.expandedDatabases.add(name);
    if (s.selectedDatabase === name && s.tables.length === 0) consoleSelectDatabase(name);
  }
  update();
}

async function consoleSelectTable(name) {
  const s = c();
  s.selectedTable = name;
  s.viewMode = "data";
  s.tableData = null;
  s.tableStructure = null;
  s.structureError = "";
  setQueryEditor("SELECT * FROM " + quoted(s.selectedDatabase) + "." + quoted(name) + " LIMIT 100");
  update();
  await consoleLoadTableData();
}

async function consoleLoadTableData() {
  const s = c();
  if (!s.selectedDatabase || !s.selectedTable) return;
  s.loading = true;
  update();
  const reply = await mysqlApi({ action: "console_table_data", database: s.selectedDatabase, query: s.selectedTable });
  if (reply.ok) s.tableData = reply.data.data;
  else s.tableData = { error: errorOf(reply, "Failed to load table data: ") };
  s.loading = false;
  update();
}

async function consoleLoadTableStructure() {
  const s = c();
  if (!s.selectedDatabase || !s.selectedTable) return;
  s.loading = true;
  setQueryEditor("DESCRIBE " + quoted(s.selectedDatabase) + "." + quoted(s.selectedTable));
  update();
  const reply = await mysqlApi({
    action: "console_table_structure",
    database: s.selectedDatabase,
    query: s.selectedTable,
  });
  if (reply.ok) {
    s.tableStructure = reply.data.data || [];
    s.structureError = "";
  } else {
    s.tableStructure = null;
    s.structureError = errorOf(reply, "Failed to load table structure: ");
  }
  s.loading = false;
  update();
}

async function consoleRunQuery() {
  const s = c();
  if (!s.customQuery.trim()) return;
  s.loading = true;
  update();
  // Whatever refused the statement (the panel, the server, the network) is
  // its result: the words go where the rows would have gone.
  const reply = await mysqlApi({ action: "console_run_query", query: s.customQuery });
  s.queryResult = reply.ok ? reply.data.data : { error: errorOf(reply, "Query failed: ") };
  s.loading = false;
  update();
  // The result may be below the fold (under the terminal panel): bring it up.
  document.querySelector(".my-query-result")?.scrollIntoView({ block: "nearest" });
}

async function consoleCreateDatabase() {
  const s = c();
  if (!s.newDbName.trim()) {
    s.createError = "Database name is required";
    update();
    return;
  }
  s.loading = true;
  s.createError = "";
  update();
  const reply = await mysqlApi({ action: "console_create_database", database: s.newDbName });
  s.loading = false;
  if (reply.ok) {
    s.newDbName = "";
    s.showCreateDbModal = false;
    await consoleListDatabases();
  } else {
    s.createError = "Failed to create database: " + reply.message;
  }
  update();
}

async function consoleDropDatabase(name) {
  const s = c();
  const yes = await confirmAction({
    title: "DROP DATABASE",
    message: `Are you sure you want to DROP database "${name}"? This will delete ALL tables and data permanently.`,
    confirm: "DROP",
  });
  if (!yes) return;
  s.error = null;
  const reply = await mysqlApi({ action: "console_drop_database", database: name });
  if (reply.ok) {
    if (s.selectedDatabase === name) {
      s.selectedDatabase = null;
      s.selectedTable = null;
      s.tables = [];
      s.tableData = null;
      s.tableStructure = null;
    }
    await consoleListDatabases();
  } else {
    s.error = "Failed to drop database: " + reply.message;
  }
  update();
}

let queryGeneration = 0;

// The editor lives in its area for as long as the area is on the page; after
// the tab was left, a new one is made there with the current text.
async function initQueryMonaco() {
  const s = c();
  const box = document.getElementById("mysql-query-editor");
  if (!box) return;
  if (s.queryEditor && box.contains(s.queryEditor.getContainerDomNode())) return;
  const mine = ++queryGeneration;
  const editor = await createEditor(box, {
    value: s.customQuery,
    language: "sql",
    options: {
      minimap: { enabled: false },
      fontSize: 14,
      lineHeight: 20,
      padding: { top: 10 },
      scrollbar: { vertical: "auto", horizontal: "auto" },
    },
  });
  // Another call made one meanwhile, or the area is gone: this one is not wanted.
  if (mine !== queryGeneration || !box.isConnected) {
    editor.dispose();
    return;
  }
  if (s.queryEditor) s.queryEditor.dispose();
  if (editor.getValue() !== s.customQuery) editor.setValue(s.customQuery); // changed while the editor was made
  editor.onDidChangeModelContent(() => {
    s.customQuery = editor.getValue();
  });
  s.queryEditor = editor;
}

function setQueryEditor(text) {
  const s = c();
  s.customQuery = text;
  if (s.queryEditor && s.queryEditor.getValue() !== text) s.queryEditor.setValue(text);
}

export const consoleActions = {
  consoleConnect,
  consoleDisconnect,
  consoleListDatabases,
  consoleSelectDatabase,
  toggleDatabaseExpanded,
  consoleSelectTable,
  consoleLoadTableData,
  consoleLoadTableStructure,
  consoleRunQuery,
  consoleCreateDatabase,
  consoleDropDatabase,
  initQueryMonaco,
  setQueryEditor,
};
