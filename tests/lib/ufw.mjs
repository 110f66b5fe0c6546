// The real ufw of the sandbox (its own network namespace and /etc/ufw), for
// the firewall suites: run it, and take it back to no rules.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync } from 'node:fs';

export function ufw(...args) {
  const r = spawnSync('ufw', args, { encoding: 'utf8', timeout: 60_000 });
  assert.equal(r.status, 0, `ufw ${args.join(' ')}: ${r.stdout}${r.stderr}`);
  return r.stdout;
}

// Switched off, with the added rules of a fresh install (none): what `ufw
// reset` does to them, without its backups, which are named by the second
// (so that two resets within one second fail).
export function resetUfw() {
  ufw('--force', 'disable');
  for (const name of ['user.rules', 'user6.rules']) copyFileSync(`/usr/share/ufw/iptables/${name}`, `/etc/ufw/${name}`);
}
