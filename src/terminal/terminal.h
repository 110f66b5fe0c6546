// The browser terminal: a login shell of the session's account on a
// pseudo-terminal, carried over a WebSocket. A terminal outlives its page: it
// keeps running (and keeps its last output) while no window shows it, and a
// page of the same account attaches to it again.
#pragma once

#include "core/http/http.h"

namespace vt {

inline constexpr std::size_t kMaxTerminalsPerAccount = 8;

void handleTerminalPage(const Request &req, Response &res, const Body &body);
// /api/terminal: the WebSocket. ?id=ID attaches to a running terminal, else a new one starts
// (?cols=C&rows=R, its first size).
void handleTerminalSocket(const Request &req, Response &res, const Body &body);
// /api/terminals: GET lists the account's terminals; POST {"action":"end","id":ID} ends one.
void handleTerminalsApi(const Request &req, Response &res, const Body &body);
// A session that ends takes the terminals it started with it, and the windows it had open.
void endSessionTerminals(const std::string &token);

// How many terminals run, and the bytes their replay buffers hold (the benchmark reads these).
struct TerminalStats {
  std::size_t terminals = 0, replayBytes = 0;
};
TerminalStats terminalStats();

}  // namespace vt
