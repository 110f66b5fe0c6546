// General tab: root password and backups, each behind its popup; the
// backups tab: the backups folder's dumps, each downloadable.
import { html } from "/static/lit-html.js";
import { state, Actions, mysqlApi, messageClass, callFailed } from "/static/mysql_shared.js";
import { formatSaved, formatSize } from "/static/versions.js";

let update = () => {};
export function setUpdate(fn) {
  update = fn;
}

export function GeneralView() {
  return html`
    <div class="my-cards">
      <div class="my-subcard">
        <h3 class="my-subcard-title">ROOT_ACCESS</h3>
        <p class="text-muted">Manage the primary MySQL root account credentials.</p>
        <button type="button" class="btn btn-primary my-caps" @click=${() => Actions.openPasswordPopup()}>Change Root Password</button>
      </div>
      <div class="my-subcard">
        <h3 class="my-subcard-title">DATABASE_BACKUP</h3>
        <p class="text-muted">Create and manage compressed SQL dumps of your databases.</p>
        <button type="button" class="btn btn-success my-caps" ?disabled=${state.backupRunning}
          @click=${() => Actions.openBackupPopup()}>${state.backupRunning ? "Backup Running..." : "Run Backup Sequence"}</button>
      </div>
    </div>`;
}

// The date a backup was last written, as the versions lists write theirs.
const backupDate = (seconds) => formatSaved(new Date(seconds * 1000).toISOString().replace(/\.\d+Z$/, "Z"));

export function BackupsView() {
  const b = state.backups;
  let body;
  if (b.error) body = html`<div class="my-message text-danger" role="alert">${b.error}</div>`;
  else if (b.list === null) body = html`<div class="text-dim my-center">Loading...</div>`;
  else if (b.list.length === 0) body = html`<div class="text-dim my-center">No backups yet.</div>`;
  else {
    body = html`
      <div class="table-wrap">
        <table class="table my-backups">
          <thead><tr><th>NAME</th><th class="num">SIZE</th><th>DATE</th><th></th></tr></thead>
          <tbody>
            ${b.list.map(
              (f) => html`
              <tr data-backup=${f.name}>
                <td class="mono my-backup-name">${f.name}</td>
                <td class="num my-nowrap">${formatSize(f.size)}</td>
                <td class="mono my-nowrap">${backupDate(f.modified)}</td>
                <td class="my-backup-op">
                  <a class="btn btn-sm btn-primary" href=${"/api/files?path=" + encodeURIComponent(f.path)} download=${f.name}
                    aria-label=${"Download " + f.name}>DOWNLOAD</a>
                </td>
              </tr>`,
            )}
          </tbody>
        </table>
      </div>`;
  }
  return html`
    <div class="my-bar">
      <span class="my-path my-backups-folder mono text-dim">${b.folder ? html`Folder: ${b.folder}` : ""}</span>
      <button type="button" class="btn" @click=${() => Actions.fetchBackups()}>REFRESH</button>
      <button type="button" class="btn btn-success" ?disabled=${state.backupRunning}
        @click=${() => Actions.openBackupPopup()}>${state.backupRunning ? "BACKUP RUNNING..." : "NEW BACKUP"}</button>
    </div>
    <p class="text-muted my-backups-note">A backup named without a folder is written here, newest first below.</p>
    ${body}`;
}

export async function fetchBackups() {
  const b = state.backups;
  const reply = await mysqlApi({ action: "list_backups" });
  if (reply.ok) {
    b.folder = reply.data.data.folder;
    b.list = reply.data.data.backups;
    b.error = "";
  } else {
    b.error = "Could not list the backups: " + reply.message;
  }
  update();
}

function MessageBox() {
  if (!state.message) return "";
  return html`<div class="my-message ${messageClass(state.status)}" role="status">${state.message}</div>${
    state.messageDetail ? html`<div class="my-message-detail">${state.messageDetail}</div>` : ""
  }`;
}

// The outcome of a popup's call: the reply's status and message, or, when no
// JSON reply came, "Failed to connect to API." with the reason beside it.
function showOutcome(reply) {
  if (callFailed(reply)) {
    state.status = "error";
    state.message = "Failed to connect to API.";
    state.messageDetail = reply.message;
    return;
  }
  state.status = reply.ok ? "success" : "error";
  state.message = reply.data.message ?? reply.message;
  state.messageDetail = typeof reply.data.detail === "string" ? reply.data.detail : "";
}

