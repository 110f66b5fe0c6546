// Holds COUNT idle connections to 127.0.0.1:PORT (opened a few hundred at a time, sending
// nothing) for bench/idle. Prints "open N" once all are connected; on SIGUSR2 prints
// "closed K" (how many the server has closed since) and exits.
//
//   node bench/idle-clients.mjs PORT COUNT
import net from "node:net";

const [port, count] = process.argv.slice(2).map(Number);
const sockets = [];
let closed = 0;

function connect() {
  return new Promise((resolve, reject) => {
    const s = net.connect(port, "127.0.0.1");
    s.once("connect", () => {
      s.off("error", reject);
      s.on("error", () => {});
      resolve(s);
    });
    s.once("error", reject);
    s.once("close", () => {
      closed++;
    });
  });
}

while (sockets.length < count) {
  const n = Math.min(200, count - sockets.length);
  sockets.push(...(await Promise.all(Array.from({ length: n }, connect))));
}
closed = 0;
console.log(`open ${sockets.length}`);
process.on("SIGUSR2", () => {
  console.log(`closed ${closed}`);
  for (const s of sockets) s.destroy();
  process.exit(0);
});
setInterval(() => {}, 1 << 30);
