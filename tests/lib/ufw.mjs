// The real ufw of the sandbox (its own network namespace and /etc/ufw), for
// the firewall suites: run it, and take it back to no rules.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { copyFileSync, existsSync, mkdirSync, rmSync, writeFileSync } from "node:fs";

export function ufw(...args) {
  const r = spawnSync("ufw", args, { encoding: "utf8", timeout: 60_000 });
  assert.equal(r.status, 0, `ufw ${args.join(" ")}: ${r.stdout}${r.stderr}`);
  return r.stdout;
}

// Switched off, with the added rules of a fresh install (none): what `ufw
// reset` does to them, without its backups, which are named by the second
// (so that two resets within one second fail).
export function resetUfw() {
  ufw("--force", "disable");
  for (const name of ["user.rules", "user6.rules"]) copyFileSync(`/usr/share/ufw/iptables/${name}`, `/etc/ufw/${name}`);
}

// Switching on lets the SSH server's ports in first. A test that counts rules
// hides the machine's own SSH server (the fleet's tests install one): a
// stand-in sshd first on PATH fails as sshd does without host keys, and
// /etc/ssh is an empty tmpfs. Returns the undoing.
export function hideSshServer() {
  const sshd = "/usr/local/sbin/sshd";
  mkdirSync("/usr/local/sbin", { recursive: true });
  writeFileSync(sshd, '#!/bin/sh\necho "sshd: no hostkeys available -- exiting." >&2\nexit 1\n', { mode: 0o755 });
  const mounted = existsSync("/etc/ssh") && spawnSync("mount", ["-t", "tmpfs", "tmpfs", "/etc/ssh"]).status === 0;
  return () => {
    if (mounted) spawnSync("umount", ["/etc/ssh"]);
    rmSync(sshd, { force: true });
  };
}
