/*
 * Keeps the choice of a cap apart from applying it: malloc_arena_cap works only on the strings it
 * is given, so it can be tested without changing the process.
 */
#include "relay/server/malloc_arenas.h"

#include <malloc.h>

#include <cstdlib>

namespace tarnwick::relay {

std::optional<int> malloc_arena_cap(const char* arena_max, const char* tunables) {
  if (arena_max != nullptr) return std::nullopt;
  if (tunables != nullptr && std::string_view(tunables).find("glibc.malloc.arena_max=") != std::string_view::npos) {
    return std::nullopt;
  }
  return MALLOC_ARENAS;
}

std::optional<int> bound_malloc_arenas() {
  const auto cap = malloc_arena_cap(std::getenv("MALLOC_ARENA_MAX"), std::getenv("GLIBC_TUNABLES"));
  // mallopt returns 1 on success; a refused cap is reported like no cap.
  if (cap && mallopt(M_ARENA_MAX, *cap) != 1) return std::nullopt;
  return cap;
}

}  // namespace tarnwick::relay
