// The about page in a real browser: the real snapshot, its 3-second refresh
// and the system update button.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { hostname } from "node:os";
import {
  launchBrowser,
  startOtpPanel,
  openPage,
  sessionFor,
  screenshot,
  waitForText,
  pageScrollWidth,
  DESKTOP,
  PHONE,
  answerDialog,
  dialogText,
} from "./helpers.mjs";

let panel, browser, session;

before(async () => {
  panel = await startOtpPanel();
  browser = await launchBrowser();
  session = await sessionFor(panel);
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

// The page's clock stands still from its first script on: only runFor() moves
// it, so the 3-second timer fires when the test says and never because the
// machine was slow. Counts the snapshot requests as the page makes them.
async function openAbout(viewport) {
  const opened = await openPage(browser, panel, { session, viewport });
  const { page } = opened;
  const start = Date.parse("2026-01-04T00:00:00Z");
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 3600000);
  await page.addInitScript(() => {
    window.snapshotFetches = 0;
    const realFetch = window.fetch;
    window.fetch = function (url) {
      if (String(url) === "/api/sysinfo") window.snapshotFetches++;
      return realFetch.apply(this, arguments);
    };
  });
  await page.goto("/about");
  // (a string filter is trimmed and would match the "// Loading..." placeholder)
  await page
    .locator("#about-host")
    .filter({ hasText: /\S \/\/ \S/ })
    .waitFor();
  return { ...opened, fetches: () => page.evaluate(() => window.snapshotFetches) };
}

const bar = (page, id) => ({
  value: page.locator(`#${id} .meter-value`),
  detail: page.locator(`#${id} .meter-detail`),
  now: () => page.locator(`#${id} [role=progressbar]`).getAttribute("aria-valuenow"),
  width: () => page.locator(`#${id} .meter-fill`).evaluate((el) => el.style.width),
});

test("about page: the real snapshot, then a refresh every 3 s that redraws it", async () => {
  const { context, page, errors, fetches } = await openAbout(DESKTOP);
  try {
    assert.equal(await page.locator(".about-tile").innerText(), "V");
    assert.equal(await page.locator(".about-title").innerText(), "SYSTEM_OVERVIEW");
    assert.match(await page.locator("#about-host").innerText(), new RegExp(`^${hostname()} // \\S`));
    assert.deepEqual(await page.locator(".about-heading").allInnerTexts(), [
      "RESOURCE_USAGE",
      "HISTORY",
      "SYSTEM_SPECS",
      "CPU_INFO",
      "MAINTENANCE",
    ]);

    // Three bars, each with its share to one decimal and a fill as wide as the share.
    assert.deepEqual(await page.locator(".meter-label").allInnerTexts(), ["CPU LOAD", "RAM USAGE", "DISK USAGE"]);
    for (const id of ["meter-cpu", "meter-ram", "meter-disk"]) {
      const m = bar(page, id);
      const shown = await m.value.innerText();
      assert.match(shown, /^\d{1,3}\.\d%$/, id);
      assert.ok(Math.abs(Number(await m.now()) - parseFloat(shown)) <= 0.05, id);
      assert.match(await m.width(), /^\d+(\.\d+)?%$/, id);
    }
    assert.match(await bar(page, "meter-ram").detail.innerText(), /^\d+ MB \/ \d+ MB$/);
    assert.match(
      await bar(page, "meter-disk").detail.innerText(),
      /^\d+(\.\d)? [GM]B \/ \d+(\.\d)? [GM]B \((NVMe SSD|SSD|HDD)\)$/,
    );

    const specs = await page
      .locator("#about-specs .spec")
      .evaluateAll((cards) =>
        cards.map((c) => [c.querySelector(".spec-label").textContent, c.querySelector(".spec-value").textContent]),
      );
    assert.deepEqual(
      specs.map(([label]) => label),
      ["KERNEL", "PROCS", "UPTIME", "ARCH"],
    );
    assert.notEqual(specs[0][1], "--");
    assert.match(specs[1][1], /^\d+$/);
    assert.match(specs[2][1], /^\d+ \w+/);
    assert.equal(specs[3][1], "AMD64");
    assert.deepEqual(await page.locator("#about-cpu dt").allInnerTexts(), ["MODEL", "CORES", "THREADS"]);
    const [, cores, threads] = await page.locator("#about-cpu dd").allInnerTexts();
    assert.ok(Number(cores) >= 1 && Number(cores) <= Number(threads), `${cores} / ${threads}`);

    assert.equal(await page.locator(".maintenance-caption").innerText(), "Triggers apt update & upgrade");
    assert.equal(await page.locator(".about-closing-head").innerText(), "> VANTOREL_v1.0");
    assert.deepEqual(await page.locator(".about-closing p").allInnerTexts(), [
      "Server management dashboard. Designed for rapid deployment and daily server administration.",
      "All systems nominal. God mode engaged.",
    ]);
    assert.equal(await page.locator(".about-build").innerText(), "BUILD: 2026.01.04 // VANTOREL");
    assert.equal(await pageScrollWidth(page), DESKTOP.width);
    await screenshot(page, "about");

    // Nothing before 3 s; at 3 s the next snapshot is asked for. It is held
    // back, so a tick while it is out asks for nothing more.
    assert.equal(await fetches(), 1);
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await page.route(
      "**/api/sysinfo",
      async (route) => {
        await held;
        await route.fulfill({
          contentType: "application/json",
          body: JSON.stringify({
            distro: "Test <b>OS</b>",
            kernel: "6.1.0-test",
            processes: 123,
            cpu_usage: 12.34,
            cpu_model: "Model X",
            cpu_cores: 4,
            cpu_threads: 8,
            ram_usage: 50,
            ram_total: 2048,
            ram_used: 1024,
            disk_usage: 80,
            disk_total: 1000,
            disk_used: 800,
            disk_type: "NVMe SSD",
            uptime: "5 minutes",
            hostname: "refreshed-host",
          }),
        });
      },
      { times: 1 },
    );
    await page.clock.runFor(2999);
    assert.equal(await fetches(), 1);
    await page.clock.runFor(1);
    assert.equal(await fetches(), 2);
    await page.clock.runFor(3000);
    assert.equal(await fetches(), 2);
    release();

    // The new values are drawn, markup in them as text; sizes of 1024 MiB and less in MB.
    await waitForText(page.locator("#about-host"), "refreshed-host // Test <b>OS</b>");
    assert.equal(await bar(page, "meter-cpu").value.innerText(), "12.3%");
    assert.equal(await bar(page, "meter-ram").detail.innerText(), "1024 MB / 2048 MB");
    assert.equal(await bar(page, "meter-disk").detail.innerText(), "800 MB / 1000 MB (NVMe SSD)");
    assert.equal(await bar(page, "meter-disk").width(), "80%");
    assert.deepEqual(await page.locator("#about-cpu dd").allInnerTexts(), ["Model X", "4", "8"]);
    assert.deepEqual(await page.locator("#about-specs .spec-value").allInnerTexts(), [
      "6.1.0-test",
      "123",
      "5 minutes",
      "AMD64",
    ]);

    // The timer goes on with the real snapshot.
    await page.clock.runFor(3000);
    assert.equal(await fetches(), 3);
    await page
      .locator("#about-host")
      .filter({ hasText: new RegExp(`^${hostname()} // `) })
      .waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("about page: RUN_SYSTEM_UPDATE asks first, posts the update run and reports a failed request", async () => {
  const { context, page, errors } = await openAbout(DESKTOP);
  try {
    // The run itself is apt's business; here only the request matters.
    const posts = [];
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    await page.route("**/api/install", async (route) => {
      posts.push(route.request());
      await held;
      await route.fulfill({ contentType: "text/plain; charset=utf-8", body: "Install Started" });
    });
    const button = page.locator("#run-update");
    const lines = () => page.locator("#terminal-output .terminal-line").allInnerTexts();
    await button.click();
    assert.equal(await dialogText(page), "Run apt update & upgrade? Output will stream to the console below.");
    await answerDialog(page, "CANCEL");
    assert.equal(posts.length, 0);
    assert.deepEqual(await lines(), []);

    await button.click();
    await answerDialog(page, "RUN UPDATE");
    await waitForText(button, "UPDATING...");
    assert.equal(await button.isDisabled(), true);
    assert.deepEqual(await lines(), [">>> INITIALIZING SYSTEM UPDATE..."]);
    assert.equal(posts.length, 1);
    assert.equal(posts[0].method(), "POST");
    assert.equal(posts[0].headers()["content-type"], "application/json");
    assert.deepEqual(posts[0].postDataJSON(), {
      packages: ["apt-update-upgrade-special"],
      dotfiles: false,
      zsh: false,
    });
    release();
    await waitForText(button, "RUN_SYSTEM_UPDATE");
    assert.equal(await button.isEnabled(), true);
    assert.deepEqual(await lines(), [">>> INITIALIZING SYSTEM UPDATE..."]);

    // A request that fails, on the network or with an error status, is reported.
    await page.unroute("**/api/install");
    for (const fail of [(route) => route.abort(), (route) => route.fulfill({ status: 500, body: "boom" })]) {
      await page.route("**/api/install", fail, { times: 1 });
      await button.click();
      await answerDialog(page, "RUN UPDATE");
      await page
        .locator("#terminal-output .terminal-line", { hasText: /^Update request failed\.$/ })
        .last()
        .waitFor();
      await waitForText(button, "RUN_SYSTEM_UPDATE");
    }
    // Each failure says why: the network's words, then the server's own.
    const said = (await lines()).slice(1);
    assert.deepEqual(said.slice(0, 2), [">>> INITIALIZING SYSTEM UPDATE...", "Update request failed."]);
    assert.match(said[2], /^Cannot reach the panel: /);
    assert.deepEqual(said.slice(3), [">>> INITIALIZING SYSTEM UPDATE...", "Update request failed.", "boom"]);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("about page on a 390-pixel phone: no sideways scrolling", async () => {
  const { context, page, errors } = await openAbout(PHONE);
  try {
    assert.equal(await pageScrollWidth(page), PHONE.width);
    const box = await page.locator("#about-specs").boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= PHONE.width, JSON.stringify(box));
    await screenshot(page, "about-phone");
    await page.locator("#app-root").evaluate((el) => {
      el.scrollTop = el.scrollHeight;
    });
    await screenshot(page, "about-phone-end");
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
