// The clients of bench/slowbody: slow login bodies from one address, kept at
// CONNECTIONS open, and a logged-in poller whose latencies are printed.
//   node slowbody-clients.mjs PORT FROM_ADDRESS COOKIE CONNECTIONS SECONDS
import net from "node:net";
import http from "node:http";

const [port, from, cookie, count, seconds] = process.argv.slice(2);
const BODY = 60 * 1024,
  PIECE = 64,
  EVERY = 10000;
const head =
  `POST /api/login HTTP/1.1\r\nHost: ${from}:${port}\r\nContent-Type: application/json\r\n` +
  `Content-Length: ${BODY}\r\n\r\n`;
const end = Date.now() + Number(seconds) * 1000;
let opened = 0,
  cutOff = 0,
  running = true;

// One slow sender: the header, then a piece every 10 s; when the panel ends it, another takes its place.
function slowSender() {
  if (!running) return;
  opened++;
  const socket = net.connect({ host: from, port: Number(port), localAddress: from });
  let timer;
  socket.on("connect", () => {
    socket.write(head + "{".repeat(PIECE));
    timer = setInterval(() => socket.write("{".repeat(PIECE)), EVERY);
  });
  socket.on("error", () => {});
  socket.on("close", () => {
    clearInterval(timer);
    if (!running) return;
    cutOff++;
    setTimeout(slowSender, 100);
  });
  senders.add(socket);
  socket.on("close", () => senders.delete(socket));
}
const senders = new Set();

function poll() {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    const req = http.get(
      {
        host: "127.0.0.1",
        port: Number(port),
        path: "/api/sysinfo",
        headers: { Cookie: cookie },
        agent: false,
        timeout: 60000,
      },
      (res) => {
        res.resume();
        res.on("end", () => resolve({ ms: Number(process.hrtime.bigint() - start) / 1e6, status: res.statusCode }));
      },
    );
    req.on("timeout", () => req.destroy());
    req.on("error", () => resolve({ ms: Number(process.hrtime.bigint() - start) / 1e6, status: 0 }));
  });
}

for (let i = 0; i < Number(count); i++) slowSender();
// Let the senders connect and start their bodies before timing anything.
await new Promise((r) => setTimeout(r, 2000));
const times = [];
let failed = 0;
while (Date.now() < end) {
  const { ms, status } = await poll();
  times.push(ms);
  if (status !== 200) failed++;
}
running = false;
for (const s of senders) s.destroy();

times.sort((a, b) => a - b);
const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
const row = (...c) =>
  console.log(
    c[0].padEnd(28) +
      c
        .slice(1)
        .map((x) => String(x).padStart(10))
        .join(""),
  );
row("", "requests", "p50 (ms)", "p99 (ms)", "max (ms)", "failed");
row("logged-in poller", times.length, at(0.5).toFixed(1), at(0.99).toFixed(1), times.at(-1).toFixed(1), failed);
console.log();
console.log(`slow senders opened: ${opened}, cut off by the panel: ${cutOff}`);
