// Jobs against real scripts: the transcript a late client catches up on, the
// live stream without gap or duplicate, the record after the end and after a
// restart, the cancel of a script and its children, and the bound on a
// transcript's memory.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, mkdtempSync, writeFileSync, rmSync, chmodSync, readFileSync, existsSync, statSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";
import http from "node:http";
import { startPanel, login, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

const SCRIPTS = "/opt/vantorel/scripts";
const LONG = 60000;
let state, panel, cookie;

function addScript(id, body) {
  const folder = join(SCRIPTS, id);
  mkdirSync(folder, { recursive: true });
  writeFileSync(
    join(folder, "metadata.json"),
    JSON.stringify({ name: id, description: "d", version: "1", author: "ops" }),
  );
  writeFileSync(join(folder, "run.sh"), `#!/bin/bash\n${body}\n`);
  chmodSync(join(folder, "run.sh"), 0o755);
}

async function start() {
  panel = await startPanel({ env: { VT_STATE_DIR: state } });
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
}

before(async () => {
  state = mkdtempSync(join(tmpdir(), "vt-jobs-"));
  rmSync(SCRIPTS, { recursive: true, force: true });
  addScript("count", 'for i in $(seq 1 30); do echo "line $i"; sleep 0.1; done');
  addScript("colour", "printf '\\033[31mred\\033[0m\\n'");
  addScript("hang", 'sleep 300 & echo "child $!" ; echo "self $$"; wait');
  addScript("flood", 'head -c 3145728 /dev/zero | tr "\\0" "x" | fold -w 99');
  await start();
});
after(async () => {
  await panel?.stop();
  rmSync(SCRIPTS, { recursive: true, force: true });
  rmSync(state, { recursive: true, force: true });
});

const get = async (path) => {
  const res = await fetch(panel.url + path, { headers: { Cookie: cookie } });
  return { status: res.status, json: await res.json() };
};

async function run(id) {
  const res = await fetch(`${panel.url}/api/scripts/execute`, {
    method: "POST",
    headers: { Cookie: cookie, "Content-Type": "application/json" },
    body: JSON.stringify({ id }),
  });
  const body = await res.json();
  assert.equal(res.status, 200);
  assert.equal(body.status, "success");
  assert.equal(typeof body.job_id, "number");
  assert.equal(res.headers.get("x-job-id"), String(body.job_id));
  return body.job_id;
}

async function until(check) {
  const deadline = Date.now() + LONG;
  for (;;) {
    const value = await check();
    if (value) return value;
    assert.ok(Date.now() < deadline, "gave up waiting");
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Reads a job's event stream to its end: the line events and the final record.
function readStream(path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get(panel.url + path, { headers: { Cookie: cookie, ...headers } }, (res) => {
      let text = "";
      res.setEncoding("utf8");
      res.on("data", (d) => {
        text += d;
      });
      res.on("end", () => {
        const events = text.split("\n\n").filter((e) => e && !e.startsWith(":"));
        const lines = [],
          ends = [];
        for (const e of events) {
          const fields = Object.fromEntries(
            e.split("\n").map((l) => [l.slice(0, l.indexOf(":")), l.slice(l.indexOf(":") + 2)]),
          );
          if (fields.event === "end") ends.push(JSON.parse(fields.data));
          else lines.push({ seq: Number(fields.id), text: fields.data });
        }
        resolve({ status: res.statusCode, type: res.headers["content-type"], lines, ends });
      });
    });
    req.on("error", reject);
  });
}

test("a client that comes late gets the transcript, then the rest live, without gap or duplicate; the record stays after a restart", async () => {
  const id = await run("count");
  const running = await get(`/api/jobs?state=running`);
  assert.ok(
    running.json.jobs.some((j) => j.id === id && j.kind === "script" && j.title === "count" && j.user === TEST_USER),
  );
  // Come in once a few lines have been said.
  await until(async () => (await get(`/api/jobs/${id}`)).json.lines.some((l) => l.text === "line 5"));
  const streamed = await readStream(`/api/jobs/${id}/stream`);
  assert.equal(streamed.status, 200);
  assert.equal(streamed.type, "text/event-stream");
  assert.deepEqual(
    streamed.lines.map((l) => l.seq),
    streamed.lines.map((_, i) => i),
  );
  const counted = streamed.lines.map((l) => l.text).filter((t) => t.startsWith("line "));
  assert.deepEqual(
    counted,
    Array.from({ length: 30 }, (_, i) => `line ${i + 1}`),
  );
  assert.equal(streamed.lines[0].text, "=== STARTING SCRIPT: count ===");
  assert.equal(streamed.lines.at(-1).text, "=== SCRIPT FINISHED SUCCESSFULLY ===");
  assert.equal(streamed.ends.length, 1);
  assert.equal(streamed.ends[0].state, "succeeded");
  assert.equal(streamed.ends[0].exit_code, 0);

  // Resuming after an event id, and ?from= on the record, give the rest only.
  const resumed = await readStream(`/api/jobs/${id}/stream`, { "Last-Event-ID": "30" });
  assert.equal(resumed.lines[0].seq, 31);
  const record = (await get(`/api/jobs/${id}?from=33`)).json;
  assert.equal(record.lines[0].seq, 33);
  assert.equal(record.state, "succeeded");
  assert.ok(record.ended >= record.started);
  const file = join(state, "jobs", `${id}.log`);
  assert.equal(statSync(file).mode & 0o777, 0o600);

  await panel.stop();
  await start();
  const again = (await get(`/api/jobs/${id}`)).json;
  assert.equal(again.state, "succeeded");
  assert.deepEqual(
    again.lines.map((l) => l.text),
    streamed.lines.map((l) => l.text),
  );
  // Ids go on from where they were.
  assert.ok((await run("colour")) > id);
});

test("a cancel ends the script and its children; an ended job cannot be cancelled", async () => {
  const id = await run("hang");
  const said = await until(async () => {
    const texts = (await get(`/api/jobs/${id}`)).json.lines.map((l) => l.text);
    return texts.some((t) => t.startsWith("self ")) && texts.some((t) => t.startsWith("child ")) && texts;
  });
  const pids = said.filter((t) => /^(self|child) \d+$/.test(t)).map((t) => Number(t.split(" ")[1]));
  assert.equal(pids.length, 2);
  const cancel = () => fetch(`${panel.url}/api/jobs/${id}/cancel`, { method: "POST", headers: { Cookie: cookie } });
  const res = await cancel();
  assert.equal(res.status, 200, await res.clone().text());
  const end = await readStream(`/api/jobs/${id}/stream`);
  assert.equal(end.ends[0].state, "cancelled");
  await until(() => pids.every((pid) => !existsSync(`/proc/${pid}`)));
  const again = await cancel();
  assert.equal(again.status, 409);
  assert.deepEqual(await again.json(), { status: "error", message: `Job ${id} has already ended` });
  for (const path of ["/api/jobs/999999", "/api/jobs/abc", `/api/jobs/${id}/other`])
    assert.equal((await get(path)).status, 404, path);
  assert.equal((await get("/api/jobs?state=sleeping")).status, 400);
});

test("a job of 3 MiB keeps its first and last 512 KiB and says how many lines it left out", async () => {
  const id = await run("flood");
  const end = await readStream(`/api/jobs/${id}/stream`);
  assert.equal(end.ends[0].state, "succeeded");
  const { lines } = (await get(`/api/jobs/${id}`)).json;
  const marker = lines.findIndex((l) => /^\.\.\. \d+ lines left out \.\.\.$/.test(l.text));
  assert.ok(marker > 0, "no marker line");
  const bytes = (part) => part.reduce((n, l) => n + l.text.length, 0);
  const head = bytes(lines.slice(0, marker)),
    tail = bytes(lines.slice(marker + 1));
  for (const kept of [head, tail]) assert.ok(kept > 400 * 1024 && kept <= 512 * 1024, `kept ${kept} bytes`);
  assert.equal(lines[0].text, "=== STARTING SCRIPT: flood ===");
  assert.equal(lines.at(-1).text, "=== SCRIPT FINISHED SUCCESSFULLY ===");
  const left = Number(lines[marker].text.match(/\d+/)[0]);
  assert.equal(lines[marker + 1].seq, lines[marker].seq + 1);
  assert.equal(lines[marker - 1].seq + left, lines[marker].seq);
  // The file on disk holds what the transcript kept.
  assert.ok(readFileSync(join(state, "jobs", `${id}.log`)).length < 1.5 * 1024 * 1024);
});
