// How many bytes the kernel has taken in on a TCP socket since it opened
// (TCP_INFO's tcpi_bytes_received), whether or not anyone has read them yet;
// nullopt for a socket that is not TCP (a Unix socket) or a kernel without
// the count. Kept apart: the kernel's header that has the field cannot meet
// the C library's TCP header in one file.
#pragma once

#include <cstdint>
#include <optional>

namespace tarnwick::relay {

std::optional<std::uint64_t> tcp_bytes_received(int fd);

}  // namespace tarnwick::relay
