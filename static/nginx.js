// The nginx page: the service badge and its actions, the site list, the
// deployment form, the site editor with its previous versions, and the
// certificate trust helper; certificates from Let's Encrypt (certbot): got,
// renewed, their expiry, the HTTPS redirect and the renewal timer.
import { html, render } from "/static/lit-html.js";
import { api } from "/static/api.js";
import { confirmAction } from "/static/dialog.js";
import { ConfigEditor } from "/static/config_editor.js";
import { log } from "/static/shell.js";
import { jobCard, watchRunningJob, followJob } from "/static/running_job.js";
import { isFailureLine } from "/static/failure_lines.js";
import { formatSaved } from "/static/versions.js";

const URL = "/api/nginx";
const root = document.getElementById("nginx-app");
const state = {
  status: "unknown",
  sites: [],
  acme: { certbot: true, email_set: true, timer: "enabled" }, // what getting and renewing certificates needs
  view: "list", // "list", "create" or "editor"
  domain: "", // the site in the editor
  saveError: "",
  notice: "", // what the last action said that the admin should know (list view)
  createError: "", // why the last deployment was refused (create view)
  deploying: false,
  form: { domain: "", root: "/var/www/html", preset: "development", ssl: "self", createRoot: false },
  trust: null, // the domain shown in the trust dialog
};
// A deployment or certificate job running when the page opened (a reload mid-run).
const running = { job: null, lines: [] };

const nginx = (body) => api(URL, body);
// The site's file in the editor, with its previous versions. A restored
// version goes back through the same save as typed text, with nginx's check.
const editor = new ConfigEditor({
  call: (body) => nginx({ ...body, domain: state.domain }),
  language: "nginx",
  prepare: nginxLanguage,
  onChange: () => draw(),
  ask: (version) =>
    confirmAction({
      title: "RESTORE VERSION",
      message: `Restore the version of ${state.domain} saved ${formatSaved(version.saved)}? The current file is kept as a version.`,
      confirm: "RESTORE",
    }),
  save: async (content, version) => {
    const domain = state.domain;
    log(`>>> RESTORING CONFIG FOR: ${domain} (${formatSaved(version.saved)})`);
    const kept = await saveText(domain, content);
    if (kept) {
      log(`Restored the version of ${domain} saved ${formatSaved(version.saved)}.`);
      refresh();
    }
    return kept;
  },
});

async function fetchStatus(force) {
  const r = await nginx({ action: "status", content: force ? "refresh" : "" });
  if (r.ok && r.data) {
    state.status = r.data.status;
    state.defaultEnabled = r.data.default_enabled === true;
    state.sites = Array.isArray(r.data.sites) ? r.data.sites : [];
    if (r.data.acme_setup) state.acme = r.data.acme_setup;
  } else {
    log("Error fetching Nginx status: " + r.message);
  }
  draw();
}
const refresh = () => fetchStatus(true);

// A deployment or an SSL task reports over the live log; the list follows its
// last line. The badge follows nginx's unit as the panel changes it, from any
// page or session (the services page, this page in another window).
const NGINX_UNIT_CHANGED =
  /^>>> (Nginx (restarted|stopped)$|Service nginx(\.service)? \w+ successfully|Failed to \w+ (nginx(\.service)?|Nginx)\b)/;
window.addEventListener("terminal-msg", (e) => {
  const line = String(e.detail ?? "");
  if (
    /^(SUCCESS: Site |SUCCESS: SSL enabled|SUCCESS: ACME certificate|SUCCESS: Renewed|ERROR|Failed to reload Nginx)/.test(
      line,
    )
  )
    refresh();
  else if (NGINX_UNIT_CHANGED.test(line)) refresh();
});
// A window that comes back to the front reads the badge afresh (nginx may
// have been stopped from a shell meanwhile).
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") refresh();
});

