// Starts one of the code editor's web workers (the layout names this file in
// MonacoEnvironment.getWorkerUrl). The worker's module loader is set up so that
// every file it fetches carries the same "?v=..." as this file's URL.
const versionArgs = self.location.search.slice(1);
// Module paths are resolved from the folder holding vs/, that is this one.
self.MonacoEnvironment = { baseUrl: new URL("./", self.location.href).href };
// The loader takes a plain object found under `require` as its first configuration,
// in force before the bundled modules ask for their message files.
if (versionArgs) self.require = { urlArgs: versionArgs };
importScripts("vs/base/worker/workerMain.js" + (versionArgs ? "?" + versionArgs : ""));
