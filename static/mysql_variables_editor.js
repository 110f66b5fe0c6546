// Configuration tab: the server's configuration file in an editor, three
// presets, and a save that restarts the server.
import { state, Actions, api, loadMonaco } from "/static/mysql_shared.js";
import { renderVersions, formatSaved } from "/static/versions.js";

const html = (strings, ...values) => window.html(strings, ...values);

let update = () => {};
export function setUpdate(fn) { update = fn; }

export const Presets = {
  default: [
    "[mysqld]",
    "user = mysql",
    "bind-address = 127.0.0.1",
    "mysqlx-bind-address = 127.0.0.1",
    "key_buffer_size = 16M",
    "myisam-recover-options = BACKUP",
    "log_error = /var/log/mysql/error.log",
    "max_binlog_size = 100M",
  ].join("\n"),
  development: [
    "[mysqld]",
    "user = mysql",
    "bind-address = 0.0.0.0",
    "mysqlx-bind-address = 0.0.0.0",
    "key_buffer_size = 64M",
    "max_allowed_packet = 64M",
    "thread_stack = 192K",
    "thread_cache_size = 8",
    "myisam-recover-options = BACKUP",
    "max_connections = 100",
    "table_open_cache = 400",
    "log_error = /var/log/mysql/error.log",
    "slow_query_log = 1",
    "slow_query_log_file = /var/log/mysql/mysql-slow.log",
    "long_query_time = 1",
    "# Development tweaks",
    "skip-name-resolve",
    "innodb_buffer_pool_size = 256M",
  ].join("\n"),
  production: [
    "[mysqld]",
    "user = mysql",
    "bind-address = 127.0.0.1",
    "mysqlx-bind-address = 127.0.0.1",
    "key_buffer_size = 256M",
    "max_allowed_packet = 128M",
    "thread_stack = 256K",
    "thread_cache_size = 16",
    "myisam-recover-options = BACKUP",
    "max_connections = 500",
    "table_open_cache = 2000",
    "log_error = /var/log/mysql/error.log",
    "slow_query_log = 1",
    "slow_query_log_file = /var/log/mysql/mysql-slow.log",
    "long_query_time = 2",
    "# Production performance",
    "innodb_buffer_pool_size = 1G",
    "innodb_log_file_size = 256M",
    "innodb_flush_log_at_trx_commit = 1",
    "innodb_file_per_table = 1",
    "skip-name-resolve",
  ].join("\n"),
};

export function ConfigView() {
  const c = state.configEditor;
  return html`
    <div class="my-bar">
      <label class="my-inline">
        <span class="label">ROOT PASSWORD</span>
        <input class="input" type="password" .value=${c.rootPassword} @input=${(e) => { c.rootPassword = e.target.value; }}>
      </label>
      <button type="button" class="btn btn-primary" title="Load the file again, discarding edits" @click=${() => Actions.fetchConfig()}>LOAD CONFIG</button>
      <span class="label my-presets-label">PRESETS:</span>
      <button type="button" class="btn btn-sm btn-ghost" @click=${() => Actions.applyPreset("default")}>DEFAULT</button>
      <button type="button" class="btn btn-sm btn-ghost" @click=${() => Actions.applyPreset("development")}>DEVELOPMENT</button>
      <button type="button" class="btn btn-sm btn-ghost" @click=${() => Actions.applyPreset("production")}>PRODUCTION</button>
      <button type="button" class="btn btn-danger my-push" @click=${() => Actions.saveConfig()}>SAVE & RESTART MYSQL</button>
    </div>
    ${c.loadError ? html`<div class="text-danger" role="alert">${c.loadError}</div>` : ""}
    <div id="mysql-config-editor" class="my-editor"></div>
    ${renderVersions({ versions: c.versions, onShow: showVersion, onRestore: restoreVersion, shown: c.shown, error: c.versionsError })}`;
}

// Makes the editor anew from the last loaded text, an earlier one going
// first, then loads the file as it is on disk and its previous versions.
export async function initMonaco() {
  const c = state.configEditor;
  const box = document.getElementById("mysql-config-editor");
  if (!box) return;
  const monaco = await loadMonaco();
  if (c.instance) c.instance.dispose();
  c.instance = null;
  if (!box.isConnected) return;
  c.instance = monaco.editor.create(box, {
    value: c.content,
    language: "ini",
    theme: "vs-dark",
    automaticLayout: true,
    minimap: { enabled: false },
  });
  fetchConfig();
  fetchVersions();
}

// The file as it is on disk, into the editor (edits are discarded).
export async function fetchConfig() {
  const c = state.configEditor;
  try {
    const reply = await api({ action: "read_config" });
    if (reply.status !== "success") throw new Error(reply.message);
    c.content = reply.message;
    c.loadError = "";
    c.shown = null;
    if (c.instance) c.instance.setValue(reply.message);
  } catch (err) {
    c.loadError = "Could not load the configuration: " + (err.message || err);
  }
  update();
}

export async function fetchVersions() {
  const c = state.configEditor;
  try {
    const reply = await api({ action: "versions" });
    if (reply.status !== "success") throw new Error(reply.message);
    c.versions = reply.versions;
    c.versionsError = "";
  } catch (err) {
    c.versionsError = "Could not list the previous versions: " + (err.message || err);
  }
  update();
}

async function readVersion(version) {
  const reply = await api({ action: "read_version", id: version.id });
  if (reply.status !== "success") throw new Error(reply.message);
  return reply.content;
}

async function showVersion(version) {
  const c = state.configEditor;
  try {
    const content = await readVersion(version);
    if (c.instance) c.instance.setValue(content);
    c.shown = version.id;
    update();
  } catch (err) {
    window.alert(err.message || String(err));
  }
}

// Goes through the same save as the editor: the server restarts with it and
// the file goes back when the server does not start.
async function restoreVersion(version) {
  if (!window.confirm(`Restore the version saved ${formatSaved(version.saved)}? The current configuration is kept as a previous version.`)) return;
  try {
    await save(await readVersion(version));
  } catch (err) {
    window.alert(err.message || String(err));
  }
}

// A refused save shows the server's reason; the editor keeps its text.
export async function saveConfig() {
  const c = state.configEditor;
  if (!c.instance) return;
  await save(c.instance.getValue());
}

async function save(content) {
  try {
    // A refusal of the request itself (an empty file) is plain text: shown as it is.
    const res = await fetch("/api/mysql", { method: "POST", body: JSON.stringify({ action: "save_config", content }) });
    const text = await res.text();
    let reply;
    try { reply = JSON.parse(text); } catch { reply = { status: "error", message: text.trim() }; }
    window.alert(reply.message);
    if (reply.status === "success") await fetchConfig();
  } catch (err) {
    window.alert("Save failed: " + (err.message || err));
  }
  fetchVersions();
  setTimeout(() => Actions.fetchStatus(), 2000);
}

export function applyPreset(name) {
  const c = state.configEditor;
  const text = Presets[name];
  if (text === undefined || !c.instance) return;
  if (!window.confirm(`Replace the whole file with the ${name.toUpperCase()} preset?`)) return;
  c.instance.setValue(text);
}
