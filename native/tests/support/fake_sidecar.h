#pragma once
// A folder holding a fake "vardel-ffmpeg" shell script, for the failure paths the real FFmpeg
// cannot produce.
#include <string>

#include "support/temp_dir.h"

namespace vardel::test {

class FakeSidecar {
 public:
  // body: the script after its "#!/bin/sh" line.
  explicit FakeSidecar(const std::string& body, const std::string& name = "vardel-ffmpeg");
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path operator/(const std::string& rel) const { return dir_ / rel; }

 private:
  TempDir dir_;
};

}  // namespace vardel::test
