// Routing rules, the session check's answers, static files and the cross-origin refusal.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import zlib from "node:zlib";
import http from "node:http";
import { startPanel, login, request, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

// The tests come from loopback as a reverse proxy on the machine would: the line such a set-up adds.
const BEHIND_PROXY = { trusted_proxies: ["127.0.0.1", "::1"] };
let panel, cookie;
before(async () => {
  panel = await startPanel({ config: BEHIND_PROXY });
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(() => panel?.stop());

const SESSION_EXPIRED = '{"status":"error","message":"SESSION_EXPIRED"}\n';
const YEAR = "public, max-age=31536000";

test("the session check: 401 JSON for APIs and JSON clients, 302 to /login for pages", async (t) => {
  const cases = [
    { path: "/api/whatever", expect: 401 },
    { path: "/api/processes", expect: 401 },
    { path: "/api/logs", expect: 401 },
    { path: "/processes", headers: { Accept: "application/json" }, expect: 401 },
    { path: "/no/such/page", headers: { Accept: "application/json" }, expect: 401 },
    { path: "/processes", headers: { Accept: "application/json, text/plain" }, expect: 302 },
    { path: "/processes", expect: 302 },
    { path: "/", expect: 302 },
    { path: "/no/such/page", expect: 302 },
    { path: "/processes", headers: { Cookie: "session_token=0123456789abcdef0123456789abcdef" }, expect: 302 },
    { path: "/api/processes", headers: { Cookie: "session_token=" }, expect: 401 },
  ];
  for (const c of cases) {
    await t.test(`${c.path} ${JSON.stringify(c.headers ?? {})}`, async () => {
      const res = await request(panel, c.path, { headers: c.headers });
      assert.equal(res.status, c.expect, res.text);
      if (c.expect === 401) {
        assert.equal(res.headers["content-type"], "application/json");
        assert.equal(res.text, SESSION_EXPIRED);
      } else {
        assert.equal(res.headers.location, "/login");
      }
    });
  }
});

test("routes open without a session", async (t) => {
  for (const path of ["/login", "/static/lit-html.js", "/static/vs/loader.js", "/static/sse.js"]) {
    await t.test(path, async () => {
      const res = await request(panel, path);
      assert.equal(res.status, 200, res.text.slice(0, 200));
      assert.ok(res.body.length > 0);
    });
  }
});

test("pages with a session: unknown paths render the dashboard; /login does not redirect", async (t) => {
  for (const path of ["/", "/no/such/page", "/processes", "/login"]) {
    await t.test(path, async () => {
      const res = await request(panel, path, { headers: { Cookie: cookie } });
      assert.equal(res.status, 200);
      assert.match(res.headers["content-type"], /^text\/html/);
      assert.match(res.text, /<title>Vantorel \/\/ God Mode<\/title>/);
    });
  }
  const home = await request(panel, "/", { headers: { Cookie: cookie } });
  const unknown = await request(panel, "/no/such/page", { headers: { Cookie: cookie } });
  // The same page but for the per-reply script nonce.
  const unnonced = (text) => text.replace(/nonce="[0-9a-f]+"/g, 'nonce=""');
  assert.notEqual(unknown.text, home.text);
  assert.equal(unnonced(unknown.text), unnonced(home.text));
});

test("page handlers print their render time as duration text", async (t) => {
  const cases = [
    ["/", /\[Home\] Index Render: \d+(\.\d+)?(ns|µs|ms|s)\n/],
    ["/no/such/page", /\[Home\] Index Render: \d+(\.\d+)?(ns|µs|ms|s)\n/],
    ["/processes", /\[Processes\] Page Render: \d+(\.\d+)?(ns|µs|ms|s)\n/],
  ];
  for (const [path, line] of cases) {
    await t.test(path, async () => {
      const from = panel.stdout().length;
      const res = await request(panel, path, { headers: { Cookie: cookie } });
      assert.equal(res.status, 200);
      await panel.waitFor(line, 5000, from);
    });
  }
});

test("without a session the reply comes before any of the body is read", async () => {
  // Announce a huge body and send none of it: the session check must answer at once.
  const res = await new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: "127.0.0.1",
        port: panel.port,
        path: "/api/processes",
        method: "POST",
        agent: false,
        headers: { "Content-Type": "application/json", "Content-Length": String(1 << 30) },
      },
      (r) => {
        resolve(r);
        r.resume();
      },
    );
    req.on("error", reject);
    req.setTimeout(15000, () => reject(new Error("no reply while the body was still expected")));
    req.flushHeaders();
  });
  assert.equal(res.statusCode, 401);
  res.destroy();
});

