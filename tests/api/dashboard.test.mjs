// /api/config against the real dpkg and sudo: the installed flags, the cache
// and its log lines, and what the reply leaves out.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, existsSync, mkdtempSync, rmSync, chmodSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { startPanel, login, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

const HOME = `/home/${TEST_USER}`;
const WEB_PASSWORD = "panel-pass-9f2c";
const PWNED = "/tmp/vt-dashboard-pwned";
const scratch = mkdtempSync(join(tmpdir(), "vt-dash-"));
const MARKER = join(scratch, "marker");

function touchExecutable(path) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, "#!/bin/sh\n");
  chmodSync(path, 0o755);
}

// Each entry with the flag the detection must give it, and why.
const CATALOGUE = [
  { name: "bash", installed: true, why: "dpkg says installed" },
  { name: "coreutils", installed: true, why: "dpkg says installed" },
  { name: "vt-no-such-package", installed: false, why: "nowhere" },
  // The panel runs with PATH=/usr/bin:/bin; sudo's secure_path has /usr/sbin.
  { name: "useradd", installed: true, why: "only the user's shell finds it" },
  { name: "wp-cli", installed: true, why: "its command wp is in ~/.local/bin" },
  { name: "vt-pnpm-tool", installed: true, why: "only under ~/.local/share/pnpm" },
  { name: "vt-nvm-tool", installed: true, why: "under one node version of nvm" },
  { name: "vt-deno-tool", installed: false, why: "appears later, in ~/.deno/bin" },
  { name: MARKER, installed: true, why: "a path that exists" },
  { name: join(scratch, "missing"), installed: false, why: "a path that does not exist" },
  { name: `x'; touch ${PWNED}; '`, installed: false, why: "one shell word, not a command line" },
  { name: "--version", installed: false, why: "never an option to dpkg, nor a command" },
];

let panel, cookie, first;
before(async () => {
  touchExecutable(`${HOME}/.local/bin/wp`);
  touchExecutable(`${HOME}/.local/share/pnpm/vt-pnpm-tool`);
  touchExecutable(`${HOME}/.nvm/versions/node/v20.11.0/bin/vt-nvm-tool`);
  writeFileSync(MARKER, "");
  rmSync(PWNED, { force: true });
  panel = await startPanel({
    env: { SUDO_USER: TEST_USER, PATH: "/usr/bin:/bin" },
    config: {
      repo_url: "git@example.test:me/dotfiles.git",
      web_password: WEB_PASSWORD,
      port: "8080",
      packages: CATALOGUE.map(({ name }, i) => ({
        name,
        description: `entry ${i}`,
        default: i % 2 === 0,
        group: i < 4 ? "System" : "",
        tags: ["dev"],
      })),
    },
  });
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  await panel?.stop();
  rmSync(`${HOME}/.local`, { recursive: true, force: true });
  rmSync(`${HOME}/.nvm`, { recursive: true, force: true });
  rmSync(`${HOME}/.deno`, { recursive: true, force: true });
  rmSync(scratch, { recursive: true, force: true });
});

async function getConfig(query = "", withCookie = cookie) {
  const res = await fetch(`${panel.url}/api/config${query}`, { headers: withCookie ? { Cookie: withCookie } : {} });
  return { status: res.status, type: res.headers.get("content-type"), text: await res.text() };
}

const count = (text, re) => (text.match(new RegExp(re.source, "g")) ?? []).length;
const installedFlags = (text) => Object.fromEntries(JSON.parse(text).packages.map((p) => [p.name, p.installed]));

