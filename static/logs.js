// The log viewer: the tail of a log file (a preset or any path below the
// allowed folders) or of the systemd journal (one unit or all of it), with a
// filter that hides the lines that do not match and a 3-second auto-refresh.
import { html, render } from "/static/lit-html.js";
import { api } from "/static/api.js";

const REFRESH_MS = 3000;
const LINE_CHOICES = [50, 100, 500, 1000];
// Until the server's list arrives (it names the installed PHP-FPMs' logs).
const FALLBACK_SOURCES = [
  { label: "System (syslog)", path: "/var/log/syslog" },
  { label: "Nginx Error", path: "/var/log/nginx/error.log" },
  { label: "Nginx Access", path: "/var/log/nginx/access.log" },
  { label: "MySQL Error", path: "/var/log/mysql/error.log" },
  { label: "PHP-FPM Log", path: "/var/log/php-fpm.log" },
  { label: "Auth Log", path: "/var/log/auth.log" },
  { label: "Systemd Journal", journal: true, unit: "" },
];
const UNIT_HINTS = ["nginx", "mariadb", "mysql", "ssh", "cron", "ufw", "vantorel"];

/** The lines of `text` that contain `filter` (any letter case); all of them when the filter is blank. */
export function filterLines(text, filter) {
  const lines = text.endsWith("\n") ? text.slice(0, -1).split("\n") : text.split("\n");
  const total = text === "" ? 0 : lines.length;
  const wanted = filter.trim().toLowerCase();
  if (!wanted) return { text, shown: total, total };
  const kept = lines.filter((line) => line.toLowerCase().includes(wanted));
  return { text: kept.length ? kept.join("\n") + "\n" : "", shown: kept.length, total };
}

// A read that failed (a missing file, tail's or journalctl's complaint) comes
// as a JSON text labelled as plain text, so api() leaves it unparsed.
function readErrorReply(text) {
  try {
    const parsed = JSON.parse(text);
    return parsed && typeof parsed === "object" && parsed.status === "error" ? parsed : null;
  } catch {
    return null;
  }
}

