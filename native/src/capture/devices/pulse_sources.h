#pragma once
// The PulseAudio sources, asked of the server in the process through libpulse (the same query
// FFmpeg's "-sources pulse" makes, without starting FFmpeg).
//
// Threads: any; blocks the caller for at most the limit.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/runtime/runtime.h"

namespace vardel {

// (name, description) of every source, in the server's order; none when the server cannot be
// reached or has not answered within the limit.
std::optional<std::vector<std::pair<std::string, std::string>>> read_pulse_sources(Millis limit = Millis(2000));

}  // namespace vardel
