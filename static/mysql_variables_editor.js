// Configuration tab: the server's configuration file in an editor, three
// presets, and a save that restarts the server.
import { html } from "/static/lit-html.js";
import { confirmAction } from "/static/dialog.js";
import { ConfigEditor } from "/static/config_editor.js";
import { state, Actions, mysqlApi, Notice, detailOf } from "/static/mysql_shared.js";
import { formatSaved } from "/static/versions.js";

let update = () => {};
export function setUpdate(fn) {
  update = fn;
}

// The file in the editor with its previous versions; a restored version goes
// through the same save as the editor: the server restarts with it and the
// file goes back when the server does not start.
const editor = new ConfigEditor({
  call: mysqlApi,
  language: "ini",
  onChange: () => update(),
  ask: (version) =>
    confirmAction({
      title: "RESTORE CONFIGURATION",
      message: `Restore the version saved ${formatSaved(version.saved)} and restart MySQL? The current configuration is kept as a previous version.`,
      confirm: "RESTORE",
    }),
  save: (content) => save(content),
});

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
    ${editor.view({ id: "mysql-config-editor", className: "my-editor" })}`;
}

// Makes the editor anew from the last loaded text, then loads the file as it
// is on disk and its previous versions. Read-only until the file on disk has
// arrived: what is typed before would be replaced.
let generation = 0;
export async function initMonaco() {
  const c = state.configEditor;
  if (!document.getElementById("mysql-config-editor")) return;
  const mine = ++generation;
  await editor.open({ value: c.content, readOnly: true });
  // A later call (the tab left and opened again): that one loads.
  if (mine !== generation) return;
  fetchConfig();
  editor.loadVersions();
}

// The file as it is on disk, into the editor (edits are discarded).
export async function fetchConfig() {
  const c = state.configEditor;
  const reply = await mysqlApi({ action: "read_config" });
  if (reply.ok) {
    c.content = reply.message;
    c.path = reply.data?.data?.path || "";
    c.loadError = "";
    editor.setValue(reply.message);
    editor.back();
  } else {
    c.loadError = "Could not load the configuration: " + reply.message;
  }
  // Nothing typed can be lost now: the file arrived, or nothing will.
  editor.setReadOnly(false);
  update();
}

// A refused save shows the server's reason; the editor keeps its text.
export async function saveConfig() {
  if (!editor.model) return;
  const yes = await confirmAction({
    title: "SAVE & RESTART MYSQL",
    message:
      "Save this configuration and restart MySQL? Open connections are cut; a configuration the server refuses is put back.",
    confirm: "SAVE & RESTART",
  });
  if (yes) await save(editor.getValue());
}

// True when the file was kept.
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
  editor.loadVersions();
  Actions.fetchStatus();
  return reply.ok;
}

export async function applyPreset(name) {
  const text = Presets[name];
  if (text === undefined || !editor.model) return;
  const yes = await confirmAction({
    title: "APPLY PRESET",
    message: `Replace the whole file with the ${name.toUpperCase()} preset? Nothing is saved until SAVE & RESTART MYSQL.`,
    confirm: "REPLACE",
    danger: false,
  });
  if (yes) editor.setValue(text);
}
