// Configuration tab: the server's configuration file in an editor, three
// presets, and a save that restarts the server.
import { html } from "/static/lit-html.js";
import { confirmAction } from "/static/dialog.js";
import { createEditor } from "/static/editor.js";
import { state, Actions, mysqlApi, Notice, detailOf } from "/static/mysql_shared.js";
import { renderVersions, formatSaved } from "/static/versions.js";

let update = () => {};
export function setUpdate(fn) {
  update = fn;
}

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
        <input class="input" type="password" .value=${c.rootPassword} @input=${(e) => {
          c.rootPassword = e.target.value;
        }}>
      </label>
      <button type="button" class="btn btn-primary" title="Load the file again, discarding edits" @click=${() => Actions.fetchConfig()}>LOAD CONFIG</button>
      <span class="label my-presets-label">PRESETS:</span>
      <button type="button" class="btn btn-sm btn-ghost" @click=${() => Actions.applyPreset("default")}>DEFAULT</button>
      <button type="button" class="btn btn-sm btn-ghost" @click=${() => Actions.applyPreset("development")}>DEVELOPMENT</button>
      <button type="button" class="btn btn-sm btn-ghost" @click=${() => Actions.applyPreset("production")}>PRODUCTION</button>
      <button type="button" class="btn btn-danger my-push" ?disabled=${c.saving} @click=${() => Actions.saveConfig()}>${c.saving ? "SAVING..." : "SAVE & RESTART MYSQL"}</button>
    </div>
    ${c.loadError ? html`<div class="text-danger" role="alert">${c.loadError}</div>` : ""}
    ${Notice(c.notice)}
    <div class="my-config-file text-dim" id="mysql-config-file">${c.path ? "FILE: " + c.path : c.loadError ? "" : "Loading the configuration file..."}</div>
    <div id="mysql-config-editor" class="my-editor"></div>
    ${renderVersions({ versions: c.versions, onShow: showVersion, onRestore: restoreVersion, shown: c.shown, error: c.versionsError })}`;
}

// Makes the editor anew from the last loaded text, an earlier one going
// first, then loads the file as it is on disk and its previous versions.
let generation = 0;
export async function initMonaco() {
  const c = state.configEditor;
  const box = document.getElementById("mysql-config-editor");
  if (!box) return;
  const mine = ++generation;
  // Read-only until the file on disk has arrived: what is typed before would be replaced.
  const editor = await createEditor(box, {
    value: c.content,
    language: "ini",
    readOnly: true,
    options: { minimap: { enabled: false } },
  });
  // A later call (the tab left and opened again) or a box gone: this editor is not wanted.
  if (mine !== generation || !box.isConnected) {
    editor.dispose();
    return;
  }
  if (c.instance) c.instance.dispose();
  c.instance = editor;
  fetchConfig();
  fetchVersions();
}

// The file as it is on disk, into the editor (edits are discarded).
export async function fetchConfig() {
  const c = state.configEditor;
  const reply = await mysqlApi({ action: "read_config" });
  if (reply.ok) {
    c.content = reply.message;
    c.path = reply.data?.data?.path || "";
    c.loadError = "";
    c.shown = null;
    if (c.instance) {
      c.instance.setValue(reply.message);
      c.instance.updateOptions({ readOnly: false });
    }
  } else {
    c.loadError = "Could not load the configuration: " + reply.message;
    // Nothing arrived that typing could lose.
    if (c.instance) c.instance.updateOptions({ readOnly: false });
  }
  update();
}

export async function fetchVersions() {
  const c = state.configEditor;
  const reply = await mysqlApi({ action: "versions" });
  if (reply.ok) {
    c.versions = reply.data.versions;
    c.versionsError = "";
  } else {
    c.versionsError = "Could not list the previous versions: " + reply.message;
  }
  update();
}

// The text of a version, or null when it could not be read (the reason shown).
async function readVersion(version) {
  const c = state.configEditor;
  const reply = await mysqlApi({ action: "read_version", id: version.id });
  if (reply.ok) return reply.data.content;
  c.notice = { ok: false, text: reply.message };
  update();
  return null;
}

async function showVersion(version) {
  const c = state.configEditor;
  const content = await readVersion(version);
  if (content === null) return;
  if (c.instance) c.instance.setValue(content);
  c.shown = version.id;
  update();
}

// Goes through the same save as the editor: the server restarts with it and
// the file goes back when the server does not start.
async function restoreVersion(version) {
  const yes = await confirmAction({
    title: "RESTORE CONFIGURATION",
    message: `Restore the version saved ${formatSaved(version.saved)} and restart MySQL? The current configuration is kept as a previous version.`,
    confirm: "RESTORE",
  });
  if (!yes) return;
  const content = await readVersion(version);
  if (content !== null) await save(content);
}

// A refused save shows the server's reason; the editor keeps its text.
export async function saveConfig() {
  const c = state.configEditor;
  if (!c.instance) return;
  const yes = await confirmAction({
    title: "SAVE & RESTART MYSQL",
    message:
      "Save this configuration and restart MySQL? Open connections are cut; a configuration the server refuses is put back.",
    confirm: "SAVE & RESTART",
  });
  if (yes) await save(c.instance.getValue());
}

async function save(content) {
  const c = state.configEditor;
  c.saving = true;
  c.notice = null;
  update();
  const reply = await mysqlApi({ action: "save_config", content });
  c.saving = false;
  c.notice = { ok: reply.ok, text: reply.message, detail: detailOf(reply) };
  if (reply.ok) await fetchConfig();
  update();
  fetchVersions();
  Actions.fetchStatus();
}

export async function applyPreset(name) {
  const c = state.configEditor;
  const text = Presets[name];
  if (text === undefined || !c.instance) return;
  const yes = await confirmAction({
    title: "APPLY PRESET",
    message: `Replace the whole file with the ${name.toUpperCase()} preset? Nothing is saved until SAVE & RESTART MYSQL.`,
    confirm: "REPLACE",
    danger: false,
  });
  if (yes) c.instance.setValue(text);
}