// A job this page started (a deployment, SSL, a certificate): when it fails,
// the page says so beside the list, in the job's own last failure line.
function watchStarted(reply, what) {
  const id = reply.data?.job_id;
  if (!reply.ok || !id) return;
  let failure = "";
  followJob(id, {
    onLine: (line) => {
      if (isFailureLine(line)) failure = String(line).split("\n", 1)[0];
    },
    onEnd: (record) => {
      if (record && record.state === "failed") {
        state.notice = `${what} failed (job ${id})${failure ? ": " + failure : ""}`;
        draw();
      }
    },
  });
}

// Asks first when there is a question (null: none), sends the request, and
// shows a refusal in the server's words, logged after `failed`.
async function siteAction(question, request, failed, before = "") {
  if (question && !(await confirmAction(question))) return;
  state.notice = "";
  if (before) log(before);
  const r = await nginx(request);
  if (!r.ok) {
    state.notice = r.message;
    log(`${failed}: ${r.message}`);
  }
  watchStarted(r, failed.replace(/ failed$/, ""));
  refresh();
}

// Starting a stopped nginx interrupts nothing; a restart or a stop asks first.
function service(action) {
  const stop = action === "stop";
  const question =
    stop || state.status === "active"
      ? {
          title: stop ? "STOP NGINX" : "RESTART NGINX",
          message: stop
            ? "Stop nginx? Every site it serves goes offline until it is started again."
            : "Restart nginx? Open connections to every site are cut.",
          confirm: stop ? "STOP" : "RESTART",
        }
      : null;
  return siteAction(question, { action }, `Nginx ${action} failed`);
}

function toggleSite(site) {
  const question = site.enabled
    ? {
        title: "DISABLE SITE",
        message: `Disable ${site.domain}? nginx stops serving it after the reload.`,
        confirm: "DISABLE",
      }
    : null;
  return siteAction(question, { action: "toggle", domain: site.domain }, "Toggle failed");
}

function deleteSite(domain) {
  return siteAction(
    {
      title: "DELETE SITE",
      message: `Delete config for ${domain}? This cannot be undone.`,
      confirm: "DELETE",
    },
    { action: "delete", domain },
    "Delete failed",
  );
}

function enableSSL(domain) {
  return siteAction(
    {
      title: "ENABLE SSL",
      message: `Enable SSL for ${domain}? This will generate a self-signed certificate and update the Nginx configuration.`,
      confirm: "ENABLE SSL",
      danger: false,
    },
    { action: "enable_ssl", domain },
    "Enable SSL failed",
    `>>> ENABLING SSL FOR: ${domain}`,
  );
}

// Why a certificate cannot be asked for from here, or "".
function acmeProblem() {
  if (!state.acme.certbot) return "certbot is not installed: install it from the dashboard (Web Server group).";
  if (!state.acme.email_set)
    return 'Let\'s Encrypt needs an e-mail address: set "acme_email" in config.json and restart the panel.';
  return "";
}

function getCertificate(domain) {
  const problem = acmeProblem();
  if (problem) {
    state.notice = problem;
    return draw();
  }
  return siteAction(
    {
      title: "GET CERTIFICATE",
      message: `Get a certificate for ${domain} from Let's Encrypt? The certificate authority fetches a file from http://${domain}/.well-known/acme-challenge/, so the name must point at this server. On success the site is switched to the new certificate.`,
      confirm: "GET CERTIFICATE",
      danger: false,
    },
    { action: "enable_ssl", domain, ssl_mode: "acme" },
    "Getting a certificate failed",
    `>>> GETTING A CERTIFICATE FOR: ${domain}`,
  );
}

function renewCertificate(domain) {
  return siteAction(
    {
      title: "RENEW CERTIFICATE",
      message: `Renew the certificate of ${domain} now? certbot renews it before it expires by itself; the certificate authority limits how often one name may be renewed.`,
      confirm: "RENEW",
      danger: false,
    },
    { action: "renew_cert", domain },
    "Renewal failed",
    `>>> RENEWING THE CERTIFICATE OF: ${domain}`,
  );
}

