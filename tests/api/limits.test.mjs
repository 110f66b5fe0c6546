// The server's limits seen from raw sockets: oversized and malformed requests, request
// framing, pipelining, and many connections at once.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  startPanel,
  login,
  request,
  connectRaw,
  connectMany,
  memoryOf,
  TEST_USER,
  TEST_PASSWORD,
} from "../lib/panel.mjs";

let panel, cookie;
before(async () => {
  panel = await startPanel();
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(() => panel?.stop());

const KiB = 1024,
  MiB = 1024 * KiB;
const SESSION_EXPIRED = '{"status":"error","message":"SESSION_EXPIRED"}\n';
const getLogin = "GET /login HTTP/1.1\r\nHost: x\r\n\r\n";
const isLoginPage = (res) => res?.status === 200 && /<title>[^<]*<\/title>/.test(res.text) && /login/i.test(res.text);

// Sends one raw request and resolves with its response (null if the server closed without one).
async function exchange(data) {
  const conn = await connectRaw(panel);
  try {
    await conn.write(data);
    return await conn.response();
  } finally {
    conn.end();
  }
}

// First: the panel's peak memory must not yet have seen any of the other tests' traffic.
test("endless input is refused as it arrives: the panel's peak memory stays within a few MiB", async (t) => {
  const pid = panel.proc.pid;
  const before = memoryOf(pid);
  const lines = Buffer.from("X-Pad: 0123456789\r\n".repeat(3000)); // 19 bytes a line
  const cases = [
    {
      name: "a 300 MB body of a GET without a session: refused before any of it is read",
      head: `GET /api/processes HTTP/1.1\r\nHost: x\r\nContent-Length: ${300e6}\r\n\r\n`,
      chunk: Buffer.alloc(MiB, "x"),
      max: 300e6,
      status: 401,
    },
    {
      name: "a request line of 512 MiB without a line feed",
      head: "GET /",
      chunk: Buffer.alloc(MiB, "a"),
      max: 512 * MiB,
      status: 414,
    },
    {
      name: "2,000,000 header lines",
      head: "GET /login HTTP/1.1\r\n",
      chunk: lines,
      max: 2e6 * 19,
      status: 431,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const conn = await connectRaw(panel);
      try {
        await conn.write(c.head);
        const sent = await conn.flood(c.chunk, c.max);
        assert.ok(sent < c.max, "the panel took all of it");
        // After its answer the panel reads on for at most 1 MiB, then closes: data still
        // flowing makes that a reset, which may reach this side before the answer is read.
        // The answers themselves are checked with short requests below and in http.test.mjs.
        const res = await conn.response();
        if (res) {
          assert.equal(res.status, c.status);
          assert.equal(res.headers.connection, "close");
        }
        await conn.closed;
      } finally {
        conn.end();
      }
    });
  }
  const after = memoryOf(pid);
  const grew = after.peak - before.peak;
  t.diagnostic(`peak resident memory ${before.peak} KiB before, ${after.peak} KiB after`);
  assert.ok(grew < 8 * KiB, `peak resident memory grew by ${grew} KiB (${before.peak} -> ${after.peak})`);
});

test("request line and header block limits: 414 and 431, then the connection closes", async (t) => {
  const fields = (n, size = 1) => Array.from({ length: n }, (_, i) => `X-F${i}: ${"v".repeat(size)}\r\n`).join("");
  const cases = [
    { name: "target of 8 KiB + 1", data: `GET /${"a".repeat(8 * KiB)} HTTP/1.1\r\nHost: x\r\n\r\n`, status: 414 },
    {
      name: "request line of 8 KiB + 1",
      data: `GET /${"a".repeat(8 * KiB - 13)} HTTP/1.1\r\nHost: x\r\n\r\n`,
      status: 414,
    },
    {
      name: "request line of 8 KiB",
      data: `GET /${"a".repeat(8 * KiB - 14)} HTTP/1.1\r\nHost: x\r\n\r\n`,
      status: 302,
    },
    {
      name: "one field over 16 KiB",
      data: `GET /login HTTP/1.1\r\nX-Big: ${"b".repeat(16 * KiB)}\r\n\r\n`,
      status: 431,
    },
    { name: "90 fields, 18 KiB in all", data: `GET /login HTTP/1.1\r\n${fields(90, 200)}\r\n`, status: 431 },
    {
      name: "one field of 16 KiB - 64",
      data: `GET /login HTTP/1.1\r\nX-Big: ${"b".repeat(16 * KiB - 64)}\r\n\r\n`,
      status: 200,
    },
    { name: "101 fields", data: `GET /login HTTP/1.1\r\n${fields(101)}\r\n`, status: 431 },
    { name: "100 fields", data: `GET /login HTTP/1.1\r\n${fields(100)}\r\n`, status: 200 },
  ];
  for (const c of cases) {
    await t.test(`${c.name}: ${c.status}`, async () => {
      const conn = await connectRaw(panel);
      try {
        await conn.write(c.data);
        const res = await conn.response();
        assert.equal(res?.status, c.status);
        if (c.status >= 400) {
          assert.equal(res.headers.connection, "close");
          await conn.closed;
        }
      } finally {
        conn.end();
      }
    });
  }
});

test("ambiguous body framing is refused with 400 and the connection closed", async (t) => {
  // What follows the header would be a second request to a server that read the length differently.
  const smuggled = "GET /login HTTP/1.1\r\nHost: x\r\n\r\n";
  const cases = [
    ["two differing Content-Length fields", "Content-Length: 5\r\nContent-Length: 40"],
    ["a Content-Length list", "Content-Length: 5, 40"],
    ["Content-Length with Transfer-Encoding: chunked", "Content-Length: 40\r\nTransfer-Encoding: chunked"],
    ["a Content-Length that is not a number", "Content-Length: 5x"],
    // A coding the panel does not know, beside a length: both headers together are refused whatever the coding.
    ["Content-Length with Transfer-Encoding: xchunked", "Content-Length: 40\r\nTransfer-Encoding: xchunked"],
  ];
  for (const [name, framing] of cases) {
    await t.test(name, async () => {
      const conn = await connectRaw(panel);
      try {
        await conn.write(`POST /api/login HTTP/1.1\r\nHost: x\r\n${framing}\r\n\r\n0\r\n\r\n${smuggled}`);
        const res = await conn.response();
        assert.equal(res?.status, 400);
        assert.equal(res.headers.connection, "close");
        assert.equal(await conn.response(), null);
      } finally {
        conn.end();
      }
    });
  }
});

test("a transfer coding other than chunked is answered 501, and the connection closed", async () => {
  for (const coding of ["xchunked", "gzip", "gzip, chunked"]) {
    const conn = await connectRaw(panel);
    try {
      await conn.write(
        `POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ${coding}\r\n\r\n0\r\n\r\n${getLogin}`,
      );
      const res = await conn.response();
      assert.equal(res?.status, 501, coding);
      assert.equal(res.headers.connection, "close");
      assert.equal(await conn.response(), null);
    } finally {
      conn.end();
    }
  }
});

// AddressSanitizer keeps freed memory in its quarantine: the figure is the real build's.
test(
  "1,000 login bodies held and dropped: the memory they took is given back",
  { skip: !!process.env.VT_SANITIZED },
  async (t) => {
    const own = await startPanel();
    t.after(() => own.stop());
    const pid = own.proc.pid;
    const idle = memoryOf(pid).now;
    const head =
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 61440\r\n\r\n";
    const body = `{"username":"${"u".repeat(60000)}`;
    const conns = await connectMany(own, 1000, { first: head });
    try {
      await Promise.all(conns.map((c) => c.write(body)));
      // Held: the panel has read them (its memory shows it).
      for (let i = 0; i < 200 && memoryOf(pid).now - idle < 30 * KiB; i++) await new Promise((r) => setTimeout(r, 50));
      const held = memoryOf(pid).now;
      assert.ok(held - idle >= 30 * KiB, `${held - idle} KiB held for 1,000 bodies`);
    } finally {
      for (const c of conns) c.end();
    }
    let now = memoryOf(pid).now;
    for (let i = 0; i < 200 && now - idle > 16 * KiB; i++) {
      await new Promise((r) => setTimeout(r, 50));
      now = memoryOf(pid).now;
    }
    assert.ok(now - idle <= 16 * KiB, `${now - idle} KiB still resident after the bodies went (idle ${idle} KiB)`);
  },
);

test("pipelined requests in one write are answered in order", async () => {
  const kill = JSON.stringify({ action: "kill", pid: 4194304 }); // a pid that cannot exist
  const conn = await connectRaw(panel);
  try {
    // A slow handler on a worker thread ahead of quick ones served on the event loop.
    await conn.write(
      [
        `GET /api/processes HTTP/1.1\r\nHost: x\r\nCookie: ${cookie}\r\n\r\n`,
        "GET /static/sse.js HTTP/1.1\r\nHost: x\r\n\r\n",
        "HEAD /login HTTP/1.1\r\nHost: x\r\n\r\n",
        `POST /api/processes HTTP/1.1\r\nHost: x\r\nCookie: ${cookie}\r\nContent-Type: application/json\r\nContent-Length: ${kill.length}\r\n\r\n${kill}`,
        "GET /api/whatever HTTP/1.1\r\nHost: x\r\n\r\n",
        getLogin,
      ].join(""),
    );
    const processes = await conn.response();
    assert.equal(processes.status, 200);
    assert.ok(Array.isArray(JSON.parse(processes.text)));
    const script = await conn.response();
    assert.equal(script.status, 200);
    assert.match(script.headers["content-type"], /javascript/);
    const head = await conn.response({ head: true });
    assert.equal(head.status, 200);
    assert.match(head.headers["content-type"], /^text\/html/);
    const killed = await conn.response();
    assert.equal(JSON.parse(killed.text).status, "ok");
    const refused = await conn.response();
    assert.equal(refused.status, 401);
    assert.equal(refused.text, SESSION_EXPIRED);
    assert.ok(isLoginPage(await conn.response()));
    assert.equal(head.headers["content-length"], String(Buffer.byteLength((await exchange(getLogin)).body)));
  } finally {
    conn.end();
  }
});

test("a body no handler read is never parsed as a request", async (t) => {
  // Bodies that look like requests, sent to routes that answer without reading them.
  const fake = "GET /processes HTTP/1.1\r\nHost: x\r\n\r\n";
  const sentinel = "GET /api/whatever HTTP/1.1\r\nHost: x\r\n\r\n";
  const post = (path, body, headers = "") =>
    `POST ${path} HTTP/1.1\r\nHost: x\r\n${headers}Content-Length: ${body.length}\r\n\r\n${body}`;

  const small = [
    ["the login page, no session", "/login", ""],
    ["a static file", "/static/sse.js", ""],
    ["a page with a session", "/", `Cookie: ${cookie}\r\n`],
    ["an API refused without a session", "/api/processes", ""],
  ];
  for (const [name, path, headers] of small) {
    await t.test(`a small one is drained: ${name}`, async () => {
      const conn = await connectRaw(panel);
      try {
        await conn.write(post(path, fake, headers) + getLogin + sentinel);
        const first = await conn.response();
        assert.notEqual(first?.status, undefined);
        assert.ok(isLoginPage(await conn.response()), "the request after the body comes next");
        assert.equal((await conn.response())?.text, SESSION_EXPIRED);
      } finally {
        conn.end();
      }
    });
  }

  await t.test("a large one ends the connection after the reply", async () => {
    const conn = await connectRaw(panel);
    try {
      await conn.write(post("/login", fake.repeat(Math.ceil((100 * KiB) / fake.length))) + sentinel);
      const res = await conn.response();
      assert.ok(isLoginPage(res));
      assert.equal(res.headers.connection, "close");
      assert.equal(await conn.response(), null);
    } finally {
      conn.end();
    }
  });
});

test("an absolute-form target is served as its path", async () => {
  const res = await exchange("GET http://elsewhere.example/login HTTP/1.1\r\nHost: x\r\n\r\n");
  assert.ok(isLoginPage(res), `status ${res?.status}, location ${res?.headers.location}`);
});

test("2,000 idle and 1,000 slowloris connections leave a logged-in request answered", async () => {
  const conns = [];
  try {
    conns.push(...(await connectMany(panel, 2000)));
    // Each has started a request whose header never ends.
    conns.push(...(await connectMany(panel, 1000, { first: "GET / HTTP/1.1\r\nHost: x\r\nX-Wait: " })));
    const res = await request(panel, "/", { headers: { Cookie: cookie } });
    assert.equal(res.status, 200);
    assert.match(res.text, /<title>Vantorel/);
  } finally {
    for (const c of conns) c.end();
  }
});

const OTHER_ADDR = process.env.VT_OTHER_ADDR;
test(
  "connections per client address: the 257th is closed at once, loopback is exempt",
  { skip: !OTHER_ADDR && "needs VT_OTHER_ADDR, a second local address (tests/sandbox/run)" },
  async () => {
    const from = { host: OTHER_ADDR, localAddress: OTHER_ADDR };
    const answers = async (conn) => {
      await conn.write(getLogin);
      return isLoginPage(await conn.response());
    };
    const conns = [];
    try {
      conns.push(...(await connectMany(panel, 256, from)));
      // Accepted in the order they connected: this one finds the address's 256 in place.
      const extra = await connectRaw(panel, from);
      conns.push(extra);
      assert.equal(await answers(extra), false, "connection 257 was served");
      assert.ok(await answers(conns[255]), "connection 256 is served");

      const local = await connectMany(panel, 300);
      conns.push(...local);
      assert.ok(await answers(local.at(-1)), "loopback connection 300 is served");

      // A connection that ends gives its place back (once the server has seen it end).
      conns[0].end();
      await conns[0].closed;
      let served = false;
      for (let i = 0; i < 2400 && !served; i++) {
        const again = await connectRaw(panel, from);
        conns.push(again);
        served = await answers(again);
        if (!served) await new Promise((r) => setTimeout(r, 25));
      }
      assert.ok(served, "no connection from the address was served after one of its 256 ended");
    } finally {
      for (const c of conns) c.end();
    }
  },
);

// A login body is read by the event loop before any worker is taken, so slow
// senders cost connections only; and it must be whole within 10 s.
test(
  "250 slow login bodies from one address hold no worker and are cut off after 10 s",
  { skip: !OTHER_ADDR && "needs VT_OTHER_ADDR, a second local address (tests/sandbox/run)" },
  async (t) => {
    // A panel of its own: no connection of another test counts against the address.
    const own = await startPanel();
    t.after(() => own.stop());
    const ownCookie = await login(own, TEST_USER, TEST_PASSWORD);
    const from = { host: OTHER_ADDR, localAddress: OTHER_ADDR };
    const head =
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
      "Content-Length: 61440\r\nExpect: 100-continue\r\n\r\n";
    const conns = await connectMany(own, 250, { ...from, first: head });
    const continued = (c) => c.received().toString("latin1").startsWith("HTTP/1.1 100 Continue\r\n");
    try {
      // Every body is being read at once (with 128 workers, the rest would wait
      // for a worker), and one piece a second keeps each read making progress.
      let ticks = 0;
      while (!conns.every((c) => continued(c) || c.isClosed()) && ticks++ < 120) {
        await Promise.all(conns.map((c) => c.write("{")));
        await new Promise((r) => setTimeout(r, 1000));
      }
      assert.ok(conns.every(continued), `${conns.filter(continued).length} of 250 bodies were being read`);

      // A logged-in client is served while they trickle in.
      const res = await request(own, "/api/sysinfo", { headers: { Cookie: ownCookie } });
      assert.equal(res.status, 200);

      // However steadily a body trickles, it is cut off once its 10 s are up: no reply, no handler.
      for (let i = 0; i < 240 && !conns.every((c) => c.isClosed()); i++) {
        await Promise.all(conns.filter((c) => !c.isClosed()).map((c) => c.write("{")));
        await new Promise((r) => setTimeout(r, 500));
      }
      assert.ok(
        conns.every((c) => c.isClosed()),
        "a login body still trickling in after two minutes was not cut off",
      );
      assert.ok(conns.every((c) => c.received().toString("latin1") === "HTTP/1.1 100 Continue\r\n\r\n"));
    } finally {
      for (const c of conns) c.end();
    }
  },
);

test("bodies of requests without a session are never read; with one, an oversized body is 413", async () => {
  // Without a session the 401 comes at once, whatever body was announced.
  const conn = await connectRaw(panel);
  try {
    await conn.write(
      "POST /api/cron HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" +
        "Content-Length: 1000000\r\nExpect: 100-continue\r\n\r\n",
    );
    const res = await conn.response();
    assert.equal(res.status, 401);
    assert.equal(res.text, SESSION_EXPIRED);
  } finally {
    conn.end();
  }
  // With a session a JSON body is read whole up to 8 MiB; beyond, 413 before the handler sees it,
  // and a login body beyond 64 KiB is refused the same way. The lengths are announced and no
  // body is sent: the reply comes before any of it (a client still sending megabytes could
  // meet the closed connection before it reads the reply).
  for (const [path, headers, length] of [
    ["/api/cron", `Cookie: ${cookie}\r\n`, 8 * MiB + 1],
    ["/api/login", "", 64 * KiB + 1],
  ]) {
    const c = await connectRaw(panel);
    try {
      await c.write(
        `POST ${path} HTTP/1.1\r\nHost: x\r\n${headers}Content-Type: application/json\r\n` +
          `Content-Length: ${length}\r\n\r\n`,
      );
      const res = await c.response();
      assert.equal(res.status, 413, path);
    } finally {
      c.end();
    }
  }
});

// A /64 is one client, as the login throttle counts; and a full server closes
// what waits longest for a request, so a newcomer always gets in.
test("17 addresses of one /64 share one cap of 256; a full server lets a newcomer in", async (t) => {
  const net64 = "fd00:76:74:9::";
  for (let i = 1; i <= 17; i++) execFileSync("ip", ["-6", "addr", "replace", `${net64}${i}/64`, "dev", "lo", "nodad"]);
  const own = await startPanel({ env: { VT_MAX_CONNECTIONS: "320" } });
  t.after(() => own.stop());
  const conns = [];
  t.after(() => {
    for (const c of conns) c.end();
  });
  for (let i = 1; i <= 17; i++)
    conns.push(...(await connectMany(own, 20, { host: `${net64}1`, localAddress: `${net64}${i}` })));
  const served = await Promise.all(
    conns.map(async (c) => {
      await c.write(getLogin);
      return isLoginPage(await c.response());
    }),
  );
  assert.equal(served.filter(Boolean).length, 256, "connections of the /64 served");

  // The rest of the server's 320 and more, from loopback, that never send a thing.
  const local = await connectMany(own, 100);
  conns.push(...local);
  const cookie = await login(own, TEST_USER, TEST_PASSWORD);
  const res = await request(own, "/api/sysinfo", { headers: { Cookie: cookie } });
  assert.equal(res.status, 200);
  // Room was made from those waiting longest for a request: the /64's, answered before any of these came.
  const shedOf64 = () => conns.slice(0, 340).filter((c, i) => served[i] && c.isClosed()).length;
  for (let i = 0; i < 200 && shedOf64() < 36; i++) await new Promise((r) => setTimeout(r, 25));
  assert.ok(shedOf64() >= 36, `${shedOf64()} of the /64's connections closed`);
  await local.at(-1).write(getLogin);
  assert.ok(isLoginPage(await local.at(-1).response()), "the newest connection is served");
});
