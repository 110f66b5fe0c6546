// The live log stream /api/logs: headers, heartbeat and client bookkeeping.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startPanel, login, openStream, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

let panel, cookie;
before(async () => {
  panel = await startPanel();
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(() => panel?.stop());

const HEARTBEAT = ": heartbeat\n\n";

test("stream headers, nothing before the first heartbeat, then one every 2 seconds", async (t) => {
  const s = await openStream(panel, "/api/logs", { headers: { Cookie: cookie } });
  t.after(() => s.close());
  assert.equal(s.status, 200);
  assert.equal(s.headers["content-type"], "text/event-stream");
  assert.equal(s.headers["cache-control"], "no-cache");
  assert.equal(s.headers.connection, "keep-alive");
  assert.equal(s.headers["x-accel-buffering"], "no");
  await s.next(/: heartbeat\n\n/, 3500);
  assert.equal(s.received(), HEARTBEAT);
  await s.next(/^(: heartbeat\n\n){2}$/, 3500);
  const from = panel.stdout().length;
  s.close();
  await panel.waitFor(/\[SSE\] Client Disconnected\. Remaining Clients: 0\n/, 6000, from);
});

test("clients are counted in and out on stdout", async () => {
  const from = panel.stdout().length;
  const a = await openStream(panel, "/api/logs", { headers: { Cookie: cookie } });
  await panel.waitFor(/\[SSE\] New Client Connected\. Total Clients: 1\n/, 5000, from);
  const b = await openStream(panel, "/api/logs", { headers: { Cookie: cookie } });
  await panel.waitFor(/\[SSE\] New Client Connected\. Total Clients: 2\n/, 5000, from);
  try {
    a.close();
    await panel.waitFor(/\[SSE\] Client Disconnected\. Remaining Clients: 1\n/, 6000, from);
    // The other client keeps its stream.
    const seen = b.received().length;
    await b.next(/: heartbeat\n\n/, 3500, seen);
  } finally {
    a.close();
    b.close();
  }
  await panel.waitFor(/\[SSE\] Client Disconnected\. Remaining Clients: 0\n/, 6000, from);
});

test("a long-lived stream is not timed: no [SLOW] line", () => {
  assert.ok(!panel.stdout().includes("[SLOW]"), panel.stdout());
});
