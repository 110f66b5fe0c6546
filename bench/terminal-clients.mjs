// Opens COUNT terminals for bench/terminal, spread over the accounts given
// (8 per account at most), waits until each shell has printed its prompt, then
// closes every window: the terminals stay, idle and reattachable. Prints
// "open N" and "replay BYTES" (what the shells printed, which their replay
// buffers hold), then waits for SIGUSR2, reattaches to each terminal to check
// that it is still there and prints "reattached K".
//
//   node bench/terminal-clients.mjs PORT COUNT PASSWORD USER...
import { login } from "../tests/lib/panel.mjs";
import { openTerminal } from "../tests/lib/terminal.mjs";

const [port, count, password, ...users] = process.argv.slice(2);
const panel = { port: Number(port), url: `http://127.0.0.1:${port}` };
const terminals = [];
let replay = 0;
for (let i = 0; i < Number(count); i++) {
  const user = users[Math.floor(i / 8)];
  if (!user) throw new Error(`${count} terminals need ${Math.ceil(count / 8)} accounts`);
  const cookie = i % 8 === 0 ? await login(panel, user, password) : terminals[i - 1].cookie;
  const { status, term } = await openTerminal(panel, cookie);
  if (status !== 101) throw new Error(`handshake answered ${status}`);
  const attached = await term.waitMessage("attached");
  await term.waitOutput(/[$#] $/, 0, 60000);
  replay += Buffer.byteLength(term.output);
  await term.close();
  terminals.push({ id: attached.id, cookie });
}
console.log(`open ${terminals.length}`);
console.log(`replay ${replay}`);
process.on("SIGUSR2", async () => {
  let back = 0;
  for (const t of terminals) {
    const { term } = await openTerminal(panel, t.cookie, { id: t.id });
    const m = await Promise.race([term.waitMessage("attached"), term.waitMessage("ended")]);
    if (m.type === "attached") back++;
    await term.close();
  }
  console.log(`reattached ${back}`);
  process.exit(0);
});
setInterval(() => {}, 1 << 30);
