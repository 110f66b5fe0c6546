// Starts the panel binary for black-box tests and talks to it.
// Meant to run inside tests/sandbox/run (root, private namespaces, test accounts).
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, rmSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import net from "node:net";
import http from "node:http";

export const REPO = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
export const BIN = process.env.VANTOREL_BIN || `${REPO}/build/vantorel`;
export const TEST_USER = process.env.VT_USER || "vtadmin";
export const TEST_PASSWORD = process.env.VT_PASSWORD || "correct horse 42";
export const LOCKED_USER = process.env.VT_LOCKED_USER || "vtlocked";

const ANSI = /\x1b\[[0-9;]*m/g;
export const stripAnsi = (s) => s.replace(ANSI, "");

// Every process started here is killed when the test process ends, whatever happened.
const running = new Set();
process.on("exit", () => {
  for (const p of running)
    try {
      p.kill("SIGKILL");
    } catch {
      /* already gone */
    }
});

export async function freePort() {
  const srv = net.createServer();
  await new Promise((resolve, reject) => srv.once("error", reject).listen(0, "127.0.0.1", resolve));
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, "127.0.0.1");
    s.once("connect", () => {
      s.destroy();
      resolve(true);
    });
    s.once("error", () => resolve(false));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function uidOf(user) {
  if (typeof user === "number" || /^\d+$/.test(user)) return Number(user);
  return Number(execFileSync("id", ["-u", user]).toString().trim());
}

// Starts the binary in a fresh temporary working directory.
//   config:    undefined = no config.json, object = written as JSON, string = written verbatim
//   prepare:   called with the working folder before the start (files the config cannot make)
//   args:      the whole argument list (default ['-port', port]); extraArgs are appended
//   port:      the port to wait for (default: a free port)
//   env:       merged over process.env; SUDO_USER is removed unless given here
//   asUser:    name or uid to run as, without privileges (setpriv)
//   waitListen: wait until the port accepts connections or the process exits
export async function startPanel({
  config,
  prepare,
  args,
  extraArgs = [],
  port,
  env = {},
  asUser,
  waitListen = true,
} = {}) {
  port ??= await freePort();
  const cwd = mkdtempSync(join(tmpdir(), "vt-panel-"));
  chmodSync(cwd, 0o755);
  if (config !== undefined) {
    writeFileSync(join(cwd, "config.json"), typeof config === "string" ? config : JSON.stringify(config));
  }
  if (prepare) prepare(cwd);
  const argv = [...(args ?? ["-port", String(port)]), ...extraArgs];
  const fullEnv = { ...process.env };
  if (!("SUDO_USER" in env)) delete fullEnv.SUDO_USER;
  for (const [k, v] of Object.entries(env)) {
    if (v === undefined) delete fullEnv[k];
    else fullEnv[k] = v;
  }

  let file = BIN,
    fileArgs = argv;
  if (asUser !== undefined) {
    const id = uidOf(asUser);
    file = "setpriv";
    fileArgs = [`--reuid=${id}`, `--regid=${id}`, "--clear-groups", BIN, ...argv];
  }

  const proc = spawn(file, fileArgs, { cwd, env: fullEnv, stdio: ["ignore", "pipe", "pipe"] });
  running.add(proc);
  let out = "",
    err = "",
    all = "";
  const waiters = new Set();
  let done = null;
  const exited = new Promise((resolve) => {
    proc.once("error", (e) => {
      err += String(e);
    });
    proc.once("close", (code, signal) => {
      running.delete(proc);
      done = { code, signal };
      for (const w of waiters) w.check();
      resolve(done);
    });
  });
  proc.stdout.setEncoding("utf8");
  proc.stderr.setEncoding("utf8");
  proc.stdout.on("data", (d) => {
    out += d;
    all += d;
    for (const w of waiters) w.check();
  });
  proc.stderr.on("data", (d) => {
    err += d;
    all += d;
  });

  const panel = {
    port,
    url: `http://127.0.0.1:${port}`,
    proc,
    cwd,
    exited,
    output: () => all,
    stdout: () => out,
    stderr: () => err,
    get otp() {
      return stripAnsi(out).match(/One-Time Password: ([0-9a-f]{6})/)?.[1];
    },
    // Resolves with the match once stdout (from character offset `from` on) matches `regex`.
    waitFor(regex, ms = 5000, from = 0) {
      return new Promise((resolve, reject) => {
        const w = {
          check() {
            const m = out.slice(from).match(regex);
            if (m) finish(() => resolve(m));
            else if (done)
              finish(() =>
                reject(new Error(`panel exited (${JSON.stringify(done)}) before ${regex}\n--- output:\n${all}`)),
              );
          },
        };
        const timer = setTimeout(
          () => finish(() => reject(new Error(`timed out after ${ms} ms waiting for ${regex}\n--- output:\n${all}`))),
          ms,
        );
        function finish(f) {
          clearTimeout(timer);
          waiters.delete(w);
          f();
        }
        waiters.add(w);
        w.check();
      });
    },
    // Resolves with { code, signal } once the process has ended; rejects after `ms`.
    waitExit(ms = 10000) {
      let timer;
      const timeout = new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`still running after ${ms} ms\n--- output:\n${all}`)), ms);
      });
      return Promise.race([exited, timeout]).finally(() => clearTimeout(timer));
    },
    async stop() {
      if (!done) proc.kill("SIGKILL");
      // 'close' waits for the output pipes; a leftover child holding them must not hang us.
      const gone = new Promise((r) =>
        proc.exitCode !== null || proc.signalCode !== null ? r() : proc.once("exit", r),
      );
      await Promise.race([exited, gone.then(() => sleep(2000))]);
      rmSync(cwd, { recursive: true, force: true });
    },
  };

  if (waitListen) {
    const deadline = Date.now() + 60000;
    while (!done && !(await canConnect(port))) {
      if (Date.now() > deadline) {
        await panel.stop();
        throw new Error(`panel did not listen on port ${port} within 60 s\n--- output:\n${all}`);
      }
      await sleep(50);
    }
    if (!done) {
      // The banner is written before the listener starts; let it arrive on the pipe.
      await panel.waitFor(/-{28}\n/, 5000).catch(() => {});
    }
  }
  return panel;
}

