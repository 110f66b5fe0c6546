// A child on a pseudo-terminal: the shell of the browser terminal. Beside
// runProcess (core/process), the one other way the program starts a child:
// openpty, then fork, and in the child only system calls (a new session with
// the terminal as its controlling one, the account's ids, its folder) before
// exec. Reading and writing the terminal is the caller's.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vt {

struct PtyOptions {
  std::string program;            // looked up on PATH unless it holds a "/"
  std::vector<std::string> args;  // as the child sees them; args[0] "-bash" makes a login shell
  std::vector<std::string> env;   // "NAME=value" entries: the whole environment
  std::string dir;                // the working folder; "/" when it cannot be entered
  // The account the child runs as (ids and supplementary groups); nullopt: the server's own.
  struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
  };
  std::optional<Identity> identity;
  unsigned short cols = 80, rows = 24;
};

struct PtyChild {
  pid_t pid = -1;   // the leader of its own session and process group
  int master = -1;  // the caller's to close; non-blocking, close-on-exec
};

// The child started, or the reason it could not.
std::expected<PtyChild, std::string> spawnOnPty(const PtyOptions &options);

// The supplementary groups of an account, its primary group among them.
std::vector<gid_t> accountGroups(const std::string &name, gid_t primary);

// Tells the terminal (and so its foreground programs, by SIGWINCH) its size.
bool resizePty(int master, unsigned short cols, unsigned short rows);

}  // namespace vt
