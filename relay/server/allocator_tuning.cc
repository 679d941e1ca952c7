#include "relay/server/allocator_tuning.h"

#include <malloc.h>

namespace tarnwick::relay {

void keep_large_buffers_out_of_arenas() {
  // Setting the threshold also turns off its adjustment (and the trim
  // threshold's, which stays at its 128 KiB default).
  (void)mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void give_free_arena_pages_back() { (void)malloc_trim(0); }

}  // namespace tarnwick::relay
