#pragma once
// One FFmpeg run collected whole: the device listings and the encoder probe.
#include <string>
#include <vector>

#include "core/app_error.h"
#include "framework/runtime/runtime.h"

namespace vardel {

class App;

struct SidecarOutput {
  std::string stdout_text;  // every line followed by a line feed, invalid UTF-8 replaced
  std::string stderr_text;
};

inline constexpr Millis kSidecarOutputLimit{10'000};

// Runs "vardel-ffmpeg" with the arguments and collects its output until its events end. A run
// that is still going after limit is killed (logged), and what it wrote so far is returned.
// Fails only when the sidecar cannot be resolved or spawned (capture_failed, component missing).
// The exit status is not looked at.
Result<SidecarOutput> run_sidecar_output(App& app, const std::vector<std::string>& args, Millis limit = kSidecarOutputLimit);

}  // namespace vardel
