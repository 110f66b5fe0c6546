// The "PREVIOUS VERSIONS" list of the configuration editors (PHP, MySQL,
// nginx). The server keeps the last versions of every file it rewrites; each
// feature's API answers {"action":"versions"} with
// {"status":"success","versions":[{"id","saved","size"}, ...]} (newest first)
// and {"action":"read_version","id"} with {"status":"success","content"}.
//
// This module only draws: the page keeps the list and says what SHOW and
// RESTORE do. RESTORE is meant to go through the feature's own save, with its
// checks, never around them.
//
//   renderVersions({ versions, onShow, onRestore, shown, error })
//     versions   the array from the API, or null while it loads
//     onShow     (version) => void: put the version's text in front of the admin
//     onRestore  (version) => void: save the version's text as the file
//     shown      id of the version on display (marked), optional
//     error      a text to show in place of the list, optional
//   formatSaved(saved), formatSize(size): the texts the list shows
//
// Its classes (vt-versions, vt-version ...) are styled in static/shell.css.
import { html } from "/static/lit-html.js";

// "2026-01-02 03:04:05 UTC" from the server's RFC 3339 time; anything else as it came.
export function formatSaved(saved) {
  const text = String(saved ?? "");
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})(?:\.\d+)?Z$/.exec(text);
  return m ? `${m[1]} ${m[2]} UTC` : text;
}

// Bytes in the largest unit that keeps a whole number above zero.
export function formatSize(size) {
  const n = Number(size) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KiB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MiB`;
}

export function renderVersions({ versions, onShow, onRestore, shown = null, error = "" } = {}) {
  let body;
  if (error) body = html`<div class="vt-versions-empty" role="alert">${error}</div>`;
  else if (versions == null) body = html`<div class="vt-versions-empty">Loading...</div>`;
  else if (versions.length === 0) body = html`<div class="vt-versions-empty">No previous versions yet.</div>`;
  else
    body = html`<ul class="vt-versions-list">
      ${versions.map(
        (v) => html`<li class="vt-version ${v.id === shown ? "shown" : ""}" data-version=${v.id}>
          <span class="vt-version-saved">${formatSaved(v.saved)}</span>
          <span class="vt-version-size">${formatSize(v.size)}</span>
          <span class="vt-version-actions">
            <button type="button" class="btn btn-sm" @click=${() => onShow && onShow(v)}>SHOW</button>
            <button type="button" class="btn btn-sm btn-primary" @click=${() => onRestore && onRestore(v)}>RESTORE</button>
          </span>
        </li>`,
      )}
    </ul>`;
  return html`<section class="vt-versions" aria-label="Previous versions">
    <div class="vt-versions-title">PREVIOUS VERSIONS</div>
    ${body}
  </section>`;
}