async function setRedirect(site, enabled) {
  state.notice = "";
  const r = await nginx({ action: "https_redirect", domain: site.domain, enabled });
  if (!r.ok) {
    state.notice = r.message;
    log("HTTPS redirect not changed: " + r.message);
  } else {
    log(`HTTPS redirect of ${site.domain} ${enabled ? "on" : "off"}.`);
    if (r.data?.warning) state.notice = r.data.warning;
  }
  refresh();
}

async function enableTimer() {
  const r = await nginx({ action: "enable_renewal_timer" });
  state.notice = r.ok ? "" : r.message;
  log(
    r.ok ? "certbot.timer enabled: certificates renew automatically." : "Could not enable certbot.timer: " + r.message,
  );
  refresh();
}

async function editSite(domain) {
  const r = await nginx({ action: "read", domain });
  if (!r.ok) {
    state.notice = r.message;
    log(`Could not open ${domain}: ` + r.message);
    return draw();
  }
  state.domain = domain;
  state.saveError = "";
  state.view = "editor";
  editor.close();
  draw();
  editor.open({ value: r.data.content });
  editor.loadVersions();
}

// nginx has no mode of its own in the editor: a small one for its syntax.
function nginxLanguage(monaco) {
  if (monaco.languages.getLanguages().some((l) => l.id === "nginx")) return;
  monaco.languages.register({ id: "nginx" });
  monaco.languages.setMonarchTokensProvider("nginx", {
    tokenizer: {
      root: [
        [/#.*$/, "comment"],
        [/"([^"\\]|\\.)*"/, "string"],
        [/'([^'\\]|\\.)*'/, "string"],
        [/\$[A-Za-z_0-9]+/, "variable"],
        [/^\s*[A-Za-z_][\w.]*/, "keyword"],
        [/\b\d+[kKmMgGsShHdD]?\b/, "number"],
        [/[{};]/, "delimiter"],
      ],
    },
  });
}

// Saves the text as the site's file; true when it was kept. A text that
// nginx refuses is not kept: the reason is shown and the editor stays.
async function saveText(domain, content) {
  const r = await nginx({ action: "save", domain, content });
  if (!r.ok) {
    state.saveError = r.message;
    log((r.data?.status === "error" ? "Config rejected: " : "Save failed: ") + r.message);
    draw();
    return false;
  }
  state.saveError = "";
  // Kept, though another site had broken the configuration before.
  state.notice = r.data?.warning || "";
  if (r.data?.warning) log("WARNING: " + r.data.warning);
  return true;
}

async function saveSite() {
  const domain = state.domain;
  const content = editor.getValue();
  log(`>>> SAVING CONFIG FOR: ${domain}`);
  if (!(await saveText(domain, content))) return;
  backToList(false);
  refresh();
}

function backToList(clearNotice = true) {
  editor.close();
  state.view = "list";
  state.saveError = "";
  if (clearNotice) state.notice = "";
  draw();
}

function refuseDeploy(message) {
  state.createError = message;
  log("Deployment refused: " + message);
  draw();
  // The form may be taller than the screen: the reason comes into view.
  document.getElementById("ngx-create-error")?.scrollIntoView({ block: "nearest" });
}

async function deploy() {
  const f = state.form;
  const domain = f.domain.trim();
  if (!domain) return refuseDeploy("Domain required");
  if (f.ssl === "acme" && acmeProblem()) return refuseDeploy(acmeProblem());
  let cert = "",
    key = "";
  if (f.ssl === "custom") {
    const certFile = document.getElementById("ngx-cert").files[0];
    const keyFile = document.getElementById("ngx-key").files[0];
    if (!certFile || !keyFile) return refuseDeploy("Certificate and Key files required for custom SSL");
    try {
      [cert, key] = await Promise.all([certFile.text(), keyFile.text()]);
    } catch (err) {
      return refuseDeploy("Error reading files: " + err);
    }
  }
  state.createError = "";
  state.deploying = true;
  draw();
  try {
    log(">>> DEPLOYING SITE: " + domain);
    const request = {
      action: "create",
      domain,
      root: f.root.trim(),
      ssl_mode: f.ssl,
      preset: f.preset,
      cert_content: cert,
      key_content: key,
      create_root: f.createRoot,
    };
    // overwrite false: an existing site is refused (409) and the admin is asked first.
    let r = await nginx({ ...request, overwrite: false });
    if (r.status === 409) {
      const replace = await confirmAction({
        title: "REPLACE SITE",
        message:
          `${domain} already exists. Replace its configuration with the new one?` +
          (f.ssl === "none" ? "" : " Its certificate and key are replaced too.") +
          " The current configuration is kept as a previous version.",
        confirm: "REPLACE",
      });
      if (!replace) {
        log(`Deployment of ${domain} cancelled: the existing site was kept.`);
        return;
      }
      r = await nginx({ ...request, overwrite: true });
    }
    if (!r.ok) return refuseDeploy(r.message);
    watchStarted(r, `Deployment of ${domain}`);
    if (f.ssl === "acme") log(`${domain} is served on HTTP while certbot asks for its certificate.`);
    state.form = { ...f, domain: "", createRoot: false };
    state.view = "list";
    refresh();
  } finally {
    state.deploying = false;
    draw();
  }
}

