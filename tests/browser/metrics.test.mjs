// The history charts in a real browser: the about page draws them from the
// panel's own samples and switches range; the dashboard shows the last hour.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  launchBrowser,
  startOtpPanel,
  pagesFor,
  sessionFor,
  screenshot,
  pageScrollWidth,
  DESKTOP,
  PHONE,
} from "./helpers.mjs";
import { request } from "../lib/panel.mjs";

let panel, browser, session;
const withPage = pagesFor(() => ({ browser, panel, session }));

before(async () => {
  panel = await startOtpPanel();
  browser = await launchBrowser();
  session = await sessionFor(panel);
  // Two samples at least, so that the processor share has a point (one every 10 s).
  const deadline = Date.now() + 120000;
  for (;;) {
    const res = await request(panel, "/api/metrics/history?series=cpu&range=1h", { headers: { Cookie: session } });
    if (res.status === 200 && JSON.parse(res.text).series[0]?.points.length >= 1) break;
    if (Date.now() > deadline) throw new Error(`no processor point within 120 s: ${res.text}`);
    await new Promise((r) => setTimeout(r, 500));
  }
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

const box = (page, id) => page.locator(`#chart-${id}`);
const drawn = (page, id, range) => page.locator(`#chart-${id}[data-state=drawn][data-range="${range}"]`).waitFor();

test("about page: charts of the history, hover values, and the range switch", async () => {
  await withPage(DESKTOP, async ({ page }) => {
    await page.goto("/about");
    for (const id of ["cpu", "load", "memory", "space", "disk", "net"]) await drawn(page, id, "1h");
    assert.deepEqual(await page.locator(".chart-title").allInnerTexts(), [
      "CPU",
      "LOAD",
      "MEMORY",
      "DISK SPACE USED",
      "DISK I/O",
      "NETWORK",
    ]);
    assert.ok(Number(await box(page, "cpu").getAttribute("data-points")) >= 1);
    assert.ok(Number(await box(page, "load").getAttribute("data-points")) >= 3);
    assert.equal(await box(page, "cpu").locator("canvas").count(), 1);
    // uPlot's legend names the lines.
    const labels = await box(page, "load").locator(".u-legend .u-series .u-label").allInnerTexts();
    assert.deepEqual(labels.slice(1), ["1 min", "5 min", "15 min"]);

    // Hovering the newest point shows its values in the legend.
    const over = box(page, "load").locator(".u-over");
    const area = await over.boundingBox();
    await page.mouse.move(area.x + area.width - 2, area.y + area.height / 2);
    const value = box(page, "load").locator(".u-legend .u-series").nth(1).locator(".u-value");
    await page.waitForFunction((el) => /^\d+\.\d\d$/.test(el.textContent), await value.elementHandle());
    await screenshot(page, "metrics-about-desktop");

    // The range switch: each range asks for its own points and redraws.
    for (const [label, range] of [
      ["24H", "24h"],
      ["7D", "7d"],
      ["30D", "30d"],
      ["1H", "1h"],
    ]) {
      await page.locator(".range-btn", { hasText: label }).click();
      assert.equal(await page.locator(`.range-btn[data-range="${range}"]`).getAttribute("aria-pressed"), "true");
      for (const id of ["cpu", "load", "memory"]) await drawn(page, id, range);
    }
  });
});

test("about page and dashboard on a phone: the charts fit 390 px", async () => {
  await withPage(PHONE, async ({ page }) => {
    await page.goto("/about");
    for (const id of ["cpu", "load", "memory", "space", "disk", "net"]) await drawn(page, id, "1h");
    assert.ok((await pageScrollWidth(page)) <= PHONE.width, "the page scrolls sideways");
    const canvas = await box(page, "cpu").locator("canvas").boundingBox();
    assert.ok(canvas.width <= PHONE.width && canvas.width > 200, String(canvas.width));
    await page.locator("#about-history").scrollIntoViewIfNeeded();
    await screenshot(page, "metrics-about-phone");

    await page.goto("/");
    await page.locator("#dash-load-chart[data-state=drawn]").waitFor();
    assert.deepEqual((await page.locator("#dash-load-chart .u-legend .u-label").allInnerTexts()).slice(1), [
      "CPU",
      "MEMORY",
    ]);
    assert.ok((await pageScrollWidth(page)) <= PHONE.width, "the dashboard scrolls sideways");
    await screenshot(page, "metrics-dashboard-phone");
  });
});
