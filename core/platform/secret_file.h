// Small secret files (key files): created once, atomically and durably, with
// owner-only permissions, and read back whole into wiped memory.
//
// create_secret_file writes the bytes under a temporary name beside `path`
// (mkostemp, so mode 0600), fsyncs them, links the file to `path` and fsyncs
// the directory so that the new entry survives a crash. link() never
// replaces an existing file: of several processes (or threads) creating the
// same file at once exactly one wins, and the others only ever find a
// complete file, never one still being written.
//
// Failures carry the step and the errno; callers word their own messages.
#pragma once

#include "core/platform/secure_bytes.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

namespace tarnwick::core {

struct FileFailure {
  enum class Step { Create, Write, Read } step;
  int error;  // errno
};

enum class CreateOutcome { Created, AlreadyExists };

std::variant<CreateOutcome, FileFailure> create_secret_file(const std::string& path,
                                                            std::span<const std::uint8_t> bytes);

// The whole file, at most `limit` bytes: a longer file reads as its first
// limit + 1 bytes, so that the caller sees it is too long. Step::Read on
// failure.
std::variant<SecureBytes, FileFailure> read_secret_file(const std::string& path, std::size_t limit);

// The text of an errno value ("No such file or directory").
std::string os_error_text(int error);

}  // namespace tarnwick::core
