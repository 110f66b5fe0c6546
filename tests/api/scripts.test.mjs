// The script runner against real bash and python3 scripts: the catalogue of
// /api/scripts from the three folders, and runs through /api/scripts/execute
// with their lines checked on the panel's standard output.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, rmSync, chmodSync, symlinkSync, existsSync, statSync, renameSync } from "node:fs";
import { join } from "node:path";
import { startPanel, login, openStream, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

const SYSTEM_DIR = "/opt/vantorel/scripts";
const OWN_DIR = `/home/${TEST_USER}/.vantorel/scripts`;
const LONG = 60000; // bound for a run to end on a loaded machine

let panel, cookie;
before(async () => {
  rmSync(SYSTEM_DIR, { recursive: true, force: true });
  rmSync(`/home/${TEST_USER}/.vantorel`, { recursive: true, force: true });
  // Started through sudo by the test account: its home holds the per-user folder.
  panel = await startPanel({ env: { SUDO_USER: TEST_USER } });
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  await panel?.stop();
  rmSync(SYSTEM_DIR, { recursive: true, force: true });
  rmSync(`/home/${TEST_USER}/.vantorel`, { recursive: true, force: true });
});

const meta = (name, extra = {}) => ({
  name,
  description: `${name} does things`,
  version: "1.0",
  author: "ops",
  ...extra,
});

// A script folder: metadata (object, or raw text) and files { name: [text, mode] }.
function addScript(dir, id, metadata, files = {}) {
  const folder = join(dir, id);
  mkdirSync(folder, { recursive: true });
  if (metadata !== undefined) {
    writeFileSync(join(folder, "metadata.json"), typeof metadata === "string" ? metadata : JSON.stringify(metadata));
  }
  for (const [name, [text, mode]] of Object.entries(files)) {
    writeFileSync(join(folder, name), text);
    chmodSync(join(folder, name), mode);
  }
  return folder;
}

async function list() {
  const res = await fetch(`${panel.url}/api/scripts`, { headers: { Cookie: cookie } });
  assert.equal(res.status, 200);
  assert.equal(res.headers.get("content-type"), "application/json");
  return res.json();
}

async function execute(body, { method = "POST" } = {}) {
  const res = await fetch(`${panel.url}/api/scripts/execute`, {
    method,
    headers: { Cookie: cookie, "Content-Type": "application/json" },
    body: method === "GET" ? undefined : typeof body === "string" ? body : JSON.stringify(body),
  });
  const text = await res.text();
  return { status: res.status, type: res.headers.get("content-type"), text, json: () => JSON.parse(text) };
}

const DIAGNOSTIC = /^\[(Scripts|SSE|SLOW)\] /;
const FINISHED = /^=== SCRIPT FINISHED (SUCCESSFULLY|WITH ERROR: .*) ===$/m;

// Starts a run and resolves with the log lines of that run as standard output
// printed them, from its start banner to `last` (the finish banner by default).
async function run(id, name, parameters, last = FINISHED) {
  const from = panel.stdout().length;
  const res = await execute(parameters === undefined ? { id } : { id, parameters });
  assert.equal(res.status, 200, res.text);
  const { job_id: job, ...reply } = res.json();
  assert.deepEqual(reply, { status: "success", message: "Script execution started" });
  assert.equal(typeof job, "number");
  await panel.waitFor(new RegExp(`^=== STARTING SCRIPT: ${name} ===$[^]*${last.source}`, "m"), LONG, from);
  const lines = panel
    .stdout()
    .slice(from)
    .split("\n")
    .filter((l) => !DIAGNOSTIC.test(l));
  const start = lines.indexOf(`=== STARTING SCRIPT: ${name} ===`);
  const end = lines.findIndex((l, i) => i > start && new RegExp(last.source).test(l));
  return lines.slice(start, end + 1);
}

const banner = (name, file) => [
  `=== STARTING SCRIPT: ${name} ===`,
  `Description: ${name} does things`,
  "Version: 1.0 by ops",
  `Executing: ${file}`,
];

test("the catalogue: folder order, skipped folders with warnings on standard output only, strict metadata", async () => {
  const params = [
    { name: "TARGET", type: "select", label: "Target", options: ["local", "s3"] },
    { name: "DRY", type: "boolean", label: "Dry run", default: "true" },
  ];
  addScript(SYSTEM_DIR, "b-hello", meta("Hello"), { "main.sh": ["echo hi\n", 0o644] });
  addScript(SYSTEM_DIR, "a-python", meta("Python", { parameters: params }), {
    "main.py": ["print(1)\n", 0o644],
    "run.sh": ["echo no\n", 0o755],
  });
  addScript(SYSTEM_DIR, "c-both", meta("Both"), { "main.py": ["print(1)\n", 0o644], "main.sh": ["echo sh\n", 0o644] });
  addScript(SYSTEM_DIR, "d-nometa", undefined, { "main.sh": ["echo\n", 0o755] });
  addScript(
    SYSTEM_DIR,
    "e-numeric",
    meta("Numeric", { parameters: [{ name: "PORT", type: "number", default: 8080 }] }),
    { "main.sh": ["echo\n", 0o755] },
  );
  addScript(SYSTEM_DIR, "f-noexec", meta("NoExec"), { "start.sh": ["echo\n", 0o644] });
  addScript(SYSTEM_DIR, "g-caps", '{"NAME": "Caps", "Description": "c", "VERSION": "2", "Author": "x"}', {
    tool: ["#!/bin/sh\n", 0o700],
  });
  symlinkSync(join(SYSTEM_DIR, "b-hello"), join(SYSTEM_DIR, "h-link")); // a link to a folder is no script
  writeFileSync(join(SYSTEM_DIR, "notes.txt"), "not a script\n");

  const from = panel.stdout().length;
  const reply = await list();
  assert.equal(reply.status, "success");
  assert.equal(reply.message, "Scripts loaded successfully");
  assert.deepEqual(
    reply.data.map((s) => s.id),
    ["a-python", "b-hello", "c-both", "g-caps"],
  );
  const byId = Object.fromEntries(reply.data.map((s) => [s.id, s]));
  assert.deepEqual(Object.keys(byId["b-hello"]), ["id", "metadata", "script_path"]);
  assert.deepEqual(byId["b-hello"].metadata, meta("Hello"), "no parameters key without parameters");
  assert.equal(byId["b-hello"].script_path, `${SYSTEM_DIR}/b-hello/main.sh`);
  assert.equal(byId["a-python"].script_path, `${SYSTEM_DIR}/a-python/main.py`);
  assert.deepEqual(byId["a-python"].metadata.parameters, [
    { name: "TARGET", type: "select", label: "Target", default: "", options: ["local", "s3"] },
    { name: "DRY", type: "boolean", label: "Dry run", default: "true" }, // no options key
  ]);
  assert.equal(byId["c-both"].script_path, `${SYSTEM_DIR}/c-both/main.sh`);
  assert.deepEqual(byId["g-caps"].metadata, { name: "Caps", description: "c", version: "2", author: "x" });
  assert.equal(byId["g-caps"].script_path, `${SYSTEM_DIR}/g-caps/tool`);

  await panel.waitFor(/^\[Scripts\] List Scripts: \S+$/m, LONG, from);
  const out = panel.stdout().slice(from).split("\n");
  const warnings = out.filter((l) => l.startsWith("[Scripts] Warning"));
  assert.equal(warnings.length, 3, warnings.join("\n"));
  assert.match(
    warnings[0],
    /^\[Scripts\] Warning: No metadata\.json for d-nometa: open \/opt\/vantorel\/scripts\/d-nometa\/metadata\.json: No such file or directory$/,
  );
  assert.match(
    warnings[1],
    /^\[Scripts\] Warning: Invalid metadata\.json for e-numeric: json: cannot decode number into field "parameters\.default" of type string$/,
  );
  assert.equal(warnings[2], "[Scripts] Warning: No executable script file found for f-noexec");
  assert.ok(
    out.findIndex((l) => l.startsWith("[Scripts] List Scripts: ")) > out.indexOf(warnings[2]),
    "the time comes last",
  );
});

test("run requests that are refused start nothing", async (t) => {
  const CARELESS = join(SYSTEM_DIR, "p-careless");
  const cases = [
    ...["..", ".", "", "b-hello/../b-hello", "/etc", "missing", "d-nometa"].map((id) => ({
      name: `id ${JSON.stringify(id)}`,
      body: { id },
      status: 404,
      message: `Script not found: ${id}`,
    })),
    {
      name: "numeric default",
      body: { id: "e-numeric" },
      status: 200,
      message: 'Invalid metadata: json: cannot decode number into field "parameters.default" of type string',
    },
    {
      name: "no runnable file",
      body: { id: "f-noexec" },
      status: 200,
      message: "No executable script file found (make sure the file has executable permissions: chmod +x)",
    },
    { name: "not JSON", body: '{"id": ', status: 400, message: /^Invalid request: / },
    {
      name: "id of the wrong type",
      body: { id: 5 },
      status: 400,
      message: /^Invalid request: json: cannot decode number into field "id"/,
    },
    {
      name: "parameters as a list",
      body: { id: "b-hello", parameters: ["A"] },
      status: 400,
      message: /^Invalid request: /,
    },
    {
      name: 'a name with "="',
      body: { id: "b-hello", parameters: { "LD_PRELOAD=/x PATH": "v" } },
      status: 400,
      message: "Invalid parameter name: LD_PRELOAD=/x PATH",
    },
    {
      name: "an empty name",
      body: { id: "b-hello", parameters: { "": "v" } },
      status: 400,
      message: "Invalid parameter name: ",
    },
    {
      name: "a NUL byte in a value",
      body: { id: "b-hello", parameters: { NAME: "a\u0000b" } },
      status: 400,
      message: "Invalid parameter value: NAME",
    },
    {
      name: "a parameter metadata.json does not declare",
      body: { id: "b-hello", parameters: { NAME: "x" } },
      status: 400,
      message: "Unknown parameter: NAME",
    },
    // The shell's and the loader's own variables, refused even where metadata.json declares them.
    ...[
      ["BASH_ENV", `${CARELESS}/bash-env`],
      ["BASH_FUNC_echo%%", `() { touch ${CARELESS}/ran; }`],
      ["LD_PRELOAD", `${CARELESS}/x.so`],
      ["ENV", `${CARELESS}/bash-env`],
      ["SHELLOPTS", "xtrace"],
      ["PS4", `$(touch ${CARELESS}/ran)`],
      ["IFS", "x"],
    ].map(([name, value]) => ({
      name: `${name}, declared`,
      body: { id: "p-careless", parameters: { DECLARED: "x", [name]: value } },
      status: 400,
      message: `Parameter not allowed: ${name}`,
    })),
  ];
  const careless = addScript(
    SYSTEM_DIR,
    "p-careless",
    meta("Careless", {
      parameters: ["DECLARED", "BASH_ENV", "BASH_FUNC_echo%%", "LD_PRELOAD", "ENV", "SHELLOPTS", "PS4", "IFS"].map(
        (name) => ({ name }),
      ),
    }),
    { "main.sh": ['echo "$DECLARED"\n', 0o644] },
  );
  writeFileSync(`${CARELESS}/bash-env`, `touch ${CARELESS}/ran\n`);
  t.after(() => rmSync(careless, { recursive: true, force: true }));
  const from = panel.stdout().length;
  for (const c of cases) {
    await t.test(c.name, async () => {
      const res = await execute(c.body);
      assert.equal(res.status, c.status, res.text);
      assert.equal(res.type, "application/json");
      const reply = res.json();
      assert.deepEqual(Object.keys(reply), ["status", "message"]);
      assert.equal(reply.status, "error");
      if (c.message instanceof RegExp) assert.match(reply.message, c.message);
      else assert.equal(reply.message, c.message);
    });
  }
  await t.test("GET is 405 as plain text", async () => {
    const res = await execute(null, { method: "GET" });
    assert.equal(res.status, 405);
    assert.match(res.type, /^text\/plain/);
    assert.equal(res.text, "Method not allowed\n");
  });
  assert.doesNotMatch(panel.stdout().slice(from), /STARTING SCRIPT|\[Scripts\] Execute/);
  assert.ok(!existsSync(`${CARELESS}/ran`), "BASH_ENV was never read");

  // A declared parameter still runs.
  assert.deepEqual((await run("p-careless", "Careless", { DECLARED: "declared value" })).slice(4), [
    "declared value",
    "=== SCRIPT FINISHED SUCCESSFULLY ===",
  ]);
});

test("a bash run: banners, output pieces in order, [ERROR] lines, the exit status last", async () => {
  addScript(SYSTEM_DIR, "i-bash", meta("Bash run"), {
    "main.sh": [
      [
        'echo "first line"',
        "echo", // an empty line gives no log line
        'echo "went wrong" >&2',
        "printf 'x%.0s' $(seq 3000); echo", // one 3000-byte line
        "printf '10%%\\r50%%\\r100%%\\n'",
        'echo "also wrong" >&2',
        'echo "last line"',
        "exit 3",
      ].join("\n") + "\n",
      0o644,
    ],
  });
  const lines = await run("i-bash", "Bash run");
  assert.deepEqual(lines.slice(0, 4), banner("Bash run", "main.sh"));
  assert.equal(lines.at(-1), "=== SCRIPT FINISHED WITH ERROR: exit status 3 ===");
  const body = lines.slice(4, -1);
  // Each stream keeps its own order; the two may interleave.
  assert.deepEqual(
    body.filter((l) => l.startsWith("[ERROR] ")),
    ["[ERROR] went wrong", "[ERROR] also wrong"],
  );
  const out = body.filter((l) => !l.startsWith("[ERROR] "));
  const xs = out.filter((l) => /^x+$/.test(l));
  assert.ok(xs.length >= 3, `the long line came as ${xs.length} pieces`);
  assert.equal(xs.join(""), "x".repeat(3000));
  assert.deepEqual(
    out.filter((l) => !/^x+$/.test(l)),
    ["first line", "10%\r50%\r100%", "last line"],
  );
  assert.ok(!body.includes(""), "no empty log line");
  assert.match(panel.stdout(), /^\[Scripts\] Execute i-bash: \S+$/m);
});

test("parameters become environment entries; PATH is replaced, not doubled", async () => {
  const declare = (...names) => ({ parameters: names.map((name) => ({ name })) });
  addScript(
    SYSTEM_DIR,
    "j-env",
    meta("Env", declare("PORT", "VERBOSE", "BIG", "SMALL", "HALF", "TEXT", "LIST", "NULL", "PATH")),
    {
      // Builtins only: the script's own PATH leads nowhere.
      "main.sh": [
        [
          'echo "PORT=$PORT VERBOSE=$VERBOSE BIG=$BIG SMALL=$SMALL HALF=$HALF TEXT=$TEXT LIST=$LIST NULL=$NULL"',
          'echo "PATH=$PATH HOME=$HOME"',
          'n=0; while IFS= read -r -d "" e; do [[ $e == PATH=* ]] && n=$((n+1)); done </proc/$$/environ; echo "entries=$n"',
        ].join("\n") + "\n",
        0o644,
      ],
    },
  );
  const lines = await run("j-env", "Env", {
    PORT: "8080",
    VERBOSE: "true",
    BIG: 1e6,
    SMALL: 0.00001,
    HALF: 0.5,
    TEXT: "two  words",
    LIST: [1, "a"],
    NULL: null,
    PATH: "/nowhere",
  });
  assert.deepEqual(lines.slice(4), [
    'PORT=8080 VERBOSE=true BIG=1e+06 SMALL=1e-05 HALF=0.5 TEXT=two  words LIST=[1,"a"] NULL=null',
    `PATH=/nowhere HOME=${process.env.HOME}`,
    "entries=1",
    "=== SCRIPT FINISHED SUCCESSFULLY ===",
  ]);
  // Booleans and numbers as JSON values, as another client may send them.
  const typed = await run("j-env", "Env", { PORT: 8080, VERBOSE: true });
  assert.equal(typed[4].slice(0, "PORT=8080 VERBOSE=true".length), "PORT=8080 VERBOSE=true");
});

test("python3, a file run directly, a signal, and a main that cannot start", async () => {
  addScript(SYSTEM_DIR, "k-python", meta("Py", { parameters: [{ name: "GREETING" }] }), {
    "main.py": [
      'import os, sys\nsys.stdout.write("python " + os.environ["GREETING"] + "\\n")\nsys.stderr.write("to stderr\\n")\n',
      0o644,
    ],
  });
  addScript(SYSTEM_DIR, "l-direct", meta("Direct"), { run: ['#!/bin/sh\necho "direct $0"\n', 0o755] });
  addScript(SYSTEM_DIR, "m-signal", meta("Signal"), { "main.sh": ["echo before\nkill -TERM $$\necho after\n", 0o644] });
  addScript(SYSTEM_DIR, "n-noexec", meta("NoBits"), { main: ["#!/bin/sh\necho never\n", 0o644] });

  const py = await run("k-python", "Py", { GREETING: "hello there" });
  assert.deepEqual(py.slice(0, 4), banner("Py", "main.py"));
  assert.deepEqual(py.slice(4, -1).sort(), ["[ERROR] to stderr", "python hello there"]);
  assert.equal(py.at(-1), "=== SCRIPT FINISHED SUCCESSFULLY ===");

  assert.deepEqual(await run("l-direct", "Direct"), [
    ...banner("Direct", "run"),
    `direct ${SYSTEM_DIR}/l-direct/run`,
    "=== SCRIPT FINISHED SUCCESSFULLY ===",
  ]);
  assert.deepEqual(await run("m-signal", "Signal"), [
    ...banner("Signal", "main.sh"),
    "before",
    "=== SCRIPT FINISHED WITH ERROR: signal: terminated ===",
  ]);

  const failed = await run("n-noexec", "NoBits", undefined, /^ERROR starting script: .*$/m);
  assert.deepEqual(failed.slice(0, 4), banner("NoBits", "main"));
  assert.equal(failed.length, 5);
  assert.match(failed[4], new RegExp(`^ERROR starting script: .*${SYSTEM_DIR}/n-noexec/main: Permission denied$`));
  // No finish banner follows: the next run's lines come straight after the error.
  const from = panel.stdout().indexOf(failed[4]);
  await run("l-direct", "Direct");
  const between = panel.stdout().slice(from).split("=== STARTING SCRIPT: Direct ===")[0];
  assert.doesNotMatch(between, /SCRIPT FINISHED/);
});

test("a progress line with carriage returns reaches a live-log client as one message", async () => {
  addScript(SYSTEM_DIR, "o-progress", meta("Progress"), {
    "main.sh": ["printf 'step 1%%\\rstep 50%%\\rstep 100%%\\n'\n", 0o644],
  });
  const stream = await openStream(panel, "/api/logs", { headers: { Cookie: cookie } });
  try {
    await run("o-progress", "Progress");
    // Fewer than 10 lines: none is missed by a client that reads.
    const text = await stream.next(/data: === SCRIPT FINISHED SUCCESSFULLY ===\n\n/, LONG);
    assert.ok(text.includes("\n\ndata: step 1%\ndata: step 50%\ndata: step 100%\n\n"), JSON.stringify(text));
  } finally {
    stream.close();
  }
});

test('the scripts folder: own folder first, then /opt/vantorel/scripts, then "scripts" made in the working folder', async () => {
  const saved = `${SYSTEM_DIR}.saved`;
  rmSync(saved, { recursive: true, force: true });
  // The working folder's "scripts" as a file, then as a link to nowhere.
  const workScripts = join(panel.cwd, "scripts");
  try {
    move(SYSTEM_DIR, saved);
    writeFileSync(workScripts, "a file");
    const from = panel.stdout().length;
    let reply = await list();
    assert.equal(reply.status, "error");
    assert.match(reply.message, /^Failed to read scripts directory: .*scripts: Not a directory$/);
    assert.ok(!("data" in reply));
    rmSync(workScripts);
    symlinkSync("/nowhere/at/all", workScripts);
    reply = await list();
    assert.equal(reply.status, "error");
    assert.match(reply.message, /^Failed to create scripts directory: /);
    rmSync(workScripts);
    assert.doesNotMatch(panel.stdout().slice(from), /List Scripts/, "no time printed for a failed listing");

    // Created on the first listing, empty.
    reply = await list();
    assert.deepEqual(reply, { status: "success", message: "Scripts loaded successfully", data: [] });
    assert.ok(statSync(workScripts).isDirectory());
    assert.equal(statSync(workScripts).mode & 0o777, 0o755);
    addScript(workScripts, "rel", meta("Relative"), { "main.sh": ['echo "in $PWD"\n', 0o644] });
    reply = await list();
    assert.equal(reply.data[0].script_path, "scripts/rel/main.sh");
    assert.deepEqual((await run("rel", "Relative")).slice(3), [
      "Executing: main.sh",
      `in ${panel.cwd}`,
      "=== SCRIPT FINISHED SUCCESSFULLY ===",
    ]);

    move(saved, SYSTEM_DIR);
    assert.ok((await list()).data.some((s) => s.id === "b-hello"));

    // The per-user folder of the start-up account: a plain file there does not count.
    mkdirSync(`/home/${TEST_USER}/.vantorel`, { recursive: true });
    writeFileSync(OWN_DIR, "a file");
    assert.ok((await list()).data.some((s) => s.id === "b-hello"));
    rmSync(OWN_DIR);
    addScript(OWN_DIR, "mine", meta("Mine"), { "main.py": ['print("mine")\n', 0o644] });
    reply = await list();
    assert.deepEqual(
      reply.data.map((s) => [s.id, s.script_path]),
      [["mine", `${OWN_DIR}/mine/main.py`]],
    );
    assert.deepEqual((await run("mine", "Mine")).slice(4), ["mine", "=== SCRIPT FINISHED SUCCESSFULLY ==="]);
    // A script of the other folders is no longer found.
    assert.equal((await execute({ id: "b-hello" })).status, 404);
  } finally {
    rmSync(OWN_DIR, { recursive: true, force: true });
    if (existsSync(saved)) move(saved, SYSTEM_DIR);
    rmSync(workScripts, { recursive: true, force: true });
  }
});

function move(from, to) {
  // A rename within one file system; /opt/vantorel is one tmpfs in the sandbox.
  rmSync(to, { recursive: true, force: true });
  renameSync(from, to);
}
