// The provisioning page: the package catalogue with what is installed
// already, the presets, the user's own set-up steps, and the button that
// starts a provisioning run. Progress arrives in the terminal panel.
import { html, render } from "/static/lit-html.js";
import { api } from "/static/api.js";
import { log } from "/static/shell.js";
import { followJob, runningJob, runningText } from "/static/running_job.js";
import { alignSeries, createChart, fetchHistory, formats } from "/static/charts.js";

const COMPLETE_LINE = "=== INSTALLATION COMPLETE ===";

/** Catalogue entries grouped by `group`, groups in order of first appearance. */
export function groupPackages(packages) {
  const groups = new Map();
  for (const pkg of packages) {
    const name = pkg.group || "Other";
    if (!groups.has(name)) groups.set(name, []);
    groups.get(name).push(pkg);
  }
  return [...groups].map(([name, items]) => ({ name, items }));
}

export function mountDashboard(root) {
  const state = {
    packages: [],
    repoUrl: "",
    loaded: false,
    loading: false,
    error: "",
    selected: new Set(),
    dotfiles: false,
    zsh: false,
    running: false, // a run this page started, until its closing line
    job: null, // an apt job that was going on when the page opened
    jobLines: [],
  };
  let request = 0;

  const notInstalled = () => state.packages.filter((p) => !p.installed);

  async function load(refresh) {
    const mine = ++request;
    state.loading = true;
    draw();
    const reply = await api(refresh ? "/api/config?refresh=true" : "/api/config");
    if (mine !== request) return;
    state.loading = false;
    if (reply.ok && reply.data) {
      const config = reply.data;
      state.packages = Array.isArray(config.packages) ? config.packages : [];
      state.repoUrl = config.repo_url || "";
      state.error = "";
      state.loaded = true;
      // What was picked stays picked, unless it is installed now or gone.
      const open = new Set(notInstalled().map((p) => p.name));
      state.selected = new Set([...state.selected].filter((name) => open.has(name)));
    } else {
      state.error = "// Failed to load configuration: " + reply.message;
    }
    draw();
  }

  function toggle(name, on) {
    if (on) state.selected.add(name);
    else state.selected.delete(name);
    draw();
  }

  // Ticked when everything that can be picked is picked (also when nothing
  // can be, as long as there are entries).
  const allTicked = () => state.packages.length > 0 && state.selected.size === notInstalled().length;

  function toggleAll(box) {
    state.selected = new Set(box.checked ? notInstalled().map((p) => p.name) : []);
    draw();
    box.checked = allTicked(); // the box may have to stay as it was
  }

  function applyPreset(preset) {
    state.selected = new Set(
      notInstalled()
        .filter((p) => Array.isArray(p.tags) && p.tags.includes(preset))
        .map((p) => p.name),
    );
    draw();
  }

  // The button stays off from the click to the run's closing line, so a
  // double click cannot queue a second run.
  async function execute() {
    if (state.running) return;
    state.running = true;
    draw();
    log(">>> STARTING INSTALLATION SEQUENCE...");
    const body = {
      packages: state.packages.filter((p) => state.selected.has(p.name)).map((p) => p.name),
      dotfiles: state.dotfiles,
      zsh: state.zsh,
    };
    const reply = await api("/api/install", body);
    if (!reply.ok) {
      log("Failed to start installation: " + reply.message);
      state.running = false;
      draw();
    }
  }

  window.addEventListener("terminal-msg", (event) => {
    if (String(event.detail).includes(COMPLETE_LINE)) {
      console.log("Installation finished, refreshing state...");
      state.running = false;
      load(true);
    }
  });

  function card(pkg) {
    const installed = Boolean(pkg.installed);
    const selected = installed || state.selected.has(pkg.name);
    return html`
      <label class="pkg-card ${installed ? "installed" : ""} ${selected && !installed ? "selected" : ""}"
             data-package=${pkg.name}>
        <input type="checkbox" .checked=${selected} ?disabled=${installed}
               @change=${(e) => toggle(pkg.name, e.target.checked)}>
        <span class="pkg-text">
          <span class="pkg-name">${pkg.name}${installed ? " (INSTALLED)" : ""}</span>
          <span class="pkg-desc">${pkg.description}</span>
        </span>
      </label>`;
  }

  function catalogue() {
    if (state.error && !state.loaded) return html`<p class="dash-empty dash-error">${state.error}</p>`;
    if (!state.loaded) return html`<p class="dash-empty">// Detecting installed packages...</p>`;
    if (state.packages.length === 0) return html`<p class="dash-empty">// The catalogue is empty</p>`;
    return groupPackages(state.packages).map(
      (group) => html`
      <section class="dash-group">
        <h3 class="dash-group-title">${group.name.toUpperCase()}</h3>
        <div class="dash-grid">${group.items.map(card)}</div>
      </section>`,
    );
  }

  function draw() {
    const total = state.packages.length;
    const installed = total - notInstalled().length;
    render(
      html`
      <section class="card dash-panel" id="packages-panel">
        <div class="dash-panel-head">
          <h2 class="dash-panel-title">CORE PACKAGES (Installed: ${installed}/${total})</h2>
          <button type="button" class="btn btn-primary btn-sm dash-refresh" ?disabled=${state.loading}
                  @click=${() => load(true)}>${state.loading ? "SCANNING..." : "REFRESH"}</button>
        </div>
        <div class="dash-controls">
          <label class="dash-check">
            <input type="checkbox" id="toggle-all" .checked=${allTicked()} @change=${(e) => toggleAll(e.target)}>
            TOGGLE ALL
          </label>
          <div class="dash-presets">
            <span class="dash-presets-label">PRESETS:</span>
            <button type="button" class="btn btn-success btn-sm" @click=${() => applyPreset("dev")}>DEV</button>
            <button type="button" class="btn btn-warning btn-sm" @click=${() => applyPreset("prod")}>PROD</button>
          </div>
        </div>
        ${state.error && state.loaded ? html`<p class="dash-empty dash-error">${state.error}</p>` : ""}
        ${catalogue()}
      </section>

      <section class="card dash-panel" id="user-panel">
        <div class="dash-panel-head">
          <h2 class="dash-panel-title">USER CONFIGURATION</h2>
        </div>
        <div class="dash-options">
          <label class="pkg-card ${state.dotfiles ? "selected" : ""}">
            <input type="checkbox" id="opt-dotfiles" .checked=${state.dotfiles}
                   @change=${(e) => {
                     state.dotfiles = e.target.checked;
                     draw();
                   }}>
            <span class="pkg-text">
              <span class="pkg-name">Sync Dotfiles</span>
              <span class="pkg-desc">Repo: ${state.repoUrl}</span>
            </span>
          </label>
          <label class="pkg-card ${state.zsh ? "selected" : ""}">
            <input type="checkbox" id="opt-zsh" .checked=${state.zsh}
                   @change=${(e) => {
                     state.zsh = e.target.checked;
                     draw();
                   }}>
            <span class="pkg-text">
              <span class="pkg-name">Setup ZSH &amp; Starship</span>
              <span class="pkg-desc">Includes Oh-My-Zsh &amp; Autosuggestions</span>
            </span>
          </label>
        </div>
      </section>

      ${
        state.job
          ? html`<section class="card dash-job" id="running-job">
        <h3 class="dash-job-title">${runningText(state.job)} <a href="/jobs?job=${state.job.id}">job ${state.job.id}</a></h3>
        <pre class="dash-job-output" aria-label="Running job output">${state.jobLines.join("\n")}</pre>
      </section>`
          : ""
      }
      <button type="button" class="btn btn-primary dash-execute" id="execute" ?disabled=${state.running || state.job}
              @click=${execute}>${state.running || state.job ? ">>> RUNNING... <<<" : ">>> EXECUTE SEQUENCE <<<"}</button>`,
      root,
    );
  }

  // A provisioning run, upgrade or refresh going on when the page opens (a
  // reload mid-run): its output from the first line; the button waits for it.
  async function showRunningJob() {
    const job = await runningJob(["install", "upgrade", "apt-update"]);
    if (!job) return;
    state.job = job;
    draw();
    followJob(job.id, {
      onLine: (line) => {
        state.jobLines.push(line);
        draw();
      },
      onEnd: () => {
        state.job = null;
        state.jobLines = [];
        load(true);
      },
    });
  }

  draw();
  load(false);
  showRunningJob();
}