function field(label, type, value, set, extra = {}) {
  return html`
    <label class="my-field">
      <span class="label">${label}</span>
      <input class="input" type=${type} .value=${value} placeholder=${extra.placeholder ?? ""}
        @input=${(e) => set(e.target.value)}>
    </label>`;
}

export function PasswordPopup() {
  return html`
    <div class="my-overlay">
      <div class="card my-modal" role="dialog" aria-label="CHANGE_ROOT_PASSWORD">
        <h3 class="my-modal-title">CHANGE_ROOT_PASSWORD</h3>
        ${field("OLD PASSWORD", "password", state.oldPassword, (v) => {
          state.oldPassword = v;
        })}
        ${field("NEW PASSWORD", "password", state.newPassword, (v) => {
          state.newPassword = v;
        })}
        ${MessageBox()}
        <div class="my-modal-buttons">
          <button type="button" class="btn btn-primary" @click=${() => Actions.changePassword()}>CONFIRM</button>
          <button type="button" class="btn btn-ghost" @click=${() => Actions.closePasswordPopup()}>CANCEL</button>
        </div>
      </div>
    </div>`;
}

export function BackupPopup() {
  const b = state.backup;
  return html`
    <div class="my-overlay">
      <div class="card my-modal" role="dialog" aria-label="DATABASE_BACKUP_SQL">
        <h3 class="my-modal-title">DATABASE_BACKUP_SQL</h3>
        ${field("USERNAME", "text", b.username, (v) => {
          b.username = v;
        })}
        ${field("PASSWORD", "password", b.password, (v) => {
          b.password = v;
        })}
        ${field(
          "DATABASE",
          "text",
          b.database,
          (v) => {
            b.database = v;
          },
          { placeholder: "e.g. my_app_db" },
        )}
        ${field("OUTPUT FILENAME", "text", b.filename, (v) => {
          b.filename = v;
        })}
        ${MessageBox()}
        <div class="my-modal-buttons">
          <button type="button" class="btn btn-success" ?disabled=${state.backupRunning}
            @click=${() => Actions.runBackup()}>${state.backupRunning ? "BACKING UP..." : "START BACKUP"}</button>
          <button type="button" class="btn btn-ghost" @click=${() => Actions.closeBackupPopup()}>${state.status === "success" ? "CLOSE" : "CANCEL"}</button>
        </div>
      </div>
    </div>`;
}

export async function changePassword() {
  if (!state.oldPassword || !state.newPassword) {
    state.status = "error";
    state.message = "Both passwords are required.";
    state.messageDetail = "";
    update();
    return;
  }
  state.status = "";
  state.message = "Processing...";
  state.messageDetail = "";
  update();
  const reply = await mysqlApi({
    action: "change_password",
    old_password: state.oldPassword,
    new_password: state.newPassword,
  });
  showOutcome(reply);
  if (reply.ok) {
    state.oldPassword = "";
    state.newPassword = "";
    setTimeout(() => Actions.closePasswordPopup(), 2000);
  }
  update();
}

// One backup at a time from this page: its buttons wait until the reply. The
// popup stays open on success, showing where the file went.
export async function runBackup() {
  const b = state.backup;
  if (state.backupRunning) return;
  if (!b.username || !b.password) {
    state.status = "error";
    state.message = "Username and Password are required.";
    state.messageDetail = "";
    update();
    return;
  }
  state.status = "";
  state.message = "Backing up...";
  state.messageDetail = "";
  state.backupRunning = true;
  update();
  const reply = await mysqlApi({
    action: "backup",
    username: b.username,
    password: b.password,
    database: b.database,
    filename: b.filename,
  });
  state.backupRunning = false;
  // The popup may have been closed (or opened anew) meanwhile: the outcome still shows when it is open.
  showOutcome(reply);
  // The message names the file as typed; where it went, in full, beside it.
  const path = reply.ok ? reply.data?.data?.path : "";
  if (path && path !== b.filename) state.messageDetail = path;
  update();
  if (reply.ok) fetchBackups();
}