test("a refused request with a small body leaves its kept-alive connection usable", async () => {
  // One socket for both requests: the second must not be read from the first one's body.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const send = (method, path, body) =>
    new Promise((resolve, reject) => {
      const req = http.request(
        {
          host: "127.0.0.1",
          port: panel.port,
          path,
          method,
          agent,
          headers: body ? { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(body) } : {},
        },
        (r) => {
          let text = "";
          r.on("data", (d) => {
            text += d;
          });
          r.on("end", () => resolve({ status: r.statusCode, text, socket: req.socket }));
        },
      );
      req.on("error", reject);
      req.end(body);
    });
  try {
    const first = await send(
      "POST",
      "/api/processes",
      JSON.stringify({ action: "kill", pid: 1, pad: "x".repeat(5000) }),
    );
    assert.equal(first.status, 401);
    const second = await send("GET", "/api/whatever");
    assert.equal(second.socket, first.socket);
    assert.equal(second.status, 401);
    assert.equal(second.text, SESSION_EXPIRED);
  } finally {
    agent.destroy();
  }
});

test("unclean paths are redirected to their clean form before the session check", async (t) => {
  const cases = [
    ["/a/../processes", "/processes"],
    ["//processes", "/processes"],
    ["/./processes", "/processes"],
    ["/api//processes", "/api/processes"],
    ["/a/../processes?x=1", "/processes?x=1"],
    ["/static", "/static/"],
    ["/static/vs", "/static/vs/"],
  ];
  for (const [from, to] of cases) {
    await t.test(from, async () => {
      const res = await request(panel, from);
      assert.ok([301, 302, 307, 308].includes(res.status), `status ${res.status}`);
      const loc = new URL(res.headers.location, panel.url + from);
      assert.equal(loc.pathname + loc.search, to);
    });
  }
});

test("static files: one-year cache, no Last-Modified, content types, 404 with the cache header", async (t) => {
  const cases = [
    { path: "/static/lit-html.js", status: 200, type: /javascript/ },
    { path: "/static/vs/loader.js", status: 200, type: /javascript/ },
    { path: "/static/nope.js", status: 404, type: /^text\/plain/, body: "404 page not found\n" },
    { path: "/static/vs/nope/deeper.css", status: 404, type: /^text\/plain/, body: "404 page not found\n" },
  ];
  for (const c of cases) {
    await t.test(c.path, async () => {
      const res = await request(panel, c.path);
      assert.equal(res.status, c.status);
      assert.equal(res.headers["cache-control"], YEAR);
      assert.equal(res.headers["last-modified"], undefined);
      assert.match(res.headers["content-type"], c.type);
      if (c.body !== undefined) assert.equal(res.text, c.body);
    });
  }
});

