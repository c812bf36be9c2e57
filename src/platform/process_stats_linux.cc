#include "platform/process_stats.h"

#include <malloc.h>

namespace corvane::platform {

uint64_t HeapBytesInUse() {
  // glibc's own count: bytes handed out from the heap arenas plus large blocks it mapped
  // directly. Cheap: no walk of the heap.
  struct mallinfo2 info = mallinfo2();
  return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
}

}  // namespace corvane::platform
