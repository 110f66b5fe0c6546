// See bench/editor-wire: opens /nginx in chromium, opens a site in the editor
// and adds up every response: bytes received (headers and encoded body) and
// the decoded body.
import { writeFileSync } from "node:fs";
import { launchBrowser, startOtpPanel, openPage, sessionFor } from "../tests/browser/helpers.mjs";

writeFileSync("/etc/nginx/sites-available/bench.test", "server {\n    listen 80;\n    server_name bench.test;\n}");
const panel = await startOtpPanel();
const browser = await launchBrowser();
try {
  const session = await sessionFor(panel);
  const { context, page } = await openPage(browser, panel, { session });
  const pending = [];
  page.on("requestfinished", (req) =>
    pending.push(
      (async () => {
        const res = await req.response();
        const sizes = await req.sizes();
        const body = await res.body().catch(() => Buffer.alloc(0));
        const url = new URL(req.url());
        return {
          path: url.pathname + (url.pathname.startsWith("/api/") ? ` (${req.postDataJSON()?.action ?? ""})` : ""),
          encoding: res.headers()["content-encoding"] || "-",
          wire: sizes.responseHeadersSize + sizes.responseBodySize,
          raw: body.length,
        };
      })(),
    ),
  );
  await page.goto("/nginx");
  await page.locator('#nginx-app tr[data-domain="bench.test"]').waitFor();
  await page.getByRole("button", { name: "EDIT" }).click();
  await page.locator("#ngx-editor .view-lines", { hasText: "server_name bench.test;" }).waitFor();
  await page.waitForLoadState("networkidle");
  const rows = await Promise.all(pending);
  const pad = (s, n) => String(s).padEnd(n);
  const num = (n) => String(n).padStart(10);
  console.log(`${pad("response", 52)} ${pad("encoding", 8)} ${"wire B".padStart(10)} ${"raw B".padStart(10)}`);
  for (const row of rows) console.log(`${pad(row.path, 52)} ${pad(row.encoding, 8)} ${num(row.wire)} ${num(row.raw)}`);
  const wire = rows.reduce((a, r) => a + r.wire, 0),
    raw = rows.reduce((a, r) => a + r.raw, 0);
  console.log(
    `${pad(`total (${rows.length} responses)`, 61)} ${num(wire)} ${num(raw)}   wire/raw ${((100 * wire) / raw).toFixed(1)}%`,
  );
  await context.close();
} finally {
  await browser.close();
  await panel.stop();
}
