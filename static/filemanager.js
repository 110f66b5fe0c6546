// The file manager page: browse folders, open files in the editor or the
// image preview, permissions and owners, new entries, uploads, downloads and
// deletes, all through /api/files.
import { html, render, svg } from "/static/lit-html.js";
import { api } from "/static/api.js";
import { ask, confirmAction } from "/static/dialog.js";
import { createEditor } from "/static/editor.js";

const IMAGE_EXT = /\.(jpe?g|png|gif|webp|svg)$/i;
const LANGUAGES = {
  js: "javascript",
  ts: "typescript",
  sh: "shell",
  yml: "yaml",
  yaml: "yaml",
  json: "json",
  go: "go",
  html: "html",
  css: "css",
  php: "php",
  sql: "sql",
};
const UNITS = ["B", "KB", "MB", "GB", "TB"];

// The row actions' icons (16 px, drawn in the button's text colour).
const ICONS = {
  perms: svg`<rect x="3" y="7" width="10" height="7" rx="1"/><path d="M5 7V5a3 3 0 0 1 6 0v2"/>`,
  edit: svg`<path d="M11 2.5l2.5 2.5L6 12.5 3 13l.5-3z"/><path d="M9.5 4l2.5 2.5"/>`,
  preview: svg`<path d="M1.5 8S4 3.5 8 3.5 14.5 8 14.5 8 12 12.5 8 12.5 1.5 8 1.5 8z"/><circle cx="8" cy="8" r="2"/>`,
  download: svg`<path d="M8 2v8M4.5 6.5L8 10l3.5-3.5M2.5 13.5h11"/>`,
  delete: svg`<path d="M2.5 4h11M6 4V2.5h4V4M4 4l.7 9.5h6.6L12 4M6.5 6.5v4.5M9.5 6.5v4.5"/>`,
};

function normalise(dir) {
  dir = String(dir ?? "").replace(/\/+$/, "");
  return dir === "" ? "/" : dir;
}

function parentOf(dir) {
  return normalise(dir.slice(0, dir.lastIndexOf("/")));
}

function fragmentPath() {
  const raw = location.hash.slice(1);
  if (!raw) return "";
  try {
    return decodeURIComponent(raw);
  } catch {
    return raw;
  }
}

export function formatSize(bytes) {
  if (!bytes) return "0 B";
  const i = Math.min(Math.floor(Math.log(bytes) / Math.log(1024)), UNITS.length - 1);
  return parseFloat((bytes / Math.pow(1024, i)).toFixed(2)) + " " + UNITS[i];
}

function octal(mode) {
  return "0" + (mode & 0o777).toString(8).padStart(3, "0");
}

// The special bits travel in the mode word's high bits, not in octal 7000.
const SPECIAL = [
  [0o4000, 1 << 23],
  [0o2000, 1 << 22],
  [0o1000, 1 << 20],
];

// The dialog's four digits: the special digit from the word's flags.
export function permDigits(word) {
  let mode = word & 0o777;
  for (const [octalBit, wordBit] of SPECIAL) if (word & wordBit) mode |= octalBit;
  return mode.toString(8).padStart(4, "0");
}

// "644" or "4755" as a mode word; null when it is not 3 or 4 octal digits.
export function modeWord(text) {
  if (!/^[0-7]{3,4}$/.test(text)) return null;
  const mode = parseInt(text, 8);
  let word = mode & 0o777;
  for (const [octalBit, wordBit] of SPECIAL) if (mode & octalBit) word += wordBit;
  return word;
}

const files = (body) => api("/api/files", body);