test("the first request detects every entry; the reply carries every field but web_password", async () => {
  const from = panel.stdout().length;
  first = await getConfig();
  assert.equal(first.status, 200);
  assert.equal(first.type, "application/json");
  assert.ok(first.text.endsWith("}\n"));
  assert.ok(!first.text.includes("web_password") && !first.text.includes(WEB_PASSWORD), first.text);

  const reply = JSON.parse(first.text);
  assert.deepEqual(Object.keys(reply), ["repo_url", "port", "run_as_user", "packages", "real_user", "real_home"]);
  assert.equal(reply.repo_url, "git@example.test:me/dotfiles.git");
  assert.equal(reply.port, "8080");
  assert.equal(reply.real_user, TEST_USER);
  assert.equal(reply.real_home, HOME);
  assert.deepEqual(Object.keys(reply.packages[0]), ["name", "description", "default", "group", "tags", "installed"]);
  assert.deepEqual(reply.packages[4], {
    name: "wp-cli",
    description: "entry 4",
    default: true,
    group: "",
    tags: ["dev"],
    installed: true,
  });
  const flags = installedFlags(first.text);
  for (const entry of CATALOGUE) assert.equal(flags[entry.name], entry.installed, `${entry.name}: ${entry.why}`);
  assert.equal(existsSync(PWNED), false, "a catalogue name ran as a command");

  await panel.waitFor(/\[Home\] Config Total Time: /, 30000, from);
  const lines = panel.stdout().slice(from);
  assert.match(lines, /^\[Home\] Config Update Logic: [\d.]+(ns|µs|ms|s)\n/m);
  assert.match(lines, /^\[Home\] Config Total Time: [\d.]+(ns|µs|ms|s)\n/m);
  assert.ok(lines.indexOf("Config Update Logic") < lines.indexOf("Config Total Time"));
});

test("a cached reply is answered as it is until refresh=true; other refresh values do not recompute", async () => {
  touchExecutable(`${HOME}/.deno/bin/vt-deno-tool`);
  const from = panel.stdout().length;
  for (const query of ["", "?refresh=1", "?refresh=TRUE", "?refresh=yes", "?refresh=", "?other=true"]) {
    const res = await getConfig(query);
    assert.equal(res.status, 200);
    assert.equal(res.text, first.text, query);
  }
  const fresh = await getConfig("?refresh=true");
  assert.equal(installedFlags(fresh.text)["vt-deno-tool"], true);
  await panel.waitFor(/\[Home\] Config Total Time: /, 30000, from);
  const lines = panel.stdout().slice(from);
  assert.equal(count(lines, /Config Update Logic/), 1, lines);
  assert.equal(count(lines, /Config Cache Hit/), 0, lines);

  // The recomputed reply is the cached one from now on.
  assert.equal((await getConfig()).text, fresh.text);
});

test("no session is 401", async () => {
  const refused = await getConfig("", null);
  assert.equal(refused.status, 401);
  assert.equal(refused.text, '{"status":"error","message":"SESSION_EXPIRED"}\n');
});

test("a user shell that hangs is stopped; a request that waited meanwhile takes the same reply", async (t) => {
  // A sudo that never returns stands for a user's shell stuck in its start-up.
  const bin = mkdtempSync(join(tmpdir(), "vt-dash-bin-"));
  chmodSync(bin, 0o755);
  writeFileSync(join(bin, "sudo"), "#!/bin/sh\nexec sleep 1000\n");
  chmodSync(join(bin, "sudo"), 0o755);
  const hung = await startPanel({
    env: { SUDO_USER: TEST_USER, PATH: `${bin}:/usr/bin:/bin` },
    config: { packages: [{ name: "vt-hanging-tool" }, { name: "bash" }] },
  });
  t.after(async () => {
    await hung.stop();
    rmSync(bin, { recursive: true, force: true });
  });
  const session = await login(hung, TEST_USER, TEST_PASSWORD);
  const get = () => fetch(`${hung.url}/api/config`, { headers: { Cookie: session } }).then((r) => r.text());

  // The detection takes the user shell's whole time limit, so the second
  // request arrives while the first computes and queues behind it.
  const [a, b] = await Promise.all([get(), get()]);
  assert.equal(a, b);
  assert.deepEqual(installedFlags(a), { "vt-hanging-tool": false, bash: true });

  await hung.waitFor(/Config Cache Hit \(Wait\): .*\n/, 30000);
  await hung.waitFor(/Config Total Time: .*\n/, 30000);
  const lines = hung.stdout();
  assert.equal(count(lines, /\[Home\] Config Update Logic: /), 1, lines);
  assert.equal(count(lines, /\[Home\] Config Total Time: /), 1, lines);
  assert.equal(count(lines, /\[Home\] Config Cache Hit \(Wait\): [\d.]+s\n/), 1, lines);
  // The one user-shell test was given 5 s and then stopped.
  const detection = Number(lines.match(/Config Update Logic: ([\d.]+)s\n/)?.[1]);
  assert.ok(detection >= 5, lines);
});
