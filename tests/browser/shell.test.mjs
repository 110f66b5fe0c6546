// The page shell and the login page in a real browser against the real binary.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { TEST_USER } from "../lib/panel.mjs";
import {
  launchBrowser,
  startOtpPanel,
  openPage,
  sessionFor,
  screenshot,
  pageScrollWidth,
  DESKTOP,
  PHONE,
  answerDialog,
  dialogText,
  waitForText,
} from "./helpers.mjs";

const NAV = [
  ["[1] SYSTEM INSTALL", "/"],
  ["[2] FILE MANAGER", "/files"],
  ["[3] NGINX MANAGER", "/nginx"],
  ["[4] MYSQL MANAGER", "/mysql"],
  ["[5] PHP MANAGER", "/php"],
  ["[6] LOG EXPLORER", "/logs"],
  ["[7] FIREWALL CTRL", "/firewall"],
  ["[8] PROCESS LITE", "/processes"],
  ["[9] SYSTEM UPDATES", "/updates"],
  ["[10] SERVICE MANAGER", "/services"],
  ["[11] CRON JOBS", "/cron"],
  ["[12] SCRIPTS", "/scripts"],
  ["[13] SYSTEM ABOUT", "/about"],
  ["[14] JOBS", "/jobs"],
  ["[15] SECURITY", "/security"],
  ["[16] FLEET", "/fleet"],
  ["[17] TERMINAL", "/terminal"],
];
const PLACEHOLDER = "// Ready for commands...";

let panel, browser;

before(async () => {
  panel = await startOtpPanel();
  assert.ok(panel.otp, `no one-time password in the banner:\n${panel.output()}`);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await panel?.stop();
});

test("login form: a wrong password shows the error, the one-time password opens the shell", async () => {
  const { context, page, errors } = await openPage(browser, panel);
  const logins = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname === "/api/login") logins.push(r);
  });

  await page.goto("/login");
  assert.equal(await page.locator(".login-title").innerText(), "Vantorel");
  assert.equal(await page.locator(".login-subtitle").innerText(), "ACCESS_RESTRICTED // LOGIN_REQUIRED");
  const user = page.getByLabel("USERNAME");
  const pass = page.getByLabel("PASSWORD");
  const button = page.getByRole("button", { name: "Authenticate" });
  const errorBox = page.locator("#login-error");
  assert.equal(await user.getAttribute("placeholder"), TEST_USER);
  assert.equal(await errorBox.isVisible(), false);
  // Without a session there is no shell and no live log connection.
  assert.equal(await page.locator(".app-header, .sidebar, #terminal-output").count(), 0);
  await screenshot(page, "login");

  // An empty field sends nothing.
  await user.fill(TEST_USER);
  await button.click();
  await page.keyboard.press("Enter");
  assert.equal(logins.length, 0);

  await pass.fill("definitely wrong");
  await page.keyboard.press("Enter");
  await errorBox.waitFor({ state: "visible" });
  assert.equal(await errorBox.innerText(), "Wrong user name or password (INVALID_CREDENTIALS)");
  assert.equal(await button.innerText(), "Authenticate");
  assert.equal(await button.isEnabled(), true);
  const sent = logins[0];
  assert.equal(sent.headers()["content-type"], "application/json");
  assert.deepEqual(sent.postDataJSON(), { username: TEST_USER, password: "definitely wrong" });
  await screenshot(page, "login-error");

  // Typing hides the error again.
  await pass.fill("");
  assert.equal(await errorBox.isVisible(), false);

  await pass.fill(panel.otp);
  await Promise.all([page.waitForURL("/"), button.click()]);
  assert.equal(await page.locator("#header-user").innerText(), TEST_USER);
  const header = await page.locator(".app-header").innerText();
  for (const text of ["Vantorel", "// v1.0", "USER:", "SYSTEM:", "LINUX_AMD64", "LOGOUT"]) {
    assert.ok(header.includes(text), `header lacks ${text}: ${header}`);
  }
  assert.equal(await page.getByRole("link", { name: "LOGOUT" }).getAttribute("href"), "/api/logout");
  const links = await page
    .locator(".sidebar a")
    .evaluateAll((as) => as.map((a) => [a.innerText.trim(), a.getAttribute("href")]));
  assert.deepEqual(links, NAV);
  assert.equal(await page.locator("#app-root").count(), 1);
  assert.equal(await page.locator(".terminal-caption").innerText(), "TERMINAL OUTPUT >>");
  assert.equal(await page.locator("#terminal-output").innerText(), PLACEHOLDER);
  assert.equal(await page.title(), "Vantorel // God Mode");
  await screenshot(page, "index");
  assert.deepEqual(errors, []);
  await context.close();
});

