// The shell of every logged-in page: the terminal panel that page scripts
// write their progress to, the live log stream that feeds it, the sidebar
// drawer of narrow screens and the fold of the terminal panel.
import { AnsiUp } from "/static/ansi_up.js";
import { isFailureLine } from "/static/failure_lines.js";
import { api } from "/static/api.js";
import { follow } from "/static/sse.js";

// Program output keeps its colours: ANSI codes become coloured spans (the
// text itself is escaped, never markup).
const ansi = new AnsiUp();
ansi.use_classes = false;

const output = () => document.getElementById("terminal-output");

function unreadCount() {
  const badge = document.getElementById("terminal-unread");
  return badge ? Number(badge.dataset.count || 0) : 0;
}

function setUnread(count) {
  const badge = document.getElementById("terminal-unread");
  if (!badge) return;
  badge.dataset.count = String(count);
  badge.textContent = (count > 99 ? "99+" : String(count)) + " NEW";
  badge.hidden = count === 0;
}

// Writes one line to the terminal panel (the console on pages without one).
export function log(text) {
  const out = output();
  if (!out) {
    console.log(text);
    return;
  }
  const placeholder = out.querySelector(".terminal-placeholder");
  if (placeholder) placeholder.remove();
  const line = document.createElement("div");
  line.className = isFailureLine(text) ? "terminal-line terminal-failure" : "terminal-line";
  line.innerHTML = ansi.ansi_to_html(String(text));
  out.appendChild(line);
  out.scrollTop = out.scrollHeight;
  // A folded panel counts what arrives until it is opened again.
  if (out.getClientRects().length === 0) setUnread(unreadCount() + 1);
}

export function clearLog() {
  const out = output();
  if (!out) return;
  const placeholder = document.createElement("span");
  placeholder.className = "terminal-placeholder";
  placeholder.textContent = "// Ready for commands...";
  out.replaceChildren(placeholder);
  setUnread(0);
}

// Older page scripts call these as globals.
window.log = log;
window.clearLog = clearLog;

function markCurrentPage(sidebar) {
  for (const link of sidebar.querySelectorAll(".nav-link")) {
    if (link.getAttribute("href") === window.location.pathname) {
      link.classList.add("active");
      link.setAttribute("aria-current", "page");
    }
  }
}

// Narrow screens: the sidebar is a drawer behind the menu button. It closes
// on a link, on Escape and on a click anywhere outside it.
function setUpDrawer(shell, sidebar, narrow) {
  const menuButton = document.getElementById("menu-toggle");
  const backdrop = document.getElementById("drawer-backdrop");
  const drawerOpen = () => shell.classList.contains("nav-open");
  function setDrawer(open, returnFocus) {
    shell.classList.toggle("nav-open", open);
    menuButton.setAttribute("aria-expanded", String(open));
    backdrop.hidden = !open;
    if (open) (sidebar.querySelector(".nav-link.active") || sidebar.querySelector(".nav-link")).focus();
    else if (returnFocus) menuButton.focus();
  }
  menuButton.addEventListener("click", () => setDrawer(!drawerOpen(), false));
  backdrop.addEventListener("click", () => setDrawer(false, false));
  sidebar.addEventListener("click", (event) => {
    if (drawerOpen() && event.target.closest(".nav-link")) setDrawer(false, false);
  });
  document.addEventListener("keydown", (event) => {
    if (event.key === "Escape" && drawerOpen() && !document.querySelector("dialog[open]")) setDrawer(false, true);
  });
  narrow.addEventListener("change", () => {
    if (!narrow.matches && drawerOpen()) setDrawer(false, false);
  });
}