export function mountFileManager(root) {
  const state = {
    cwd: "/",
    entries: [],
    loading: false,
    editingPath: false,
    editor: null, // { path, writable, content, error, saving }
    preview: null, // { path }
    perms: null, // { path, mode, error }
    create: null, // { kind, error }
    notice: null, // { text, error }
    uploading: "",
    owner: "root",
    group: "root",
  };
  let monacoEditor = null;
  let editorToken = 0;

  const fullPath = (name) => (state.cwd === "/" ? "" : state.cwd) + "/" + name;
  const dialogOpen = () => document.querySelector("dialog.vt-dialog[open]") !== null;

  function notify(text, error = false) {
    state.notice = text ? { text, error } : null;
    draw();
  }

  async function load(dir) {
    state.cwd = normalise(dir);
    state.loading = true;
    state.entries = [];
    draw();
    const reply = await files({ action: "list", path: state.cwd });
    if (reply.ok) {
      state.entries = Array.isArray(reply.data?.data) ? reply.data.data : [];
      if (fragmentPath() !== state.cwd) location.hash = state.cwd;
    } else {
      state.notice = { text: reply.message, error: true };
    }
    state.loading = false;
    draw();
  }

  const reload = () => load(state.cwd);

  // ---- new file / new folder ----

  function showCreate(kind) {
    state.create = { kind, error: "" };
    draw();
    root.querySelector(".fm-create-name")?.focus();
  }

  async function submitCreate(event) {
    event.preventDefault();
    const name = root.querySelector(".fm-create-name").value;
    if (!name) return;
    const reply = await files({ action: state.create.kind, path: state.cwd, name });
    if (!reply.ok) {
      state.create = { ...state.create, error: reply.message };
      draw();
      return;
    }
    state.create = null;
    state.notice = { text: reply.message, error: false };
    reload();
  }

  // ---- upload ----

  // Sends one file; with `overwrite` false a file of the same name is kept
  // (409), with true it is replaced.
  async function sendFile(file, overwrite) {
    const form = new FormData();
    form.append("path", state.cwd);
    form.append("overwrite", overwrite ? "1" : "0");
    form.append("file", file);
    return files(form);
  }

  const askReplace = (name) =>
    ask({
      title: "FILE EXISTS",
      message: `${name} already exists in ${state.cwd}. Replace it with the uploaded file?`,
      buttons: [
        { label: "REPLACE", value: "replace", kind: "danger" },
        { label: "SKIP", value: "skip", kind: "ghost" },
      ],
    });

  async function upload(input) {
    const chosen = [...input.files];
    input.value = "";
    if (!chosen.length) return;
    // What the folder holds now, not when it was last drawn. Every question
    // comes before the first byte is sent, so that a long upload needs no one
    // waiting at the screen; CANCEL sends nothing at all.
    const listing = await files({ action: "list", path: state.cwd });
    const present = new Set(
      listing.ok && Array.isArray(listing.data?.data) ? listing.data.data.map((e) => e.name) : [],
    );
    const plan = [];
    for (const file of chosen) {
      if (!present.has(file.name)) {
        plan.push({ file, choice: "new" });
        continue;
      }
      const choice = await askReplace(file.name);
      if (choice === null) return notify("Upload cancelled: nothing was sent.");
      plan.push({ file, choice });
    }
    const results = [];
    let failed = false;
    for (const [i, { file, choice }] of plan.entries()) {
      if (choice === "skip") {
        results.push(`Skipped: ${file.name}`);
        continue;
      }
      state.uploading = `UPLOADING ${file.name} (${i + 1}/${plan.length})...`;
      draw();
      let reply = await sendFile(file, choice === "replace");
      if (reply.status === 409) {
        // Made by someone else since the folder was read: ask about it too.
        const again = await askReplace(file.name);
        if (again !== "replace") {
          results.push(`Skipped: ${file.name}`);
          continue;
        }
        reply = await sendFile(file, true);
      }
      results.push(reply.message || (reply.ok ? `Uploaded: ${file.name}` : `Failed: ${file.name}`));
      if (!reply.ok) failed = true;
    }
    state.uploading = "";
    state.notice = { text: results.join("\n"), error: failed };
    reload();
  }

  // ---- opening, editor, preview ----

  function open(entry) {
    const path = fullPath(entry.name);
    if (entry.is_dir) return load(path);
    if (IMAGE_EXT.test(entry.name)) return showPreview(path);
    openEditor(path, false);
  }

  const editorDirty = () =>
    Boolean(state.editor?.writable && monacoEditor && monacoEditor.getValue() !== state.editor.content);

  async function openEditor(path, writable) {
    const reply = await files({ action: "read", path });
    if (!reply.ok) return notify(reply.message, true);
    if (state.editor && !(await closeEditor())) return;
    const token = ++editorToken;
    state.editor = { path, writable, content: reply.data?.message ?? "", error: "", saving: false };
    draw();
    const box = root.querySelector(".fm-editor-box");
    const ext = path.includes(".") ? path.slice(path.lastIndexOf(".") + 1).toLowerCase() : "";
    const editor = await createEditor(box, {
      value: state.editor.content,
      language: LANGUAGES[ext] || "plaintext",
      readOnly: !writable,
    });
    if (token !== editorToken || !box.isConnected) return editor.dispose();
    monacoEditor = editor;
  }

  // Closes the editor; unsaved edits are discarded only when the admin says so.
  async function closeEditor() {
    if (!state.editor) return true;
    if (editorDirty()) {
      const discard = await confirmAction({
        title: "UNSAVED CHANGES",
        message: `${state.editor.path} has changes that are not saved. Close the editor and discard them?`,
        confirm: "DISCARD",
      });
      if (!discard) return false;
    }
    editorToken++;
    monacoEditor?.dispose();
    monacoEditor = null;
    state.editor = null;
    draw();
    return true;
  }

  async function saveEditor() {
    const e = state.editor;
    if (!e || !monacoEditor || e.saving) return;
    const content = monacoEditor.getValue();
    e.saving = true;
    draw();
    const reply = await files({ action: "save", path: e.path, content });
    e.saving = false;
    if (!reply.ok) {
      e.error = reply.message;
      draw();
      return;
    }
    e.content = content; // saved: nothing left to lose
    await closeEditor();
    notify(reply.message);
  }

  function showPreview(path) {
    state.preview = { path };
    draw();
  }

  function download(path) {
    window.open("/api/files?path=" + encodeURIComponent(path), "_blank");
  }

  async function remove(path, isDir) {
    const yes = await confirmAction({
      title: isDir ? "DELETE FOLDER" : "DELETE FILE",
      message: `Delete ${path}? This cannot be undone.` + (isDir ? " Everything inside the folder goes with it." : ""),
      confirm: "DELETE",
    });
    if (!yes) return;
    const reply = await files({ action: "delete", path });
    state.notice = { text: reply.ok ? `${reply.message} ${path}` : reply.message, error: !reply.ok };
    reload();
  }

  // ---- permissions ----

  function showPerms(entry) {
    state.perms = { path: fullPath(entry.name), mode: permDigits(entry.mode), error: "" };
    draw();
    root.querySelector(".fm-perm-mode")?.focus();
  }

  async function applyPerms() {
    const path = state.perms.path;
    state.owner = root.querySelector(".fm-perm-owner").value;
    state.group = root.querySelector(".fm-perm-group").value;
    const typed = root.querySelector(".fm-perm-mode").value.trim();
    const mode = modeWord(typed);
    if (mode === null) {
      // Nothing is sent: a mode that is not one must never become 000.
      state.perms = {
        ...state.perms,
        mode: typed,
        error: `"${typed}" is not a mode: type 3 or 4 octal digits (0-7), e.g. 0644 or 4755.`,
      };
      draw();
      root.querySelector(".fm-perm-mode")?.focus();
      return;
    }
    // Ownership first: a change of owner clears set-user-ID and set-group-ID,
    // which the mode then sets again.
    const second = await files({ action: "chown", path, owner: state.owner, group: state.group });
    const first = await files({ action: "chmod", path, mode });
    state.perms = null;
    state.notice = { text: first.message + " / " + second.message, error: !first.ok || !second.ok };
    reload();
  }

  // ---- path bar ----

  function editPath() {
    if (state.editingPath) return;
    state.editingPath = true;
    draw();
    const field = root.querySelector(".fm-path-input");
    field?.focus();
    field?.select();
  }

  function pathKey(event) {
    if (event.key === "Enter") {
      state.editingPath = false;
      load(event.target.value);
    } else if (event.key === "Escape") {
      state.editingPath = false;
      draw();
    }
  }

  function pathBlur(event) {
    const field = event.target;
    setTimeout(() => {
      // Only this field: a field opened again since has a blur of its own.
      if (!state.editingPath || !field.isConnected || document.activeElement === field) return;
      state.editingPath = false;
      draw();
    }, 150);
  }

  function pathBar() {
    if (state.editingPath) {
      return html`<div class="fm-pathbar">
        <input class="input fm-path-input" .value=${state.cwd} @keydown=${pathKey} @blur=${pathBlur} aria-label="Directory">
      </div>`;
    }
    const parts = state.cwd.split("/").filter(Boolean);
    const go = (dir) => (e) => {
      e.stopPropagation();
      load(dir);
    };
    return html`<div class="fm-pathbar" @click=${editPath}>
      <button type="button" class="fm-crumb" @click=${go("/")}>/</button>
      ${parts.map((part, i) => {
        const last = i === parts.length - 1;
        const dir = "/" + parts.slice(0, i + 1).join("/");
        return html`<span class="fm-sep">&gt;</span>${
          last
            ? html`<span class="fm-crumb current">${part}</span>`
            : html`<button type="button" class="fm-crumb" @click=${go(dir)}>${part}</button>`
        }`;
      })}
    </div>`;
  }

  // ---- drawing ----

  function action(icon, label, onClick, style = "btn-ghost") {
    return html`<button type="button" class="btn btn-sm fm-act ${style}" title=${label} aria-label=${label} @click=${onClick}>
      <svg class="fm-act-icon" viewBox="0 0 16 16" width="16" height="16" aria-hidden="true" focusable="false">${ICONS[icon]}</svg>
      <span class="fm-act-label">${label}</span>
    </button>`;
  }

  function row(entry) {
    const path = fullPath(entry.name);
    return html`<tr class="fm-row" data-name=${entry.name}>
      <td class="fm-icon">${entry.is_dir ? "📁" : "📄"}</td>
      <td class="fm-name ${entry.is_dir ? "dir" : ""}" @click=${() => open(entry)}>${entry.is_dir ? entry.name + "/" : entry.name}</td>
      <td class="fm-perms">${octal(entry.mode)} | ${entry.owner}:${entry.group}</td>
      <td class="fm-size">${entry.is_dir ? "--" : formatSize(entry.size)}</td>
      <td class="fm-time">${entry.mod_time}</td>
      <td class="fm-actions">
        ${action("perms", "Permissions", () => showPerms(entry))}
        ${
          entry.is_dir
            ? ""
            : html`
          ${action("edit", "Edit", () => openEditor(path, true))}
          ${action("preview", "Preview", () => showPreview(path))}
          ${action("download", "Download", () => download(path))}`
        }
        ${action("delete", "Delete", () => remove(path, entry.is_dir), "btn-danger")}
      </td>
    </tr>`;
  }

  function editorDialog() {
    const e = state.editor;
    if (!e) return "";
    return html`<div class="fm-overlay fm-editor">
      <div class="fm-dialog fm-editor-dialog" role="dialog" aria-label=${(e.writable ? "Editing " : "Preview of ") + e.path}>
        <div class="fm-dialog-bar">
          <span class="fm-dialog-title">${e.writable ? "EDITING" : "PREVIEW"}: ${e.path}</span>
          <span class="toolbar">
            ${e.writable ? html`<button type="button" class="btn btn-success" ?disabled=${e.saving} @click=${saveEditor}>${e.saving ? "SAVING..." : "SAVE_CHANGES"}</button>` : ""}
            <button type="button" class="btn btn-ghost" @click=${closeEditor}>CLOSE</button>
          </span>
        </div>
        ${e.error ? html`<div class="fm-editor-error text-danger" role="alert">${e.error}</div>` : ""}
        <div class="fm-editor-box"></div>
      </div>
    </div>`;
  }

  function previewDialog() {
    const p = state.preview;
    if (!p) return "";
    const name = p.path.slice(p.path.lastIndexOf("/") + 1);
    const close = (ev) => {
      if (ev.target === ev.currentTarget) {
        state.preview = null;
        draw();
      }
    };
    return html`<div class="fm-overlay fm-preview" @click=${close}>
      <div class="fm-dialog">
        ${
          IMAGE_EXT.test(name)
            ? html`<img src=${"/api/files?path=" + encodeURIComponent(p.path)} alt=${name}>`
            : html`<p class="text-muted">Preview not available for this file type.</p>`
        }
        <div class="fm-path">${p.path}</div>
        <button type="button" class="btn btn-primary" @click=${() => download(p.path)}>DOWNLOAD_FILE</button>
      </div>
    </div>`;
  }

  function permsDialog() {
    const p = state.perms;
    if (!p) return "";
    return html`<div class="fm-overlay fm-perms-overlay">
      <div class="fm-dialog fm-perm-dialog" role="dialog" aria-label="Set permissions">
        <span class="fm-dialog-title">SET_PERMISSIONS</span>
        <span class="fm-path text-muted mono">${p.path}</span>
        <label class="label">CHMOD (Octal, e.g. 0644)<input class="input fm-perm-mode" inputmode="numeric" .value=${p.mode}></label>
        ${p.error ? html`<span class="fm-perm-error text-danger" role="alert">${p.error}</span>` : ""}
        <label class="label">OWNER<input class="input fm-perm-owner" .value=${state.owner}></label>
        <label class="label">GROUP<input class="input fm-perm-group" .value=${state.group}></label>
        <div class="toolbar">
          <button type="button" class="btn btn-primary" @click=${applyPerms}>APPLY</button>
          <button type="button" class="btn btn-ghost" @click=${() => {
            state.perms = null;
            draw();
          }}>CANCEL</button>
        </div>
      </div>
    </div>`;
  }

  function createDialog() {
    const c = state.create;
    if (!c) return "";
    const file = c.kind === "create_file";
    return html`<div class="fm-overlay fm-create-overlay">
      <form class="fm-dialog fm-perm-dialog fm-create" role="dialog" aria-label=${file ? "New file" : "New directory"} @submit=${submitCreate}>
        <span class="fm-dialog-title">${file ? "NEW_FILE" : "NEW_DIR"}</span>
        <span class="fm-path text-muted mono">in ${state.cwd}</span>
        <label class="label">${file ? "New file name:" : "New directory name:"}<input class="input fm-create-name" required autocomplete="off"></label>
        ${c.error ? html`<span class="fm-create-error text-danger" role="alert">${c.error}</span>` : ""}
        <div class="toolbar">
          <button type="submit" class="btn btn-primary">CREATE</button>
          <button type="button" class="btn btn-ghost" @click=${() => {
            state.create = null;
            draw();
          }}>CANCEL</button>
        </div>
      </form>
    </div>`;
  }

  function draw() {
    const empty = !state.loading && state.entries.length === 0;
    const notice = state.uploading ? { text: state.uploading, error: false } : state.notice;
    render(
      html`
      <div class="page-header">
        <h2 class="page-title">FILE_EXPLORER_V1.0</h2>
        <div class="toolbar">
          <button type="button" class="btn btn-primary" @click=${() => showCreate("create_file")}>+ NEW_FILE</button>
          <button type="button" class="btn btn-primary" @click=${() => showCreate("create_dir")}>+ NEW_DIR</button>
          <label class="btn btn-success ${state.uploading ? "disabled" : ""}">↑ UPLOAD_FILE<input type="file" class="fm-upload" multiple hidden
            ?disabled=${Boolean(state.uploading)} @change=${(e) => upload(e.target)}></label>
        </div>
      </div>
      ${
        notice
          ? html`<div class="fm-notice ${notice.error ? "error" : ""}" role=${notice.error ? "alert" : "status"}>
        <span class="fm-notice-text">${notice.text}</span>
        ${state.uploading ? "" : html`<button type="button" class="btn btn-ghost btn-sm" aria-label="Dismiss" @click=${() => notify("")}>×</button>`}
      </div>`
          : ""
      }
      ${pathBar()}
      <div class="table-wrap">
        <table class="table table-cards fm-table">
          <thead>
            <tr><th class="fm-icon"></th><th>NAME</th><th>PERMS / OWNER</th><th>SIZE</th><th>MODIFIED</th><th class="fm-actions">ACTIONS</th></tr>
          </thead>
          <tbody>
            ${
              state.cwd !== "/"
                ? html`<tr class="fm-row fm-parent">
              <td class="fm-icon">📁</td>
              <td class="fm-name dir" colspan="5" @click=${() => load(parentOf(state.cwd))}>.. [Parent Directory]</td>
            </tr>`
                : ""
            }
            ${state.entries.map(row)}
            ${empty ? html`<tr><td class="empty" colspan="6">Empty directory.</td></tr>` : ""}
          </tbody>
        </table>
        ${state.loading ? html`<div class="fm-loading">LOADING_FILES...</div>` : ""}
      </div>
      ${editorDialog()}${previewDialog()}${permsDialog()}${createDialog()}`,
      root,
    );
  }

  window.addEventListener("keydown", (e) => {
    // Escape in the shared question belongs to the question.
    if (e.key !== "Escape" || dialogOpen()) return;
    // Handled here: a question opened now must not take this same Escape as its answer.
    e.preventDefault();
    if (state.editor) closeEditor();
    if (state.preview) {
      state.preview = null;
      draw();
    }
    if (state.perms) {
      state.perms = null;
      draw();
    }
    if (state.create) {
      state.create = null;
      draw();
    }
    if (state.editingPath) {
      state.editingPath = false;
      draw();
    }
  });

  // Leaving the page (a link, a reload, closing the tab) with unsaved edits:
  // the browser asks.
  window.addEventListener("beforeunload", (e) => {
    if (!editorDirty()) return;
    e.preventDefault();
    e.returnValue = "";
  });

  window.addEventListener("hashchange", () => {
    const dir = fragmentPath();
    if (dir && normalise(dir) !== state.cwd) load(dir);
  });

  load(fragmentPath() || root.dataset.initialPath || "/");
}

const root = document.getElementById("files-app");
if (root) mountFileManager(root);
