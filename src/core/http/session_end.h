// How a session's end reaches what it holds open: its account checked
// periodically, why it ended, and the live streams bound to it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vt {

// Why the session being ended ended: "logout", "expired" or the account's
// problem ("the account is locked" ...). Meaningful inside a session end hook
// (addSessionEndHook), which runs on the thread that ends the session.
const std::string &sessionEndReason();

// What a window is told when its session ends for `why`.
std::string sessionEndedMessage(const std::string &why);

// Something held open for a session (a live stream): `end` is called once,
// with why, when the session ends. Unbind when it closes first.
std::uint64_t bindToSession(const std::string &token, std::function<void(const std::string &why)> end);
void unbindFromSession(std::uint64_t binding);

// Checks the account of every session made by createSession and ends those
// that fail; the number ended. startSessionAccountChecks runs it every check
// interval (at least a second apart) on a thread of its own, so that a session
// making no requests (an open terminal, a live stream) ends in time too.
std::size_t checkSessionAccounts();
void startSessionAccountChecks();

}  // namespace vt
