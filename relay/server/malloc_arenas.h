// How many arenas glibc's malloc may keep. By default it gives every thread
// that allocates an arena of its own (up to 8 per online CPU, whatever the
// affinity), and each arena keeps the small blocks of its busiest moment (a
// pull's thousand payload copies, a push's parsed records) once they are
// freed, so the memory left after a load grows with the thread count, which
// follows the CPUs. (Large blocks are mapped apart: allocator_tuning.h.)
// Threads beyond the cap share arenas and wait on each other's arena lock
// now and then: at 8, a relay on up to 8 CPUs measured no slower, while a
// cap of 4 cost pulls 16-25% more CPU on 8 to 15 CPUs.
#pragma once

#include <optional>
#include <string_view>

namespace tarnwick::relay {

// At most this many arenas, unless the environment says otherwise.
inline constexpr int MALLOC_ARENAS = 8;

// The cap to set, given the environment's MALLOC_ARENA_MAX and
// GLIBC_TUNABLES (null when unset): MALLOC_ARENAS, or nothing when either
// already sets one (glibc has applied it; an operator's choice stands).
std::optional<int> malloc_arena_cap(const char* arena_max, const char* tunables);

// Applies malloc_arena_cap to this process's environment (mallopt
// M_ARENA_MAX). Call first thing, before any thread starts: a thread that
// has allocated keeps its arena. Returns the cap it set, if any.
std::optional<int> bound_malloc_arenas();

}  // namespace tarnwick::relay