test("static files: ranges and compressed variants give the same bytes", async (t) => {
  const path = "/static/lit-html.js";
  const plain = await request(panel, path);
  assert.equal(plain.status, 200);
  assert.equal(plain.headers["content-encoding"], undefined);
  const size = plain.body.length;
  assert.ok(size > 100);

  await t.test("range", async () => {
    const res = await request(panel, path, { headers: { Range: "bytes=10-109" } });
    assert.equal(res.status, 206);
    assert.equal(res.headers["content-range"], `bytes 10-109/${size}`);
    assert.equal(res.headers["cache-control"], YEAR);
    assert.deepEqual(res.body, plain.body.subarray(10, 110));
  });

  await t.test("ranges past the end", async (t) => {
    const cases = [
      { range: `bytes=${size - 10}-${size + 1000}`, status: 206, bytes: [size - 10, size] },
      { range: "bytes=-10", status: 206, bytes: [size - 10, size] },
      { range: `bytes=${size}-`, status: 416 },
      { range: `bytes=${size + 1000}-${size + 2000}`, status: 416 },
      { range: "bytes=99999999-", status: 416 },
    ];
    for (const c of cases) {
      await t.test(c.range, async () => {
        const res = await request(panel, path, { headers: { Range: c.range } });
        assert.equal(res.status, c.status);
        if (c.bytes) assert.deepEqual(res.body, plain.body.subarray(...c.bytes));
      });
    }
  });

  const encodings = [
    { accept: "br", encoding: "br", decode: zlib.brotliDecompressSync },
    { accept: "gzip", encoding: "gzip", decode: zlib.gunzipSync },
    {
      accept: "gzip, deflate, br",
      encoding: /^(br|gzip)$/,
      decode: (b, e) => (e === "br" ? zlib.brotliDecompressSync(b) : zlib.gunzipSync(b)),
    },
  ];
  for (const c of encodings) {
    await t.test(`Accept-Encoding: ${c.accept}`, async () => {
      const res = await request(panel, path, { headers: { "Accept-Encoding": c.accept } });
      assert.equal(res.status, 200);
      const enc = res.headers["content-encoding"];
      if (typeof c.encoding === "string") assert.equal(enc, c.encoding);
      else assert.match(enc ?? "", c.encoding);
      assert.match(res.headers.vary ?? "", /Accept-Encoding/i);
      assert.equal(res.headers["cache-control"], YEAR);
      assert.match(res.headers["content-type"], /javascript/);
      assert.ok(res.body.length < size, "the compressed variant should be smaller");
      assert.deepEqual(c.decode(res.body, enc), plain.body);
    });
  }

  await t.test("the editor travels compressed too", async () => {
    const loader = await request(panel, "/static/vs/loader.js");
    const res = await request(panel, "/static/vs/loader.js", { headers: { "Accept-Encoding": "br" } });
    assert.equal(res.headers["content-encoding"], "br");
    assert.deepEqual(zlib.brotliDecompressSync(res.body), loader.body);
  });
});

