/*
 * Runs ansible-playbook for the fleet with a key, settings and known hosts kept in the fleet
 * folder. A run first makes sure the key pair exists, then rewrites ansible.cfg, then puts the
 * inventory and playbook in a folder of its own and starts the tool. Standard output is parsed
 * line by line into events for the caller, while standard error goes to the log and its tail into
 * the result. The run's folder is cleared at the end, whereas the key and ansible.cfg stay for
 * later runs.
 */
#include "fleet/runner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/core.h>

#include "core/base/config.h"
#include "core/base/text.h"
#include "core/system/files.h"
#include "core/system/logstream.h"
#include "core/system/process.h"
#include "fleet/store.h"

extern char **environ;

namespace vt::fleet {
namespace {

// The placeholders are filled in order: forks, key file, fleet folder for the control sockets,
// known hosts file. With accept-new, ssh records the key of a host it has not met and refuses one
// whose key has changed; BatchMode makes it fail where it would otherwise wait for a password.
std::string ansibleConfig() {
  std::string dir = fleetDir();
  return fmt::format(
      "# Written by the panel for its fleet runs.\n"
      "[defaults]\n"
      "forks = {}\n"
      "host_key_checking = True\n"
      "private_key_file = {}\n"
      "interpreter_python = auto_silent\n"
      "retry_files_enabled = False\n"
      "timeout = 10\n"
      "stdout_callback = ansible.posix.jsonl\n"
      "deprecation_warnings = False\n"
      "localhost_warning = False\n"
      "\n"
      "[ssh_connection]\n"
      // The kept-open connections are the panel's own: never one that root's
      // own Ansible opened with other keys or other host-key rules.
      "control_path_dir = {}/cp\n"
      "ssh_args = -o ControlMaster=auto -o ControlPersist=60s -o UserKnownHostsFile={} "
      "-o StrictHostKeyChecking=accept-new -o HashKnownHosts=no -o BatchMode=yes -o IdentitiesOnly=yes "
      "-o ServerAliveInterval=15 -o ConnectTimeout=10\n"
      "pipelining = True\n",
      appConfig.FleetForks, keyPath(), dir, knownHostsPath());
}

}  // namespace

// The panel's key pair, made on first use.
std::expected<std::string, std::string> publicKey() {
  // Held through the check and the creation, so two first callers cannot both start ssh-keygen on
  // the same path.
  static std::mutex mu;
  std::lock_guard lock(mu);
  struct stat st {};
  // The private key alone decides whether a pair exists. If only the .pub file is gone, the read
  // below returns an error and the key that hosts already accept is not replaced.
  if (stat(keyPath().c_str(), &st) != 0) {
    if (auto made = ensureDir(); !made) return std::unexpected(made.error());
    char host[256] = "panel";
    // The array's last byte is zero and is kept out of the size passed, so a host name that gets
    // cut short still ends properly.
    gethostname(host, sizeof host - 1);
    SpawnOptions options;
    options.args = {"ssh-keygen", "-q",     "-t", "ed25519", "-N", "", "-C", std::string("vantorel@") + host,
                    "-f",         keyPath()};
    options.mergeOutput = true;
    auto result = runProcess(options);
    if (!result) return std::unexpected("ssh-keygen: " + result.error());
    if (auto failed = exitError(*result))
      return std::unexpected("ssh-keygen: " + std::string(trimBlanks(result->out + "\n" + *failed)));
    chmod(keyPath().c_str(), 0600);
  }
  auto text = readWholeFile(keyPath() + ".pub");
  if (!text) return std::unexpected(text.error());
  return std::string(trimBlanks(*text));
}

// The key is placed between single quotes, so it must not contain one. The line is appended: other
// keys in the file are kept, and running the command twice adds the key twice.
std::string authorizeCommand(const std::string &key) {
  return "mkdir -p ~/.ssh && chmod 700 ~/.ssh && echo '" + key +
         "' >> ~/.ssh/authorized_keys && chmod 600 ~/.ssh/authorized_keys";
}

// Runs `playbook` on `targets` with the jsonl callback; every event goes to
// `onEvent` as it comes.
PlaybookRun runPlaybook(const std::vector<FleetHost> &targets, const std::string &playbook,
                        const std::function<void(const FleetEvent &)> &onEvent) {
  PlaybookRun run;
  if (auto key = publicKey(); !key) {
    run.failure = key.error();
    return run;
  }
  std::string dir = fleetDir();
  // Rewritten before each run, so a changed fork count takes effect with the next one.
  if (auto done = replaceFile(dir + "/ansible.cfg", ansibleConfig(), exactMode(0600)); !done) {
    run.failure = done.error();
    return run;
  }
  // mkdtemp replaces the six X in place and creates the folder with mode 0700. A folder for each
  // run keeps runs from overwriting each other's inventory and playbook.
  std::string work = dir + "/run.XXXXXX";
  if (!mkdtemp(work.data())) {
    run.failure = "mkdtemp " + work + ": " + std::strerror(errno);
    return run;
  }
  std::string inventory = work + "/inventory.yml", book = work + "/playbook.yml";
  auto w1 = replaceFile(inventory, inventoryYaml(targets), exactMode(0600));
  // If the inventory failed, its error is carried on in w2 and the playbook is not written, so one
  // test covers both.
  auto w2 = w1 ? replaceFile(book, playbook, exactMode(0600)) : w1;
  if (!w2) {
    run.failure = w2.error();
  } else {
    SpawnOptions options;
    options.args = {"ansible-playbook", "-i", inventory, "--", book};
    std::vector<std::string> env;
    // Entries that are set again below are left out here, so the child does not get two values for
    // the same name.
    for (char **e = environ; *e; ++e) {
      std::string_view entry = *e;
      // Ansible refuses a locale other than UTF-8; its own settings come from the panel alone.
      if (!entry.starts_with("ANSIBLE_") && !entry.starts_with("LC_ALL=") && !entry.starts_with("PYTHONUNBUFFERED="))
        env.emplace_back(entry);
    }
    // Results are read as each host answers: Python must not hold them back.
    for (std::string v : std::vector<std::string>{
             "ANSIBLE_CONFIG=" + dir + "/ansible.cfg", "ANSIBLE_HOME=" + dir + "/ansible",
             "ANSIBLE_LOCAL_TEMP=" + dir + "/ansible/tmp", "ANSIBLE_NOCOLOR=1", "PYTHONUNBUFFERED=1", "LC_ALL=C.UTF-8"})
      env.push_back(std::move(v));
    options.env = std::move(env);
    options.newSession = true;
    std::vector<std::string> errors;
    options.onStdoutLine = [&](std::string_view line) {
      // A line that is not an event, such as a plain warning, goes to the log; blank lines are
      // dropped.
      auto event = parseFleetEvent(line);
      if (!event) {
        if (!trimBlanks(line).empty()) sendLog(std::string(line));
        return;
      }
      // The stats event comes at the end of a playbook, so its absence tells the caller that the
      // run broke off.
      if (event->kind == FleetEvent::Stats) run.finished = true;
      onEvent(*event);
    };
    options.onStderrLine = [&](std::string_view line) {
      if (trimBlanks(line).empty()) return;
      sendLog(std::string(line));
      errors.emplace_back(line);
      // Keeps the last 20 lines: when the 21st arrives, the first is removed.
      if (errors.size() > 20) errors.erase(errors.begin());
    };
    auto result = runProcess(options);
    for (const auto &e : errors) run.errors += e + "\n";
    // A non-zero exit code is not a failure in this sense, since Ansible also returns one when
    // hosts fail or are unreachable. Only a process that could not be run, or one ended by a
    // signal, sets failure.
    if (!result) run.failure = result.error();
    else run.exitCode = result->exitCode;
    if (result && result->signal) run.failure = *exitError(*result);
  }
  // Reached after a failed write too; unlinking a file that was never made does nothing. rmdir
  // needs the folder empty, so both files go first.
  unlink(inventory.c_str());
  unlink(book.c_str());
  rmdir(work.c_str());
  return run;
}

}  // namespace vt::fleet
