// The browser terminal: a shell of the logged-in account on the server,
// drawn with xterm.js over the /api/terminal WebSocket. The shell outlives the
// page: a reload (or another tab or device) attaches to it again and is first
// sent its recent output. Terminal bytes travel as binary messages; resize
// and the server's notices as small JSON text messages.
import { html, render } from "/static/lit-html.js";
import { Terminal } from "/static/xterm.js";
import { FitAddon } from "/static/xterm-addon-fit.js";
import { WebLinksAddon } from "/static/xterm-addon-web-links.js";
import { api } from "/static/api.js";
import { confirmAction } from "/static/dialog.js";

const FONT_KEY = "vt-terminal-font";
const ID_KEY = "vt-terminal-id";
const encoder = new TextEncoder();

const state = {
  terminals: [], // the account's running terminals, from /api/terminals
  max: 8,
  current: "", // the id this window shows
  status: "",
  statusError: false,
  connected: false,
  fontSize: Number(localStorage.getItem(FONT_KEY)) || 14,
};

const term = new Terminal({
  fontSize: state.fontSize,
  fontFamily: '"DejaVu Sans Mono", "Liberation Mono", Menlo, Consolas, monospace',
  cursorBlink: true,
  scrollback: 5000,
  allowProposedApi: false,
  theme: { background: "#0b0f14" },
});
const fit = new FitAddon();
term.loadAddon(fit);
term.loadAddon(new WebLinksAddon());
const screen = document.getElementById("term-screen");
term.open(screen);
fit.fit();

let socket = null;
let retries = 0;
let retryTimer = 0;

function setStatus(text, error = false) {
  state.status = text;
  state.statusError = error;
  draw();
}

function send(data) {
  if (socket && socket.readyState === WebSocket.OPEN) socket.send(data);
}

// Keys: Ctrl+Shift+C copies the selection (Ctrl+C stays the shell's interrupt);
// Ctrl+Shift+V pastes through the browser's own paste event.
term.attachCustomKeyEventHandler((e) => {
  if (e.type === "keydown" && e.ctrlKey && e.shiftKey && (e.key === "C" || e.key === "c")) {
    copySelection();
    return false;
  }
  if (e.ctrlKey && e.shiftKey && (e.key === "V" || e.key === "v")) return false;
  return true;
});
term.onData((data) => send(encoder.encode(data)));
term.onBinary((data) => send(Uint8Array.from(data, (c) => c.charCodeAt(0))));
term.onResize(({ cols, rows }) => send(JSON.stringify({ type: "resize", cols, rows })));
new ResizeObserver(() => {
  try {
    fit.fit();
  } catch {
    /* not laid out yet */
  }
}).observe(screen);

async function copySelection() {
  const text = term.getSelection();
  if (!text) return setStatus("Select text in the terminal first.");
  try {
    await navigator.clipboard.writeText(text);
    setStatus("Copied.");
  } catch {
    setStatus("The browser does not allow copying here: use its own Copy on the selection.", true);
  }
}

async function paste() {
  try {
    const text = await navigator.clipboard.readText();
    if (text) term.paste(text);
    term.focus();
  } catch {
    setStatus("The browser does not allow reading the clipboard here: press Ctrl+Shift+V in the terminal.", true);
  }
}

function setFont(size) {
  state.fontSize = Math.min(32, Math.max(8, size));
  localStorage.setItem(FONT_KEY, String(state.fontSize));
  term.options.fontSize = state.fontSize;
  fit.fit();
  draw();
}

async function refreshList() {
  const reply = await api("/api/terminals");
  if (!reply.ok) return setStatus("Cannot list the terminals: " + reply.message, true);
  state.terminals = reply.data.terminals || [];
  state.max = reply.data.max || 8;
  draw();
}

function connect(id) {
  clearTimeout(retryTimer);
  if (socket) {
    const old = socket;
    socket = null;
    old.close(1000);
  }
  const params = new URLSearchParams(id ? { id } : { cols: term.cols, rows: term.rows });
  const ws = new WebSocket(
    `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/api/terminal?${params}`,
  );
  ws.binaryType = "arraybuffer";
  socket = ws;
  let ended = false;
  ws.onmessage = (event) => {
    if (ws !== socket) return;
    if (typeof event.data !== "string") {
      term.write(new Uint8Array(event.data));
      return;
    }
    let msg;
    try {
      msg = JSON.parse(event.data);
    } catch {
      return;
    }
    if (msg.type === "attached") {
      retries = 0;
      state.current = msg.id;
      state.connected = true;
      sessionStorage.setItem(ID_KEY, msg.id);
      term.reset();
      send(JSON.stringify({ type: "resize", cols: term.cols, rows: term.rows }));
      setStatus("");
      term.focus();
      refreshList();
    } else if (msg.type === "ended" || msg.type === "error" || msg.type === "detached") {
      ended = true;
      state.connected = false;
      if (msg.type !== "detached") sessionStorage.removeItem(ID_KEY);
      term.write(`\r\n\x1b[33m[${msg.message}]\x1b[0m\r\n`);
      setStatus(msg.message, msg.type === "error");
      refreshList();
    }
  };
  ws.onclose = () => {
    if (ws !== socket) return;
    socket = null;
    state.connected = false;
    draw();
    if (ended || !state.current) return;
    // The connection broke, not the terminal: try again, a little later each time.
    if (retries >= 8) return setStatus("The connection to the panel is lost. Reload the page to try again.", true);
    const wait = Math.min(10000, 500 * 2 ** retries++);
    setStatus("The connection to the panel is lost; trying again...", true);
    retryTimer = setTimeout(() => connect(state.current), wait);
  };
}

