// The MySQL manager page: wires the tab modules together, adds the actions
// whose module is loaded on first use, draws the page and polls the service.
import { html, render } from "/static/lit-html.js";
import { confirmAction } from "/static/dialog.js";
import { jobCard, watchRunningJob } from "/static/running_job.js";
import { state, Actions, Panel, mysqlApi, setUpdate as setSharedUpdate, setInitMonaco } from "/static/mysql_shared.js";
import {
  GeneralView,
  BackupsView,
  PasswordPopup,
  BackupPopup,
  setUpdate as setGeneralUpdate,
} from "/static/mysql_general.js";
import { SlowQueryView, setUpdate as setSlowUpdate } from "/static/mysql_slow_query.js";
import { ConfigView, setUpdate as setConfigUpdate } from "/static/mysql_variables_editor.js";
import { ConsoleView, consoleActions, setUpdate as setConsoleUpdate } from "/static/mysql_console.js";

const STATUS_POLL_MS = 5000;

const TABS = [
  { id: "general", label: "GENERAL_MANAGER", title: "DATABASE MANAGEMENT", colour: "primary", view: GeneralView },
  { id: "backups", label: "BACKUPS", title: "DATABASE BACKUPS", colour: "primary", view: BackupsView },
  {
    id: "slow_log",
    label: "SLOW_QUERY_DEBUGGER",
    title: "SLOW QUERY ANALYZER",
    colour: "warning",
    view: SlowQueryView,
  },
  { id: "config", label: "VARIABLES_EDITOR", title: "MYSQL CONFIGURATION", colour: "purple", view: ConfigView },
  { id: "console", label: "CONSOLE", title: "SQL CONSOLE", colour: "success", view: ConsoleView },
];

const modules = {
  general: () => import("/static/mysql_general.js"),
  slow: () => import("/static/mysql_slow_query.js"),
  config: () => import("/static/mysql_variables_editor.js"),
};
const lazy =
  (loader, name) =>
  async (...args) =>
    (await modules[loader]())[name](...args);

Object.assign(Actions, consoleActions, {
  changePassword: lazy("general", "changePassword"),
  runBackup: lazy("general", "runBackup"),
  fetchBackups: lazy("general", "fetchBackups"),
  fetchSlowConfig: lazy("slow", "fetchSlowConfig"),
  saveSlowConfig: lazy("slow", "saveSlowConfig"),
  fetchSlowLog: lazy("slow", "fetchSlowLog"),
  clearSlowLog: lazy("slow", "clearSlowLog"),
  explainQuery: lazy("slow", "explainQuery"),
  fetchConfig: lazy("config", "fetchConfig"),
  saveConfig: lazy("config", "saveConfig"),
  applyPreset: lazy("config", "applyPreset"),

  switchTab(tab) {
    state.tab = tab;
    update();
    if (tab === "backups") Actions.fetchBackups();
    if (tab === "config") setTimeout(() => initConfigMonaco(), 100);
    if (tab === "console" && state.console.connected) setTimeout(() => Actions.initQueryMonaco(), 0);
  },
  openPasswordPopup() {
    state.showPasswordPopup = true;
    state.message = "";
    state.messageDetail = "";
    state.status = "";
    update();
  },
  closePasswordPopup() {
    state.showPasswordPopup = false;
    state.message = "";
    state.messageDetail = "";
    state.status = "";
    update();
  },
  openBackupPopup() {
    state.showBackupPopup = true;
    state.message = "";
    state.messageDetail = "";
    state.status = "";
    state.backup.filename = "backup_" + new Date().toISOString().slice(0, 19).replace(/[:.]/g, "-") + ".sql.gz";
    update();
  },
  closeBackupPopup() {
    state.showBackupPopup = false;
    state.message = "";
    state.messageDetail = "";
    state.status = "";
    update();
  },
  async fetchStatus() {
    const reply = await mysqlApi({ action: "status" });
    if (reply.ok) state.serviceStatus = reply.data.data;
    else console.error("Error fetching MySQL status:", reply.message);
    update();
  },
  restartService: () => serviceAction("restart"),
  stopService: () => serviceAction("stop"),
});

// Both ask first: a stop or a restart cuts every client's connection.
async function serviceAction(action) {
  const stop = action === "stop";
  const yes = await confirmAction({
    title: stop ? "STOP MYSQL" : "RESTART MYSQL",
    message: stop
      ? "Stop the MySQL server? Every application using it loses its database until it is started again."
      : "Restart the MySQL server (or start it when stopped)? Open connections are cut.",
    confirm: stop ? "STOP" : "RESTART",
  });
  if (!yes) return;
  state.serviceBusy = true;
  state.serviceNotice = null;
  update();
  const reply = await mysqlApi({ action });
  state.serviceBusy = false;
  state.serviceNotice = { ok: reply.ok, text: reply.message };
  update();
  Actions.fetchStatus();
}

async function initConfigMonaco() {
  (await modules.config()).initMonaco();
}

function TabBar() {
  return html`
    <nav class="my-tabs" role="tablist">
      ${TABS.map(
        (t) => html`
        <button type="button" role="tab" class="my-tab my-tab-${t.colour} ${state.tab === t.id ? "active" : ""}"
          aria-selected=${state.tab === t.id ? "true" : "false"} @click=${() => Actions.switchTab(t.id)}>${t.label}</button>`,
      )}
    </nav>`;
}

// A backup job running when the page opened (a reload mid-run, or one started elsewhere).
const runningBackup = { job: null, lines: [] };

function PageView() {
  const tab = TABS.find((t) => t.id === state.tab) || TABS[0];
  const showJob = runningBackup.job && (state.tab === "general" || state.tab === "backups");
  return html`
    <div class="my-page ${state.tab === "console" ? "wide" : ""}">
      ${TabBar()}
      ${showJob ? jobCard(runningBackup.job, runningBackup.lines) : ""}
      ${Panel(tab.title, tab.view())}
    </div>
    ${state.showPasswordPopup ? PasswordPopup() : ""}
    ${state.showBackupPopup ? BackupPopup() : ""}`;
}

const mount = document.getElementById("mysql-view");
function update() {
  render(PageView(), mount);
}

for (const set of [setSharedUpdate, setGeneralUpdate, setSlowUpdate, setConfigUpdate, setConsoleUpdate]) set(update);
setInitMonaco(initConfigMonaco);

update();
Actions.fetchStatus();
watchRunningJob(["mysql-backup"], runningBackup, {
  onChange: () => {
    if (runningBackup.job) state.backupRunning = true;
    update();
  },
  onEnd: () => {
    state.backupRunning = false;
    update();
    if (state.tab === "backups") Actions.fetchBackups();
  },
});
setInterval(() => Actions.fetchStatus(), STATUS_POLL_MS);
