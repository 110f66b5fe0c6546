// /api/files on scratch folders: listings, the eight actions, downloads and uploads.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import {
  mkdtempSync,
  mkdirSync,
  writeFileSync,
  readFileSync,
  rmSync,
  symlinkSync,
  statSync,
  lstatSync,
  existsSync,
  chmodSync,
  chownSync,
  readdirSync,
  utimesSync,
  openSync,
  writeSync,
  closeSync,
} from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { startPanel, login, request, TEST_USER, TEST_PASSWORD } from "../lib/panel.mjs";

let panel, cookie, scratch, stateDir;
before(async () => {
  // The panel's own state folder, where saves keep the previous versions.
  stateDir = mkdtempSync(join(tmpdir(), "vt-files-state-"));
  panel = await startPanel({ env: { VT_STATE_DIR: stateDir } });
  cookie = await login(panel, TEST_USER, TEST_PASSWORD);
});
after(async () => {
  await panel?.stop();
  if (stateDir) rmSync(stateDir, { recursive: true, force: true });
});

// A folder on a tmpfs of 1 MiB, to run out of space in.
function smallTmpfs(t) {
  const dir = mkdtempSync(join(tmpdir(), "vt-files-full-"));
  execFileSync("mount", ["-t", "tmpfs", "-o", "size=1m", "tmpfs", dir]);
  t.after(() => {
    execFileSync("umount", [dir]);
    rmSync(dir, { recursive: true, force: true });
  });
  return dir;
}