test("static files: HEAD, conditional requests, several ranges, versioned URLs", async (t) => {
  const path = "/static/lit-html.js";
  const plain = await request(panel, path);
  const etag = plain.headers.etag;
  assert.match(etag ?? "", /^"[0-9a-f]+"$/);

  await t.test("HEAD: the header of a GET, no body", async () => {
    for (const p of [path, "/login"]) {
      const get = await request(panel, p);
      const head = await request(panel, p, { method: "HEAD" });
      assert.equal(head.status, 200);
      assert.equal(head.body.length, 0);
      assert.equal(head.headers["content-length"], String(get.body.length));
      assert.equal(head.headers["content-type"], get.headers["content-type"]);
    }
  });

  await t.test("If-None-Match", async (t) => {
    const cases = [
      { headers: { "If-None-Match": etag }, status: 304 },
      { headers: { "If-None-Match": `"other", ${etag}` }, status: 304 },
      { headers: { "If-None-Match": '"other"' }, status: 200 },
      // The compressed variant carries its own tag: the plain one does not match it.
      { headers: { "If-None-Match": etag, "Accept-Encoding": "gzip" }, status: 200 },
    ];
    for (const c of cases) {
      await t.test(JSON.stringify(c.headers), async () => {
        const res = await request(panel, path, { headers: c.headers });
        assert.equal(res.status, c.status);
        assert.equal(res.headers["cache-control"], YEAR);
        if (c.status === 304) assert.equal(res.body.length, 0);
      });
    }
  });

  await t.test("several ranges: one multipart/byteranges reply, overlapping ones merged", async () => {
    const res = await request(panel, path, { headers: { Range: "bytes=0-9,5-19,100-109" } });
    assert.equal(res.status, 206);
    const boundary = res.headers["content-type"].match(/^multipart\/byteranges; boundary=(\S+)$/)?.[1];
    assert.ok(boundary, res.headers["content-type"]);
    const parts = res.body.toString("latin1").split(`--${boundary}`).slice(1, -1);
    assert.deepEqual(
      parts.map((p) => p.match(/Content-Range: (.*)\r\n/)[1]),
      [`bytes 0-19/${plain.body.length}`, `bytes 100-109/${plain.body.length}`],
    );
    assert.equal(parts[1].split("\r\n\r\n")[1], plain.body.subarray(100, 110).toString("latin1") + "\r\n");
  });

  await t.test("more than 16 parts: the whole file", async () => {
    const ranges = Array.from({ length: 17 }, (_, i) => `${i * 4}-${i * 4 + 1}`).join(",");
    const res = await request(panel, path, { headers: { Range: `bytes=${ranges}` } });
    assert.equal(res.status, 200);
    assert.deepEqual(res.body, plain.body);
  });

  await t.test("a versioned URL is the same file", async () => {
    const res = await request(panel, `${path}?v=0123456789ab`);
    assert.equal(res.status, 200);
    assert.deepEqual(res.body, plain.body);
  });
});

test("cross-origin state changes are refused before any handler runs", async (t) => {
  // A kill of a pid that cannot exist: harmless, and answered {"status":"ok"} when let through.
  const body = JSON.stringify({ action: "kill", pid: 4194304 });
  const refused = '{"status":"error","message":"CROSS_ORIGIN_REQUEST"}\n';
  const host = `127.0.0.1:${panel.port}`;
  const cases = [
    { name: "foreign Origin", headers: { Origin: "http://evil.example" }, refused: true },
    { name: "same host, other port", headers: { Origin: `http://127.0.0.1:${panel.port + 1}` }, refused: true },
    { name: "Sec-Fetch-Site cross-site", headers: { "Sec-Fetch-Site": "cross-site" }, refused: true },
    { name: "Sec-Fetch-Site same-site", headers: { "Sec-Fetch-Site": "same-site" }, refused: true },
    {
      name: "Sec-Fetch-Site cross-site, same Origin",
      headers: { Origin: `http://${host}`, "Sec-Fetch-Site": "cross-site" },
      refused: true,
    },
    // The browser's word wins over an Origin that a proxy's Host rewrite made look foreign.
    {
      name: "Sec-Fetch-Site same-origin, Origin of the public name",
      headers: { Origin: "https://panel.example", "Sec-Fetch-Site": "same-origin" },
      refused: false,
    },
    {
      name: "Sec-Fetch-Site none",
      headers: { Origin: "https://panel.example", "Sec-Fetch-Site": "none" },
      refused: false,
    },
    // Without it, a trusted proxy's X-Forwarded-Host is the host the browser asked for.
    {
      name: "Origin matches X-Forwarded-Host",
      headers: { Origin: "https://panel.example", "X-Forwarded-Host": "panel.example" },
      refused: false,
    },
    {
      name: "Origin differs from X-Forwarded-Host",
      headers: { Origin: `http://${host}`, "X-Forwarded-Host": "panel.example" },
      refused: true,
    },
    { name: "same Origin", headers: { Origin: `http://${host}` }, refused: false },
    {
      name: "same Origin, Sec-Fetch-Site same-origin",
      headers: { Origin: `http://${host}`, "Sec-Fetch-Site": "same-origin" },
      refused: false,
    },
    { name: "no Origin (non-browser client)", headers: {}, refused: false },
  ];
  for (const method of ["POST", "DELETE"]) {
    for (const c of cases) {
      await t.test(`${method} ${c.name}`, async () => {
        const res = await request(panel, "/api/processes", {
          method,
          body,
          headers: { Cookie: cookie, "Content-Type": "application/json", ...c.headers },
        });
        if (c.refused) {
          assert.equal(res.status, 403);
          assert.equal(res.headers["content-type"], "application/json");
          assert.equal(res.text, refused);
        } else {
          assert.notEqual(res.status, 403, res.text);
          // The kill ran (of a process that is not there): the Part's "ok", and what happened beside it.
          if (method === "POST") assert.equal(JSON.parse(res.text).status, "ok");
        }
      });
    }
  }

  await t.test("GET with a foreign Origin is not refused", async () => {
    const res = await request(panel, "/api/processes", { headers: { Cookie: cookie, Origin: "http://evil.example" } });
    assert.equal(res.status, 200);
  });

  await t.test("a cross-origin login is refused and creates no session", async () => {
    const res = await request(panel, "/api/login", {
      method: "POST",
      body: JSON.stringify({ username: TEST_USER, password: TEST_PASSWORD }),
      headers: { "Content-Type": "application/json", Origin: "http://evil.example" },
    });
    assert.equal(res.status, 403);
    assert.equal(res.text, refused);
    assert.equal(res.headers["set-cookie"], undefined);
  });
});