// Logs in through the API and returns the Cookie header value "session_token=...".
export async function login(panel, username, password) {
  const res = await fetch(`${panel.url}/api/login`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ username, password }),
  });
  const body = await res.text();
  if (res.status !== 200) throw new Error(`login as ${username} failed: ${res.status} ${body}`);
  const cookie = res.headers.getSetCookie().find((c) => c.startsWith("session_token="));
  if (!cookie) throw new Error(`login as ${username}: no session cookie in reply`);
  return cookie.split(";")[0];
}

// One raw HTTP request, the path sent exactly as given (fetch would normalise it).
// Resolves with { status, headers, body: Buffer, text }.
export function request(panel, path, { method = "GET", headers = {}, body, agent = false } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: panel.port, path, method, headers, agent }, (res) => {
      const chunks = [];
      res.on("data", (c) => chunks.push(c));
      res.on("end", () => {
        const buf = Buffer.concat(chunks);
        resolve({ status: res.statusCode, headers: res.headers, body: buf, text: buf.toString("utf8") });
      });
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(body);
  });
}

// Opens a server-sent event stream, as a browser would (keep-alive connection). Resolves once the response headers arrive with
// { res, status, headers, received() /* text so far */, next(regex, ms), close() }.
const streamAgent = new http.Agent({ keepAlive: true, maxSockets: Infinity });
export function openStream(panel, path, { headers = {}, agent = streamAgent } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: "127.0.0.1", port: panel.port, path, headers, agent });
    req.on("error", reject);
    req.on("response", (res) => {
      let text = "";
      const waiters = new Set();
      res.setEncoding("utf8");
      res.on("data", (d) => {
        text += d;
        for (const w of waiters) w();
      });
      res.on("error", () => {});
      resolve({
        res,
        status: res.statusCode,
        headers: res.headers,
        received: () => text,
        // Resolves when the received text (from offset `from` on) matches `regex`.
        next(regex, ms = 5000, from = 0) {
          return new Promise((ok, fail) => {
            const check = () => {
              if (regex.test(text.slice(from))) {
                clearTimeout(timer);
                waiters.delete(check);
                ok(text);
              }
            };
            const timer = setTimeout(() => {
              waiters.delete(check);
              fail(new Error(`no ${regex} within ${ms} ms; got ${JSON.stringify(text)}`));
            }, ms);
            waiters.add(check);
            check();
          });
        },
        close() {
          req.destroy();
        },
      });
    });
    req.end();
  });
}

// ---- Raw sockets: for what an HTTP client library would not send ----

