// bench/tls-idle's clients: COUNT keep-alive HTTPS connections, one request
// each, then idle. Prints the panel's heap in use (KiB, mallinfo2 through gdb)
// before, right after the requests, and after SECONDS of idling.
//
//   node bench/tls-idle-clients.mjs PORT CERT PID COUNT SECONDS
import https from "node:https";
import { readFileSync } from "node:fs";
import { execFileSync } from "node:child_process";

const [port, certFile, pid, count, seconds] = process.argv.slice(2);
const ca = readFileSync(certFile);
const agent = new https.Agent({ keepAlive: true, maxSockets: Number(count), maxFreeSockets: Number(count) });

const get = () =>
  new Promise((resolve, reject) => {
    https
      .get(
        { host: "127.0.0.1", servername: "localhost", port: Number(port), path: "/static/sse.js", ca, agent },
        (res) => {
          res.resume();
          res.on("end", resolve);
        },
      )
      .on("error", reject);
  });
const heapKiB = () => {
  const out = execFileSync("gdb", ["-p", pid, "-batch", "-ex", "print mallinfo2().uordblks"], { encoding: "utf8" });
  return Math.round(Number(out.match(/^\$1 = (\d+)$/m)[1]) / 1024);
};

await get();
const before = heapKiB();
await Promise.all(Array.from({ length: Number(count) }, get));
const busy = heapKiB();
await new Promise((r) => setTimeout(r, Number(seconds) * 1000));
const idle = heapKiB();
const open = Object.values(agent.freeSockets).flat().length;
agent.destroy();
console.log(`before ${before}`);
console.log(`busy ${busy}`);
console.log(`idle ${idle}`);
console.log(`open ${open}`);