test("behind a proxy that rewrites Host, logins and changes work; without trust, X-Forwarded-Host is ignored", async (t) => {
  const body = JSON.stringify({ username: TEST_USER, password: TEST_PASSWORD });
  const proxied = {
    "Content-Type": "application/json",
    Host: "127.0.0.1",
    Origin: "https://panel.example",
    "X-Forwarded-Host": "panel.example",
    "X-Forwarded-For": "203.0.113.9",
  };
  const res = await request(panel, "/api/login", { method: "POST", body, headers: proxied });
  assert.equal(res.status, 200, res.text);

  const untrusting = await startPanel({ config: { trusted_proxies: [] } });
  t.after(() => untrusting.stop());
  const refused = await request(untrusting, "/api/login", { method: "POST", body, headers: proxied });
  assert.equal(refused.status, 403, refused.text);
});

test("behind a trusted proxy the client is the last X-Forwarded-For entry: a stranger's failures do not lock the owner out", async (t) => {
  const attempt = (p, password, forwardedFor) =>
    request(p, "/api/login", {
      method: "POST",
      headers: { "Content-Type": "application/json", ...(forwardedFor ? { "X-Forwarded-For": forwardedFor } : {}) },
      body: JSON.stringify({ username: TEST_USER, password }),
    });
  // Ten failures from one client in a row: from the fifth on it is refused for
  // 1 s, 2 s, 4 s ..., so some of the later ones are 429 however slow the machine.
  const statuses = async (p, forwardedFor) => {
    const seen = [];
    for (let i = 0; i < 10; i++) seen.push((await attempt(p, "wrong", forwardedFor(i))).status);
    return seen;
  };
  // The client is the entry the proxy added last; what the client wrote before it is its own claim.
  const stranger = await statuses(panel, (i) => `10.9.9.${i}, 198.51.100.7`);
  assert.deepEqual(stranger.slice(0, 5), [401, 401, 401, 401, 401]);
  assert.ok(stranger.includes(429), `one client's failures were not counted together: ${stranger}`);
  assert.equal((await attempt(panel, TEST_PASSWORD, "198.51.100.8")).status, 200, "the owner behind the same proxy");

  // config.json names the proxies: a peer not among them is the client itself.
  const untrusting = await startPanel({ config: { trusted_proxies: ["192.0.2.0/24"] } });
  t.after(() => untrusting.stop());
  const spread = await statuses(untrusting, (i) => `198.51.100.${i}`);
  assert.ok(spread.includes(429), `X-Forwarded-For from an untrusted peer was believed: ${spread}`);

  // Nothing is trusted unless config.json says so: loopback is any local account too.
  const unset = await startPanel();
  t.after(() => unset.stop());
  const fromLoopback = await statuses(unset, (i) => `198.51.100.${i}`);
  assert.ok(fromLoopback.includes(429), `X-Forwarded-For from loopback was believed by default: ${fromLoopback}`);
  const proto = await request(unset, "/api/login", {
    method: "POST",
    headers: { "Content-Type": "application/json", "X-Forwarded-Proto": "https", "X-Forwarded-For": "198.51.100.99" },
    body: JSON.stringify({ username: TEST_USER, password: TEST_PASSWORD }),
  });
  assert.equal(proto.status, 429, "the same client, whatever it forwards");

  const broken = await startPanel({ config: { trusted_proxies: ["not-an-address"] }, waitListen: false });
  t.after(() => broken.stop());
  const { code } = await broken.waitExit();
  assert.notEqual(code, 0);
  assert.match(broken.output(), /"trusted_proxies": "not-an-address" is not an address/);
});