function freshDir(t) {
  const dir = mkdtempSync(join(tmpdir(), "vt-files-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

async function act(body) {
  const res = await fetch(`${panel.url}/api/files`, {
    method: "POST",
    headers: { Cookie: cookie, "Content-Type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  const text = await res.text();
  const type = res.headers.get("content-type");
  return { status: res.status, type, text, json: type === "application/json" ? JSON.parse(text) : undefined };
}

async function ok(body) {
  const r = await act(body);
  assert.equal(r.status, 200, r.text);
  assert.equal(r.type, "application/json");
  return r.json;
}

const names = (reply) => reply.data.map((e) => e.name);

test("list: directories first, then names without regard to case; every field of an entry", async (t) => {
  const dir = freshDir(t);
  for (const f of ["b", "A", ".hidden", "Éclair"]) writeFileSync(join(dir, f), "x".repeat(5));
  mkdirSync(join(dir, "z"));
  mkdirSync(join(dir, "C"));
  chownSync(join(dir, "b"), 2001, 2001);
  chownSync(join(dir, "A"), 4242, 4243); // ids without names
  chmodSync(join(dir, "z"), 0o1777);
  utimesSync(join(dir, "A"), new Date(2024, 1, 3, 4, 5, 6), new Date(2024, 1, 3, 4, 5, 6));

  const reply = await ok({ action: "list", path: dir });
  assert.deepEqual(Object.keys(reply), ["status", "message", "data"]);
  assert.equal(reply.status, "success");
  assert.equal(reply.message, "");
  assert.deepEqual(names(reply), ["C", "z", ".hidden", "A", "b", "Éclair"]);
  const byName = Object.fromEntries(reply.data.map((e) => [e.name, e]));
  assert.deepEqual(Object.keys(byName.A), ["name", "size", "mode", "mod_time", "is_dir", "owner", "group"]);
  assert.deepEqual(byName.A, {
    name: "A",
    size: 5,
    mode: 0o644,
    mod_time: "2024-02-03 04:05:06",
    is_dir: false,
    owner: "unknown",
    group: "unknown",
  });
  assert.equal(byName.b.owner, "vtadmin");
  assert.equal(byName.b.group, "vtadmin");
  assert.equal(byName.z.is_dir, true);
  assert.equal(byName.z.mode, 2 ** 31 + 2 ** 20 + 0o777); // directory and sticky in high bits
  assert.equal(byName.z.owner, "root");
});

test("list: a link to a folder is no folder; an empty folder; a missing path; a file", async (t) => {
  const dir = freshDir(t);
  mkdirSync(join(dir, "real"));
  symlinkSync(join(dir, "real"), join(dir, "link"));
  const reply = await ok({ action: "list", path: dir });
  const link = reply.data.find((e) => e.name === "link");
  assert.equal(link.is_dir, false);
  assert.equal(link.mode, 2 ** 27 + 0o777);
  assert.equal(link.size, join(dir, "real").length);
  assert.deepEqual(names(reply), ["real", "link"]);
  // Opening the link in the page reads it, which fails: its target is a folder.
  const read = await ok({ action: "read", path: join(dir, "link") });
  assert.equal(read.status, "error");
  assert.match(read.message, /is a directory/);

  assert.deepEqual(await ok({ action: "list", path: join(dir, "real") }), { status: "success", message: "", data: [] });
  assert.deepEqual(await ok({ action: "list", path: join(dir, "nope") }), {
    status: "error",
    message: `open ${join(dir, "nope")}: no such file or directory`,
  });
  writeFileSync(join(dir, "file"), "");
  assert.match((await ok({ action: "list", path: join(dir, "file") })).message, /not a directory/);
});

test("read and save: whole files, invalid UTF-8 as U+FFFD, mode and owner kept, links followed", async (t) => {
  const dir = freshDir(t);
  const file = join(dir, "notes.txt");
  writeFileSync(file, Buffer.from([0x68, 0x69, 0xff, 0x0a]));
  assert.deepEqual(await ok({ action: "read", path: file }), { status: "success", message: "hi\ufffd\n" });

  chmodSync(file, 0o640);
  chownSync(file, 2001, 2002);
  assert.deepEqual(await ok({ action: "save", path: file, content: "new <content> & more" }), {
    status: "success",
    message: "File saved.",
  });
  assert.equal(readFileSync(file, "utf8"), "new <content> & more");
  const st = statSync(file);
  assert.equal(st.mode & 0o7777, 0o640);
  assert.deepEqual([st.uid, st.gid], [2001, 2002]);

  // A save through a link rewrites the link's target and keeps the link.
  symlinkSync("notes.txt", join(dir, "alias"));
  await ok({ action: "save", path: join(dir, "alias"), content: "via link" });
  assert.ok(lstatSync(join(dir, "alias")).isSymbolicLink());
  assert.equal(readFileSync(file, "utf8"), "via link");

  // A new file: 0644 before the umask; no temporary file is left behind.
  await ok({ action: "save", path: join(dir, "fresh.txt"), content: "" });
  assert.equal(statSync(join(dir, "fresh.txt")).mode & 0o777, 0o644 & ~process.umask());
  assert.deepEqual(readdirSync(dir).sort(), ["alias", "fresh.txt", "notes.txt"]);

  const missing = await ok({ action: "save", path: join(dir, "no/such/file"), content: "x" });
  assert.equal(missing.status, "error");
  assert.match(missing.message, /no such file or directory/);
});

test("read refuses what cannot be answered whole", async (t) => {
  const dir = freshDir(t);
  const started = Date.now();
  const zero = await ok({ action: "read", path: "/dev/zero" });
  assert.equal(zero.status, "error");
  assert.match(zero.message, /not a regular file/);
  execFileSync("mkfifo", [join(dir, "pipe")]);
  const pipe = await ok({ action: "read", path: join(dir, "pipe") });
  assert.match(pipe.message, /not a regular file/);

  const big = join(dir, "big.bin");
  const fd = openSync(big, "w");
  writeSync(fd, "x", 9 * 1024 * 1024 - 1);
  closeSync(fd);
  assert.deepEqual(await ok({ action: "read", path: big }), {
    status: "error",
    message: "File too large to open (9 MiB; the limit is 8 MiB). Download it instead.",
  });
  // /proc reports no size: read to the end.
  const status = await ok({ action: "read", path: "/proc/self/status" });
  assert.equal(status.status, "success");
  assert.match(status.message, /^Name:/);
  assert.ok(Date.now() - started < 60000);
});

test("a file as large as read allows can be saved back", async (t) => {
  const dir = freshDir(t);
  const file = join(dir, "max.txt");
  // Control characters: six characters each once written as JSON.
  writeFileSync(file, "\x01".repeat(8 * 1024 * 1024));
  const read = await ok({ action: "read", path: file });
  assert.equal(read.status, "success");
  assert.deepEqual(await ok({ action: "save", path: file, content: read.message }), {
    status: "success",
    message: "File saved.",
  });
  assert.equal(statSync(file).size, 8 * 1024 * 1024);
});

test("a save that runs out of space leaves the old file whole", async (t) => {
  const dir = smallTmpfs(t);
  const file = join(dir, "config.ini");
  writeFileSync(file, "old content\n");
  const reply = await ok({ action: "save", path: file, content: "y".repeat(2 * 1024 * 1024) });
  assert.equal(reply.status, "error");
  assert.match(reply.message, /no space left on device/);
  assert.equal(readFileSync(file, "utf8"), "old content\n");
  assert.deepEqual(readdirSync(dir), ["config.ini"]);
});

test("chmod takes the mode word: permissions, and set-user-ID from bit 23 only", async (t) => {
  const dir = freshDir(t);
  const file = join(dir, "f");
  writeFileSync(file, "");
  const cases = [
    [{ mode: 0o755 }, 0o755],
    [{ mode: 2541 }, 0o755], // octal 4755 sent as a number: no set-user-ID
    [{ mode: 2 ** 23 + 0o755 }, 0o4755],
    [{ mode: 2 ** 22 + 2 ** 20 + 0o700 }, 0o3700],
    [{ mode: 2 ** 31 + 2 ** 27 + 0o600 }, 0o600],
    [{}, 0],
  ];
  for (const [fields, want] of cases) {
    assert.deepEqual(await ok({ action: "chmod", path: file, ...fields }), {
      status: "success",
      message: "Permissions updated.",
    });
    assert.equal(statSync(file).mode & 0o7777, want, JSON.stringify(fields));
  }
  // Beyond 07777 only the word's flags may be set: anything else is no mode.
  chmodSync(file, 0o640);
  for (const mode of [-1, 1.5, 2 ** 32, '"644"', 0o10000, 999999, 2 ** 30 + 0o644]) {
    const r = await act(`{"action":"chmod","path":"${file}","mode":${mode}}`);
    assert.equal(r.status, 400, String(mode));
    assert.match(r.type, /^text\/plain/);
  }
  assert.equal(statSync(file).mode & 0o7777, 0o640);
  assert.match((await ok({ action: "chmod", path: join(dir, "nope"), mode: 0o644 })).message, /^chmod .*no such file/);
});

test("chown by names: test accounts, unknown owner before the group, numbers are names", async (t) => {
  const dir = freshDir(t);
  const file = join(dir, "f");
  writeFileSync(file, "");
  assert.deepEqual(await ok({ action: "chown", path: file, owner: "vtadmin", group: "vtlocked" }), {
    status: "success",
    message: "Ownership updated.",
  });
  const st = statSync(file);
  assert.deepEqual([st.uid, st.gid], [2001, 2002]);
  const fails = [
    [{ owner: "nobody-here", group: "no-group" }, "User not found"],
    [{ owner: "", group: "root" }, "User not found"],
    [{ owner: "0", group: "root" }, "User not found"],
    [{ owner: "root", group: "no-group" }, "Group not found"],
  ];
  for (const [fields, message] of fails) {
    assert.deepEqual(await ok({ action: "chown", path: file, ...fields }), { status: "error", message });
  }
  assert.deepEqual([statSync(file).uid, statSync(file).gid], [2001, 2002]);
});

test("delete: folders whole, links as links, missing and empty paths, a trailing dot", async (t) => {
  const dir = freshDir(t);
  const keep = join(dir, "keep");
  mkdirSync(keep);
  writeFileSync(join(keep, "precious"), "x");
  mkdirSync(join(dir, "tree/a/b"), { recursive: true });
  writeFileSync(join(dir, "tree/a/b/f"), "x");
  symlinkSync(keep, join(dir, "tree/a/to-keep"));
  symlinkSync(join(keep, "precious"), join(dir, "tree/file-link"));
  assert.deepEqual(await ok({ action: "delete", path: join(dir, "tree") }), {
    status: "success",
    message: "Deleted successfully.",
  });
  assert.equal(existsSync(join(dir, "tree")), false);
  assert.equal(readFileSync(join(keep, "precious"), "utf8"), "x");

  symlinkSync(keep, join(dir, "dirlink"));
  await ok({ action: "delete", path: join(dir, "dirlink") });
  assert.equal(existsSync(join(dir, "dirlink")), false);
  assert.ok(existsSync(join(keep, "precious")));

  // A trailing slash names the link, not the folder it points at.
  for (const slashes of ["/", "//"]) {
    symlinkSync(keep, join(dir, "slashlink"));
    assert.deepEqual(await ok({ action: "delete", path: join(dir, "slashlink") + slashes }), {
      status: "success",
      message: "Deleted successfully.",
    });
    assert.equal(existsSync(join(dir, "slashlink")), false);
    assert.deepEqual(readdirSync(keep), ["precious"]);
  }

  assert.deepEqual(await ok({ action: "delete", path: join(dir, "never-was") }), {
    status: "success",
    message: "Deleted successfully.",
  });
  const before = readdirSync(panel.cwd);
  assert.deepEqual(await ok({ action: "delete", path: "" }), { status: "success", message: "Deleted successfully." });
  assert.deepEqual(readdirSync(panel.cwd), before);
  assert.deepEqual(await ok({ action: "delete", path: `${keep}/.` }), {
    status: "error",
    message: `RemoveAll ${keep}/.: invalid argument`,
  });
  assert.ok(existsSync(join(keep, "precious")));
});

test("a NUL byte in a path or name is refused before anything happens", async (t) => {
  const dir = freshDir(t);
  writeFileSync(join(dir, "keep"), "precious");
  mkdirSync(join(dir, "folder"));
  const cases = [
    [{ action: "delete", path: join(dir, "keep\0.bak") }, "path"],
    [{ action: "delete", path: join(dir, "folder\0") }, "path"],
    [{ action: "create_file", path: dir, name: "n1\0x" }, "name"],
    [{ action: "create_dir", path: dir, name: "d1\0x" }, "name"],
    [{ action: "save", path: join(dir, "keep\0.new"), content: "x" }, "path"],
    [{ action: "chmod", path: join(dir, "keep\0x"), mode: 0o600 }, "path"],
    [{ action: "chown", path: join(dir, "keep"), owner: "root\0x", group: "root" }, "owner"],
    [{ action: "chown", path: join(dir, "keep"), owner: "root", group: "root\0x" }, "group"],
    [{ action: "list", path: `${dir}\0/folder` }, "path"],
    [{ action: "read", path: join(dir, "keep\0") }, "path"],
  ];
  for (const [body, field] of cases) {
    const r = await act(body);
    assert.deepEqual([r.status, r.text], [400, `Invalid ${field}: contains a NUL byte\n`], JSON.stringify(body));
  }
  const download = await get(`${join(dir, "keep")}\0.bak`);
  assert.equal(download.status, 400);
  assert.deepEqual(readdirSync(dir).sort(), ["folder", "keep"]);
  assert.equal(readFileSync(join(dir, "keep"), "utf8"), "precious");
  assert.equal(statSync(join(dir, "keep")).mode & 0o777, 0o644 & ~process.umask());
});

test("save: content is required; an empty one is a file's new content", async (t) => {
  const dir = freshDir(t);
  const file = join(dir, "php.ini");
  writeFileSync(file, "memory_limit = 128M\n");
  for (const body of [{ action: "save", path: file }, `{"action":"save","path":"${file}","content":null}`]) {
    const r = await act(body);
    assert.deepEqual([r.status, r.text], [400, "content is required\n"]);
    assert.equal(readFileSync(file, "utf8"), "memory_limit = 128M\n");
  }
  assert.deepEqual(await ok({ action: "save", path: file, content: "" }), {
    status: "success",
    message: "File saved.",
  });
  assert.equal(readFileSync(file, "utf8"), "");
});

// The previous versions of a file, oldest first, from the panel's state folder.
function keptVersions(file) {
  const folder = join(stateDir, "history", file.replaceAll("%", "%25").replaceAll("/", "%2F"));
  if (!existsSync(folder)) return [];
  return readdirSync(folder)
    .sort((a, b) => a.length - b.length || (a < b ? -1 : 1))
    .map((name) => readFileSync(join(folder, name), "utf8"));
}

test("save keeps the previous version; uploads and new files keep none", async (t) => {
  const dir = freshDir(t);
  const file = join(dir, "site.conf");
  await ok({ action: "save", path: file, content: "one" });
  assert.deepEqual(keptVersions(file), []);
  await ok({ action: "save", path: file, content: "two" });
  await ok({ action: "save", path: file, content: "three" });
  assert.deepEqual(keptVersions(file), ["one", "two"]);
  const upload = await uploadTo(dir, "site.conf", "four");
  assert.equal(upload.status, 200, upload.text);
  assert.deepEqual(keptVersions(file), ["one", "two"]);
  assert.equal(readFileSync(file, "utf8"), "four");
});

test("save and upload rewrite in place what a rename would break: hard links, mount points", async (t) => {
  const dir = freshDir(t);
  const file = join(dir, "php.ini");
  const twin = join(dir, "php.ini.twin");
  writeFileSync(file, "old");
  execFileSync("ln", [file, twin]);
  assert.deepEqual(await ok({ action: "save", path: file, content: "saved" }), {
    status: "success",
    message: "File saved.",
  });
  assert.equal(readFileSync(twin, "utf8"), "saved");
  assert.equal((await uploadTo(dir, "php.ini", "uploaded")).status, 200);
  assert.equal(readFileSync(twin, "utf8"), "uploaded");
  assert.equal(statSync(file).nlink, 2);

  // A file bind-mounted onto another (/etc/hosts in a container): a rename is "Device or resource busy".
  const source = join(dir, "hosts.real");
  const hosts = join(dir, "hosts");
  writeFileSync(source, "127.0.0.1 localhost\n");
  writeFileSync(hosts, "");
  execFileSync("mount", ["--bind", source, hosts]);
  try {
    assert.deepEqual(await ok({ action: "save", path: hosts, content: "127.0.0.1 localhost a.test\n" }), {
      status: "success",
      message: "File saved.",
    });
  } finally {
    execFileSync("umount", [hosts]);
  }
  assert.equal(readFileSync(source, "utf8"), "127.0.0.1 localhost a.test\n");
  assert.deepEqual(readdirSync(dir).sort(), ["hosts", "hosts.real", "php.ini", "php.ini.twin"]);
});

test("create_dir and create_file: joined and cleaned names, chains, existing entries", async (t) => {
  const dir = freshDir(t);
  assert.deepEqual(await ok({ action: "create_dir", path: dir, name: "a/b/c" }), {
    status: "success",
    message: "Directory created.",
  });
  assert.ok(statSync(join(dir, "a/b/c")).isDirectory());
  assert.equal(statSync(join(dir, "a/b/c")).mode & 0o777, 0o755 & ~process.umask());
  assert.equal((await ok({ action: "create_dir", path: dir, name: "a/b" })).status, "success");
  assert.deepEqual(await ok({ action: "create_dir", path: `${dir}//a/./b/`, name: "../x" }), {
    status: "success",
    message: "Directory created.",
  });
  assert.ok(statSync(join(dir, "a/x")).isDirectory());

  assert.deepEqual(await ok({ action: "create_file", path: join(dir, "a"), name: "b/../new.txt" }), {
    status: "success",
    message: "File created.",
  });
  assert.equal(statSync(join(dir, "a/new.txt")).size, 0);
  assert.equal(statSync(join(dir, "a/new.txt")).mode & 0o777, 0o644 & ~process.umask());
  writeFileSync(join(dir, "a/new.txt"), "kept");
  assert.deepEqual(await ok({ action: "create_file", path: join(dir, "a"), name: "new.txt" }), {
    status: "error",
    message: "File already exists",
  });
  assert.equal(readFileSync(join(dir, "a/new.txt"), "utf8"), "kept");
  assert.match(
    (await ok({ action: "create_file", path: join(dir, "none"), name: "f" })).message,
    /^open .*no such file/,
  );
});

test("request errors: methods, bodies, unknown actions", async () => {
  const cases = [
    [() => act(""), 400],
    [() => act('{"action":'), 400],
    [() => act("[1]"), 400],
    [() => act({ action: "explode", path: "/" }), 400, "Unknown action\n"],
    [() => act({ path: "/" }), 400, "Unknown action\n"],
  ];
  for (const [send, status, text] of cases) {
    const r = await send();
    assert.equal(r.status, status);
    assert.match(r.type, /^text\/plain/);
    if (text) assert.equal(r.text, text);
  }
  for (const method of ["HEAD", "PUT", "DELETE"]) {
    const r = await request(panel, "/api/files?path=/etc/hostname", { method, headers: { Cookie: cookie } });
    assert.equal(r.status, 405, method);
    if (method !== "HEAD") assert.equal(r.text, "Method not allowed\n");
  }
  // Keys in any letter case; unknown keys ignored.
  assert.equal((await ok({ ACTION: "list", Path: "/", extra: [1] })).status, "success");
  const anonymous = await fetch(`${panel.url}/api/files`, { method: "POST", body: "{}" });
  assert.equal(anonymous.status, 401);
});

function get(path, headers = {}) {
  const target = path === undefined ? "/api/files" : `/api/files?path=${encodeURIComponent(path)}`;
  return request(panel, target, { headers: { Cookie: cookie, ...headers } });
}

test("download: the file from disk with its name, dates, ranges and conditions", async (t) => {
  const dir = freshDir(t);
  const file = join(dir, "report.txt");
  writeFileSync(file, "abcdefghij");
  const when = new Date("2025-03-04T05:06:07Z");
  utimesSync(file, when, when);

  const whole = await get(file);
  assert.equal(whole.status, 200);
  assert.equal(whole.text, "abcdefghij");
  assert.equal(whole.headers["content-disposition"], "attachment; filename=report.txt");
  assert.equal(whole.headers["content-type"], "text/plain; charset=utf-8");
  assert.equal(whole.headers["last-modified"], "Tue, 04 Mar 2025 05:06:07 GMT");
  assert.equal(whole.headers["content-length"], "10");

  const notModified = await get(file, { "If-Modified-Since": "Tue, 04 Mar 2025 05:06:07 GMT" });
  assert.equal(notModified.status, 304);
  assert.equal(notModified.text, "");
  assert.equal((await get(file, { "If-Modified-Since": "Mon, 03 Mar 2025 05:06:07 GMT" })).status, 200);

  const part = await get(file, { Range: "bytes=2-4" });
  assert.equal(part.status, 206);
  assert.equal(part.text, "cde");
  assert.equal(part.headers["content-range"], "bytes 2-4/10");
  const parts = await get(file, { Range: "bytes=0-1,-2" });
  assert.equal(parts.status, 206);
  assert.match(parts.headers["content-type"], /^multipart\/byteranges; boundary=/);
  assert.match(parts.text, /Content-Range: bytes 0-1\/10\r\n\r\nab\r\n/);
  assert.match(parts.text, /Content-Range: bytes 8-9\/10\r\n\r\nij\r\n/);
  assert.equal(Number(parts.headers["content-length"]), parts.body.length);
  assert.equal((await get(file, { Range: "bytes=50-" })).status, 416);

  // Binary content by its first bytes; names that need quoting.
  const odd = join(dir, 'a "b";c\u00e9');
  writeFileSync(odd, Buffer.from([0, 1, 2, 255]));
  const bin = await get(odd);
  assert.equal(bin.headers["content-type"], "application/octet-stream");
  assert.equal(
    bin.headers["content-disposition"],
    'attachment; filename="a \\"b\\";c__"; filename*=UTF-8\'\'a%20%22b%22%3Bc%C3%A9',
  );
  assert.deepEqual([...bin.body], [0, 1, 2, 255]);
});

test("download refusals: no path, folders, missing files, endless devices", async (t) => {
  const dir = freshDir(t);
  assert.deepEqual([(await get(undefined)).status, (await get(undefined)).text], [400, "Path required\n"]);
  assert.deepEqual([(await get("")).status, (await get("")).text], [400, "Path required\n"]);
  assert.deepEqual([(await get(dir)).status, (await get(dir)).text], [400, "Cannot download directory\n"]);
  assert.deepEqual([(await get(join(dir, "x"))).status, (await get(join(dir, "x"))).text], [404, "File not found\n"]);
  const zero = await get("/dev/zero");
  assert.equal(zero.status, 400);
  assert.equal(zero.text, "Cannot download: not a regular file\n");
});

test("a large download is sent from disk while memory stays flat", async (t) => {
  const dir = freshDir(t);
  const file = join(dir, "big.bin");
  const fd = openSync(file, "w");
  writeSync(fd, "z", 200 * 1024 * 1024 - 1);
  closeSync(fd);
  const before = rss();
  const res = await fetch(`${panel.url}/api/files?path=${encodeURIComponent(file)}`, { headers: { Cookie: cookie } });
  let total = 0;
  for await (const chunk of res.body) total += chunk.length;
  assert.equal(total, 200 * 1024 * 1024);
  // AddressSanitizer holds freed memory in quarantine, so its peak says nothing about our buffers.
  if (!process.env.VT_SANITIZED) assert.ok(peak() - before < 32 * 1024, `peak ${peak()} KiB, before ${before} KiB`);
});

function statusField(name) {
  return Number(readFileSync(`/proc/${panel.proc.pid}/status`, "utf8").match(new RegExp(`${name}:\\s+(\\d+)`))[1]);
}
// The current resident size, with the peak reset to it (5 > clear_refs).
const rss = () => {
  writeFileSync(`/proc/${panel.proc.pid}/clear_refs`, "5");
  return statusField("VmRSS");
};
const peak = () => statusField("VmHWM");

function upload(fields, { query = "", contentType } = {}) {
  const form = new FormData();
  for (const [name, value, filename] of fields) {
    if (filename !== undefined) form.append(name, new Blob([value]), filename);
    else form.append(name, value);
  }
  const headers = { Cookie: cookie };
  if (contentType) headers["Content-Type"] = contentType;
  return fetch(`${panel.url}/api/files${query}`, { method: "POST", headers, body: contentType ? "x" : form }).then(
    async (res) => ({ status: res.status, type: res.headers.get("content-type"), text: await res.text() }),
  );
}

function uploadTo(dir, name, content) {
  return upload([
    ["path", dir],
    ["overwrite", "1"],
    ["file", content, name],
  ]);
}

test("upload: stored under its last name element, over an old file keeping mode and owner", async (t) => {
  const dir = freshDir(t);
  let r = await upload([
    ["file", "hello", "notes.txt"],
    ["path", dir],
  ]);
  assert.deepEqual(
    [r.status, r.type, r.text],
    [200, "application/json", '{"status":"success","message":"Uploaded: notes.txt"}\n'],
  );
  assert.equal(readFileSync(join(dir, "notes.txt"), "utf8"), "hello");
  assert.equal(statSync(join(dir, "notes.txt")).mode & 0o777, 0o666 & ~process.umask());

  chmodSync(join(dir, "notes.txt"), 0o600);
  chownSync(join(dir, "notes.txt"), 2001, 2003);
  r = await upload([
    ["path", dir],
    ["file", "second", "notes.txt"],
  ]); // path first: written in place
  assert.equal(r.status, 200);
  const st = statSync(join(dir, "notes.txt"));
  assert.deepEqual(
    [readFileSync(join(dir, "notes.txt"), "utf8"), st.mode & 0o777, st.uid, st.gid],
    ["second", 0o600, 2001, 2003],
  );

  mkdirSync(join(dir, "sub"));
  r = await upload([
    ["file", "deep", "../x/y.txt"],
    ["path", join(dir, "sub")],
  ]);
  assert.equal(r.text, '{"status":"success","message":"Uploaded: y.txt"}\n');
  assert.equal(readFileSync(join(dir, "sub/y.txt"), "utf8"), "deep");

  // The query's path comes first.
  r = await upload(
    [
      ["file", "q", "q.txt"],
      ["path", "/nonexistent"],
    ],
    { query: `?path=${encodeURIComponent(dir)}` },
  );
  assert.equal(r.status, 200, r.text);
  assert.equal(readFileSync(join(dir, "q.txt"), "utf8"), "q");
  assert.deepEqual(readdirSync(dir).sort(), ["notes.txt", "q.txt", "sub"]);
});

test("upload over an existing name: replaced unless overwrite is 0, then 409 in words and the old entry untouched", async (t) => {
  const dir = freshDir(t);
  writeFileSync(join(dir, "keep.txt"), "old");
  mkdirSync(join(dir, "folder"));
  symlinkSync("/nonexistent/target", join(dir, "dangling"));
  const exists = (name) => [409, `${name} already exists in ${dir}: it was left as it was\n`];
  const cases = [
    // The file part before or after the other fields: streamed into place or spooled.
    [
      [
        ["path", dir],
        ["overwrite", "0"],
        ["file", "new", "keep.txt"],
      ],
      ...exists("keep.txt"),
    ],
    [
      [
        ["file", "new", "keep.txt"],
        ["path", dir],
        ["overwrite", "0"],
      ],
      ...exists("keep.txt"),
    ],
    [
      [
        ["path", dir],
        ["overwrite", "false"],
        ["file", "new", "keep.txt"],
      ],
      ...exists("keep.txt"),
    ],
    [
      [
        ["path", dir],
        ["overwrite", "0"],
        ["file", "new", "folder"],
      ],
      ...exists("folder"),
    ],
    [
      [
        ["path", dir],
        ["overwrite", "0"],
        ["file", "new", "dangling"],
      ],
      ...exists("dangling"),
    ],
    [
      [
        ["path", dir],
        ["overwrite", "yes"],
        ["file", "new", "keep.txt"],
      ],
      400,
      "Invalid overwrite: use 1 to replace an existing file, 0 to keep it\n",
    ],
    // Asked for, it still cannot turn a folder into a file.
    [
      [
        ["path", dir],
        ["overwrite", "1"],
        ["file", "new", "folder"],
      ],
      500,
      /^Failed to create file: open .*folder: is a directory\n$/i,
    ],
  ];
  for (const [fields, status, text] of cases) {
    const r = await upload(fields);
    assert.equal(r.status, status, JSON.stringify(fields));
    if (typeof text === "string") assert.equal(r.text, text);
    else assert.match(r.text, text);
    assert.equal(readFileSync(join(dir, "keep.txt"), "utf8"), "old");
  }
  assert.deepEqual(readdirSync(dir).sort(), ["dangling", "folder", "keep.txt"], "no temporary file is left behind");

  // The query's overwrite counts like its path; the field after the file counts too.
  let r = await upload([["file", "second", "keep.txt"]], { query: `?path=${encodeURIComponent(dir)}&overwrite=0` });
  assert.deepEqual([r.status, r.text], exists("keep.txt"));
  r = await upload([["file", "second", "keep.txt"]], { query: `?path=${encodeURIComponent(dir)}&overwrite=1` });
  assert.deepEqual([r.status, r.text], [200, '{"status":"success","message":"Uploaded: keep.txt"}\n']);
  assert.equal(readFileSync(join(dir, "keep.txt"), "utf8"), "second");
  r = await upload([
    ["path", dir],
    ["file", "third", "keep.txt"],
    ["overwrite", "1"],
  ]);
  assert.equal(r.status, 200, r.text);
  assert.equal(readFileSync(join(dir, "keep.txt"), "utf8"), "third");
  // A plain form (no overwrite, or an empty one) replaces, streamed or spooled.
  for (const [fields, content] of [
    [
      [
        ["path", dir],
        ["file", "fourth", "keep.txt"],
      ],
      "fourth",
    ],
    [
      [
        ["file", "fifth", "keep.txt"],
        ["path", dir],
      ],
      "fifth",
    ],
    [
      [
        ["path", dir],
        ["overwrite", ""],
        ["file", "sixth", "keep.txt"],
      ],
      "sixth",
    ],
  ]) {
    r = await upload(fields);
    assert.deepEqual(
      [r.status, r.text],
      [200, '{"status":"success","message":"Uploaded: keep.txt"}\n'],
      JSON.stringify(fields),
    );
    assert.equal(readFileSync(join(dir, "keep.txt"), "utf8"), content);
  }
  // A new name needs no overwrite.
  r = await upload([
    ["path", dir],
    ["file", "fresh", "fresh.txt"],
  ]);
  assert.equal(r.status, 200, r.text);
});

test("upload refusals, in the order the form is checked", async (t) => {
  const dir = freshDir(t);
  const cases = [
    [[["file", "x", "a.txt"]], 400, "Target path required\n"],
    [
      [
        ["path", ""],
        ["file", "x", "a.txt"],
      ],
      400,
      "Target path required\n",
    ],
    [[["path", dir]], 400, "File required\n"],
    [
      [
        ["path", dir],
        ["file", "x", ""],
      ],
      400,
      "File required\n",
    ],
    [
      [
        ["path", dir],
        ["file", "x", ".."],
      ],
      400,
      'Invalid file name "..": it names a folder, not a file\n',
    ],
    [
      [
        ["file", "x", "."],
        ["path", dir],
      ],
      400,
      'Invalid file name ".": it names a folder, not a file\n',
    ],
    [
      [
        ["path", dir],
        ["file", "x", "n".repeat(256)],
      ],
      400,
      "Invalid file name: 256 bytes long, the limit is 255\n",
    ],
    [
      [
        ["path", dir],
        ["file", "x", "n".repeat(255)],
      ],
      200,
    ],
    // A NUL byte in a part's header is malformed: the form parser refuses it whole.
    [
      [
        ["path", dir],
        ["file", "x", "keep\0.bak"],
      ],
      400,
      "Upload too large\n",
    ],
    [
      [
        ["file", "x", "f"],
        ["path", `${dir}\0/x`],
      ],
      400,
      "Invalid path: contains a NUL byte\n",
    ],
    [
      [
        ["path", `${dir}/x\0`],
        ["file", "x", "f"],
      ],
      400,
      "Invalid path: contains a NUL byte\n",
    ],
    [
      [
        ["path", dir],
        ["file", "x", "f"],
      ].reverse(),
      200,
    ],
    [
      [
        ["file", "x", "f"],
        ["path", join(dir, "missing")],
      ],
      500,
      /^Failed to create file: open .*missing\/f: no such file or directory\n$/,
    ],
    [
      [
        ["path", "p".repeat(20000)],
        ["file", "x", "f"],
      ],
      400,
      "Upload too large\n",
    ],
  ];
  for (const [fields, status, text] of cases) {
    const r = await upload(fields);
    assert.equal(r.status, status, JSON.stringify(fields).slice(0, 200));
    if (typeof text === "string") assert.equal(r.text, text);
    else if (text) assert.match(r.text, text);
  }
  const noBoundary = await upload([], { contentType: "multipart/form-data" });
  assert.deepEqual([noBoundary.status, noBoundary.text], [400, "Upload too large\n"]);
  // Any multipart POST goes to the upload, whatever the body holds.
  const garbage = await upload([], { contentType: "multipart/form-data; boundary=zzz" });
  assert.deepEqual([garbage.status, garbage.text], [400, "Upload too large\n"]);
  assert.deepEqual(readdirSync(dir).sort(), ["f", "n".repeat(255)]);
});

test("a 150 MB upload is stored whole with the panel's memory flat; a cut-off one leaves nothing", async (t) => {
  const dir = freshDir(t);
  const size = 150 * 1024 * 1024;
  const chunk = Buffer.alloc(1024 * 1024);
  for (let i = 0; i < chunk.length; i++) chunk[i] = (i * 7) & 0xff;
  const boundary = "vtboundary1234";
  const head = Buffer.from(
    `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="huge.bin"\r\n` +
      `Content-Type: application/octet-stream\r\n\r\n`,
  );
  const tail = Buffer.from(
    `\r\n--${boundary}\r\nContent-Disposition: form-data; name="path"\r\n\r\n${dir}\r\n--${boundary}--\r\n`,
  );
  async function* body(cut) {
    yield head;
    for (let sent = 0; sent < size; sent += chunk.length) {
      if (cut && sent >= size / 2) throw new Error("client gave up");
      yield chunk;
    }
    yield tail;
  }
  const before = rss();
  const res = await fetch(`${panel.url}/api/files`, {
    method: "POST",
    duplex: "half",
    body: body(false),
    headers: { Cookie: cookie, "Content-Type": `multipart/form-data; boundary=${boundary}` },
  });
  assert.equal(await res.text(), '{"status":"success","message":"Uploaded: huge.bin"}\n');
  assert.equal(statSync(join(dir, "huge.bin")).size, size);
  const stored = readFileSync(join(dir, "huge.bin"));
  assert.ok(stored.subarray(0, chunk.length).equals(chunk) && stored.subarray(size - chunk.length).equals(chunk));
  // AddressSanitizer holds freed memory in quarantine, so its peak says nothing about our buffers.
  if (!process.env.VT_SANITIZED) assert.ok(peak() - before < 32 * 1024, `peak ${peak()} KiB, before ${before} KiB`);

  await assert.rejects(
    fetch(`${panel.url}/api/files?path=${encodeURIComponent(dir)}`, {
      method: "POST",
      duplex: "half",
      body: body(true),
      headers: { Cookie: cookie, "Content-Type": `multipart/form-data; boundary=${boundary}` },
    }).then((r) => r.text()),
  );
  // The half-written temporary file goes when the request ends.
  const deadline = Date.now() + 60000;
  while (readdirSync(dir).length > 1 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(readdirSync(dir), ["huge.bin"]);
  assert.equal(statSync(join(dir, "huge.bin")).size, size);
});

test("an upload that runs out of space leaves the old file whole", async (t) => {
  const dir = smallTmpfs(t);
  writeFileSync(join(dir, "data.bin"), "old");
  for (const order of [
    [
      ["path", dir],
      ["overwrite", "1"],
      ["file", "y".repeat(3 << 20), "data.bin"],
    ],
    [
      ["file", "y".repeat(3 << 20), "data.bin"],
      ["path", dir],
      ["overwrite", "true"],
    ],
  ]) {
    const r = await upload(order);
    assert.equal(r.status, 500);
    assert.match(r.text, /^Failed to save file: .*no space left on device\n$/);
    assert.equal(readFileSync(join(dir, "data.bin"), "utf8"), "old");
    assert.deepEqual(readdirSync(dir), ["data.bin"]);
  }
});

test("the page: InitialPath is the session user's home, as an attribute of the page's root", async () => {
  const res = await fetch(`${panel.url}/files`, { headers: { Cookie: cookie } });
  assert.equal(res.status, 200);
  const html = await res.text();
  assert.match(html, /<div id="files-app" data-initial-path="\/[^"]*">/);
  assert.match(html, /FILE_EXPLORER_V1\.0|files-app/);
  await panel.waitFor(/\[FileManager\] Page Render: \d/);
});
