// For bench/logfan: opens CLIENTS live-log streams, starts the catalogued
// script ID once every stream is open, and counts the messages of that run
// each client receives (from its start banner to its finish banner; a client
// that missed the finish banner stops after a quiet second). Prints one
// "client N RECEIVED FIRST_MS LAST_MS" line per client, "run START_MS END_MS"
// (the reply to the run request and the finish banner on standard output),
// and "peak PANEL_KIB".
//
//   node bench/logfan-clients.mjs PORT TOKEN CLIENTS ID PANEL_PID PANEL_OUT
import http from "node:http";
import { readFileSync } from "node:fs";
import { memoryOf } from "../tests/lib/panel.mjs";

const [port, token, clientsArg, id, panelPid, panelOut] = process.argv.slice(2);
const CLIENTS = Number(clientsArg);
const cookie = `session_token=${token}`;
const agent = new http.Agent({ keepAlive: true, maxSockets: Infinity });
const now = () => performance.now();

function openClient() {
  return new Promise((resolve, reject) => {
    const c = { received: 0, first: 0, last: 0, inRun: false, done: false, lastData: now() };
    const req = http.request({ host: "127.0.0.1", port, path: "/api/logs", headers: { Cookie: cookie }, agent });
    req.on("error", reject);
    req.on("response", (res) => {
      let pending = "";
      res.setEncoding("utf8");
      res.on("error", () => {});
      res.on("data", (d) => {
        c.lastData = now();
        pending += d;
        let end;
        while ((end = pending.indexOf("\n\n")) >= 0) {
          const event = pending.slice(0, end);
          pending = pending.slice(end + 2);
          if (event.startsWith(":")) continue; // heartbeat
          if (event === "data: === STARTING SCRIPT: Log fan ===") {
            c.inRun = true;
            c.first = now();
          }
          if (!c.inRun || c.done) continue;
          c.received++;
          c.last = now();
          if (event.startsWith("data: === SCRIPT FINISHED")) c.done = true;
        }
      });
      // The headers come with the first item: a heartbeat within 2 s.
      res.once("data", () => resolve(c));
    });
    c.close = () => req.destroy();
    req.end();
  });
}

const clients = await Promise.all(Array.from({ length: CLIENTS }, openClient));
const outStart = readFileSync(panelOut).length;
const start = now();
const reply = await fetch(`http://127.0.0.1:${port}/api/scripts/execute`, {
  method: "POST",
  headers: { Cookie: cookie, "Content-Type": "application/json" },
  body: JSON.stringify({ id }),
});
const body = await reply.json();
if (body.status !== "success") throw new Error(`the run did not start: ${JSON.stringify(body)}`);

let finished = 0;
for (const deadline = now() + 600000; now() < deadline;) {
  if (!finished && readFileSync(panelOut).subarray(outStart).includes("=== SCRIPT FINISHED")) finished = now();
  const quiet = clients.every((c) => c.done || now() - c.lastData > 1000);
  if (finished && quiet) break;
  await new Promise((r) => setTimeout(r, 50));
}
if (!finished) throw new Error("the run did not finish within 10 minutes");
clients.forEach((c, i) => {
  console.log(`client ${i} ${c.received} ${(c.first - start).toFixed(1)} ${(c.last - start).toFixed(1)}`);
  c.close();
});
console.log(`run 0 ${(finished - start).toFixed(1)}`);
console.log(`peak ${memoryOf(Number(panelPid)).peak}`);
process.exit(0);
