// The configuration editor of the nginx, PHP and MySQL pages: one file in the
// code editor, its previous versions, and a version set against the text in
// the editor in Monaco's diff view. The page keeps what is its own (loading
// the file, saving it with its checks, presets); this module keeps the
// editor, the versions and the diff, and asks the page to draw through
// `onChange`.
//
//   const ed = new ConfigEditor({ call, language, prepare, onChange, ask, save });
//     call      (body) => reply of static/api.js: the feature's API with its
//               own members added ({"action":"versions"}, {"action":"read_version","id"})
//     language  Monaco's language of the file; prepare(monaco) registers it if need be
//     ask       (version) => Promise<boolean>: RESTORE's question (static/dialog.js)
//     save      (content, version) => Promise<boolean>: the page's own save, true when the file was kept
//   ed.view({ id, className })  the editor's box, the diff's bar and the versions list
//   await ed.open()             the editor in the box (after the view is drawn)
//   ed.getValue() / ed.setValue(text) / ed.setReadOnly(yes)
//   ed.loadVersions(), ed.show(version), ed.back(), ed.restore(version)
//   ed.close()                  when the box leaves the page
//
// The text being edited lives in one model that outlasts the views: SHOW puts
// the diff editor in the editor's place with that model on its right (or
// below, on a narrow screen), read-only; BACK TO EDITING puts the editor back
// with every edit and its undo history.
import { html } from "/static/lit-html.js";
import { loadMonaco } from "/static/editor.js";
import { renderVersions, formatSaved } from "/static/versions.js";

const EDITOR_OPTIONS = { theme: "vs-dark", automaticLayout: true, minimap: { enabled: false } };

// "+3 −1": lines the text in the editor adds to and removes from a version,
// from the diff's line changes ({original,modified}{Start,End}LineNumber; an
// end of 0 means no line on that side).
export function countChanges(changes) {
  let added = 0;
  let removed = 0;
  for (const c of changes || []) {
    if (c.modifiedEndLineNumber > 0) added += c.modifiedEndLineNumber - c.modifiedStartLineNumber + 1;
    if (c.originalEndLineNumber > 0) removed += c.originalEndLineNumber - c.originalStartLineNumber + 1;
  }
  return { added, removed };
}

export class ConfigEditor {
  constructor({ call, language = "plaintext", prepare = null, onChange = () => {}, ask, save }) {
    this.call = call;
    this.ask = ask;
    this.save = save;
    this.language = language;
    this.prepare = prepare;
    this.onChange = onChange;
    this.text = ""; // the text while no model holds it
    this.readOnly = false;
    this.model = null;
    this.editor = null;
    this.diff = null;
    this.original = null; // the shown version's model
    this.versions = null; // newest first; null while loading
    this.versionsError = "";
    this.shown = null; // { id, saved, added, removed }: the version in the diff
    this.boxId = "";
    this.generation = 0; // counts openings: a late answer for an older one is dropped
    this.turn = 0; // counts SHOW and BACK TO EDITING: only the latest one acts
  }

  box() {
    return this.boxId ? document.getElementById(this.boxId) : null;
  }

  // The text being edited, and its replacement (the view stays as it is).
  getValue() {
    return this.model ? this.model.getValue() : this.text;
  }

  setValue(text) {
    this.text = text;
    if (this.model) this.model.setValue(text);
  }

  setReadOnly(readOnly) {
    this.readOnly = readOnly;
    if (this.editor) this.editor.updateOptions({ readOnly });
  }

  // The editor in the view's box, holding `value` (the last text set when omitted).
  async open({ value = this.text, readOnly = this.readOnly } = {}) {
    this.close();
    const mine = this.generation;
    this.text = value;
    this.readOnly = readOnly;
    const monaco = await loadMonaco();
    if (this.prepare) this.prepare(monaco);
    const box = this.box();
    if (mine !== this.generation || !box || !box.isConnected) return;
    this.model = monaco.editor.createModel(this.text, this.language);
    this.makeEditor(monaco, box);
  }

  makeEditor(monaco, box) {
    this.editor = monaco.editor.create(box, { ...EDITOR_OPTIONS, model: this.model, readOnly: this.readOnly });
  }

  dropDiff() {
    if (this.diff) this.diff.dispose();
    if (this.original) this.original.dispose();
    this.diff = null;
    this.original = null;
    this.shown = null;
  }

