/*
 * Moves the work of stopping out of the signal handler: the handler writes to a pipe, and a
 * detached thread blocked on that pipe runs the hooks and raises the signal again.
 */
#include "core/base/shutdown.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

namespace vt {
namespace {

// Stays locked while the hooks run, so a hook must not call onShutdown.
std::mutex hooksMu;
std::vector<std::function<void()>> hooks;
int signalPipe[2] = {-1, -1};

// Async-signal-safe: one byte, the signal's number, to the waiting thread.
void onSignal(int sig) {
  auto byte = static_cast<unsigned char>(sig);
  [[maybe_unused]] auto n = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

void onShutdown(std::function<void()> hook) {
  std::lock_guard lock(hooksMu);
  hooks.push_back(std::move(hook));
}

void catchStopSignals() {
  if (signalPipe[0] >= 0 || ::pipe2(signalPipe, O_CLOEXEC) != 0) return;
  std::thread([] {
    unsigned char sig = 0;
    while (::read(signalPipe[0], &sig, 1) != 1) {}
    {
      std::lock_guard lock(hooksMu);
      for (auto &hook : hooks) hook();
    }
    // The default action must be back first, or raise would only enter onSignal again.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
  }).detach();
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
}

}  // namespace vt
