// The end of `make test`: each chain's output whole, then the 20 slowest
// tests, each stage's wall time, and last one line for CI: "N passed, N failed".
//   node tests/report.mjs SECONDS NAME=LOGDIR...
// SECONDS is the wall time of both chains; each LOGDIR is one chain's folder
// (tests/chain): chain.log, its exit status in status, stages, unit.out with
// unit.json, and a folder of TAP records per node suite (tests/suite).
// Counts are the runners' own: gtest's "[  PASSED  ] N tests" and "[  FAILED  ] N
// tests", node's "# pass N", "# fail N" and "# cancelled N". A stage that failed
// with no failed test to show for it (a build, the package check, a file that
// could not start) counts as one failure; the package check passing counts as one.
import { readFileSync, readdirSync, existsSync } from "node:fs";
import { join } from "node:path";

const [wall, ...chains] = process.argv.slice(2);
const read = (f) => (existsSync(f) ? readFileSync(f, "utf8") : "");

let passed = 0,
  failed = 0;
const durations = []; // { name, ms }
const summary = [];

// The top-level tests of a TAP record with their durations, and its counts.
function readTap(file, label) {
  const text = read(file);
  const lines = text.split("\n");
  for (let i = 0; i < lines.length; i++) {
    const m = lines[i].match(/^(?:not )?ok \d+ - (.*?)(?: # (?:SKIP|TODO).*)?$/);
    if (!m) continue;
    for (let j = i + 1; j < lines.length && j < i + 4; j++) {
      const d = lines[j].match(/^ {2}duration_ms: ([\d.]+)/);
      if (d) {
        durations.push({ name: `${label} › ${m[1]}`, ms: Number(d[1]) });
        break;
      }
    }
  }
  const count = (key) => Number(text.match(new RegExp(`^# ${key} (\\d+)$`, "m"))?.[1] ?? 0);
  return { pass: count("pass"), fail: count("fail") + count("cancelled"), complete: /^# tests \d+$/m.test(text) };
}

for (const arg of chains) {
  const [chain, dir] = arg.split("=");
  console.log(`\n######## ${chain} chain\n`);
  process.stdout.write(read(join(dir, "chain.log")));
  const stages = read(join(dir, "stages"))
    .trim()
    .split("\n")
    .filter(Boolean)
    .map((l) => {
      const [name, secs, status] = l.split(" ");
      return { name, secs: Number(secs), status: Number(status) };
    });
  let chainFailed = 0;
  for (const s of stages) {
    let p = 0,
      f = 0;
    if (s.name === "unit") {
      const out = read(join(dir, "unit.out"));
      p = Number(out.match(/^\[ {2}PASSED {2}\] (\d+) tests?/m)?.[1] ?? 0);
      f = Number(out.match(/^\[ {2}FAILED {2}\] (\d+) tests?/m)?.[1] ?? 0);
      const json = read(join(dir, "unit.json"));
      if (json) {
        for (const suite of JSON.parse(json).testsuites ?? []) {
          for (const t of suite.testsuite ?? []) {
            durations.push({ name: `${chain}: unit › ${suite.name}.${t.name}`, ms: parseFloat(t.time) * 1000 });
          }
        }
      }
    } else if (existsSync(join(dir, s.name)) && s.name !== "build") {
      const suiteDir = join(dir, s.name);
      const ran = new Map(
        read(join(suiteDir, "files"))
          .trim()
          .split("\n")
          .filter(Boolean)
          .map((l) => l.split(" "))
          .map(([name, secs, status]) => [name, Number(status)]),
      );
      for (const [name, status] of ran) {
        const tap = readTap(join(suiteDir, `${name}.tap`), `${chain}: ${s.name} › ${name}`);
        p += tap.pass;
        // A file that ended badly with nothing failed in its record (it could not start, or died) is a failure.
        f += tap.fail || (status !== 0 ? 1 : 0);
      }
    } else if (s.name === "package") {
      p = s.status === 0 ? 1 : 0;
    }
    if (s.status !== 0 && f === 0) f = 1;
    passed += p;
    failed += f;
    chainFailed += f;
    summary.push({ chain, ...s, p, f });
  }
  // A chain that ended badly outside its stages still fails the run.
  if (read(join(dir, "status")).trim() !== "0" && chainFailed === 0) failed += 1;
}

console.log("\n######## the 20 slowest tests\n");
durations.sort((a, b) => b.ms - a.ms);
for (const d of durations.slice(0, 20)) console.log(`${(d.ms / 1000).toFixed(1).padStart(7)} s  ${d.name}`);

console.log("\n######## stages (wall time)\n");
for (const s of summary) {
  const counts = s.p || s.f ? `  ${s.p} passed, ${s.f} failed` : "";
  console.log(
    `${s.chain.padEnd(10)} ${s.name.padEnd(10)} ${s.secs.toFixed(1).padStart(7)} s  ${s.status === 0 ? "ok" : `FAILED (${s.status})`}${counts}`,
  );
}
for (const arg of chains) {
  const [chain, dir] = arg.split("=");
  const total = read(join(dir, "stages"))
    .trim()
    .split("\n")
    .filter(Boolean)
    .reduce((sum, l) => sum + Number(l.split(" ")[1]), 0);
  console.log(`${chain.padEnd(10)} ${"total".padEnd(10)} ${total.toFixed(1).padStart(7)} s`);
}
console.log(`${"both".padEnd(10)} ${"wall".padEnd(10)} ${Number(wall).toFixed(1).padStart(7)} s\n`);
console.log(`${passed} passed, ${failed} failed`);
