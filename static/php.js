// The PHP page: the command-line PHP and the PHP-FPM service side by side,
// the service's state and actions, and the php.ini editor of PHP-FPM with
// its presets and previous versions.
import { html, render } from "/static/lit-html.js";
import { api, withDetails } from "/static/api.js";
import { confirmAction } from "/static/dialog.js";
import { ConfigEditor } from "/static/config_editor.js";
import { log } from "/static/shell.js";
import { formatSaved } from "/static/versions.js";

const URL = "/api/php";
const root = document.getElementById("php-app");
const PRESETS = {
  DEFAULT: [
    "; PHP Default Settings",
    "display_errors = Off",
    "display_startup_errors = Off",
    "error_reporting = E_ALL & ~E_DEPRECATED & ~E_STRICT",
    "memory_limit = 128M",
    "post_max_size = 8M",
    "upload_max_filesize = 2M",
    "max_execution_time = 30",
  ].join("\n"),
  DEVELOPMENT: [
    "; PHP Development Settings",
    "display_errors = On",
    "display_startup_errors = On",
    "error_reporting = E_ALL",
    "memory_limit = 512M",
    "post_max_size = 100M",
    "upload_max_filesize = 100M",
    "max_execution_time = 300",
    "short_open_tag = On",
    "zend_extension=xdebug",
  ].join("\n"),
  PRODUCTION: [
    "; PHP Production Settings",
    "display_errors = Off",
    "display_startup_errors = Off",
    "error_reporting = E_ALL & ~E_DEPRECATED & ~E_STRICT",
    "memory_limit = 256M",
    "post_max_size = 20M",
    "upload_max_filesize = 20M",
    "max_execution_time = 60",
    "opcache.enable=1",
    "opcache.memory_consumption=128",
    "opcache.interned_strings_buffer=8",
    "opcache.max_accelerated_files=4000",
    "opcache.revalidate_freq=60",
  ].join("\n"),
};
const state = {
  tab: "info",
  info: null,
  infoError: "",
  status: "unknown",
  notice: null, // { ok, text }: what the last action or save said
  ini: "",
  loadError: "",
};

const post = (body) => api(URL, body);
const editor = new ConfigEditor({
  call: post,
  language: "ini",
  onChange: () => draw(),
  ask: (version) =>
    confirmAction({
      title: "RESTORE VERSION",
      message: `Restore the version saved ${formatSaved(version.saved)}? The current php.ini is kept as a previous version.`,
      confirm: "RESTORE",
    }),
  save: (content) => save(content),
});

async function fetchInfo() {
  const r = await api(URL);
  if (r.ok) state.info = r.data;
  else state.infoError = "Could not read the PHP facts: " + r.message;
  draw();
}

async function fetchStatus() {
  const r = await post({ action: "status" });
  if (r.ok) state.status = r.data.message;
  else console.error("Failed to fetch PHP-FPM status:", r.message);
  draw();
}

function say(ok, text) {
  state.notice = { ok, text };
  log(text);
  draw();
}

async function service(action) {
  const service = state.info?.fpm_service || "PHP-FPM";
  // Starting a stopped PHP-FPM interrupts nothing; a restart or a stop asks first.
  if (action === "stop" || state.status === "active") {
    const ok = await confirmAction({
      title: action === "stop" ? "STOP PHP-FPM" : "RESTART PHP-FPM",
      message:
        action === "stop"
          ? `Stop ${service}? PHP pages answer with an error until it is started again.`
          : `Restart ${service}? Requests being served are cut.`,
      confirm: action === "stop" ? "STOP" : "RESTART",
    });
    if (!ok) return;
  }
  const r = await post({ action });
  say(r.ok, r.message || `PHP-FPM ${action} failed`);
  fetchStatus();
}

// The file as it is on disk, into the editor (edits are discarded).
async function loadIni() {
  const r = await post({ action: "read_config" });
  if (r.ok) {
    state.ini = r.data.message;
    state.loadError = "";
    editor.setValue(state.ini);
    editor.setReadOnly(false);
    editor.back();
  } else {
    state.loadError = "Could not load php.ini: " + r.message;
  }
  draw();
}

async function applyPreset(name) {
  const ok = await confirmAction({
    title: "APPLY PRESET",
    message: `Replace the whole file with the ${name} preset?`,
    confirm: "REPLACE",
  });
  if (ok) editor.setValue(PRESETS[name]);
}

// Saves through the server's checked path; a refused save leaves the editor
// as it was, so nothing typed is lost. True when the file was kept.
async function save(content) {
  const r = await post({ action: "save_config", content });
  // The server's sentence, its reason (`detail`) and its note (`warning`) under it.
  const note = typeof r.data?.warning === "string" ? r.data.warning : "";
  say(r.ok, [withDetails(r) || (r.ok ? "Saved." : "Save failed"), note].filter(Boolean).join("\n"));
  if (r.ok) await loadIni();
  editor.loadVersions();
  fetchStatus();
  return r.ok;
}

function saveIni() {
  return save(editor.getValue());
}

// The editor is read-only until the file has arrived: what is typed before
// would be replaced by it.
function openEditor() {
  editor.open({ value: state.ini, readOnly: true });
  loadIni();
  editor.loadVersions();
}

