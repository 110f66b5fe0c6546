// Slow query tab: the server's slow-log settings, its latest entries and a
// query plan for any of them.
import { html } from "/static/lit-html.js";
import { confirmAction } from "/static/dialog.js";
import { state, Actions, mysqlApi, Notice } from "/static/mysql_shared.js";

let update = () => {};
export function setUpdate(fn) {
  update = fn;
}

const fixed3 = (n) => (Number(n) || 0).toFixed(3);

export function SlowQueryView() {
  const s = state.slowLog;
  return html`
    <div class="my-bar">
      <label class="my-inline">
        <span class="label">ROOT PASSWORD</span>
        <input class="input" type="password" .value=${s.rootPassword} @input=${(e) => {
          s.rootPassword = e.target.value;
        }}>
      </label>
      <button type="button" class="btn btn-primary" @click=${() => Actions.fetchSlowConfig()}>FETCH CONFIG</button>
      <label class="my-check">
        <input type="checkbox" .checked=${Boolean(s.config.enabled)} @change=${(e) => {
          s.config.enabled = e.target.checked;
          update();
        }}>
        <span>LOGGING ENABLED</span>
      </label>
      <label class="my-inline my-narrow">
        <span class="label">THRESHOLD (s)</span>
        <input class="input" type="number" step="0.1" .value=${String(s.config.long_query_time ?? "")}
          @input=${(e) => {
            s.config.long_query_time = e.target.value;
          }}>
      </label>
      <button type="button" class="btn btn-success" @click=${() => Actions.saveSlowConfig()}>APPLY SETTINGS</button>
    </div>
    <div class="my-bar">
      <button type="button" class="btn" @click=${() => Actions.fetchSlowLog()}>REFRESH LOGS</button>
      <button type="button" class="btn btn-danger" @click=${() => Actions.clearSlowLog()}>CLEAR FILE</button>
      <span class="my-path mono text-dim">Path: ${s.config.log_file || "Unknown"}</span>
    </div>
    ${Notice(s.notice)}
    <div class="table-wrap my-scroll">
      <table class="table my-slow-table">
        <thead><tr><th>TIMESTAMP</th><th class="num">TIME (s)</th><th class="num">LOCK (s)</th><th class="num">ROWS</th><th>QUERY</th><th></th></tr></thead>
        <tbody>
          ${(s.entries || []).map(
            (e) => html`
            <tr>
              <td class="mono my-nowrap">${e.time}</td>
              <td class="num">${fixed3(e.query_time)}</td>
              <td class="num">${fixed3(e.lock_time)}</td>
              <td class="num">${e.rows_examined}</td>
              <td class="mono my-qtext">${e.query}</td>
              <td><button type="button" class="btn btn-sm btn-warning" @click=${() => Actions.explainQuery(e.query)}>EXPLAIN</button></td>
            </tr>`,
          )}
        </tbody>
      </table>
      ${(s.entries || []).length === 0 ? html`<div class="empty my-empty">No slow queries found.</div>` : ""}
    </div>
    <div class="my-plan">
      <div class="my-plan-head">
        <span class="label">EXPLAIN_PLAN_RESULT:</span>
        <label class="my-inline">
          <span class="label">TARGET DB:</span>
          <input class="input" type="text" placeholder="Required..." .value=${s.analyzeDb} @input=${(e) => {
            s.analyzeDb = e.target.value;
          }}>
        </label>
      </div>
      ${s.explainResult ? html`<pre class="my-pre">${s.explainResult}</pre>` : ""}
    </div>`;
}

export async function fetchSlowConfig() {
  const s = state.slowLog;
  if (!s.rootPassword) return;
  const reply = await mysqlApi({ action: "get_slow_config", password: s.rootPassword });
  if (reply.ok) s.config = reply.data.data;
  else s.notice = { ok: false, text: reply.message };
  update();
}

export async function saveSlowConfig() {
  const s = state.slowLog;
  const reply = await mysqlApi({
    action: "set_slow_config",
    password: s.rootPassword,
    enabled: Boolean(s.config.enabled),
    long_query: parseFloat(s.config.long_query_time),
  });
  s.notice = { ok: reply.ok, text: reply.message };
  update();
  await fetchSlowConfig();
}

export async function fetchSlowLog() {
  const s = state.slowLog;
  if (!s.rootPassword) return;
  const reply = await mysqlApi({ action: "get_slow_log", password: s.rootPassword });
  if (reply.ok) s.entries = reply.data.data || [];
  else s.notice = { ok: false, text: reply.message };
  update();
}

export async function clearSlowLog() {
  const s = state.slowLog;
  const yes = await confirmAction({
    title: "CLEAR SLOW QUERY LOG",
    message: "Clear the slow query log file? Its entries are deleted.",
    confirm: "CLEAR",
  });
  if (!yes) return;
  const reply = await mysqlApi({ action: "clear_slow_log", password: s.rootPassword });
  s.notice = { ok: reply.ok, text: reply.message };
  await fetchSlowLog();
}

export async function explainQuery(query) {
  const s = state.slowLog;
  if (!s.analyzeDb) {
    s.notice = { ok: false, text: "Select a database first!", detail: "Type its name in TARGET DB below." };
    update();
    return;
  }
  const reply = await mysqlApi({ action: "explain", password: s.rootPassword, database: s.analyzeDb, query });
  s.explainResult = reply.message;
  update();
}
