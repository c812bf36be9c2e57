#include "platform/process_stats.h"

#include <windows.h>

namespace corvane::platform {

uint64_t HeapBytesInUse() {
  // The C runtime allocates from the process heap. Walking it costs time in proportion to
  // its blocks, which is fine once per heartbeat.
  HANDLE heap = GetProcessHeap();
  if (heap == nullptr || !HeapLock(heap)) return 0;
  uint64_t total = 0;
  PROCESS_HEAP_ENTRY entry{};
  while (HeapWalk(heap, &entry)) {
    if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) total += entry.cbData;
  }
  HeapUnlock(heap);
  return total;
}

}  // namespace corvane::platform
