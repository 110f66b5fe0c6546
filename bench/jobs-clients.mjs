// For bench/jobs: starts the catalogued script ID as a job and opens
// FOLLOWERS streams of it (/api/jobs/ID/stream from its first line). Each
// follower counts the script's lines and checks that they come in order, with
// none missing or repeated. Prints "run MS" (from the request to the job's
// end as its record tells), "follower N RECEIVED INORDER DONE_MS" per follower,
// and "private IDLE_KIB PEAK_KIB" (the panel's private memory before the run
// and its highest sample during it).
//
//   node bench/jobs-clients.mjs PORT TOKEN FOLLOWERS ID PANEL_PID
import http from "node:http";
import { readFileSync } from "node:fs";

const [port, token, followersArg, id, panelPid] = process.argv.slice(2);
const FOLLOWERS = Number(followersArg);
const headers = { Cookie: `session_token=${token}` };
const agent = new http.Agent({ keepAlive: false, maxSockets: Infinity });

function privateKiB() {
  const text = readFileSync(`/proc/${panelPid}/smaps_rollup`, "utf8");
  const kib = (key) => Number(text.match(new RegExp(`^${key}:\\s+(\\d+) kB`, "m"))[1]);
  return kib("Private_Clean") + kib("Private_Dirty");
}

function request(method, path, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { port, path, method, agent, headers: { ...headers, "Content-Type": "application/json" } },
      (res) => {
        let text = "";
        res.setEncoding("utf8");
        res.on("data", (d) => {
          text += d;
        });
        res.on("end", () => resolve(JSON.parse(text)));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

// The script's output comes as the runner reads it: a line whose bytes
// arrive in two reads is two messages. A follower checks that the messages,
// joined, are the script's lines in order, and that their ids run on with no
// gap and no repeat.
function follow(job, t0) {
  return new Promise((resolve, reject) => {
    let received = 0,
      n = 1,
      off = 0,
      inOrder = true,
      lastId = -1,
      rest = "";
    const take = (piece) => {
      while (piece.length > 0) {
        const left = `line ${n}`.slice(off);
        if (piece.startsWith(left)) {
          piece = piece.slice(left.length);
          n++;
          off = 0;
          received++;
        } else if (left.startsWith(piece)) {
          off += piece.length;
          piece = "";
        } else {
          inOrder = false;
          return;
        }
      }
    };
    const req = http.get({ port, path: `/api/jobs/${job}/stream`, agent, headers }, (res) => {
      res.setEncoding("utf8");
      res.on("data", (chunk) => {
        const events = (rest + chunk).split("\n\n");
        rest = events.pop();
        for (const e of events) {
          const id = e.match(/^id: (\d+)$/m);
          if (!id) continue;
          if (Number(id[1]) !== lastId + 1) inOrder = false;
          lastId = Number(id[1]);
          const data = e.match(/^data: (.*)$/m)[1];
          if (/^(=== |Description: |Version: |Executing: )/.test(data) && off === 0) continue; // the runner's own lines
          take(data);
        }
      });
      res.on("end", () => resolve({ received, inOrder: inOrder && off === 0, doneMs: Date.now() - t0 }));
    });
    req.on("error", reject);
  });
}

const idle = privateKiB();
let peak = idle;
const sampler = setInterval(() => {
  peak = Math.max(peak, privateKiB());
}, 100);
const t0 = Date.now();
const started = await request("POST", "/api/scripts/execute", JSON.stringify({ id }));
const job = started.job_id;
const followers = Array.from({ length: FOLLOWERS }, () => follow(job, t0));
let runMs;
for (;;) {
  const record = await request("GET", `/api/jobs/${job}?from=999999999`);
  if (record.state !== "running") {
    runMs = Date.now() - t0;
    break;
  }
  await new Promise((r) => setTimeout(r, 20));
}
const results = await Promise.all(followers);
clearInterval(sampler);
peak = Math.max(peak, privateKiB());
console.log(`run ${runMs}`);
results.forEach((r, i) => console.log(`follower ${i + 1} ${r.received} ${r.inOrder ? 1 : 0} ${r.doneMs}`));
console.log(`private ${idle} ${peak}`);