function openNew() {
  state.current = "";
  term.reset();
  connect("");
}

async function endCurrent() {
  const id = state.current;
  if (!id) return;
  const yes = await confirmAction({
    title: "End this terminal?",
    message: "Its shell and every program started in it are stopped.",
    confirm: "END",
  });
  if (!yes) return;
  const reply = await api("/api/terminals", { action: "end", id });
  if (!reply.ok) setStatus(reply.message, true);
  refreshList();
}

// The extra keys a phone's on-screen keyboard lacks; pressing one keeps the keyboard up.
const KEYS = [
  ["Esc", "\x1b"],
  ["Tab", "\t"],
  ["Ctrl-C", "\x03"],
  ["Ctrl-D", "\x04"],
  ["\u2190", "\x1b[D"],
  ["\u2191", "\x1b[A"],
  ["\u2193", "\x1b[B"],
  ["\u2192", "\x1b[C"],
];

function keyButton([label, bytes]) {
  return html`<button type="button" class="btn btn-ghost btn-sm" @pointerdown=${(e) => e.preventDefault()}
    @click=${() => {
      send(encoder.encode(bytes));
      term.focus();
    }}>${label}</button>`;
}

function tab(t, index) {
  const current = t.id === state.current;
  const label = `${index + 1}: ${t.command || "shell"}`;
  return html`<button type="button" class=${current ? "btn btn-ghost btn-sm term-tab current" : "btn btn-ghost btn-sm term-tab"}
    data-id=${t.id} aria-pressed=${current ? "true" : "false"} @click=${() => {
      if (!current || !state.connected) connect(t.id);
    }}
    >${label}${!current && t.attached ? html`<span class="term-tab-state">(open elsewhere)</span>` : ""}</button>`;
}

function draw() {
  render(
    html`
    <div class="term-tabs" id="term-tabs">${state.terminals.map(tab)}</div>
    <div class="term-tools">
      <button type="button" class="btn btn-primary btn-sm" id="term-new" ?disabled=${state.terminals.length >= state.max}
        aria-describedby=${state.terminals.length >= state.max ? "term-limit" : ""} @click=${openNew}>NEW</button>
      ${
        state.terminals.length >= state.max
          ? html`<span class="term-limit" id="term-limit">${state.max} terminals are open, the most one account may have: END one to open another</span>`
          : ""
      }
      <button type="button" class="btn btn-ghost btn-sm" id="term-font-down" aria-label="Smaller text" @click=${() => setFont(state.fontSize - 1)}>A-</button>
      <span class="term-font" id="term-font">${state.fontSize}px</span>
      <button type="button" class="btn btn-ghost btn-sm" id="term-font-up" aria-label="Larger text" @click=${() => setFont(state.fontSize + 1)}>A+</button>
      <button type="button" class="btn btn-ghost btn-sm" id="term-copy" @click=${copySelection}>COPY</button>
      <button type="button" class="btn btn-ghost btn-sm" id="term-paste" @click=${paste}>PASTE</button>
      <button type="button" class="btn btn-danger btn-sm" id="term-end" ?disabled=${!state.current} @click=${endCurrent}>END</button>
    </div>`,
    document.getElementById("term-bar"),
  );
  const status = document.getElementById("term-status");
  status.textContent = state.status;
  status.className = state.statusError ? "term-status error" : "term-status";
  render(html`${KEYS.map(keyButton)}`, document.getElementById("term-keys"));
}

// Which terminal this window shows: the one it showed before a reload, else
// one that no window shows, else a new one (or, at the limit, the newest).
async function start() {
  draw();
  await refreshList();
  const before = sessionStorage.getItem(ID_KEY);
  const list = state.terminals;
  const pick = list.find((t) => t.id === before) || [...list].reverse().find((t) => !t.attached);
  if (pick) return connect(pick.id);
  if (list.length < state.max) return connect("");
  connect(list[list.length - 1].id);
}

start();
