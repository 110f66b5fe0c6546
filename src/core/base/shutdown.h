// Work to finish when the panel is told to stop (SIGTERM, or SIGINT from a
// terminal): the hooks run once, in the order they were added, on a thread
// of their own; then the process ends by the same signal, as it did before
// any hook was there.
#pragma once

#include <functional>

namespace vt {

void onShutdown(std::function<void()> hook);
// Catches SIGTERM and SIGINT from here on (start-up, before serving).
void catchStopSignals();

}  // namespace vt
