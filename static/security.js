// Two-factor login (TOTP): enrolment with the secret as text and as a QR
// code the server drew, confirmed with a code; switching it off asks first.
import { html, render } from "/static/lit-html.js";
import { api } from "/static/api.js";
import { confirmAction } from "/static/dialog.js";

const root = document.getElementById("security-app");
const state = { loading: true, loadError: "", data: null, code: "", busy: false, error: "", notice: "" };

async function load(notice = "") {
  const reply = await api("/api/security");
  state.loading = false;
  state.loadError = reply.ok ? "" : "Cannot load: " + reply.message;
  state.data = reply.ok ? reply.data : null;
  state.notice = notice;
  state.code = "";
  state.error = "";
  draw();
}

async function submit(action) {
  const code = state.code.trim();
  if (!code || state.busy) return;
  if (action === "disable") {
    const yes = await confirmAction({
      title: "Turn two-factor login off?",
      message: `Logging in as ${state.data.user} will then ask for the password only.`,
      confirm: "DISABLE",
    });
    if (!yes) return;
  }
  state.busy = true;
  state.error = "";
  state.notice = "";
  draw();
  const reply = await api("/api/security", { action, code });
  state.busy = false;
  if (!reply.ok) {
    state.error = reply.message;
    draw();
    return;
  }
  await load(action === "enable" ? "Two-factor login is on." : "Two-factor login is off.");
}

function codeForm(buttonText, action) {
  return html`
    <form class="sec-row" @submit=${(e) => {
      e.preventDefault();
      submit(action);
    }}>
      <label class="label" for="sec-code">CODE</label>
      <input class="input" id="sec-code" inputmode="numeric" maxlength="6" autocomplete="one-time-code"
        placeholder="123456" .value=${state.code} @input=${(e) => {
          state.code = e.target.value;
        }}>
      <button type="submit" class=${action === "disable" ? "btn btn-danger" : "btn btn-primary"} id="sec-submit"
        ?disabled=${state.busy}>${buttonText}</button>
    </form>
    <div class=${state.error ? "sec-status error" : "sec-status"} id="sec-status" role="status">${state.error}</div>`;
}

function body() {
  if (state.loading) return html`<p id="sec-loading">Loading...</p>`;
  if (state.loadError) return html`<p class="sec-status error">${state.loadError}</p>`;
  const d = state.data;
  if (d.enrolled) {
    return html`
      <p id="sec-state">Enabled for ${d.user}: logging in asks for a code from your authenticator app.</p>
      <p class="sec-hint">To turn it off, confirm with a current code.</p>
      ${codeForm("Disable", "disable")}`;
  }
  return html`
    <p id="sec-state">Not enabled for ${d.user}. Scan the code with an authenticator app, or type the secret into it, then confirm with the code it shows.</p>
    <div class="sec-qr" id="sec-qr"></div>
    <p class="label">SECRET</p>
    <div class="sec-secret" id="sec-secret">${d.secret}</div>
    ${codeForm("Enable", "enable")}`;
}

function draw() {
  render(
    html`
    <div class="page-header">
      <h2 class="page-title">SECURITY</h2>
    </div>
    <section class="card sec-card">
      <h3 class="sec-title">TWO-FACTOR LOGIN (TOTP)</h3>
      ${body()}
      ${state.notice ? html`<p class="sec-status ok" id="sec-notice" role="status">${state.notice}</p>` : ""}
    </section>`,
    root,
  );
  // The QR code is an SVG the server drew: put in as markup, once per secret.
  const qr = root.querySelector("#sec-qr");
  if (qr && state.data && qr.dataset.secret !== state.data.secret) {
    qr.innerHTML = state.data.qr;
    qr.dataset.secret = state.data.secret;
  }
}

draw();
load();
