// System updates: what APT can upgrade (from the package lists as last
// refreshed), REFRESH PACKAGE LISTS (apt-get update, its lines in the terminal
// panel as apt writes them) and the upgrade of everything.
import { html, render } from "/static/lit-html.js";
import { api } from "/static/api.js";
import { confirmAction } from "/static/dialog.js";
import { followJob, runningJob, runningText } from "/static/running_job.js";

/** "3 h ago" and the like, for a time in seconds since the epoch. */
export function ago(seconds, nowMs = Date.now()) {
  const d = Math.max(0, Math.round(nowMs / 1000 - seconds));
  if (d < 60) return "just now";
  if (d < 3600) return Math.floor(d / 60) + " min ago";
  if (d < 86400) return Math.floor(d / 3600) + " h ago";
  const days = Math.floor(d / 86400);
  return days + (days === 1 ? " day ago" : " days ago");
}

function mountUpdates(root) {
  const state = {
    heading: "",
    message: "",
    checking: false,
    updating: false,
    refreshing: false,
    updates: [],
    security: 0,
    showList: false,
    empty: false,
    refreshed: undefined,
    job: null,
    jobLines: [],
    detail: "",
  };

  const isSecurity = (u) => u.archive.includes("security") || u.name.includes("-security");
  const running = () => state.updating || state.refreshing || state.job !== null;

  // An apt job already going on when the page opens (a reload mid-run, or one
  // started elsewhere): its transcript from the first line, then live; the
  // buttons wait for its end.
  async function showRunningJob() {
    const job = await runningJob(["upgrade", "apt-update", "install"]);
    if (!job) return;
    state.job = job;
    state.jobLines = [];
    draw();
    followJob(job.id, {
      onLine: (line) => {
        state.jobLines.push(line);
        draw();
      },
      onEnd: () => {
        state.job = null;
        checkUpdates();
      },
    });
  }

  // The upgrade this page asked for: its job's lines on the page as apt
  // prints them, until the reply comes. The job is there as soon as the
  // server has started it; looked for until then. Returns the follower's stop.
  async function followOwnUpgrade(sent) {
    let replied = false;
    sent.then(
      () => {
        replied = true;
      },
      () => {
        replied = true;
      },
    );
    while (!replied) {
      const job = await runningJob(["upgrade"]);
      if (job) {
        if (replied) return null;
        state.job = job;
        state.jobLines = [];
        draw();
        return followJob(job.id, {
          onLine: (line) => {
            state.jobLines.push(line);
            draw();
          },
        });
      }
      await Promise.race([sent.catch(() => {}), new Promise((resolve) => setTimeout(resolve, 250))]);
    }
    return null;
  }

  function runningJobView() {
    if (!state.job) return "";
    return html`
      <div class="card upd-job" id="running-job">
        <h3 class="upd-heading">${runningText(state.job)}</h3>
        <p class="upd-message"><a href="/jobs?job=${state.job.id}">Job ${state.job.id}</a></p>
        <pre class="upd-transcript" aria-label="Running job output">${state.jobLines.join("\n")}</pre>
      </div>`;
  }

  function showEmpty() {
    state.showList = false;
    state.empty = true;
    state.updates = [];
    state.security = 0;
  }

  function noteRefreshed(data) {
    if (data && "refreshed" in data) state.refreshed = data.refreshed;
  }

  async function checkUpdates() {
    state.checking = true;
    state.heading = "Checking for updates...";
    state.message = "";
    draw();
    const reply = await api("/api/updates", { action: "check" });
    const data = reply.data;
    noteRefreshed(data);
    state.heading = reply.ok ? "Update check complete" : "Error checking updates";
    state.message = reply.message;
    if (reply.ok && data.count > 0) {
      state.updates = data.updates || [];
      state.security = data.security;
      state.showList = true;
      state.empty = false;
    } else if (reply.ok) {
      showEmpty();
    }
    state.checking = false;
    draw();
  }

  async function refreshLists() {
    if (running()) return;
    state.refreshing = true;
    state.heading = "Refreshing package lists...";
    state.message = "apt-get update is running: its output is in the terminal panel.";
    draw();
    const reply = await api("/api/updates", { action: "refresh" });
    noteRefreshed(reply.data);
    state.refreshing = false;
    if (!reply.ok) {
      state.heading = "Refreshing package lists failed";
      state.message = reply.message;
      draw();
      return;
    }
    // What can be upgraded now that apt knows the archives' news.
    await checkUpdates();
  }

  async function updateAll() {
    if (running()) return;
    const count = state.updates.length;
    const yes = await confirmAction({
      title: "Upgrade all packages?",
      message: "This will update all packages. Continue?",
      detail: `apt upgrade installs ${count} ${count === 1 ? "update" : "updates"} now; services may restart while it runs.`,
      confirm: "UPGRADE",
    });
    if (!yes) return;
    state.updating = true;
    state.heading = "Upgrading packages...";
    state.message = "";
    state.detail = "";
    draw();
    const sent = api("/api/updates", { action: "update_all" });
    const stop = await followOwnUpgrade(sent);
    const reply = await sent;
    if (stop) stop();
    state.job = null;
    state.jobLines = [];
    state.updating = false;
    if (reply.ok) {
      state.heading = "Update complete!";
      state.message = "System has been updated";
      showEmpty();
    } else {
      state.heading = "Update failed";
      state.message = reply.message;
      // apt's own last lines, beside the reply's words.
      state.detail = reply.data?.detail || "";
    }
    draw();
  }

  function row(u) {
    const security = isSecurity(u);
    return html`
      <tr class=${security ? "upd-security" : ""} data-package=${u.name}>
        <td class="upd-name">${u.name}${security ? html`<span class="badge badge-danger">SECURITY</span>` : ""}</td>
        <td data-label="CURRENT">${u.current}</td>
        <td data-label="NEW" class="text-success">${u.new}</td>
        <td data-label="ARCHIVE" class="upd-archive">${u.archive}</td>
      </tr>`;
  }

  function updatesView() {
    if (state.empty) {
      return html`<div class="card upd-empty"><h3>All packages up to date</h3><p>No updates available at this time</p></div>`;
    }
    if (!state.showList) return "";
    return html`
      ${state.security > 0 ? html`<div class="upd-warning" role="alert">SECURITY UPDATES AVAILABLE: ${state.security}</div>` : ""}
      <div class="table-wrap">
        <table class="table table-cards upd-table">
          <thead><tr><th>PACKAGE</th><th>CURRENT</th><th>NEW VERSION</th><th>ARCHIVE</th></tr></thead>
          <tbody>${state.updates.map(row)}</tbody>
        </table>
      </div>
      <button type="button" class="btn btn-danger upd-all" ?disabled=${running()}
        @click=${updateAll}>${state.updating ? "UPDATING..." : "UPDATE ALL PACKAGES"}</button>`;
  }

  function refreshedText() {
    if (state.refreshed === undefined) return "";
    if (state.refreshed === null) return "Package lists: never refreshed";
    const when = new Date(state.refreshed * 1000);
    return html`Package lists last refreshed: <time datetime=${when.toISOString()}>${when.toLocaleString()}</time> (${ago(state.refreshed)})`;
  }

  function draw() {
    render(
      html`
      <div class="page-header">
        <h2 class="page-title">SYSTEM UPDATES</h2>
      </div>
      <p class="page-sub">Check and install system package updates via APT</p>
      <div class="card upd-status">
        <div class="upd-text">
          <h3 class="upd-heading">${state.heading}</h3>
          <p class="upd-message">${state.message}</p>
          ${state.detail ? html`<pre class="upd-detail terminal-failure" aria-label="apt's last lines">${state.detail}</pre>` : ""}
          <p class="upd-refreshed">${refreshedText()}</p>
        </div>
        <div class="upd-buttons">
          <button type="button" class="btn btn-ghost upd-refresh" ?disabled=${running() || state.checking}
            @click=${refreshLists}>${state.refreshing ? "REFRESHING..." : "REFRESH PACKAGE LISTS"}</button>
          <button type="button" class="btn btn-primary upd-check" ?disabled=${state.checking || running()}
            @click=${checkUpdates}>${state.checking ? "CHECKING..." : "CHECK UPDATES"}</button>
        </div>
      </div>
      ${runningJobView()}
      ${updatesView()}`,
      root,
    );
  }

  checkUpdates();
  showRunningJob();
}

mountUpdates(document.getElementById("updates-app"));
