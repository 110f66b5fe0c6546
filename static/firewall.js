// The firewall page: ufw's state and numbered rules, switching it on and off,
// allowing a port and removing a rule. Every change is asked first; a refused
// one shows the panel's or ufw's own words, and the state read afterwards
// shows what happened.
import { html, render } from "/static/lit-html.js";
import { api } from "/static/api.js";
import { confirmAction } from "/static/dialog.js";

const root = document.getElementById("firewall-app");
// error: the last change's refusal; readError: why the state could not be read.
const state = { loaded: false, enabled: false, rules: [], port: "", busy: false, error: "", readError: "" };

async function fetchStatus() {
  const reply = await api("/api/firewall", { action: "status" });
  if (reply.ok && reply.data) {
    state.enabled = reply.data.enabled === true;
    state.rules = Array.isArray(reply.data.rules) ? reply.data.rules : [];
    state.loaded = true;
    state.readError = "";
  } else {
    state.readError = "Could not read the firewall state: " + reply.message;
  }
  draw();
}

async function change(body) {
  state.busy = true;
  state.error = "";
  draw();
  const reply = await api("/api/firewall", body);
  if (!reply.ok) state.error = reply.message || "The firewall change failed";
  state.busy = false;
  await fetchStatus();
}

async function toggle() {
  const yes = state.enabled
    ? await confirmAction({
        title: "DISABLE FIREWALL",
        message: "Are you sure you want to DISABLE the firewall?",
        detail: "Every port is then open to the network.",
        confirm: "DISABLE",
      })
    : await confirmAction({
        title: "ENABLE FIREWALL",
        message: "Are you sure you want to ENABLE the firewall?",
        detail:
          "Incoming connections are refused unless a rule allows them; " +
          "this panel's port and the SSH ports are allowed first.",
        confirm: "ENABLE",
        danger: false,
      });
  if (yes) await change({ action: "toggle" });
}

async function allowPort(event) {
  event.preventDefault();
  const form = event.target;
  const port = state.port.trim();
  if (!port) return;
  const yes = await confirmAction({
    title: "ALLOW PORT",
    message: `Allow incoming connections to ${port}?`,
    confirm: "ALLOW",
    danger: false,
  });
  if (!yes) return;
  state.port = "";
  form.reset(); // the box's own value: the template's is still ""
  await change({ action: "add", port });
}

// A rule that lets the administrator in (the server marks it): removing it
// may cut this very connection, or the SSH sessions.
function wayInWarning(rule) {
  if (rule.lets_in === "this panel")
    return "This rule lets this panel in: removing it may cut your connection to the panel.";
  if (rule.lets_in === "SSH") return "This rule lets SSH in: removing it may cut SSH connections, yours included.";
  return "";
}

async function removeRule(rule) {
  const yes = await confirmAction({
    title: "DELETE RULE",
    message: `Delete rule #${rule.id}?`,
    detail: `${rule.to} ${rule.action} ${rule.from}`,
    warning: wayInWarning(rule),
    confirm: "DELETE",
  });
  if (yes) await change({ action: "delete", id: rule.id });
}

function actionClass(action) {
  const a = String(action).toUpperCase().split(" ")[0];
  return a === "ALLOW" || a === "LIMIT" ? "allow" : a === "DENY" || a === "REJECT" ? "deny" : "";
}

function rulesView() {
  return html`
    <form class="card fw-allow" @submit=${allowPort}>
      <label class="label" for="fw-port">QUICK_ALLOW_PORT</label>
      <div class="fw-allow-row">
        <input class="input" id="fw-port" type="text" autocomplete="off" placeholder="e.g. 8080 or 8080/tcp"
          .value=${state.port} @input=${(e) => {
            state.port = e.target.value;
          }}>
        <button type="submit" class="btn btn-primary" ?disabled=${state.busy}>ALLOW_PORT</button>
      </div>
    </form>
    <div class="table-wrap">
      <table class="table fw-table">
        <thead>
          <tr>
            <th class="num col-id">ID</th>
            <th>TO</th>
            <th>ACTION</th>
            <th>FROM</th>
            <th class="fw-op">OP</th>
          </tr>
        </thead>
        <tbody>
          ${
            state.rules.length
              ? state.rules.map(
                  (r) => html`
              <tr data-id=${r.id}>
                <td class="num">${r.id}</td>
                <td class="fw-to">${r.to}${r.comment ? html`<div class="fw-comment"># ${r.comment}</div>` : ""}</td>
                <td class="fw-action ${actionClass(r.action)}">${r.action}${r.log ? html` <span class="fw-log">(${r.log})</span>` : ""}</td>
                <td class="fw-from">${r.from}</td>
                <td class="fw-op">
                  <button type="button" class="btn btn-danger btn-sm" ?disabled=${state.busy} @click=${() => removeRule(r)}>REMOVE</button>
                </td>
              </tr>`,
                )
              : html`<tr><td class="empty" colspan="5">NO_ACTIVE_RULES_FOUND</td></tr>`
          }
        </tbody>
      </table>
    </div>`;
}

function draw() {
  const badge = !state.loaded
    ? html`<span class="badge badge-neutral fw-status">STATUS: ...</span>`
    : state.enabled
      ? html`<span class="badge badge-success fw-status">STATUS: ENABLED</span>`
      : html`<span class="badge badge-danger fw-status">STATUS: DISABLED</span>`;
  render(
    html`
    <div class="fw">
      <div class="card fw-head">
        <div class="fw-head-main">
          <h2 class="fw-title">UFW_FIREWALL_CONTROL</h2>
          ${badge}
        </div>
        ${
          state.loaded
            ? html`
          <button type="button" class="btn fw-toggle ${state.enabled ? "btn-danger" : "btn-success"}" ?disabled=${state.busy}
            @click=${toggle}>${state.enabled ? "DISABLE_FIREWALL" : "ENABLE_FIREWALL"}</button>`
            : ""
        }
      </div>
      ${state.error ? html`<div class="card fw-error" role="alert">${state.error}</div>` : ""}
      ${state.readError ? html`<div class="card fw-error" role="alert">${state.readError}</div>` : ""}
      ${
        !state.loaded
          ? ""
          : state.enabled
            ? rulesView()
            : html`<div class="fw-inactive">FIREWALL_IS_INACTIVE. ENABLE_TO_MANAGE_RULES.</div>`
      }
    </div>`,
    root,
  );
}

draw();
fetchStatus();