  close() {
    this.generation++;
    this.dropDiff();
    if (this.editor) this.editor.dispose();
    if (this.model) {
      this.text = this.model.getValue();
      this.model.dispose();
    }
    this.editor = null;
    this.model = null;
  }

  async loadVersions() {
    const mine = this.generation;
    this.versions = null;
    this.versionsError = "";
    this.onChange();
    const r = await this.call({ action: "versions" });
    if (mine !== this.generation) return;
    if (r.ok) this.versions = (r.data && r.data.versions) || [];
    else this.versionsError = "Could not list the previous versions: " + r.message;
    this.onChange();
  }

  async readVersion(version) {
    const r = await this.call({ action: "read_version", id: version.id });
    if (!r.ok) throw new Error(r.message || "Could not read the version");
    return r.data.content;
  }

  // SHOW: the version (left, or above) against the text in the editor.
  async show(version) {
    const opened = this.generation;
    const mine = ++this.turn;
    let content;
    try {
      content = await this.readVersion(version);
    } catch (err) {
      if (mine === this.turn && opened === this.generation) {
        this.versionsError = err.message;
        this.onChange();
      }
      return;
    }
    const monaco = await loadMonaco();
    const box = this.box();
    if (mine !== this.turn || opened !== this.generation || !this.model || !box || !box.isConnected) return;
    this.dropDiff();
    if (this.editor) this.editor.dispose();
    this.editor = null;
    this.original = monaco.editor.createModel(content, this.language);
    this.diff = monaco.editor.createDiffEditor(box, {
      ...EDITOR_OPTIONS,
      readOnly: true,
      originalEditable: false,
      // Side by side where there is room, one column with the lines marked on a phone.
      useInlineViewWhenSpaceIsLimited: true,
      renderSideBySideInlineBreakpoint: 700,
    });
    this.diff.setModel({ original: this.original, modified: this.model });
    const shown = { id: version.id, saved: version.saved, added: null, removed: null };
    this.shown = shown;
    this.diff.onDidUpdateDiff(() => {
      if (this.shown !== shown || !this.diff) return;
      const changes = this.diff.getLineChanges() || [];
      // The first time: straight to the first change, however long the file.
      if (shown.added === null && changes.length) {
        this.diff.getModifiedEditor().revealLineInCenter(Math.max(1, changes[0].modifiedStartLineNumber));
      }
      Object.assign(shown, countChanges(changes));
      this.onChange();
    });
    this.onChange();
    // SHOW sits under the editor: bring the diff and what it is into view.
    const bar = box.parentElement && box.parentElement.querySelector(".vt-diff-bar");
    if (bar) bar.scrollIntoView({ block: "nearest" });
  }

  // BACK TO EDITING: the editor again, with the text as it was left.
  async back() {
    if (!this.shown) return;
    const opened = this.generation;
    const mine = ++this.turn;
    this.dropDiff();
    this.onChange();
    const monaco = await loadMonaco();
    const box = this.box();
    if (mine !== this.turn || opened !== this.generation || this.editor || !this.model || !box || !box.isConnected)
      return;
    this.makeEditor(monaco, box);
    this.editor.focus();
  }

  // RESTORE: asked first, then the version's text through the page's own save
  // (with its checks); once kept, the editor holds the restored text. True
  // when restored.
  async restore(version) {
    if (!(await this.ask(version))) return false;
    let content;
    try {
      content = await this.readVersion(version);
    } catch (err) {
      this.versionsError = err.message;
      this.onChange();
      return false;
    }
    if (!(await this.save(content, version))) return false;
    this.setValue(content);
    await this.back();
    this.loadVersions();
    return true;
  }

  view({ id, className }) {
    this.boxId = id;
    const s = this.shown;
    const counts =
      s && s.added !== null
        ? html`<span class="vt-diff-counts"><span class="vt-diff-added">+${s.added}</span> <span class="vt-diff-removed">−${s.removed}</span> lines</span>`
        : "";
    return html`
      ${
        s
          ? html`<div class="vt-diff-bar" role="status">
        <span class="vt-diff-caption">Version saved ${formatSaved(s.saved)} against the text in the editor</span>
        ${counts}
        <button type="button" class="btn btn-sm btn-primary" @click=${() => this.back()}>BACK TO EDITING</button>
      </div>`
          : ""
      }
      <div class=${className} id=${id}></div>
      ${renderVersions({
        versions: this.versions,
        error: this.versionsError,
        shown: s ? s.id : null,
        onShow: (v) => this.show(v),
        onRestore: (v) => this.restore(v),
      })}`;
  }
}