function showTab(tab) {
  if (tab === state.tab) return;
  if (state.tab === "editor") editor.close();
  state.tab = tab;
  state.notice = null;
  draw();
  if (tab === "editor") openEditor();
}

function head(title) {
  const kind =
    state.status === "active" ? "badge-success" : state.status === "inactive" ? "badge-danger" : "badge-neutral";
  return html`
    <div class="php-head">
      <h2>${title}</h2>
      <div class="toolbar">
        <span class="badge ${kind}" id="php-service">SERVICE: ${String(state.status || "").toUpperCase()}</span>
        <button type="button" class="btn btn-success btn-sm" @click=${() => service("restart")}>(RE)START</button>
        <button type="button" class="btn btn-danger btn-sm" @click=${() => service("stop")}>STOP</button>
      </div>
    </div>
    ${
      state.notice
        ? html`
      <div class="php-notice ${state.notice.ok ? "" : "php-notice-error"}" id="php-notice" role=${state.notice.ok ? "status" : "alert"}>${state.notice.text}</div>`
        : ""
    }`;
}

function card(label, value, id) {
  return html`<div class="php-card" id=${id ?? ""}><div class="label">${label}</div><div class="php-value">${value}</div></div>`;
}

function poolList(pools) {
  if (!pools.length) return html`<span class="php-dim">none found</span>`;
  return html`<ul class="php-pools">${pools.map(
    (p) => html`
    <li title=${p.file}><span class="php-pool-name">[${p.name}]</span> ${p.listen}</li>`,
  )}</ul>`;
}

function infoTab() {
  const info = state.info;
  const loading = info ? "" : state.infoError ? "" : "Loading...";
  const exts = info && Array.isArray(info.extensions) ? info.extensions : [];
  const pools = info && Array.isArray(info.fpm_pools) ? info.fpm_pools : [];
  const missing = (value) => value || (info ? html`<span class="php-dim">not found</span>` : "");
  return html`
    <div class="card php-panel">
      ${head("PHP RUNTIME INFORMATION")}
      ${state.infoError ? html`<div class="php-notice php-notice-error" role="alert">${state.infoError}</div>` : ""}
      <section class="php-section" aria-labelledby="php-fpm-title">
        <h3 id="php-fpm-title">PHP-FPM <span class="php-dim">${info?.fpm_service ? `(${info.fpm_service}: the service this page manages)` : ""}</span></h3>
        <div class="php-cards">
          ${card("FPM VERSION", info ? missing(info.fpm_version) : loading, "php-fpm-version")}
          ${card("FPM PHP.INI", info ? missing(info.fpm_ini_path) : "", "php-fpm-ini")}
          ${card("POOL SOCKETS", info ? poolList(pools) : "", "php-fpm-pools")}
        </div>
      </section>
      <section class="php-section" aria-labelledby="php-cli-title">
        <h3 id="php-cli-title">PHP CLI <span class="php-dim">(the command-line php)</span></h3>
        <div class="php-cards">
          ${card("PHP VERSION", info ? missing(info.version) : loading, "php-cli-version")}
          ${card("SAPI INTERFACE", info ? info.sapi : "")}
          ${card("LOADED INI", info ? missing(info.ini_path) : "", "php-cli-ini")}
        </div>
        <div class="php-ext-title">ENABLED EXTENSIONS (${exts.length})</div>
        <div class="php-exts">${exts.map((e) => html`<span class="badge badge-neutral">${e.name}</span>`)}</div>
      </section>
    </div>`;
}

function editorTab() {
  return html`
    <div class="card php-panel">
      ${head("PHP CONFIGURATION EDITOR")}
      <div class="php-toolbar">
        <button type="button" class="btn btn-sm" @click=${loadIni} title="Load the file again, discarding edits">LOAD PHP.INI</button>
        <span class="label">PRESETS:</span>
        <button type="button" class="btn btn-sm" @click=${() => applyPreset("DEFAULT")}>DEFAULT</button>
        <button type="button" class="btn btn-sm" @click=${() => applyPreset("DEVELOPMENT")}>DEVELOPMENT</button>
        <button type="button" class="btn btn-sm" @click=${() => applyPreset("PRODUCTION")}>PRODUCTION</button>
        <button type="button" class="btn btn-primary btn-sm" @click=${saveIni}>SAVE & RESTART PHP-FPM</button>
      </div>
      ${state.loadError ? html`<div class="text-danger" role="alert">${state.loadError}</div>` : ""}
      ${editor.view({ id: "php-editor", className: "php-editor" })}
    </div>`;
}

function draw() {
  render(
    html`
    <div class="php-tabs" role="tablist">
      <button type="button" role="tab" class="btn php-tab ${state.tab === "info" ? "active" : ""}" aria-selected=${state.tab === "info"} @click=${() => showTab("info")}>RUNTIME_INFO</button>
      <button type="button" role="tab" class="btn php-tab ${state.tab === "editor" ? "active" : ""}" aria-selected=${state.tab === "editor"} @click=${() => showTab("editor")}>PHP_INI_EDITOR</button>
    </div>
    ${state.tab === "info" ? infoTab() : editorTab()}`,
    root,
  );
}

draw();
fetchInfo();
fetchStatus();
const poll = window.setInterval(fetchStatus, 5000);
window.addEventListener("pagehide", () => window.clearInterval(poll));
