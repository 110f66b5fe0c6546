#include "core/base/memory.h"

#include <malloc.h>

#include <atomic>

namespace vt {

namespace {
std::atomic<bool> trimPending{false};
std::atomic<std::size_t> released{0};  // body bytes given back since the last trim
}  // namespace

void tuneMalloc() {
  // glibc makes up to eight arenas per core, one more for each thread that
  // meets contention, and each keeps its own free memory. Two serve a server
  // whose loops and workers mostly wait.
  mallopt(M_ARENA_MAX, 2);
  // A fixed threshold (glibc would raise it after each large free, up to
  // 32 MiB): blocks above it are mapped on their own and unmapped when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024);
}

bool wantMemoryTrim() { return !trimPending.exchange(true); }

bool memoryReleased(std::size_t bytes) {
  if (bytes == 0) return false;
  if (released.fetch_add(bytes) + bytes < kTrimAfterBytes) return false;
  released.store(0);
  return wantMemoryTrim();
}

void trimMemory() {
  trimPending.store(false);
  malloc_trim(0);
}

}  // namespace vt