export function mountLogs(root) {
  const state = {
    sources: FALLBACK_SOURCES,
    // What is being read: a file, or the journal (unit "" is all of it).
    current: { journal: false, path: FALLBACK_SOURCES[0].path, unit: "" },
    lines: 100,
    text: "// Select a log file to begin...",
    pending: 0,
    auto: false,
    filter: "",
  };
  let timer = null;
  let latest = 0; // only the newest request's reply is shown

  // The index of the source list entry that matches what is being read; -1 for a typed path.
  function sourceIndex() {
    const c = state.current;
    if (!c.journal) return state.sources.findIndex((s) => !s.journal && s.path === c.path);
    // A unit of its own entry (a PHP-FPM that logs to the journal), else the journal entry.
    const own = state.sources.findIndex((s) => s.journal && s.unit && s.unit === c.unit);
    return own >= 0 ? own : state.sources.findIndex((s) => s.journal && !s.unit);
  }

  async function loadSources() {
    const reply = await api("/api/logs/sources");
    if (reply.ok && Array.isArray(reply.data?.sources) && reply.data.sources.length) {
      state.sources = reply.data.sources;
      draw();
    }
  }

  async function fetchLog() {
    const ticket = ++latest;
    state.pending++;
    draw();
    const c = state.current;
    const body = c.journal
      ? { source: "journal", unit: c.unit, lines: Number(state.lines) }
      : { path: c.path, lines: Number(state.lines) };
    const reply = await api("/api/logs/read", body);
    state.pending--;
    if (ticket !== latest) return draw();
    // A read that failed on the server ("File not found", tail's or journalctl's
    // words) still comes as data; a refusal is the server's plain words.
    const data = reply.data ?? readErrorReply(reply.text);
    if (typeof data?.data === "string") state.text = data.data;
    else state.text = "ERROR: Failed to fetch logs." + (reply.message ? " " + reply.message : "");
    draw();
    const out = root.querySelector(".logs-output");
    if (out) out.scrollTop = out.scrollHeight;
  }

  function choose(index) {
    const s = state.sources[index];
    if (!s) return;
    state.current = s.journal
      ? { journal: true, path: "", unit: s.unit || "" }
      : { journal: false, path: s.path, unit: "" };
    fetchLog();
  }

  function open(event) {
    event.preventDefault();
    const field = event.target.querySelector("input[name=target]");
    const value = field.value.trim();
    if (state.current.journal) state.current = { journal: true, path: "", unit: value };
    else if (value) state.current = { journal: false, path: value, unit: "" };
    else return;
    fetchLog();
  }

  function setAuto(on) {
    state.auto = on;
    if (timer !== null) window.clearInterval(timer);
    timer = on ? window.setInterval(fetchLog, REFRESH_MS) : null;
    draw();
  }

  function targetForm() {
    const c = state.current;
    const label = c.journal ? "UNIT" : "PATH";
    return html`
      <form class="logs-open" @submit=${open}>
        <label class="logs-field logs-target">
          <span class="label">${label}</span>
          <input class="input" id="logs-target" name="target" autocomplete="off" spellcheck="false"
            list=${c.journal ? "logs-units" : ""}
            .value=${c.journal ? c.unit : c.path}
            placeholder=${c.journal ? "all units (or a unit: nginx, ssh ...)" : "/var/log/... or /home/..."}>
        </label>
        <button type="submit" class="btn btn-ghost logs-open-btn">OPEN</button>
        <datalist id="logs-units">${UNIT_HINTS.map((u) => html`<option value=${u}></option>`)}</datalist>
      </form>`;
  }

  function draw() {
    const loading = state.pending > 0;
    const index = sourceIndex();
    const c = state.current;
    const shown = filterLines(state.text, state.filter);
    render(
      html`
      <div class="logs">
        <div class="page-header">
          <h2 class="page-title">LOG_EXPLORER</h2>
        </div>
        <div class="logs-toolbar">
          <label class="logs-field logs-source">
            <span class="label">LOG_SOURCE</span>
            <select class="input" id="logs-source" .value=${String(index)} @change=${(e) => choose(Number(e.target.value))}>
              ${state.sources.map((s, i) => html`<option value=${i} ?selected=${i === index}>${s.label}</option>`)}
              ${index < 0 ? html`<option value="-1" selected>Typed path</option>` : ""}
            </select>
          </label>
          <label class="logs-field">
            <span class="label">LINES</span>
            <select class="input" id="logs-lines" .value=${String(state.lines)}
              @change=${(e) => {
                state.lines = Number(e.target.value);
                fetchLog();
              }}>
              ${LINE_CHOICES.map((n) => html`<option value=${n} ?selected=${n === state.lines}>${n}</option>`)}
            </select>
          </label>
          <div class="logs-actions">
            <button type="button" class="btn btn-primary logs-refresh" ?disabled=${loading} @click=${fetchLog}>${loading ? "LOADING..." : "REFRESH"}</button>
            <button type="button" class="btn logs-auto ${state.auto ? "on" : "off"}" aria-pressed=${state.auto ? "true" : "false"}
              @click=${() => setAuto(!state.auto)}>${state.auto ? "AUTO_ON" : "AUTO_OFF"}</button>
          </div>
        </div>
        <div class="logs-toolbar">
          ${targetForm()}
          <label class="logs-field logs-filter">
            <span class="label">FILTER</span>
            <input class="input" id="logs-filter" type="search" autocomplete="off" spellcheck="false"
              placeholder="show only lines containing..." .value=${state.filter}
              @input=${(e) => {
                state.filter = e.target.value;
                draw();
              }}>
          </label>
        </div>
        <div class="logs-file">
          <span class="logs-where">${
            c.journal ? html`JOURNAL: <span>${c.unit || "all units"}</span>` : html`FILE: <span>${c.path}</span>`
          }</span>
          ${state.filter.trim() ? html`<span class="logs-count" role="status">${shown.shown} of ${shown.total} lines match</span>` : ""}
        </div>
        <pre class="logs-output">${shown.text}</pre>
      </div>`,
      root,
    );
  }

  window.addEventListener("pagehide", () => setAuto(false));
  draw();
  fetchLog();
  loadSources();
}

mountLogs(document.getElementById("logs-app"));