test("login form: button shows Verifying... and a failed request says the panel cannot be reached", async () => {
  const { context, page, errors } = await openPage(browser, panel);
  await page.goto("/login");
  let duringRequest;
  await page.route("**/api/login", async (route) => {
    const button = page.locator("#login-button");
    duringRequest = { text: await button.innerText(), enabled: await button.isEnabled() };
    await route.abort("connectionrefused");
  });
  await page.getByLabel("USERNAME").fill(TEST_USER);
  await page.getByLabel("PASSWORD").fill("whatever");
  await page.getByRole("button", { name: "Authenticate" }).click();
  await page.locator("#login-error").waitFor({ state: "visible" });
  assert.deepEqual(duringRequest, { text: "Verifying...", enabled: false });
  assert.equal(await page.locator("#login-error").innerText(), "Cannot reach the panel (CONNECTION_ERROR)");
  assert.equal(await page.locator("#login-button").innerText(), "Authenticate");
  assert.equal(await page.locator("#login-button").isEnabled(), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test("login form: the error box shows the reply's code, with its words before it", async (t) => {
  const { context, page, errors } = await openPage(browser, panel);
  t.after(() => context.close());
  await page.goto("/login");
  const cases = [
    {
      name: "a body the server rejects",
      status: 400,
      type: "application/json",
      body: '{"status":"error","message":"INVALID_REQUEST"}\n',
      shown: "The request was not understood (INVALID_REQUEST)",
    },
    {
      name: "a code the page has no words for",
      status: 403,
      type: "application/json",
      body: '{"status":"error","message":"SOMETHING_NEW"}\n',
      shown: "SOMETHING_NEW",
    },
    {
      name: "no message",
      status: 401,
      type: "application/json",
      body: '{"status":"error"}\n',
      shown: "Login failed (AUTHENTICATION_FAILED)",
    },
    {
      name: "a reply that is not JSON",
      status: 502,
      type: "text/html",
      body: "<h1>Bad Gateway</h1>",
      shown: "The panel's answer was not understood (CONNECTION_ERROR)",
    },
  ];
  for (const c of cases) {
    await page.route(
      "**/api/login",
      (route) => route.fulfill({ status: c.status, contentType: c.type, body: c.body }),
      { times: 1 },
    );
    await page.getByLabel("USERNAME").fill(TEST_USER);
    await page.getByLabel("PASSWORD").fill("whatever");
    await page.getByRole("button", { name: "Authenticate" }).click();
    await waitForText(page.locator("#login-error"), c.shown);
    assert.equal(await page.locator("#login-button").innerText(), "Authenticate", c.name);
  }
  // The real server, with a body it cannot read.
  await page.route("**/api/login", (route) => route.continue({ postData: '{"username":' }), { times: 1 });
  await page.getByRole("button", { name: "Authenticate" }).click();
  await waitForText(page.locator("#login-error"), "The request was not understood (INVALID_REQUEST)");
  assert.deepEqual(errors, []);
});

test("login form: a throttled address is told how long to wait, in words", async () => {
  // Own panel: the failures below lock out this machine's address.
  const own = await startOtpPanel();
  const { context, page, errors } = await openPage(browser, own);
  const failLogin = async () =>
    (
      await fetch(`${own.url}/api/login`, {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ username: TEST_USER, password: "wrong" }),
      })
    ).status;
  try {
    // The browser's attempt is passed on to the server only once the address is
    // refused, so it meets the real refusal however slow the steps before were.
    // Should the refusal run out first, the attempt counts as one more failure,
    // which starts a refusal twice as long, and it is passed on again.
    const statuses = [];
    await page.route("**/api/login", async (route) => {
      for (let round = 0; round < 10; round++) {
        while ((await failLogin()) !== 429);
        const response = await route.fetch();
        statuses.push(response.status());
        if (response.status() === 429) return route.fulfill({ response });
      }
      return route.abort();
    });
    await page.goto("/login");
    await page.getByLabel("USERNAME").fill(TEST_USER);
    await page.getByLabel("PASSWORD").fill("wrong again");
    await page.getByRole("button", { name: "Authenticate" }).click();
    await page.locator("#login-error").waitFor({ state: "visible" });
    assert.equal(statuses.at(-1), 429, `statuses ${statuses}`);
    assert.match(
      await page.locator("#login-error").innerText(),
      /^Too many attempts, try again in \d+ s \(TOO_MANY_ATTEMPTS\)$/,
    );
    assert.equal(await page.locator("#login-button").innerText(), "Authenticate");
    assert.equal(await page.locator("#login-button").isEnabled(), true);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await own.stop();
  }
});

test("terminal panel: markup is shown as text; CLEAR_LOGS() keeps the live stream open", async () => {
  const { context, page, errors } = await openPage(browser, panel, { session: await sessionFor(panel) });
  const mark = panel.stdout().length;
  await page.goto("/");
  await page.waitForFunction(() => window.logStream?.readyState === EventSource.OPEN);
  await panel.waitFor(/\[SSE\] New Client Connected/, 300000, mark);

  const out = page.locator("#terminal-output");
  await page.evaluate(() => log("<b>x</b>"));
  assert.equal(await out.locator("b").count(), 0);
  assert.equal(await out.innerText(), "<b>x</b>");

  await page.getByRole("button", { name: "CLEAR_LOGS()" }).click();
  assert.equal(await out.innerText(), PLACEHOLDER);
  assert.equal(await page.evaluate(() => window.logStream.readyState), 1); // OPEN

  await page.evaluate(() => log("after clear"));
  assert.equal(await out.innerText(), "after clear");
  // The server still holds the same client: no disconnect was logged.
  assert.doesNotMatch(panel.stdout().slice(mark), /Client Disconnected/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('live log messages go to the panel as text and out as "terminal-msg" events', async () => {
  // Nothing in the server core emits a log line on request, so the first
  // connection gets a recorded stream in the server's wire format; later
  // reconnects reach the real server.
  const { context, page, errors } = await openPage(browser, panel, { session: await sessionFor(panel) });
  let served = false;
  await page.route("**/api/logs", async (route) => {
    if (served) return route.continue();
    served = true;
    await route.fulfill({
      status: 200,
      headers: { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" },
      // The third event is the server's form of "10%\r50%\r100% done": a
      // progress line whose carriage returns would end a field in the browser.
      body:
        ": heartbeat\n\ndata: <i>markup</i> & more\n\ndata: [STDOUT] step one\ndata: [STDOUT] step two\n\n" +
        "data: 10%\ndata: 50%\ndata: 100% done\n\n",
    });
  });
  await page.addInitScript(() => {
    window.seen = [];
    window.addEventListener("terminal-msg", (e) => window.seen.push(e.detail));
  });
  await page.goto("/");
  await page.waitForFunction(() => window.seen.length >= 3);
  const expected = ["<i>markup</i> & more", "[STDOUT] step one\n[STDOUT] step two", "10%\n50%\n100% done"];
  assert.deepEqual(await page.evaluate(() => window.seen), expected);
  const lines = page.locator("#terminal-output .terminal-line");
  assert.deepEqual(await lines.allTextContents(), expected);
  // The whole progress line is one terminal entry, each state on its own row, the last one at the bottom.
  assert.deepEqual((await lines.nth(2).innerText()).split("\n"), ["10%", "50%", "100% done"]);
  assert.equal(await page.locator("#terminal-output i").count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

test("failure lines are drawn in the error colour; other lines keep the terminal colour", async () => {
  const { context, page, errors } = await openPage(browser, panel, { session: await sessionFor(panel) });
  let served = false;
  const lines = [
    ["ERROR: certbot could not get a certificate for a.test: timeout", true],
    ["web1: UNREACHABLE: ssh: connect to host 10.0.0.5 port 22: No route to host", true],
    ["web2: ok", false],
    [">>> Update failed: exit status 100\nOutput: E: Sub-process /usr/bin/dpkg returned an error code (1)", true],
    [">>> Firewall: ufw refused the change:\nERROR: Bad port", true],
    ["=== SCRIPT FAILED: exit status 1 ===", true],
    ["Reading package lists...", false],
    [">>> System updated successfully", false],
    [">>> Check done: 1 of 2 reachable", false],
  ];
  await page.route("**/api/logs", async (route) => {
    if (served) return route.continue();
    served = true;
    await route.fulfill({
      status: 200,
      headers: { "Content-Type": "text/event-stream", "Cache-Control": "no-cache" },
      body: lines
        .map(
          ([text]) =>
            text
              .split("\n")
              .map((l) => `data: ${l}\n`)
              .join("") + "\n",
        )
        .join(""),
    });
  });
  await page.goto("/");
  const shown = page.locator("#terminal-output .terminal-line");
  await page.waitForFunction(
    (n) => document.querySelectorAll("#terminal-output .terminal-line").length >= n,
    lines.length,
  );
  const drawn = await shown.evaluateAll((els) =>
    els.map((el) => [el.textContent, el.classList.contains("terminal-failure"), getComputedStyle(el).color]),
  );
  assert.deepEqual(
    drawn.map(([text, failure]) => [text, failure]),
    lines,
  );
  const red = drawn.find(([, failure]) => failure)[2],
    green = drawn.find(([, failure]) => !failure)[2];
  assert.notEqual(red, green);
  await screenshot(page, "terminal-failure-lines");
  assert.deepEqual(errors, []);
  await context.close();
});

test("an expired session is said in words with a link to log in again; the code is kept", async () => {
  const session = await sessionFor(panel);
  const { context, page, errors } = await openPage(browser, panel, { session, viewport: DESKTOP });
  try {
    await page.goto("/processes");
    await page.locator("#processes-app tbody tr[data-pid]").first().waitFor();
    // The session ends behind the page's back; its next request is refused.
    await fetch(`${panel.url}/api/logout`, { headers: { Cookie: session }, redirect: "manual" });
    const reply = await page.evaluate(async () => (await import("/static/api.js")).api("/api/processes"));
    assert.equal(reply.status, 401);
    assert.equal(reply.message, "Your session has expired (SESSION_EXPIRED): log in again");
    const bar = page.locator("#session-expired");
    await bar.waitFor();
    assert.match(await bar.innerText(), /^Your session has expired \(SESSION_EXPIRED\)/);
    await screenshot(page, "session-expired");
    await bar.getByRole("link", { name: "LOG IN AGAIN" }).click();
    await page.waitForURL((url) => url.pathname === "/login");
    await page.locator(".login-card").waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test("/login with a session shows the login card over the full shell", async () => {
  const { context, page, errors } = await openPage(browser, panel, { session: await sessionFor(panel) });
  await page.goto("/login");
  assert.equal(new URL(page.url()).pathname, "/login");
  assert.equal(await page.locator(".sidebar a").count(), NAV.length);
  assert.equal(await page.locator(".login-card").isVisible(), true);
  // The overlay covers the shell: a sidebar link is not what the pointer would hit.
  const hit = await page.evaluate(() => {
    const link = document.querySelector(".sidebar a");
    const r = link.getBoundingClientRect();
    const el = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);
    return el.closest(".login-overlay") !== null;
  });
  assert.equal(hit, true);
  await screenshot(page, "login-over-shell");
  assert.deepEqual(errors, []);
  await context.close();
});

test("sse.js: connectSSE reports errors, closeSSE closes, named events reach their handlers", async () => {
  const { context, page, errors } = await openPage(browser, panel, { session: await sessionFor(panel) });
  await page.route("**/named-events", (route) =>
    route.fulfill({
      status: 200,
      headers: { "Content-Type": "text/event-stream" },
      body: "event: done\ndata: finished\n\n",
    }),
  );
  const consoleErrors = [];
  page.on("console", (m) => {
    if (m.type() === "error") consoleErrors.push(m.text());
  });
  await page.goto("/");
  const result = await page.evaluate(async () => {
    const sse = await import("/static/sse.js");
    // The live log stream opens; closeSSE closes it.
    const live = await new Promise((resolve) => {
      const s = sse.connectSSE("/api/logs", () => {});
      s.onopen = () => resolve(s);
    });
    sse.closeSSE(live);
    sse.closeSSE(null);
    // A page path is no event stream: the error callback runs.
    const failed = await new Promise((resolve) => {
      const s = sse.connectSSE(
        "/no/such/stream",
        () => {},
        () => {
          sse.closeSSE(s);
          resolve(true);
        },
      );
    });
    const named = await new Promise((resolve) => {
      const s = sse.connectSSEWithEvents("/named-events", {
        done: (data, event) => {
          sse.closeSSE(s);
          resolve([data, event.type]);
        },
      });
    });
    return { closed: live.readyState === EventSource.CLOSED, failed, named };
  });
  assert.deepEqual(result, { closed: true, failed: true, named: ["finished", "done"] });
  assert.ok(
    consoleErrors.some((t) => t.startsWith("SSE Error:")),
    JSON.stringify(consoleErrors),
  );
  assert.deepEqual(errors, []);
  await context.close();
});

test("phone 390x844: log in, navigate through the drawer, fold the terminal, nothing scrolls sideways", async () => {
  const { context, page, errors } = await openPage(browser, panel, { viewport: PHONE });
  const noSideways = async (where) => {
    assert.ok((await pageScrollWidth(page)) <= PHONE.width, `${where} is wider than the phone`);
  };
  await page.goto("/login");
  await noSideways("/login");
  await screenshot(page, "phone-login");
  await page.getByLabel("USERNAME").fill(TEST_USER);
  await page.getByLabel("PASSWORD").fill(panel.otp);
  await Promise.all([page.waitForURL("/"), page.getByRole("button", { name: "Authenticate" }).click()]);

  // The whole header is on screen; the navigation waits behind the menu button.
  const menu = page.getByRole("button", { name: "Navigation menu" });
  const sidebar = page.locator("#sidebar");
  const logout = await page.getByRole("link", { name: "LOGOUT" }).boundingBox();
  assert.ok(logout.x >= 0 && logout.x + logout.width <= PHONE.width, JSON.stringify(logout));
  assert.equal(await page.locator("#header-user").isVisible(), true);
  assert.equal(await menu.getAttribute("aria-controls"), "sidebar");
  assert.equal(await menu.getAttribute("aria-expanded"), "false");
  assert.equal(await sidebar.isVisible(), false);
  await noSideways("/");
  await screenshot(page, "phone-index");

  // Escape closes the drawer and hands the focus back to the menu button.
  await menu.click();
  await sidebar.waitFor();
  assert.equal(await menu.getAttribute("aria-expanded"), "true");
  await screenshot(page, "phone-drawer");
  await page.keyboard.press("Escape");
  await sidebar.waitFor({ state: "hidden" });
  assert.equal(await menu.getAttribute("aria-expanded"), "false");
  assert.equal(await menu.evaluate((el) => el === document.activeElement), true);

  // So does a click beside it.
  await menu.click();
  await sidebar.waitFor();
  await page.mouse.click(PHONE.width - 10, PHONE.height / 2);
  await sidebar.waitFor({ state: "hidden" });
  assert.equal(await menu.getAttribute("aria-expanded"), "false");

  // A link closes it and goes to its page.
  await menu.click();
  await Promise.all([page.waitForURL("/processes"), page.getByRole("link", { name: "[8] PROCESS LITE" }).click()]);
  assert.equal(await sidebar.isVisible(), false);
  await page.locator("#processes-app tbody tr[data-pid]").first().waitFor();
  await noSideways("/processes");

  // The rows, drawn as cards, scroll inside their panel, which fits the page area; nothing goes sideways.
  const table = await page.locator("#processes-app .table-wrap").evaluate((wrap) => {
    wrap.scrollTop = wrap.scrollHeight;
    wrap.scrollLeft = wrap.scrollWidth;
    const box = wrap.getBoundingClientRect();
    return {
      sideways: wrap.scrollLeft > 0,
      down: wrap.scrollTop > 0,
      fitsArea: box.height <= document.getElementById("app-root").clientHeight,
      inside: box.left >= 0 && box.right <= window.innerWidth,
    };
  });
  assert.deepEqual(table, { sideways: false, down: true, fitsArea: true, inside: true });
  await page.locator("#processes-app .table-wrap").evaluate((wrap) => {
    wrap.scrollTop = 0;
    wrap.scrollLeft = 0;
  });

  // The terminal folds to its title bar and gives the page area its room;
  // lines that arrive meanwhile are counted on the bar.
  const fold = page.getByRole("button", { name: "Terminal panel" });
  const output = page.locator("#terminal-output");
  const unread = page.locator("#terminal-unread");
  const areaHeight = () => page.locator("#app-root").evaluate((el) => el.clientHeight);
  assert.equal(await fold.getAttribute("aria-controls"), "terminal-output");
  assert.equal(await fold.getAttribute("aria-expanded"), "true");
  const unfolded = await areaHeight();
  await fold.click();
  await output.waitFor({ state: "hidden" });
  assert.equal(await fold.getAttribute("aria-expanded"), "false");
  assert.equal(await page.locator(".terminal-caption").isVisible(), true);
  assert.equal(await page.getByRole("button", { name: "CLEAR_LOGS()" }).isVisible(), true);
  assert.ok((await areaHeight()) > unfolded);
  await page.evaluate(() => {
    log("first");
    log("second");
  });
  assert.equal(await unread.innerText(), "2 NEW");
  await noSideways("/processes, terminal folded");
  await screenshot(page, "phone-terminal-folded");

  // The fold holds on the next page; opening shows the lines and drops the count.
  await page.reload();
  assert.equal(await fold.getAttribute("aria-expanded"), "false");
  assert.equal(await output.isVisible(), false);
  await page.evaluate(() => log("while folded"));
  await fold.click();
  await output.waitFor();
  assert.equal(await fold.getAttribute("aria-expanded"), "true");
  assert.equal(await unread.isVisible(), false);
  assert.equal(await output.innerText(), "while folded");
  assert.equal(await areaHeight(), unfolded);
  await page.locator("#processes-app tbody tr[data-pid]").first().waitFor();
  await noSideways("/processes");
  await screenshot(page, "phone-processes");
  assert.deepEqual(errors, []);
  await context.close();
});

test("desktop 1366x768: the sidebar stays in place, the terminal folds and the fold is kept for the next page", async () => {
  const { context, page, errors } = await openPage(browser, panel, {
    session: await sessionFor(panel),
    viewport: DESKTOP,
  });
  await page.goto("/processes");
  await page.locator("#processes-app tbody tr[data-pid]").first().waitFor();
  assert.equal(await page.locator("#sidebar").isVisible(), true);
  assert.equal(await page.locator("#menu-toggle").isVisible(), false);
  const sidebar = await page.locator("#sidebar").boundingBox();
  assert.deepEqual([sidebar.x, sidebar.width], [0, 260]);
  assert.equal(await page.locator(".app-header").evaluate((el) => el.offsetHeight), 60);
  assert.equal(await page.locator(".terminal").evaluate((el) => el.offsetHeight), 220);
  assert.ok((await pageScrollWidth(page)) <= DESKTOP.width);
  await screenshot(page, "desktop-processes");

  // Folded, the page area takes the room; the next page opens folded.
  const fold = page.getByRole("button", { name: "Terminal panel" });
  const area = () => page.locator("#app-root").evaluate((el) => el.clientHeight);
  const unfolded = await area();
  await fold.click();
  assert.equal(await fold.getAttribute("aria-expanded"), "false");
  assert.equal(await page.locator("#terminal-output").isVisible(), false);
  assert.ok((await area()) > unfolded + 150, "the page area grows by the panel");
  await page.goto("/logs");
  assert.equal(await fold.getAttribute("aria-expanded"), "false");
  await screenshot(page, "desktop-terminal-folded");
  await fold.click();
  assert.equal(await page.locator("#terminal-output").isVisible(), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test("the shared dialog answers what was clicked, Escape cancels; api.js gives one shape for every outcome", async () => {
  const { context, page, errors } = await openPage(browser, panel, {
    session: await sessionFor(panel),
    viewport: PHONE,
  });
  await page.goto("/about");
  await page.evaluate(async () => {
    const dialog = await import("/static/dialog.js");
    window.answers = [];
    window.askOnce = (q) => dialog.ask(q).then((a) => window.answers.push(a));
    window.confirmOnce = (q) => dialog.confirmAction(q).then((a) => window.answers.push(a));
  });
  const answers = () => page.evaluate(() => window.answers);

  await page.evaluate(
    () => void window.confirmOnce({ title: "STOP SERVICE", message: "Stop nginx?", confirm: "STOP" }),
  );
  assert.equal(await dialogText(page), "Stop nginx?");
  await screenshot(page, "phone-dialog");
  assert.ok((await pageScrollWidth(page)) <= PHONE.width);
  await answerDialog(page, "STOP");
  await page.evaluate(
    () =>
      void window.askOnce({
        title: "FILE EXISTS",
        message: "a.txt exists",
        buttons: [
          { label: "REPLACE", value: "replace" },
          { label: "SKIP", value: "skip", kind: "ghost" },
        ],
      }),
  );
  await answerDialog(page, "SKIP");
  await page.evaluate(() => void window.confirmOnce({ title: "DELETE", message: "Delete it?" }));
  await dialogText(page);
  await page.keyboard.press("Escape");
  await page.evaluate(() => void window.confirmOnce({ title: "DELETE", message: "Delete it?" }));
  await answerDialog(page, "CANCEL");
  await page.waitForFunction(() => window.answers.length === 4);
  assert.deepEqual(await answers(), [true, "skip", false, false]);

  const replies = await page.evaluate(async () => {
    const { api } = await import("/static/api.js");
    const pick = ({ ok, status, message }) => ({ ok, status, message });
    return [
      pick(await api("/api/services", { action: "start", name: "bad name!" })),
      pick(await api("/api/login", { username: "nobody", password: "wrong", totp: "" })),
      pick(await api("/api/files", undefined, { method: "PUT" })),
      pick(await api("http://127.0.0.1:1/")),
    ];
  });
  assert.equal(replies[0].ok, false);
  assert.match(replies[0].message, /name/i);
  assert.deepEqual(replies[1], { ok: false, status: 401, message: "Wrong user name or password" });
  assert.deepEqual(replies[2], { ok: false, status: 405, message: "Method not allowed" });
  assert.match(replies[3].message, /^Cannot reach the panel: /);

  // A fixed sentence with the server's words beside it, each on a line of its own.
  const shown = await page.evaluate(async () => {
    const { withDetails } = await import("/static/api.js");
    return [
      withDetails({
        message: "Failed to stop x: exit status 5",
        data: { status: "error", output: "Unit x.service not loaded." },
      }),
      withDetails({ message: "Failed to save config.", data: { status: "error", detail: "disk full" } }),
      withDetails({ message: "Found 2 cron jobs", data: { status: "success" } }),
      withDetails({ message: "Cannot reach the panel: x", data: null }),
      withDetails({ message: "same", data: { output: "same" } }),
    ];
  });
  assert.deepEqual(shown, [
    "Failed to stop x: exit status 5\nUnit x.service not loaded.",
    "Failed to save config.\ndisk full",
    "Found 2 cron jobs",
    "Cannot reach the panel: x",
    "same",
  ]);
  assert.deepEqual(
    errors.filter((e) => !/127\.0\.0\.1:1|Failed to load resource|connect-src/.test(e)),
    [],
  );
  await context.close();
});
