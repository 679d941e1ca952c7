// How the process asks the C library's allocator to hold memory.
#pragma once

namespace tarnwick::relay {

// Maps every allocation of 128 KiB or more on its own and unmaps it when it
// is freed, as glibc does at start. Left alone, glibc raises that threshold
// after the first large free, up to 32 MiB: payloads and answers are then
// carved from per-thread arenas, which keep what was freed in them, so each
// store reader and io thread would keep its largest answer resident, beside
// everything the memory budget counts. Call once, before other threads start.
void keep_large_buffers_out_of_arenas();

// Gives the free pages inside every arena back to the system (malloc_trim):
// what a load's small blocks left between blocks still in use, which the
// arenas would keep otherwise, more of it the more arenas the threads made.
// Takes each arena's lock in turn: call it when a load has ended, not often.
void give_free_arena_pages_back();

}  // namespace tarnwick::relay
