// tools/apt-packages, which names the Makefile's packages for the machine's
// release: run against stand-ins of dpkg-query, apt-cache and apt-get that
// answer in their formats from a made-up archive, one per case.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, writeFileSync, readFileSync, existsSync, rmSync } from "node:fs";
import { join } from "node:path";

const TOOL = join(import.meta.dirname, "../../tools/apt-packages");
const skip = process.getuid() !== 0 && "runs as root (inside tests/sandbox/run), as the Makefile does there";

// installed: names dpkg lists as installed; offered: name -> candidate version.
function archive({ installed = [], offered = {} }) {
  const dir = mkdtempSync("/tmp/vt-apt-packages-");
  const offer = { ...Object.fromEntries(installed.map((n) => [n, "1.0"])), ...offered };
  writeFileSync(join(dir, "installed"), installed.join("\n") + "\n");
  writeFileSync(
    join(dir, "offered"),
    Object.entries(offer)
      .map(([n, v]) => `${n} ${v}`)
      .join("\n") + "\n",
  );
  const script = (body) => `#!/bin/bash\nD=${dir}\n${body}\n`;
  // dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' NAME-OR-PATTERN...
  writeFileSync(
    join(dir, "dpkg-query"),
    script(String.raw`
shift 2; status=1
for p in "$@"; do while read -r n; do
  [[ -n $n && $n == $p ]] && { printf 'ii  %s\n' "$n"; status=0; }
done <"$D/installed"; done
exit $status`),
    { mode: 0o755 },
  );
  // apt-cache pkgnames PREFIX | apt-cache policy NAME
  writeFileSync(
    join(dir, "apt-cache"),
    script(String.raw`
case $1 in
  pkgnames) while read -r n v; do [[ $n == "$2"* ]] && echo "$n"; done <"$D/offered" ;;
  policy) v='(none)'; while read -r n w; do [[ $n == "$2" ]] && v=$w; done <"$D/offered"
    printf '%s:\n  Installed: (none)\n  Candidate: %s\n' "$2" "$v" ;;
esac`),
    { mode: 0o755 },
  );
  writeFileSync(join(dir, "apt-get"), script(`echo "$*" >>"$D/apt-get.log"`), { mode: 0o755 });
  return dir;
}

function run(dir, ...args) {
  const r = spawnSync(TOOL, args, { encoding: "utf8", env: { ...process.env, PATH: `${dir}:${process.env.PATH}` } });
  const log = join(dir, "apt-get.log");
  const aptGet = existsSync(log) ? readFileSync(log, "utf8").trim().split("\n") : [];
  return {
    status: r.status,
    names: r.stdout
      .trim()
      .split("\n")
      .filter((l) => !l.startsWith("Installing")),
    stderr: r.stderr,
    aptGet,
  };
}

const BOOST = ["libboost{1.81}-dev", "libboost-url{1.81}-dev"];
const PHP = ["php{8.2}-fpm", "php{8.2}-cli"];

test("a versioned name takes the version installed, else the newest offered, one version per braces", { skip }, () => {
  const cases = [
    [
      "Debian 12 as installed: 1.81 stays though 1.83 is offered",
      {
        installed: ["libboost1.81-dev", "libboost-url1.81-dev", "php8.2-fpm", "php8.2-cli"],
        offered: { "libboost1.83-dev": "1.83.0", "libboost-url1.83-dev": "1.83.0", "php8.4-fpm": "8.4.1" },
      },
      [...BOOST, ...PHP],
      ["libboost1.81-dev", "libboost-url1.81-dev", "php8.2-fpm", "php8.2-cli"],
    ],
    [
      "fresh Debian 13: the newest that every name of the braces has",
      {
        offered: {
          "libboost1.83-dev": "1.83.0",
          "libboost1.88-dev": "1.88.0",
          "libboost-url1.83-dev": "1.83.0",
          "libboost1.74-dev": "1.74.0",
          "php8.4-fpm": "8.4.1",
          "php8.4-cli": "8.4.1",
          "php7.4-cli": "7.4.3",
        },
      },
      [...BOOST, ...PHP],
      ["libboost1.83-dev", "libboost-url1.83-dev", "php8.4-fpm", "php8.4-cli"],
    ],
    [
      "one name installed: the others follow its version",
      { installed: ["php8.2-fpm"], offered: { "php8.2-cli": "8.2.7", "php8.4-fpm": "8.4.1", "php8.4-cli": "8.4.1" } },
      PHP,
      ["php8.2-fpm", "php8.2-cli"],
    ],
    [
      "only the release's unversioned names, recent enough",
      {
        offered: {
          "libboost-dev": "1.83.0.2",
          "libboost-url-dev": "1.83.0.2",
          "php-fpm": "2:8.3+93",
          "php-cli": "2:8.3+93",
        },
      },
      [...BOOST, ...PHP],
      ["libboost-dev", "libboost-url-dev", "php-fpm", "php-cli"],
    ],
    [
      "plain names as they are, a version ending the name",
      { offered: { "clang-14": "1:14.0.6", "clang-16": "1:16.0.6", "libclang-rt-16-dev": "1:16.0.6" } },
      ["make", "clang-{16}", "libclang-rt-{16}-dev"],
      ["make", "clang-16", "libclang-rt-16-dev"],
    ],
  ];
  for (const [name, arch, args, want] of cases) {
    const dir = archive(arch);
    try {
      const r = run(dir, "resolve", ...args);
      assert.equal(r.status, 0, `${name}: ${r.stderr}`);
      assert.deepEqual(r.names, want, name);
    } finally {
      rmSync(dir, { recursive: true });
    }
  }
});

test("install asks apt-get for the missing names alone, and for nothing on a ready machine", { skip }, () => {
  let dir = archive({ installed: ["make", "php8.2-fpm"], offered: { "php8.2-cli": "8.2.7", "php8.4-cli": "8.4.1" } });
  try {
    const r = run(dir, "install", "make", ...PHP);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(
      r.aptGet.filter((l) => l.startsWith("install")),
      ["install -y -qq --no-install-recommends php8.2-cli"],
    );
  } finally {
    rmSync(dir, { recursive: true });
  }
  dir = archive({ installed: ["make", "libboost1.81-dev", "libboost-url1.81-dev"] });
  try {
    const r = run(dir, "install", "make", ...BOOST);
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(r.aptGet, [], "apt-get is not run at all");
  } finally {
    rmSync(dir, { recursive: true });
  }
});

test("too old or not offered: the names and the lowest version, and no install", { skip }, () => {
  const dir = archive({
    offered: { "libboost-dev": "1.74.0.3", "libboost-url-dev": "1.74.0.3", "libboost1.74-dev": "1.74.0" },
  });
  try {
    const r = run(dir, "install", ...BOOST);
    assert.notEqual(r.status, 0);
    assert.match(r.stderr, /apt offers none of libboost\{1\.81\}-dev libboost-url\{1\.81\}-dev at 1\.81 or later/);
    assert.deepEqual(
      r.aptGet.filter((l) => l.startsWith("install")),
      [],
    );
    assert.match(run(dir, "resolve", "libboost;rm").stderr, /not a package name: libboost;rm/);
  } finally {
    rmSync(dir, { recursive: true });
  }
});