// A TCP connection to the panel that keeps everything it receives.
//   host, localAddress: where to connect and from which local address (default loopback)
// Resolves once connected with
//   { socket, received() /* Buffer */, closed /* promise: the server closed or reset */,
//     isClosed(), write(data), response({ head }), flood(chunk, maxBytes), end() }
export function connectRaw(panel, { host = "127.0.0.1", localAddress } = {}) {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host, port: panel.port, localAddress });
    let buf = Buffer.alloc(0),
      offset = 0,
      closedFlag = false;
    const waiters = new Set();
    const wake = () => {
      for (const w of waiters) w();
    };
    const closed = new Promise((r) =>
      socket.once("close", () => {
        closedFlag = true;
        wake();
        r();
      }),
    );
    socket.on("data", (d) => {
      buf = Buffer.concat([buf, d]);
      wake();
    });
    socket.on("end", wake);
    socket.on("error", () => {}); // a reset is a close; 'close' follows
    socket.once("connect", () => {
      socket.off("error", reject);
      resolve(conn);
    });
    socket.once("error", reject);

    // Resolves once `cond()` is true; `cond` is checked again on every event.
    const until = (cond) =>
      new Promise((r) => {
        const w = () => {
          if (cond()) {
            waiters.delete(w);
            r();
          }
        };
        waiters.add(w);
        w();
      });

    const conn = {
      socket,
      received: () => buf,
      closed,
      isClosed: () => closedFlag,
      write(data) {
        return new Promise((r) => {
          if (socket.destroyed || socket.writableEnded) return r(false);
          socket.write(data, (err) => r(!err));
        });
      },
      // The next whole response from the bytes received, or null if the server closed first.
      // head: the response to a HEAD request (a header without a body).
      async response({ head = false } = {}) {
        let res;
        await until(() => (res = parseResponse(buf, offset, head)) !== undefined || closedFlag);
        if (!res) return null;
        offset = res.end;
        return res;
      },
      // Sends `chunk` (a Buffer, or a function of the chunk's index) again and again until the
      // server sends anything or closes, or `maxBytes` went out. Resolves with the bytes written.
      async flood(chunk, maxBytes) {
        let sent = 0;
        const answered = () => buf.length > offset || closedFlag || socket.destroyed;
        for (let i = 0; sent < maxBytes && !answered(); i++) {
          const piece = typeof chunk === "function" ? chunk(i) : chunk;
          sent += piece.length;
          if (!socket.write(piece)) await until(() => answered() || socket.writableNeedDrain === false);
        }
        return sent;
      },
      end() {
        socket.destroy();
      },
    };
    socket.on("drain", wake);
  });
}

// Parses the response that starts at `offset`: undefined while incomplete, else
// { status, headers /* lower-case names, repeated ones joined by ", " */, body, text, end }.
function parseResponse(buf, offset, head) {
  const headerEnd = buf.indexOf("\r\n\r\n", offset);
  if (headerEnd < 0) return undefined;
  const lines = buf.subarray(offset, headerEnd).toString("latin1").split("\r\n");
  const status = Number(lines[0].match(/^HTTP\/1\.[01] (\d{3})/)?.[1]);
  if (!status) throw new Error(`not an HTTP response: ${JSON.stringify(lines[0])}`);
  const headers = {};
  for (const line of lines.slice(1)) {
    const i = line.indexOf(":");
    const name = line.slice(0, i).trim().toLowerCase(),
      value = line.slice(i + 1).trim();
    headers[name] = name in headers ? `${headers[name]}, ${value}` : value;
  }
  let start = headerEnd + 4,
    body = Buffer.alloc(0),
    end = start;
  if (!(head || status === 204 || status === 304 || status < 200)) {
    if (/chunked/i.test(headers["transfer-encoding"] ?? "")) {
      const parts = [];
      for (;;) {
        const eol = buf.indexOf("\r\n", end);
        if (eol < 0) return undefined;
        const size = parseInt(buf.subarray(end, eol).toString("latin1"), 16);
        if (buf.length < eol + 2 + size + 2) return undefined;
        parts.push(buf.subarray(eol + 2, eol + 2 + size));
        end = eol + 2 + size + 2;
        if (size === 0) break;
      }
      body = Buffer.concat(parts);
    } else {
      const length = Number(headers["content-length"] ?? 0);
      if (buf.length < start + length) return undefined;
      body = buf.subarray(start, start + length);
      end = start + length;
    }
  }
  return { status, headers, body, text: body.toString("utf8"), end };
}

// Opens `count` raw connections (a few hundred at a time, so the listen queue never overflows),
// each sending `first` (if given) once connected. Resolves with the connections.
export async function connectMany(panel, count, { first, batch = 200, ...options } = {}) {
  const conns = [];
  try {
    while (conns.length < count) {
      const n = Math.min(batch, count - conns.length);
      const opened = await Promise.all(Array.from({ length: n }, () => connectRaw(panel, options)));
      conns.push(...opened);
      if (first !== undefined) await Promise.all(opened.map((c) => c.write(first)));
    }
  } catch (e) {
    for (const c of conns) c.end();
    throw e;
  }
  return conns;
}

// Resident memory of a process from /proc/PID/status, KiB: { peak: VmHWM, now: VmRSS }.
export function memoryOf(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kib = (key) => Number(status.match(new RegExp(`^${key}:\\s+(\\d+) kB`, "m"))[1]);
  return { peak: kib("VmHWM"), now: kib("VmRSS") };
}
