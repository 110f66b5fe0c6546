// General tab: root password and backups, each behind its popup.
import { state, Actions, api, messageClass } from "/static/mysql_shared.js";

const html = (strings, ...values) => window.html(strings, ...values);

let update = () => {};
export function setUpdate(fn) { update = fn; }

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
        <button type="button" class="btn btn-success my-caps" @click=${() => Actions.openBackupPopup()}>Run Backup Sequence</button>
      </div>
    </div>`;
}

function MessageBox() {
  if (!state.message) return "";
  return html`<div class="my-message ${messageClass(state.status)}" role="status">${state.message}</div>`;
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
        ${field("OLD PASSWORD", "password", state.oldPassword, (v) => { state.oldPassword = v; })}
        ${field("NEW PASSWORD", "password", state.newPassword, (v) => { state.newPassword = v; })}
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
        ${field("USERNAME", "text", b.username, (v) => { b.username = v; })}
        ${field("PASSWORD", "password", b.password, (v) => { b.password = v; })}
        ${field("DATABASE (Leave empty for ALL)", "text", b.database, (v) => { b.database = v; }, { placeholder: "e.g. my_app_db" })}
        ${field("OUTPUT FILENAME", "text", b.filename, (v) => { b.filename = v; })}
        ${MessageBox()}
        <div class="my-modal-buttons">
          <button type="button" class="btn btn-success" @click=${() => Actions.runBackup()}>START BACKUP</button>
          <button type="button" class="btn btn-ghost" @click=${() => Actions.closeBackupPopup()}>CANCEL</button>
        </div>
      </div>
    </div>`;
}

export async function changePassword() {
  if (!state.oldPassword || !state.newPassword) {
    state.status = "error";
    state.message = "Both passwords are required.";
    update();
    return;
  }
  state.status = "";
  state.message = "Processing...";
  update();
  try {
    const reply = await api({ action: "change_password", old_password: state.oldPassword, new_password: state.newPassword });
    state.status = reply.status;
    state.message = reply.message;
    if (reply.status === "success") {
      state.oldPassword = "";
      state.newPassword = "";
      setTimeout(() => Actions.closePasswordPopup(), 2000);
    }
  } catch (err) {
    state.status = "error";
    state.message = "Failed to connect to API.";
  }
  update();
}

export async function runBackup() {
  const b = state.backup;
  if (!b.username || !b.password) {
    state.status = "error";
    state.message = "Username and Password are required.";
    update();
    return;
  }
  state.status = "";
  state.message = "Backing up...";
  update();
  try {
    const reply = await api({ action: "backup", username: b.username, password: b.password, database: b.database, filename: b.filename });
    state.status = reply.status;
    state.message = reply.message;
    if (reply.status === "success") setTimeout(() => Actions.closeBackupPopup(), 3000);
  } catch (err) {
    state.status = "error";
    state.message = "Failed to connect to API.";
  }
  update();
}
