// /api/cron and /cron against the real crontab, on the sandbox's private
// spool: listing, adding, deleting and toggling, as `crontab -l` then shows.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { startPanel, login, request, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

const skip = !process.env.VT_SANDBOX && "changes root's crontab: runs inside tests/sandbox/run only";

function crontab(...args) {
  const input = args.at(-1)?.text;
  if (input !== undefined) args = args.slice(0, -1);
  return spawnSync("crontab", args, { encoding: "utf8", input, timeout: 60_000 });
}
const install = (text) => assert.equal(crontab("-", { text }).status, 0);
const installed = () => crontab("-l").stdout;
const removeCrontab = () => crontab("-r");

// Root's crontab: the key its previous versions are kept under.
const HISTORY = "history/%2Fvar%2Fspool%2Fcron%2Fcrontabs%2Froot";

let panel, cookie, stateDir;
before(async () => {
  if (skip) return;
  removeCrontab();
  stateDir = mkdtempSync(join(tmpdir(), "vt-cron-state-"));
  panel = await startPanel({ env: { SUDO_USER: TEST_USER, VT_STATE_DIR: stateDir } });
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  await panel?.stop();
  if (!skip) removeCrontab();
  if (stateDir) rmSync(stateDir, { recursive: true, force: true });
});

async function api(body, { method = "POST", session = cookie } = {}) {
  const res = await request(panel, "/api/cron", {
    method,
    headers: { ...(session ? { Cookie: session } : {}), "Content-Type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  assert.equal(res.headers["content-type"], "application/json");
  return { status: res.status, text: res.text, json: JSON.parse(res.text) };
}

const job = (fields) => ({ minute: "*", hour: "*", day: "*", month: "*", weekday: "*", ...fields });

test("listing: a missing crontab, settings only, and jobs with their line numbers", { skip }, async () => {
  removeCrontab();
  let res = await api({ action: "list" });
  assert.equal(res.status, 200);
  // user: the start-up account; crontab_user: the account whose crontab it is.
  assert.equal(
    res.text,
    `{"status":"success","message":"No crontab found for user","user":"${TEST_USER}","crontab_user":"root"}\n`,
  );

  install("# settings only\nSHELL=/bin/bash\n\nPATH=/usr/bin:/bin\n");
  res = await api({ action: "list" });
  // The settings are listed (read-only) apart from the jobs.
  assert.equal(
    res.text,
    `{"status":"success","message":"Found 0 cron jobs","environment":[${[
      '{"name":"SHELL","value":"/bin/bash","raw":"SHELL=/bin/bash"}',
      '{"name":"PATH","value":"/usr/bin:/bin","raw":"PATH=/usr/bin:/bin"}',
    ].join(",")}],"user":"${TEST_USER}","crontab_user":"root"}\n`,
  );

  install("MAILTO=root\n\n5 4 * * 1   /usr/bin/backup  --full <&>\n#0 2 * * * /usr/bin/off\n# 0 3 * * * a comment\n");
  res = await api({ action: "list" });
  assert.deepEqual(res.json, {
    status: "success",
    message: "Found 2 cron jobs",
    jobs: [
      {
        id: "job_2",
        minute: "5",
        hour: "4",
        day: "*",
        month: "*",
        weekday: "1",
        command: "/usr/bin/backup  --full <&>",
        comment: "",
        enabled: true,
        raw: "5 4 * * 1   /usr/bin/backup  --full <&>",
      },
      {
        id: "job_3",
        minute: "0",
        hour: "2",
        day: "*",
        month: "*",
        weekday: "*",
        command: "/usr/bin/off",
        comment: "",
        enabled: false,
        raw: "#0 2 * * * /usr/bin/off",
      },
    ],
    environment: [{ name: "MAILTO", value: "root", raw: "MAILTO=root" }],
    user: TEST_USER, // the start-up account
    crontab_user: "root", // the account whose crontab it is, not the one logged in
  });
  assert.match(res.text, /--full \\u003c\\u0026\\u003e/);
});

test("adding: to no crontab, enabled or not, and the log line", { skip }, async () => {
  removeCrontab();
  let from = panel.stdout().length;
  let res = await api({ action: "add", jobs: [job({ minute: "*/5", command: "echo  one", enabled: true })] });
  assert.deepEqual(res.json, { status: "success", message: "Cron job added successfully" });
  assert.equal(installed(), "*/5 * * * * echo  one\n");
  await panel.waitFor(/>>> Added cron job: \*\/5 \* \* \* \* echo {2}one\n/, 5000, from);

  // Absent `enabled` writes a disabled entry; only the first job counts.
  from = panel.stdout().length;
  res = await api({ action: "add", jobs: [job({ hour: "3", command: "two" }), job({ command: "ignored" })] });
  assert.equal(res.json.status, "success");
  assert.equal(installed(), "*/5 * * * * echo  one\n#* 3 * * * two\n");
  await panel.waitFor(/>>> Added cron job: #\* 3 \* \* \* two\n/, 5000, from);
  const listed = (await api({ action: "list" })).json.jobs;
  assert.deepEqual(
    listed.map((j) => [j.id, j.enabled, j.command]),
    [
      ["job_0", true, "echo  one"],
      ["job_1", false, "two"],
    ],
  );

  // A blank last line stays; the new job comes after it.
  install("0 1 * * * first\n\n");
  await api({ action: "add", jobs: [job({ command: "second", enabled: true })] });
  assert.equal(installed(), "0 1 * * * first\n\n* * * * * second\n");
});

test(
  "a crontab that crontab refuses: its own words in the reply and the log line, nothing changed",
  { skip },
  async () => {
    // A line written into the spool by hand, which crontab would never install.
    const spool = "/var/spool/cron/crontabs/root";
    install("0 1 * * * first\n");
    writeFileSync(spool, readFileSync(spool, "utf8") + "not a cron line\n");
    const from = panel.stdout().length;
    const res = await api({ action: "add", jobs: [job({ command: "second", enabled: true })] });
    assert.equal(res.json.status, "error");
    // The exit status in the message; crontab's words beside it and after it in the log line.
    assert.equal(res.json.message, "Failed to add cron job: exit status 1");
    assert.match(res.json.output, /\berrors in crontab file, can't install\.$/);
    await panel.waitFor(
      />>> Failed to add cron job: exit status 1\n.*errors in crontab file, can't install\./s,
      5000,
      from,
    );
    assert.equal(installed(), "0 1 * * * first\nnot a cron line\n");
    removeCrontab();
  },
);

test("schedule fields are checked before crontab runs: 400 naming the field, nothing written", { skip }, async (t) => {
  install("0 1 * * * keep\n");
  const cases = [
    {
      field: "minute",
      job: job({ minute: "99" }),
      message: "Invalid minute: 99 (use 0-59, *, lists, ranges and steps such as 1,5 1-5 */10)",
    },
    // Once written as an environment line for every later job.
    { field: "minute", job: job({ minute: "PATH=/tmp/evil:/usr/bin" }) },
    { field: "minute", job: job({ minute: "" }) },
    { field: "minute", job: job({ minute: "@sometimes" }) },
    { field: "hour", job: job({ hour: "24" }) },
    { field: "hour", job: job({ minute: "@daily", hour: "3" }) },
    { field: "day", job: job({ day: "0" }) },
    { field: "month", job: job({ month: "foo" }) },
    { field: "weekday", job: job({ weekday: "1-9" }) },
    { field: "weekday", job: job({ weekday: "* *" }) },
    { field: "command", job: job({ command: "" }) },
  ];
  for (const c of cases) {
    c.job.command ??= "x";
    c.job.enabled = true;
    await t.test(`${c.field} ${JSON.stringify(c.job[c.field])}`, async () => {
      const res = await api({ action: "add", jobs: [c.job] });
      assert.equal(res.status, 400, res.text);
      assert.equal(res.json.status, "error");
      assert.ok(res.json.message.startsWith(`Invalid ${c.field}: `), res.json.message);
      if (c.message) assert.equal(res.json.message, c.message);
      assert.equal(installed(), "0 1 * * * keep\n");
    });
  }
});

test("@-forms are added and listed as written; environment lines are listed, never as jobs", { skip }, async () => {
  install('MAILTO=root\nFOO = "two words"\n#BAR=1 * * * * x\n0 1 * * * keep\n');
  let res = await api({ action: "add", jobs: [job({ minute: "@daily", command: "/usr/bin/nightly", enabled: true })] });
  assert.deepEqual(res.json, { status: "success", message: "Cron job added successfully" });
  res = await api({
    action: "add",
    jobs: [{ minute: "@reboot", hour: "", day: "", month: "", weekday: "", command: "boot", enabled: true }],
  });
  assert.equal(res.json.status, "success");
  res = await api({
    action: "add",
    jobs: [job({ minute: "*/10", hour: "9-17", weekday: "mon-fri", month: "jan,jul", command: "work", enabled: true })],
  });
  assert.equal(res.json.status, "success");
  assert.equal(
    installed(),
    'MAILTO=root\nFOO = "two words"\n#BAR=1 * * * * x\n0 1 * * * keep\n@daily /usr/bin/nightly\n@reboot boot\n*/10 9-17 * jan,jul mon-fri work\n',
  );
  res = await api({ action: "list" });
  assert.deepEqual(res.json.environment, [
    { name: "MAILTO", value: "root", raw: "MAILTO=root" },
    { name: "FOO", value: '"two words"', raw: 'FOO = "two words"' },
  ]);
  assert.deepEqual(
    res.json.jobs.map((j) => [j.id, j.minute, j.hour, j.command]),
    [
      ["job_3", "0", "1", "keep"],
      ["job_4", "@daily", "", "/usr/bin/nightly"],
      ["job_5", "@reboot", "", "boot"],
      ["job_6", "*/10", "9-17", "work"],
    ],
  );
  // An @-form switches off and on like any job.
  await api({ action: "toggle", id: "job_4" });
  assert.match(installed(), /^#@daily \/usr\/bin\/nightly$/m);
  assert.equal((await api({ action: "list" })).json.jobs[1].enabled, false);
});

test("each change keeps the crontab it replaced, 0600, the newest first", { skip }, async () => {
  rmSync(join(stateDir, HISTORY), { recursive: true, force: true });
  removeCrontab();
  await api({ action: "add", jobs: [job({ command: "first", enabled: true })] }); // no crontab yet: nothing to keep
  assert.equal(existsSync(join(stateDir, HISTORY)), false);
  await api({ action: "add", jobs: [job({ command: "second", enabled: true })] });
  await api({ action: "delete", id: "job_0" });
  const folder = join(stateDir, HISTORY);
  const versions = readdirSync(folder).sort((a, b) => (BigInt(b) > BigInt(a) ? 1 : -1));
  assert.equal(versions.length, 2);
  assert.equal(readFileSync(join(folder, versions[0]), "utf8"), "* * * * * first\n* * * * * second\n");
  assert.equal(readFileSync(join(folder, versions[1]), "utf8"), "* * * * * first\n");
  for (const v of versions) assert.equal(statSync(join(folder, v)).mode & 0o777, 0o600);
  assert.equal(installed(), "* * * * * second\n");
});

test("line breaks in a job are refused with 400 and nothing is written", { skip }, async (t) => {
  install("0 1 * * * keep\n");
  const cases = [
    { name: "command", job: job({ command: "a\n* * * * * evil", enabled: true }) },
    { name: "minute", job: job({ minute: "*\n* * * * * evil", command: "x", enabled: true }) },
    { name: "carriage return in the weekday", job: job({ weekday: "*\r", command: "x", enabled: true }) },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const res = await api({ action: "add", jobs: [c.job] });
      assert.equal(res.status, 400);
      assert.equal(res.text, '{"status":"error","message":"Invalid job: fields may not contain line breaks"}\n');
      assert.equal(installed(), "0 1 * * * keep\n");
    });
  }
  await t.test("a NUL byte in the command", async () => {
    const res = await api({ action: "add", jobs: [job({ command: "a\u0000b", enabled: true })] });
    assert.equal(res.status, 400);
    assert.equal(res.json.message, "Invalid job: fields may not contain NUL bytes");
    assert.equal(installed(), "0 1 * * * keep\n");
  });
});

test("deleting and toggling by line number", { skip }, async () => {
  const comments = "# 0\n# 1\n# 2\n# 3\n# 4\n";
  install(comments + "5 * * * * five\n  6 * * * * six\n");
  let from = panel.stdout().length;
  let res = await api({ action: "delete", id: "job_5" });
  assert.deepEqual(res.json, { status: "success", message: "Cron job deleted successfully" });
  assert.equal(installed(), comments + "  6 * * * * six\n");
  await panel.waitFor(/>>> Deleted cron job: job_5\n/, 5000, from);
  assert.deepEqual(
    (await api({ action: "list" })).json.jobs.map((j) => j.id),
    ["job_5"],
  );

  // The indented job is switched off at its first character, so it stays a job.
  from = panel.stdout().length;
  res = await api({ action: "toggle", id: "job_5" });
  assert.deepEqual(res.json, { status: "success", message: "Cron job toggled successfully" });
  assert.equal(installed(), comments + "  #6 * * * * six\n");
  await panel.waitFor(/>>> Toggled cron job: job_5\n/, 5000, from);
  let jobs = (await api({ action: "list" })).json.jobs;
  assert.deepEqual(
    jobs.map((j) => [j.id, j.enabled]),
    [["job_5", false]],
  );
  await api({ action: "toggle", id: "job_5" });
  assert.equal(installed(), comments + "  6 * * * * six\n");

  // A disabled line loses its "#" and the one space after it, nothing else.
  install("#0 1 * * *   spaced  out\n");
  await api({ action: "toggle", id: "job_0" });
  assert.equal(installed(), "0 1 * * *   spaced  out\n");
});

test("IDs that name no job, and a missing crontab for delete and toggle", { skip }, async (t) => {
  install("# 0\n1 * * * * one\n");
  for (const id of ["job_0", "job_2", "job_99", "job_01", "1", "x"]) {
    for (const action of ["delete", "toggle"]) {
      await t.test(`${action} ${id}`, async () => {
        const res = await api({ action, id });
        assert.equal(res.status, 200);
        assert.deepEqual(res.json, { status: "error", message: "Cron job not found" });
        assert.equal(installed(), "# 0\n1 * * * * one\n");
      });
    }
  }
  removeCrontab();
  for (const action of ["delete", "toggle"]) {
    const res = await api({ action, id: "job_1" });
    assert.deepEqual(res.json, {
      status: "error",
      message: "Failed to read crontab: exit status 1",
      output: "no crontab for root",
    });
  }
});

test("refusals answered before crontab runs", { skip }, async (t) => {
  const cases = [
    { name: "GET", method: "GET", body: "", status: 405, message: "Method not allowed" },
    { name: "invalid JSON", body: '{"action":"list"', status: 400, message: "Invalid request" },
    { name: "jobs not a list", body: { action: "add", jobs: {} }, status: 400, message: "Invalid request" },
    {
      name: "enabled as text",
      body: { action: "add", jobs: [job({ command: "x", enabled: "yes" })] },
      status: 400,
      message: "Invalid request",
    },
    { name: "add without jobs", body: { action: "add" }, status: 400, message: "No jobs provided" },
    { name: "add with an empty list", body: { action: "add", jobs: [] }, status: 400, message: "No jobs provided" },
    { name: "delete without an id", body: { action: "delete" }, status: 400, message: "ID is required" },
    { name: "toggle with an empty id", body: { action: "toggle", id: "" }, status: 400, message: "ID is required" },
    { name: "unknown action", body: { action: "purge" }, status: 400, message: "Unknown action" },
    { name: "no action", body: {}, status: 400, message: "Unknown action" },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const res = await api(c.body, { method: c.method });
      assert.equal(res.status, c.status);
      assert.equal(res.text, JSON.stringify({ status: "error", message: c.message }) + "\n");
    });
  }
});

test("20 adds at once keep all 20 jobs", { skip }, async () => {
  removeCrontab();
  const results = await Promise.all(
    Array.from({ length: 20 }, (_, i) =>
      api({ action: "add", jobs: [job({ minute: String(i), command: `job-${i}`, enabled: true })] }),
    ),
  );
  for (const r of results) assert.equal(r.json.status, "success", r.text);
  const lines = installed().trim().split("\n");
  assert.equal(lines.length, 20);
  assert.deepEqual(
    lines.map((l) => l.split(" ").at(-1)).sort(),
    Array.from({ length: 20 }, (_, i) => `job-${i}`).sort(),
  );
  const listed = await api({ action: "list" });
  assert.equal(listed.json.message, "Found 20 cron jobs");
});

test(
  "the page loads its module and prints no render time (the account is named from the list reply)",
  { skip },
  async () => {
    const from = panel.stdout().length;
    const res = await request(panel, "/cron", { headers: { Cookie: cookie } });
    assert.equal(res.status, 200);
    assert.match(res.text, /<script type="module" src="\/static\/cron\.js\?v=[0-9a-f]{12}"><\/script>/);
    // A timed request that follows shows the output has caught up.
    await request(panel, "/logs", { headers: { Cookie: cookie } });
    await panel.waitFor(/\[Logs\] Page Render: /, 5000, from);
    assert.doesNotMatch(panel.stdout().slice(from), /\[Cron\]/);
  },
);
