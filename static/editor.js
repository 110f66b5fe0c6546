// The code editor (Monaco) of every page that edits a file. Its AMD loader is
// fetched on first use, so pages without an editor never load it; every file
// it fetches, its web workers' included, carries this module's "?v=..." so that
// a cached copy from an older build is never mixed in.

const versionArgs = new URL(import.meta.url).search.slice(1);
let loading = null;

function loadScript(src) {
  return new Promise((resolve, reject) => {
    const script = document.createElement("script");
    script.src = src;
    script.onload = resolve;
    script.onerror = () => reject(new Error("Failed to load " + src));
    document.head.appendChild(script);
  });
}

export function loadMonaco() {
  if (!loading) {
    const suffix = versionArgs ? "?" + versionArgs : "";
    loading = (
      window.require && window.require.config ? Promise.resolve() : loadScript("/static/vs/loader.js" + suffix)
    )
      .then(() => {
        window.require.config({ paths: { vs: "/static/vs" }, urlArgs: versionArgs });
        window.MonacoEnvironment = { getWorkerUrl: () => "/static/editor-worker.js" + suffix };
        return new Promise((resolve, reject) =>
          window.require(["vs/editor/editor.main"], () => resolve(window.monaco), reject),
        );
      })
      .catch((err) => {
        loading = null; // a later call tries again
        throw err;
      });
  }
  return loading;
}

// An editor in `element`: the panel's dark theme, sized with its box.
export async function createEditor(
  element,
  { value = "", language = "plaintext", readOnly = false, options = {} } = {},
) {
  const monaco = await loadMonaco();
  return monaco.editor.create(element, {
    value,
    language,
    readOnly,
    theme: "vs-dark",
    automaticLayout: true,
    minimap: { enabled: false },
    ...options,
  });
}
