// A client of the panel's terminal WebSocket (/api/terminal), for the tests
// and the benchmark: what the terminal printed, the panel's notices, and waits
// for either.
import WebSocket from "ws";

// Resolves with { ws, status } once the handshake is answered: status 101
// and an open socket, or the refusal's status and no socket.
// With `ca`, the panel serves HTTPS: wss:// with that certificate, for "localhost".
export function openTerminal(panel, cookie, { id, cols, rows, origin, headers = {}, ca } = {}) {
  const query = new URLSearchParams();
  if (id) query.set("id", id);
  if (cols) query.set("cols", String(cols));
  if (rows) query.set("rows", String(rows));
  const url = `${ca ? "wss" : "ws"}://127.0.0.1:${panel.port}/api/terminal${query.size ? `?${query}` : ""}`;
  const ws = new WebSocket(url, {
    headers: { ...(cookie ? { Cookie: cookie } : {}), ...headers },
    ...(origin ? { origin } : {}),
    ...(ca ? { ca, servername: "localhost" } : {}),
  });
  const term = {
    ws,
    // Everything printed, as text: the pieces as they came (`output` joins
    // them when read), and how many characters in all. A wait looks at what
    // came after a position only (`tail`): after a flood of megabytes, joining
    // or matching the whole output again on every message kept the client
    // itself busy for longer than any wait.
    pieces: [],
    length: 0,
    get output() {
      if (this.pieces.length > 1) this.pieces = [this.pieces.join("")];
      return this.pieces[0] ?? "";
    },
    // The text from character `from` on, joining only the pieces it takes.
    tail(from) {
      let start = this.length,
        i = this.pieces.length;
      while (i > 0 && start > from) start -= this.pieces[--i].length;
      return this.pieces
        .slice(i)
        .join("")
        .slice(Math.max(0, from - start));
    },
    messages: [], // the panel's JSON notices
    closed: null, // { code, reason } once closed
    waiters: new Set(),
    check() {
      for (const w of this.waiters) w();
    },
    // Resolves once `test()` holds; rejects after `ms` with what was seen.
    until(test, what, ms = 15000) {
      return new Promise((resolve, reject) => {
        const w = () => {
          const value = test();
          if (value) {
            cleanup();
            resolve(value);
          }
        };
        const timer = setTimeout(() => {
          cleanup();
          reject(
            new Error(
              `timed out waiting for ${what}; output:\n${this.tail(this.length - 2000)}\nmessages: ${JSON.stringify(this.messages)}`,
            ),
          );
        }, ms);
        const cleanup = () => {
          clearTimeout(timer);
          this.waiters.delete(w);
        };
        this.waiters.add(w);
        w();
      });
    },
    waitOutput(regex, from = 0, ms) {
      return this.until(() => this.tail(from).match(regex), String(regex), ms);
    },
    waitMessage(type, ms) {
      return this.until(() => this.messages.find((m) => m.type === type), `a "${type}" message`, ms);
    },
    waitClosed(ms) {
      return this.until(() => this.closed, "the close", ms);
    },
    type(text) {
      ws.send(Buffer.from(text, "utf8"), { binary: true });
    },
    resize(c, r) {
      ws.send(JSON.stringify({ type: "resize", cols: c, rows: r }));
    },
    close() {
      ws.close(1000);
      return this.waitClosed();
    },
  };
  ws.on("message", (data, binary) => {
    if (binary) {
      const text = data.toString("utf8");
      term.pieces.push(text);
      term.length += text.length;
    } else term.messages.push(JSON.parse(data.toString("utf8")));
    term.check();
  });
  ws.on("close", (code, reason) => {
    term.closed = { code, reason: reason.toString() };
    term.check();
  });
  ws.on("error", () => {});
  return new Promise((resolve, reject) => {
    ws.once("open", () => resolve({ status: 101, term }));
    ws.once("unexpected-response", (req, res) => {
      res.resume();
      ws.terminate();
      resolve({ status: res.statusCode, term: null });
    });
    ws.once("error", reject);
  });
}

// A new terminal whose shell is ready: { term, id }. The prompt is set to
// something the tests can wait for.
export async function newShell(panel, cookie, options) {
  const { status, term } = await openTerminal(panel, cookie, options);
  if (status !== 101) throw new Error(`terminal handshake answered ${status}`);
  const attached = await Promise.race([
    term.waitMessage("attached"),
    term.waitMessage("error").then((m) => {
      throw new Error(m.message);
    }),
  ]);
  return { term, id: attached.id };
}

// Runs a command line and resolves with what it printed between two markers.
let serial = 0;
export async function run(term, line) {
  const mark = `M${Date.now()}x${++serial}`;
  const from = term.length;
  // The markers are made by the shell (printf), so the echoed command line never matches.
  term.type(`printf '%s_B\\n' ${mark}; ${line}; printf '%s_E\\n' ${mark}\r`);
  // The end is looked for in what came since the last look (and the end of
  // what came before, for a marker cut in two).
  const end = `${mark}_E`;
  let next = from;
  await term.until(() => {
    const found = term.tail(next).includes(end);
    next = Math.max(next, term.length - end.length);
    return found;
  }, end);
  const m = term.tail(from).match(new RegExp(`${mark}_B\\r?\\n([\\s\\S]*?)${mark}_E`));
  return m[1].replace(/\r/g, "");
}
