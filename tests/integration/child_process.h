// Child processes of the black-box tests (the relay, and what runs in front
// of it): started with fork and exec in a directory of their own, standard
// output and error captured to files there, reaped with a bounded wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

// Starts `program` (a path) with `args` in `dir`: the test's environment with
// `env` (NAME=value) replacing inherited variables of the same name, standard
// input from /dev/null, standard output and error to dir/stdout.log and
// dir/stderr.log. Returns its pid; throws std::runtime_error when fork fails.
// A program that cannot be executed ends with status 127. `open_files`:
// its open-file limit, soft and hard (so that it cannot raise it); unset:
// the test's.
int spawn_child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& dir, std::optional<std::uint64_t> open_files = std::nullopt);

// Waits up to `limit` for the child `pid` to end: its exit status (128 + the
// signal when a signal ended it), or nullopt while it still runs.
std::optional<int> reap_child(int pid, std::chrono::milliseconds limit);

// The contents of the file at `path`; empty when it cannot be read.
std::string file_text(const std::string& path);

}  // namespace tarnwick::testing
