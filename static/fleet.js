// Fleet: the servers this panel reaches over SSH (through Ansible), their
// last check filled in as each one answers, and the actions run on the
// selected hosts or a group. Every action asks first.
import { html, render } from "/static/lit-html.js";
import { api } from "/static/api.js";
import { confirmAction } from "/static/dialog.js";
import { followJob, runningJob } from "/static/running_job.js";

const TASKS = [
  ["upgrade-security", "Upgrade: security updates only"],
  ["upgrade", "Upgrade: all updates"],
  ["restart-service", "Restart a service"],
  ["script", "Run a catalogue script"],
  ["reboot", "Reboot the hosts that need it"],
];

export function duration(seconds) {
  if (seconds === null || seconds === undefined) return "";
  const d = Math.floor(seconds / 86400),
    h = Math.floor((seconds % 86400) / 3600),
    m = Math.floor((seconds % 3600) / 60);
  return d > 0 ? `${d}d ${h}h` : h > 0 ? `${h}h ${m}m` : `${m}m`;
}
const percent = (r) => (r === null || r === undefined ? "" : Math.round(r * 100) + "%");

function mountFleet(root) {
  const state = {
    hosts: [],
    groups: [],
    key: null,
    command: "",
    message: "",
    error: false,
    selected: new Set(),
    group: "",
    task: "upgrade-security",
    serial: "25%",
    service: "",
    script: "",
    scripts: [],
    params: {},
    checking: false,
    running: false,
    results: null,
    form: { name: "", address: "", port: "22", user: "root", groups: "" },
  };

  function say(message, error = false) {
    state.message = message;
    state.error = error;
    draw();
  }

  let listing = null,
    again = false;
  // The list, fetched again whenever a host answers; one request at a time.
  async function refresh() {
    if (listing) {
      again = true;
      return listing;
    }
    listing = (async () => {
      do {
        again = false;
        const reply = await api("/api/fleet", { action: "list" });
        if (reply.ok) {
          state.hosts = reply.data.hosts || [];
          state.groups = reply.data.groups || [];
          for (const name of [...state.selected])
            if (!state.hosts.some((h) => h.name === name)) state.selected.delete(name);
          if (reply.data.check_job && !state.checking) follow(reply.data.check_job);
        } else {
          say(reply.message, true);
        }
        draw();
      } while (again);
      listing = null;
    })();
    return listing;
  }

  function follow(id) {
    state.checking = true;
    draw();
    followJob(id, {
      onLine: () => refresh(),
      onEnd: () => {
        state.checking = false;
        refresh();
      },
    });
  }

  async function loadKey() {
    const reply = await api("/api/fleet/key");
    if (reply.ok) {
      state.key = reply.data.public_key;
      state.command = reply.data.command;
    } else say(reply.message, true);
    draw();
  }

  async function loadScripts() {
    const reply = await api("/api/scripts", {});
    if (reply.ok) state.scripts = reply.data.data || [];
    draw();
  }

  async function check() {
    if (state.checking) return;
    const reply = await api("/api/fleet", { action: "check", ...(state.group ? { group: state.group } : {}) });
    if (!reply.ok) return say(reply.message, true);
    say(reply.message);
    follow(reply.data.job_id);
    refresh();
  }

  async function addHost(event) {
    event.preventDefault();
    const f = state.form;
    const body = {
      action: "add",
      name: f.name.trim(),
      address: f.address.trim(),
      port: Number(f.port) || 22,
      user: f.user.trim(),
      groups: f.groups.split(/[\s,]+/).filter(Boolean),
    };
    const reply = await api("/api/fleet", body);
    if (!reply.ok) return say(reply.message, true);
    state.form = { name: "", address: "", port: "22", user: "root", groups: "" };
    say(reply.message);
    refresh();
  }

  async function removeHost(h) {
    const yes = await confirmAction({
      title: `Remove ${h.name}?`,
      message: `${h.name} (${h.address}) leaves the fleet; its recorded host key is forgotten.`,
      confirm: "REMOVE",
    });
    if (!yes) return;
    const reply = await api("/api/fleet", { action: "remove", name: h.name });
    say(reply.message, !reply.ok);
    refresh();
  }

  async function forgetKey(h) {
    const yes = await confirmAction({
      title: `Accept a new host key for ${h.name}?`,
      message: `The recorded key of ${h.address} is forgotten; the next check records whatever key the host shows. Do this only if you know the host was reinstalled or its keys were changed.`,
      confirm: "FORGET KEY",
    });
    if (!yes) return;
    const reply = await api("/api/fleet", { action: "forget-key", name: h.name });
    say(reply.message, !reply.ok);
    refresh();
  }

  function targets() {
    if (state.selected.size > 0) return { hosts: state.hosts.map((h) => h.name).filter((n) => state.selected.has(n)) };
    if (state.group) return { group: state.group };
    // "all hosts": every host by name.
    if (state.hosts.length > 0) return { hosts: state.hosts.map((h) => h.name) };
    return null;
  }

  async function runTask() {
    const target = targets();
    if (!target) return say("Select hosts or a group first", true);
    const label = TASKS.find(([t]) => t === state.task)[1];
    const on = target.hosts ? target.hosts.join(", ") : `group ${target.group}`;
    const body = { action: "run", task: state.task, ...target };
    if (state.task === "upgrade" || state.task === "upgrade-security" || state.task === "reboot")
      body.serial = state.serial;
    if (state.task === "restart-service") body.service = state.service.trim();
    if (state.task === "script") {
      body.script = state.script;
      body.parameters = { ...state.params };
    }
    const batches = body.serial ? ` in batches of ${body.serial}, stopping after a batch in which a host fails` : "";
    const yes = await confirmAction({ title: `${label}?`, message: `On ${on}${batches}.`, confirm: "RUN" });
    if (!yes) return;
    state.running = true;
    state.results = null;
    say(`${label}: running on ${on}...`);
    const reply = await api("/api/fleet", body);
    state.running = false;
    state.results = reply.data && reply.data.results ? reply.data.results : null;
    say(reply.message, !reply.ok);
  }

  // The header's box: all hosts selected, or none.
  const toggleAll = () => {
    if (state.selected.size === state.hosts.length) state.selected.clear();
    else for (const h of state.hosts) state.selected.add(h.name);
    draw();
  };
  const toggle = (name) => {
    if (state.selected.has(name)) state.selected.delete(name);
    else state.selected.add(name);
    draw();
  };

  function statusCell(h) {
    const c = h.last_check;
    if (h.checking) return html`<span class="badge fl-checking">CHECKING...</span>`;
    if (!c) return html`<span class="badge">NOT CHECKED</span>`;
    if (!c.reachable) {
      return html`<span class="badge badge-danger">${c.host_key_changed ? "HOST KEY CHANGED" : "UNREACHABLE"}</span>
        <div class="fl-error">${c.error}</div>
        ${c.host_key_changed ? html`<button type="button" class="btn btn-ghost btn-sm fl-forget" @click=${() => forgetKey(h)}>FORGET KEY</button>` : ""}`;
    }
    return html`<span class="badge badge-success">REACHABLE</span>`;
  }

  function updatesCell(c) {
    if (!c || !c.reachable || c.updates === null) return "";
    return html`${c.updates}${c.security_updates > 0 ? html` <span class="badge badge-danger">${c.security_updates} SECURITY</span>` : ""}
      ${c.reboot_required ? html`<span class="badge badge-warning">REBOOT</span>` : ""}`;
  }

  function row(h) {
    const c = h.last_check && h.last_check.reachable ? h.last_check : null;
    const key = h.host_keys && h.host_keys[0];
    return html`
      <tr data-host=${h.name} class=${h.last_check && !h.last_check.reachable ? "fl-down" : ""}>
        <td class="fl-select"><input type="checkbox" aria-label=${"Select " + h.name} .checked=${state.selected.has(h.name)} @change=${() => toggle(h.name)}></td>
        <td class="fl-name"><strong>${h.name}</strong><div class="fl-dim">${h.user}@${h.address}${h.port !== 22 ? ":" + h.port : ""}</div>
          <div>${h.groups.map((g) => html`<span class="badge">${g}</span> `)}</div></td>
        <td data-label="STATUS" class="fl-status">${statusCell(h)}</td>
        <td data-label="OS">${c ? c.os : ""}<div class="fl-dim">${c ? c.kernel : ""}</div></td>
        <td data-label="UPTIME">${c ? duration(c.uptime_seconds) : ""}</td>
        <td data-label="LOAD">${c && c.load1 !== null ? c.load1.toFixed(2) : ""}</td>
        <td data-label="MEM">${c ? percent(c.mem_used_ratio) : ""}</td>
        <td data-label="DISK /">${c ? percent(c.disk_used_ratio) : ""}</td>
        <td data-label="UPDATES" class="fl-updates">${updatesCell(h.last_check)}</td>
        <td data-label="HOST KEY" class="fl-key">${key ? key.fingerprint : ""}</td>
        <td><button type="button" class="btn btn-ghost btn-sm fl-remove" @click=${() => removeHost(h)}>REMOVE</button></td>
      </tr>`;
  }

  function resultsView() {
    if (!state.results) return "";
    return html`
      <div class="card fl-results">
        <h3>Results</h3>
        <table class="table"><thead><tr><th>HOST</th><th>BATCH</th><th>RESULT</th><th>OUTPUT</th></tr></thead>
        <tbody>${state.results.map(
          (r) => html`<tr data-result=${r.host}><td>${r.host}</td><td>${r.batch ?? "-"}</td>
          <td><span class="badge ${r.status === "failed" || r.status === "unreachable" ? "badge-danger" : r.status === "not run" ? "" : "badge-success"}">${r.status.toUpperCase()}</span></td>
          <td><pre class="fl-output">${r.message}</pre></td></tr>`,
        )}</tbody></table>
      </div>`;
  }

  function taskOptions() {
    if (state.task === "restart-service") {
      return html`<input class="input fl-service" placeholder="service (nginx)" aria-label="Service" .value=${state.service} @input=${(
        e,
      ) => {
        state.service = e.target.value;
      }}>`;
    }
    if (state.task === "script") {
      const script = state.scripts.find((s) => s.id === state.script);
      const params = (script && script.metadata.parameters) || [];
      return html`
        <select class="input fl-script" aria-label="Script" @change=${(e) => {
          state.script = e.target.value;
          state.params = {};
          draw();
        }}>
          <option value="">choose a script</option>
          ${state.scripts.map((s) => html`<option value=${s.id} ?selected=${s.id === state.script}>${s.metadata.name || s.id}</option>`)}
        </select>
        ${params.map(
          (p) => html`<input class="input" aria-label=${p.label || p.name} placeholder=${p.label || p.name}
          .value=${state.params[p.name] ?? p.default ?? ""} @input=${(e) => {
            state.params[p.name] = e.target.value;
          }}>`,
        )}`;
    }
    return html`<label class="fl-dim">batch <input class="input fl-serial" aria-label="Batch size" .value=${state.serial} @input=${(
      e,
    ) => {
      state.serial = e.target.value;
    }}></label>`;
  }

  function draw() {
    const f = state.form;
    const field = (k) => (e) => {
      f[k] = e.target.value;
    };
    render(
      html`
      <div class="page-header"><h2 class="page-title">FLEET</h2></div>
      <p class="page-sub">Servers reached over SSH with this panel's key, through Ansible: nothing to install on them but SSH and Python.</p>
      ${state.message ? html`<div class="card fl-message ${state.error ? "fl-bad" : ""}" role="status">${state.message}</div>` : ""}
      <div class="fl-bar card">
        <select class="input fl-group" aria-label="Group" @change=${(e) => {
          state.group = e.target.value;
          draw();
        }}>
          <option value="">all hosts</option>
          ${state.groups.map((g) => html`<option value=${g} ?selected=${g === state.group}>group ${g}</option>`)}
        </select>
        <button type="button" class="btn btn-primary fl-check" ?disabled=${state.checking || state.hosts.length === 0} @click=${check}>${state.checking ? "CHECKING..." : state.group ? "CHECK GROUP" : "CHECK ALL"}</button>
        <span class="fl-gap"></span>
        <select class="input fl-task" aria-label="Action" @change=${(e) => {
          state.task = e.target.value;
          if (state.task === "script") loadScripts();
          draw();
        }}>
          ${TASKS.map(([t, label]) => html`<option value=${t} ?selected=${t === state.task}>${label}</option>`)}
        </select>
        ${taskOptions()}
        <button type="button" class="btn btn-danger fl-run" ?disabled=${state.running} @click=${runTask}>${state.running ? "RUNNING..." : state.selected.size ? `RUN ON ${state.selected.size} SELECTED` : state.group ? "RUN ON GROUP" : "RUN ON ALL HOSTS"}</button>
      </div>
      ${resultsView()}
      ${
        state.hosts.length
          ? html`<label class="fl-select-all"><input type="checkbox" id="fl-select-all"
        .checked=${state.selected.size === state.hosts.length}
        .indeterminate=${state.selected.size > 0 && state.selected.size < state.hosts.length}
        @change=${toggleAll}> Select all hosts</label>`
          : ""
      }
      <div class="table-wrap">
        <table class="table table-cards fl-table">
          <thead><tr><th></th><th>HOST</th><th>STATUS</th><th>OS</th><th>UPTIME</th><th>LOAD</th><th>MEM</th><th>DISK /</th><th>UPDATES</th><th>HOST KEY</th><th></th></tr></thead>
          <tbody>${state.hosts.map(row)}</tbody>
        </table>
      </div>
      ${state.hosts.length === 0 ? html`<div class="card fl-empty">No hosts yet: add the panel's key to a server, then add it below.</div>` : ""}
      <div class="fl-two">
        <form class="card fl-add" @submit=${addHost}>
          <h3>ADD HOST</h3>
          <input class="input" name="name" placeholder="name (web1)" aria-label="Name" required .value=${f.name} @input=${field("name")}>
          <input class="input" name="address" placeholder="address (10.0.0.5, host.example.com, local)" aria-label="Address" required .value=${f.address} @input=${field("address")}>
          <input class="input" name="port" placeholder="SSH port" aria-label="SSH port" .value=${f.port} @input=${field("port")}>
          <input class="input" name="user" placeholder="SSH user" aria-label="SSH user" .value=${f.user} @input=${field("user")}>
          <input class="input" name="groups" placeholder="groups (web, eu)" aria-label="Groups" .value=${f.groups} @input=${field("groups")}>
          <button type="submit" class="btn btn-primary fl-add-button">ADD HOST</button>
          <p class="fl-dim">A user other than root works through sudo without a password.</p>
        </form>
        <div class="card fl-keycard">
          <h3>THIS PANEL'S KEY</h3>
          <p class="fl-dim">Run this on a server, as the SSH user, to let the panel in:</p>
          <pre class="fl-command" aria-label="Command to authorize the key">${state.command}</pre>
          <p class="fl-dim">Public key:</p>
          <pre class="fl-pubkey">${state.key || ""}</pre>
          <p><a class="btn btn-ghost" href="/api/fleet/profile.yml" download="profile.yml">EXPORT THIS SERVER AS A PLAYBOOK</a></p>
        </div>
      </div>`,
      root,
    );
  }

  draw();
  loadKey();
  refresh();
  runningJob(["fleet-check"]).then((job) => {
    if (job && !state.checking) follow(job.id);
  });
}

mountFleet(document.getElementById("fleet-app"));