// A value as one word of a POSIX shell or of PowerShell (domains of sites
// made by hand may hold anything).
const plainWord = /^[A-Za-z0-9._\/~:\\-]+$/;
const shellWord = (s) => (plainWord.test(s) ? s : `'${s.replaceAll("'", `'\\''`)}'`);
const powershellWord = (s) => (plainWord.test(s) ? s : `'${s.replaceAll("'", "''")}'`);

// The copy commands of the trust dialog, one per system of the admin's own computer.
function trustCommands(domain) {
  const file = `${domain}.crt`;
  return {
    windows: `certutil -addstore "Root" ${powershellWord(`\\\\wsl.localhost\\Ubuntu-24.04\\etc\\ssl\\certs\\${file}`)}`,
    debian: `sudo cp ~/Downloads/${shellWord(file)} /usr/local/share/ca-certificates/${shellWord(file)} && sudo update-ca-certificates`,
    macos: `sudo security add-trusted-cert -d -r trustRoot -k /Library/Keychains/System.keychain ~/Downloads/${shellWord(file)}`,
  };
}

async function copyCommand(id, text, what) {
  try {
    await navigator.clipboard.writeText(text);
    log(`${what} command copied to clipboard!`);
  } catch {
    // Without the clipboard (plain HTTP to another host) select the text instead.
    const cmd = document.getElementById(id);
    if (cmd) window.getSelection().selectAllChildren(cmd);
    log(`The browser did not allow copying: the ${what} command is selected, copy it with Ctrl+C.`);
  }
}

function statusBadge() {
  const kind =
    state.status === "active" ? "badge-success" : state.status === "inactive" ? "badge-danger" : "badge-neutral";
  return html`<span class="badge ${kind}" id="ngx-service">SERVICE: ${String(state.status).toUpperCase()}</span>`;
}

// Who issued the site's certificate, in the words an admin uses.
function issuerLabel(s) {
  if (s.cert_self_signed) return "Self-signed";
  if (s.acme) return /let'?s encrypt/i.test(s.cert_issuer || "") ? "Let's Encrypt" : `ACME: ${s.cert_issuer}`;
  return `Custom: ${s.cert_issuer}`;
}

function expiry(s) {
  if (s.cert_days_left === undefined) return "";
  const days = s.cert_days_left;
  const kind = days < 7 ? "danger" : days < 21 ? "warning" : "ok";
  const left = days < 0 ? "expired" : `${days} day${days === 1 ? "" : "s"} left`;
  return html`<span class="ngx-expiry ngx-expiry-${kind}" title="Expires ${s.cert_expires}">${s.cert_expires.slice(0, 10)} · ${left}</span>`;
}

// Whether the site serves HTTPS: a certificate at the deployment's path
// (has_ssl), or one its configuration names elsewhere, such as an ACME one
// (cert_issuer is then set).
const servesTls = (s) => s.has_ssl || !!s.cert_issuer;

function siteBadges(s) {
  return html`
    <span class="badge ${s.enabled ? "badge-success" : "badge-neutral"}">${s.enabled ? "ENABLED" : "DISABLED"}</span>
    ${servesTls(s) ? html`<span class="badge badge-warning">🔒 HTTPS</span>` : ""}
    ${s.https_redirect ? html`<span class="badge badge-neutral">HTTP → HTTPS</span>` : ""}`;
}

function certInfo(s) {
  if (!s.cert_issuer) return "";
  return html`<div class="ngx-cert"><span class="ngx-issuer">${issuerLabel(s)}</span>${expiry(s)}</div>`;
}

function siteRow(s) {
  return html`
    <tr data-domain=${s.domain}>
      <td><div class="ngx-domain">${s.domain}</div><div class="ngx-domain-badges">${siteBadges(s)}</div>${certInfo(s)}</td>
      <td><div class="ngx-badges">${siteBadges(s)}</div></td>
      <td class="col-actions">
        <div class="ngx-actions">
          ${
            !servesTls(s) || s.cert_self_signed
              ? html`<button type="button" class="btn btn-sm btn-primary" ?disabled=${running.job !== null} @click=${() => getCertificate(s.domain)}>GET CERTIFICATE</button>`
              : ""
          }
          ${s.acme ? html`<button type="button" class="btn btn-sm btn-success" ?disabled=${running.job !== null} @click=${() => renewCertificate(s.domain)}>RENEW</button>` : ""}
          ${
            servesTls(s)
              ? html`
            <label class="ngx-switch" title="Send plain HTTP visitors to HTTPS (the ACME challenge path stays on HTTP)">
              <input type="checkbox" .checked=${!!s.https_redirect} @change=${(e) => setRedirect(s, e.target.checked)}> HTTPS REDIRECT
            </label>`
              : ""
          }
          ${
            s.has_ssl && !s.acme
              ? html`<button type="button" class="btn btn-sm btn-warning" @click=${() => {
                  state.trust = s.domain;
                  draw();
                }}>TRUST CERT</button>`
              : ""
          }
          ${!servesTls(s) ? html`<button type="button" class="btn btn-sm btn-success" ?disabled=${running.job !== null} @click=${() => enableSSL(s.domain)}>ENABLE SSL</button>` : ""}
          <button type="button" class="btn btn-sm" @click=${() => toggleSite(s)}>${s.enabled ? "DISABLE" : "ENABLE"}</button>
          <button type="button" class="btn btn-sm btn-primary" @click=${() => editSite(s.domain)}>EDIT</button>
          <button type="button" class="btn btn-sm btn-danger" @click=${() => deleteSite(s.domain)}>DEL</button>
        </div>
      </td>
    </tr>`;
}

function listView() {
  return html`
    <div class="toolbar ngx-list-bar">
      <button type="button" class="btn btn-primary" @click=${() => {
        state.view = "create";
        state.createError = "";
        draw();
      }}>+ NEW SITE</button>
      <button type="button" class="btn" @click=${refresh}>REFRESH</button>
    </div>
    ${state.notice ? html`<div class="ngx-notice" role="status">${state.notice}</div>` : ""}
    ${
      state.acme.certbot && state.acme.timer !== "enabled"
        ? html`
      <div class="ngx-notice ngx-timer" role="status">
        certbot.timer is ${state.acme.timer}: certificates from Let's Encrypt will not be renewed automatically and expire after 90 days.
        <button type="button" class="btn btn-sm btn-primary" @click=${enableTimer}>ENABLE AUTOMATIC RENEWAL</button>
      </div>`
        : ""
    }
    <div class="table-wrap">
      <table class="table ngx-table">
        <thead><tr><th>DOMAIN</th><th>STATUS</th><th class="col-actions">ACTIONS</th></tr></thead>
        <tbody>${state.sites.map(siteRow)}</tbody>
      </table>
    </div>
    ${state.sites.length ? "" : html`<div class="ngx-empty">No sites found.</div>`}
    ${
      state.defaultEnabled
        ? html`<p class="ngx-default-note text-dim" id="ngx-default-note">
      nginx's default site is enabled (/etc/nginx/sites-enabled/default): it answers requests for names that no site above serves. It is not listed here.</p>`
        : ""
    }`;
}

function createView() {
  const f = state.form;
  const set = (key) => (e) => {
    f[key] = e.target.value;
    draw();
  };
  return html`
    <div class="toolbar ngx-list-bar">
      <button type="button" class="btn btn-ghost" @click=${() => {
        state.view = "list";
        draw();
      }}>← BACK TO LIST</button>
    </div>
    <div class="card ngx-panel">
      <form class="ngx-form" @submit=${(e) => {
        e.preventDefault();
        deploy();
      }}>
        <h3>DEPLOY NEW SITE</h3>
        ${state.createError ? html`<div class="ngx-error" id="ngx-create-error" role="alert">${state.createError}</div>` : ""}
        <div>
          <label class="label" for="ngx-domain">DOMAIN NAME</label>
          <input class="input" id="ngx-domain" type="text" autocomplete="off" spellcheck="false" placeholder="e.g. myapp.test" .value=${f.domain} @input=${set("domain")}>
        </div>
        <div>
          <label class="label" for="ngx-root">WEB ROOT</label>
          <input class="input" id="ngx-root" type="text" autocomplete="off" spellcheck="false" .value=${f.root} @input=${set("root")}>
          <label class="ngx-check">
            <input type="checkbox" id="ngx-create-root" .checked=${f.createRoot} @change=${(e) => {
              f.createRoot = e.target.checked;
              draw();
            }}>
            create it <span class="ngx-hint">(when the folder does not exist; owned by the run-as user)</span>
          </label>
        </div>
        <div>
          <label class="label" for="ngx-preset">PRESET</label>
          <select class="input" id="ngx-preset" .value=${f.preset} @change=${set("preset")}>
            <option value="development" ?selected=${f.preset === "development"}>Development (Large Uploads)</option>
            <option value="production" ?selected=${f.preset === "production"}>Production (Secure Defaults)</option>
          </select>
        </div>
        <div class="ngx-radios" role="radiogroup" aria-label="SSL mode">
          ${[
            ["none", "HTTP Only"],
            ["self", "Self-Signed SSL"],
            ["custom", "Custom Certs"],
            ["acme", "Let's Encrypt"],
          ].map(
            ([value, label]) => html`
            <label><input type="radio" name="ngx-ssl" .value=${value} .checked=${f.ssl === value} @change=${set("ssl")}> ${label}</label>`,
          )}
        </div>
        ${
          f.ssl === "acme"
            ? html`
          <div class="ngx-hint" id="ngx-acme-hint">${
            acmeProblem() ||
            "The site starts on HTTP; certbot then gets its certificate (the domain must point at this server) and renews it by itself."
          }</div>`
            : ""
        }
        ${
          f.ssl === "custom"
            ? html`
          <div>
            <label class="label" for="ngx-cert">CERTIFICATE (.crt / .pem)</label>
            <input class="ngx-file" id="ngx-cert" type="file" accept=".crt,.pem">
          </div>
          <div>
            <label class="label" for="ngx-key">PRIVATE KEY (.key)</label>
            <input class="ngx-file" id="ngx-key" type="file" accept=".key,.pem">
          </div>`
            : ""
        }
        <div><button type="submit" class="btn btn-primary" ?disabled=${state.deploying || running.job !== null}>GENERATE & ENABLE</button></div>
      </form>
    </div>`;
}

function editorView() {
  return html`
    <div class="card ngx-panel">
      <div class="ngx-editor-bar">
        <button type="button" class="btn btn-ghost" @click=${backToList}>← BACK</button>
        <span class="ngx-caption">EDITING: ${state.domain}</span>
        <button type="button" class="btn btn-primary" @click=${saveSite}>SAVE & RELOAD</button>
      </div>
      ${state.saveError ? html`<div class="ngx-error" role="alert">${state.saveError}</div>` : ""}
      ${editor.view({ id: "ngx-editor", className: "ngx-editor" })}
    </div>`;
}

function commandBlock(id, text, label, what) {
  return html`
    <code class="ngx-cmd" id=${id}>${text}</code>
    <button type="button" class="btn btn-sm" @click=${() => copyCommand(id, text, what)}>${label}</button>`;
}

function trustDialog(domain) {
  const close = () => {
    state.trust = null;
    draw();
  };
  const download = () => {
    window.location.href = "/api/nginx/cert?domain=" + encodeURIComponent(domain);
  };
  const cmd = trustCommands(domain);
  return html`
    <div class="ngx-modal-back" @click=${(e) => {
      if (e.target === e.currentTarget) close();
    }}
         @keydown=${(e) => {
           if (e.key === "Escape") close();
         }}>
      <div class="card ngx-modal" role="dialog" aria-modal="true" aria-labelledby="ngx-trust-title">
        <div class="ngx-modal-head">
          <h3 id="ngx-trust-title">🔒 SSL Certificate Trust Helper</h3>
          <button type="button" class="btn btn-sm btn-ghost" aria-label="Close" @click=${close}>×</button>
        </div>
        <div>
          <p>Domain: <code>${domain}</code></p>
          <p>This site uses a self-signed SSL certificate. Browsers will show a security warning until you trust the certificate.</p>
          <button type="button" class="btn btn-primary" @click=${download}>⬇️ DOWNLOAD CERTIFICATE</button>
          <p class="ngx-tip">The commands below for Debian/Ubuntu and macOS use the downloaded file in ~/Downloads; change the path if your browser saved it elsewhere.</p>
        </div>
        <section aria-labelledby="ngx-trust-windows">
          <h4 id="ngx-trust-windows">Windows</h4>
          <p>Option 1: Download & Double-Click. Open the downloaded file, choose "Install Certificate", and in the import wizard place it in "Trusted Root Certification Authorities".</p>
          <p>Option 2: PowerShell Command (WSL + Windows). Run in an administrator PowerShell:</p>
          ${commandBlock("ngx-trust-cmd", cmd.windows, "📋 COPY POWERSHELL COMMAND", "PowerShell")}
          <p class="ngx-tip">Using another distribution? Replace "Ubuntu-24.04" with your distribution's name.</p>
        </section>
        <section aria-labelledby="ngx-trust-debian">
          <h4 id="ngx-trust-debian">Debian / Ubuntu</h4>
          <p>Copy the certificate into the system's store and rebuild it:</p>
          ${commandBlock("ngx-trust-debian-cmd", cmd.debian, "📋 COPY DEBIAN/UBUNTU COMMAND", "Debian/Ubuntu")}
          <p class="ngx-tip">Firefox and Chromium on Linux keep their own store: import the file in their certificate settings too.</p>
        </section>
        <section aria-labelledby="ngx-trust-macos">
          <h4 id="ngx-trust-macos">macOS</h4>
          <p>Add it to the System keychain as a trusted root, in Terminal:</p>
          ${commandBlock("ngx-trust-macos-cmd", cmd.macos, "📋 COPY MACOS COMMAND", "macOS")}
        </section>
        <p class="ngx-tip">Tip: after trusting the certificate, refresh the site and the browser warning disappears.</p>
      </div>
    </div>`;
}

function draw() {
  if (state.view === "editor") {
    render(editorView(), root);
    return;
  }
  render(
    html`
    <div class="card ngx-panel">
      <div class="ngx-head">
        <h2>NGINX MANAGER</h2>
        <div class="toolbar">
          ${statusBadge()}
          <button type="button" class="btn btn-success btn-sm" @click=${() => service("restart")}>(RE)START</button>
          <button type="button" class="btn btn-danger btn-sm" @click=${() => service("stop")}>STOP</button>
        </div>
      </div>
      ${running.job ? jobCard(running.job, running.lines) : ""}
      ${state.view === "create" ? createView() : listView()}
    </div>
    ${state.trust ? trustDialog(state.trust) : ""}`,
    root,
  );
}

draw();
fetchStatus(true); // the badge is read afresh on every page load
watchRunningJob(["nginx-deploy", "nginx-ssl"], running, { onChange: draw, onEnd: refresh });