test("every reply carries the security headers; pages a script policy with a fresh nonce", async () => {
  const replies = {
    page: await request(panel, "/processes", { headers: { Cookie: cookie } }),
    login: await request(panel, "/login"),
    api: await request(panel, "/api/sysinfo", { headers: { Cookie: cookie } }),
    refused: await request(panel, "/api/sysinfo"),
    static: await request(panel, "/static/sse.js"),
    redirect: await request(panel, "//files"),
  };
  for (const [name, res] of Object.entries(replies)) {
    assert.equal(res.headers["x-content-type-options"], "nosniff", name);
    assert.equal(res.headers["referrer-policy"], "same-origin", name);
    assert.equal(res.headers["x-frame-options"], "DENY", name);
    assert.match(res.headers["content-security-policy"], /frame-ancestors 'none'/, name);
    assert.equal(res.headers["strict-transport-security"], undefined, `${name}: HSTS only over TLS`);
  }
  const nonces = [];
  for (const res of [replies.page, replies.login]) {
    const csp = res.headers["content-security-policy"];
    const nonce = csp.match(/script-src 'self' 'nonce-([0-9a-f]{32})'/)?.[1];
    assert.ok(nonce, csp);
    assert.doesNotMatch(csp, /unsafe-inline'[^;]*;.*script|unsafe-eval/);
    // Every inline script of the page carries it; scripts from files need none.
    const scripts = res.text.match(/<script\b[^>]*>/g);
    for (const tag of scripts) assert.ok(tag.includes(`nonce="${nonce}"`) || /\ssrc=/.test(tag), tag);
    assert.doesNotMatch(res.text, /\son(click|submit|load)=/);
    nonces.push(nonce);
  }
  const again = await request(panel, "/login");
  assert.notEqual(again.headers["content-security-policy"], replies.login.headers["content-security-policy"]);
});

test("a request body nested deeper than 64 levels is refused, not crashed on", async () => {
  const deep = (levels) => '{"id":"x","parameters":{"p":' + "[".repeat(levels) + "]".repeat(levels) + "}}";
  const res = await request(panel, "/api/scripts/execute", {
    method: "POST",
    headers: { Cookie: cookie, "Content-Type": "application/json" },
    body: deep(100000),
  });
  assert.equal(res.status, 400);
  assert.match(res.text, /JSON nested too deeply/);
  // The panel is alive and a shallow body still decodes (to "no such script").
  const shallow = await request(panel, "/api/scripts/execute", {
    method: "POST",
    headers: { Cookie: cookie, "Content-Type": "application/json" },
    body: deep(10),
  });
  assert.notEqual(shallow.status, 500);
  assert.doesNotMatch(shallow.text, /nested too deeply/);
});
