// How the p2p library reports what happens: one callback per log line. The
// library fixes the texts and levels; the program decides where they go
// (the relay routes them to its own logger). The callback is called on the
// node's strand and must not block.
#pragma once

#include <functional>
#include <string_view>

namespace tarnwick::p2p {

enum class LogLevel { Debug, Info, Warn, Error };

using LogSink = std::function<void(LogLevel level, std::string_view message)>;

}  // namespace tarnwick::p2p
