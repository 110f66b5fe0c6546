// Long-lived streams must not starve ordinary requests.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";
import { startPanel, login, openStream, request, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

const STREAMS = 100;
const REQUESTS = 200;

let panel, cookie;
const agent = new http.Agent({ keepAlive: true, maxSockets: Infinity });
before(async () => {
  panel = await startPanel();
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  agent.destroy();
  await panel?.stop();
});

test(
  `${STREAMS} open log streams and ${REQUESTS} concurrent API requests are all answered`,
  { timeout: 180000 },
  async (t) => {
    const from = panel.stdout().length;
    const streams = await Promise.all(
      Array.from({ length: STREAMS }, () => openStream(panel, "/api/logs", { headers: { Cookie: cookie }, agent })),
    );
    t.after(() => streams.forEach((s) => s.close()));
    for (const s of streams) assert.equal(s.status, 200);
    await panel.waitFor(new RegExp(`Total Clients: ${STREAMS}\\n`), 10000, from);

    const replies = await Promise.all(
      Array.from({ length: REQUESTS }, (_, i) =>
        request(panel, i % 2 ? "/api/processes" : "/api/whatever", {
          headers: { Cookie: cookie },
          agent,
        }),
      ),
    );
    for (const [i, r] of replies.entries()) {
      assert.equal(r.status, 200, `request ${i}: ${r.status} ${r.text.slice(0, 200)}`);
      if (i % 2) assert.ok(Array.isArray(JSON.parse(r.text)));
    }

    // Every stream is still alive and receiving.
    await Promise.all(streams.map((s) => s.next(/: heartbeat\n\n/, 10000, s.received().length)));

    streams.forEach((s) => s.close());
    await panel.waitFor(/Remaining Clients: 0\n/, 15000, from);
  },
);
