// Compiled-in files are asked for with the build's version in the URL, so that
// the year-long cached copies of an older build are never used after an upgrade.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { BIN } from "../lib/panel.mjs";
import { launchBrowser, startOtpPanel, openPage, sessionFor } from "./helpers.mjs";

const ONE_YEAR = "public, max-age=31536000";

let panel, browser;

before(async () => {
  panel = await startOtpPanel();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

// The version compiled into the binary under test, from the index the build generated beside it.
function builtVersion() {
  const index = readFileSync(join(dirname(BIN), "gen", "assets_index.cpp"), "utf8");
  const version = index.match(/kAssetsVersion = "([^"]*)"/)?.[1];
  assert.match(version ?? "", /^[0-9a-f]{12}$/);
  return version;
}

test("every /static/ request of the pages carries the build version and is cached for a year", async () => {
  const version = builtVersion();
  const { context, page, errors } = await openPage(browser, panel);
  const requests = [];
  context.on("request", (r) => {
    if (new URL(r.url()).pathname.startsWith("/static/")) requests.push(r);
  });

  await page.goto("/login");
  const [name, value] = (await sessionFor(panel)).split("=");
  await context.addCookies([{ name, value, url: panel.url }]);
  await page.goto("/");
  await page.goto("/processes");
  await page.locator("#processes-app tbody tr[data-pid]").first().waitFor();

  // The code editor as the pages open it (editor.js loads its loader on first
  // use): the main bundle, its stylesheet, messages and icon font, a language
  // mode, and web workers that load modules of their own.
  await page.evaluate(async () => {
    const { createEditor } = await import("/static/editor.js");
    const box = document.createElement("div");
    box.style.cssText = "width: 400px; height: 200px";
    document.body.append(box);
    await createEditor(box, { value: '{"a": }', language: "json" });
  });
  // The JSON worker reports the syntax error once its modules are loaded.
  await page.waitForFunction(() => monaco.editor.getModelMarkers({}).length > 0);
  await page.evaluate(() => document.fonts.load("16px codicon"));
  // A module imported by its plain path is mapped to the versioned URL.
  await page.evaluate(() => import("/static/sse.js"));

  const paths = new Set(requests.map((r) => new URL(r.url()).pathname));
  for (const path of [
    "/static/vs/loader.js",
    "/static/lit-html.js",
    "/static/sse.js",
    "/static/vs/editor/editor.main.js",
    "/static/vs/editor/editor.main.css",
    "/static/vs/editor/editor.main.nls.js",
    "/static/vs/base/browser/ui/codicons/codicon/codicon.ttf",
    "/static/vs/language/json/jsonMode.js",
    "/static/editor-worker.js",
    "/static/vs/base/worker/workerMain.js",
    "/static/vs/base/common/worker/simpleWorker.nls.js",
    "/static/vs/language/json/jsonWorker.js",
  ]) {
    assert.ok(paths.has(path), `${path} was never asked for: ${[...paths].join(" ")}`);
  }
  for (const r of requests) {
    assert.equal(new URL(r.url()).search, `?v=${version}`, r.url());
    const res = await r.response();
    assert.equal(res.status(), 200, r.url());
    assert.equal((await res.allHeaders())["cache-control"], ONE_YEAR, r.url());
  }

  // The server serves the file whatever the query says.
  const plain = await page.request.get("/static/sse.js");
  const versioned = await page.request.get(`/static/sse.js?v=${version}`);
  assert.equal(versioned.headers()["cache-control"], ONE_YEAR);
  assert.equal(await versioned.text(), await plain.text());
  assert.deepEqual(errors, []);
  await context.close();
});
