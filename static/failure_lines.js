// Which log lines tell of a failure, so that every place that shows the live
// log or a job's transcript draws them in the error colour. A multi-line
// message is judged by its first line (the heading the sender wrote).
const FAILURE = [
  /^(ERROR\b|\[ERROR\]|E: |fatal: |FAILED\b|Failed\b|failed\b)/,
  /^>>> .*\b(failed|Failed|FAILED|refused|could not|cannot)\b/, // ">>> Update failed: ...", ">>> Firewall: ufw refused ..."
  /^=== .*\b(FAILED|ERROR)\b/, // "=== SCRIPT FAILED ==="
  /^\S+: (FAILED|UNREACHABLE)\b/, // a fleet host's outcome
  /^dpkg: error\b|^Errors were encountered\b/,
];

// Colour codes are left out before judging: "\x1b[31mERROR ..." is a failure too.
const ANSI = /\x1b\[[0-9;]*[A-Za-z]/g;

export function isFailureLine(text) {
  const first = String(text ?? "")
    .replace(ANSI, "")
    .split("\n", 1)[0];
  return FAILURE.some((pattern) => pattern.test(first));
}
