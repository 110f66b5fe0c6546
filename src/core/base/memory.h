// How the process holds its heap. The panel is a handful of threads that
// mostly wait, so it keeps few malloc arenas and maps large blocks on their
// own (freed, they go straight back to the system); after a request that
// moved a lot of data, the heap is trimmed off the request path.
#pragma once

#include <cstddef>

namespace vt {

// At start, before any other thread runs.
void tuneMalloc();

// A request or reply body of this many bytes or more asks for a trim afterwards.
inline constexpr std::size_t kTrimAfterBytes = 1024 * 1024;

// Asks for a trim. True for the caller that is to run trimMemory (on a worker
// thread), false while a trim asked for earlier has not started yet.
bool wantMemoryTrim();

// Counts bytes given back by a body that was held (a request's, however it
// ended). True, like wantMemoryTrim, once kTrimAfterBytes of them have come
// together since the last trim: many small bodies held at once leave as much
// free memory behind as one large one.
bool memoryReleased(std::size_t bytes);

// Gives the free memory of every arena back to the system (malloc_trim): a few
// milliseconds on a large heap, so for a worker thread, never an event loop.
void trimMemory();

}  // namespace vt