// The terminal panel folds to its title bar on every screen size; the choice
// is kept for the next page.
function setUpTerminalFold(narrow) {
  const terminal = document.getElementById("terminal");
  const toggle = document.getElementById("terminal-toggle");
  const out = output();
  const foldKey = "vantorel.terminal.collapsed";
  function setTerminal(collapsed) {
    terminal.classList.toggle("collapsed", collapsed);
    toggle.setAttribute("aria-expanded", String(!collapsed));
    try {
      localStorage.setItem(foldKey, collapsed ? "1" : "0");
    } catch {
      /* storage off */
    }
    if (!collapsed) {
      setUnread(0);
      out.scrollTop = out.scrollHeight;
    }
  }
  let startFolded = false;
  try {
    startFolded = localStorage.getItem(foldKey) === "1";
  } catch {
    /* storage off */
  }
  if (startFolded) setTerminal(true);
  document.getElementById("terminal-bar").addEventListener("click", (event) => {
    const button = event.target.closest("button");
    if (button && button !== toggle) return;
    setTerminal(!terminal.classList.contains("collapsed"));
  });
  narrow.addEventListener("change", () => {
    if (out.getClientRects().length > 0) setUnread(0);
  });
}

// The sidebar's Jobs link counts the jobs running now (an upgrade started on
// another page, a deployment in another window): read on load, after lines
// that open or close a run, and every 15 s.
function followRunningJobs(sidebar) {
  const link = sidebar.querySelector('.nav-link[href="/jobs"]');
  if (!link) return;
  const badge = document.createElement("span");
  badge.className = "nav-count";
  badge.id = "running-jobs";
  badge.hidden = true;
  link.appendChild(badge);
  async function count() {
    // Through api(): an expired session found here is shown like anywhere else.
    const reply = await api("/api/jobs?state=running");
    if (!reply.ok || !reply.data) return; // the next look tries again
    const running = (reply.data.jobs || []).length;
    badge.textContent = `${running} RUNNING`;
    badge.title = `${running} ${running === 1 ? "job is" : "jobs are"} running: see the Jobs page`;
    badge.hidden = running === 0;
  }
  let soon = null;
  window.addEventListener("terminal-msg", (event) => {
    if (!/^(===|>>>)/.test(String(event.detail ?? "")) || soon) return;
    soon = window.setTimeout(() => {
      soon = null;
      count();
    }, 500);
  });
  count();
  const timer = window.setInterval(() => {
    if (document.visibilityState === "visible") count();
  }, 15000);
  window.addEventListener("pagehide", () => window.clearInterval(timer));
}

// When the panel answers that the session has expired, a bar over the page
// says so in words, with the way back to the login page; the page's buttons
// would only be refused.
function watchSessionEnd(shell) {
  window.addEventListener("vt-session-expired", () => {
    if (document.getElementById("session-expired")) return;
    const bar = document.createElement("div");
    bar.className = "session-expired";
    bar.id = "session-expired";
    bar.setAttribute("role", "alert");
    const words = document.createElement("span");
    words.textContent =
      "Your session has expired (SESSION_EXPIRED): what this page shows may be out of date and its buttons will be refused. ";
    const link = document.createElement("a");
    link.href = "/login";
    link.className = "btn btn-primary btn-sm";
    link.textContent = "LOG IN AGAIN";
    bar.append(words, link);
    shell.querySelector(".workspace").prepend(bar);
    link.focus();
  });
}

// Live log stream: every line goes to the terminal panel and is re-announced
// to page scripts as a "terminal-msg" event.
function followLiveLog() {
  const source = follow("/api/logs", {
    onMessage: (line) => {
      log(line);
      window.dispatchEvent(new CustomEvent("terminal-msg", { detail: line }));
    },
  });
  window.logStream = source;
  window.addEventListener("beforeunload", () => source.close());
}

function start() {
  const shell = document.querySelector(".shell");
  if (!shell) return; // the login page has no shell
  const sidebar = document.getElementById("sidebar");
  const narrow = window.matchMedia("(max-width: 799.98px)");
  document.getElementById("clear-logs").addEventListener("click", clearLog);
  markCurrentPage(sidebar);
  setUpDrawer(shell, sidebar, narrow);
  setUpTerminalFold(narrow);

  // Tables never grow taller than the visible page area (see the CSS).
  const area = document.getElementById("app-root");
  new ResizeObserver(() => shell.style.setProperty("--page-area-height", area.clientHeight + "px")).observe(area);

  followLiveLog();
  followRunningJobs(sidebar);
  watchSessionEnd(shell);
}

start();