// The last hour of processor and memory use, in percent, renewed every 10 s.
export function mountLoadLine(box) {
  let chart = null;
  async function refresh() {
    const reply = await fetchHistory(["cpu", "mem_used", "mem_total"], "1h");
    if (!reply.ok || !reply.data) return;
    const by = new Map(reply.data.series.map((s) => [s.name, s]));
    const totals = new Map((by.get("mem_total")?.points || []).map((p) => [p[0], p[1]]));
    const data = {
      step: reply.data.step,
      series: [
        { name: "cpu", points: (by.get("cpu")?.points || []).map((p) => [p[0], p[1] * 100]) },
        {
          name: "memory",
          points: (by.get("mem_used")?.points || [])
            .filter((p) => totals.get(p[0]) > 0)
            .map((p) => [p[0], (p[1] / totals.get(p[0])) * 100]),
        },
      ],
    };
    chart ??= createChart(box, {
      lines: [{ label: "CPU" }, { label: "MEMORY" }],
      format: formats.percent,
      height: 110,
      min: 0,
    });
    chart.setData(alignSeries(data, (s, p) => p[1]));
    box.dataset.state = "drawn";
  }
  refresh();
  const timer = window.setInterval(refresh, 10000);
  window.addEventListener("pagehide", () => window.clearInterval(timer));
}

const dashboardRoot = document.getElementById("dashboard-app");
if (dashboardRoot) mountDashboard(dashboardRoot);
const loadBox = document.getElementById("dash-load-chart");
if (loadBox) mountLoadLine(loadBox);
