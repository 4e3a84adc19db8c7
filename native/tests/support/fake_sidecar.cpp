/*
 * Writes the script and closes it before setting the owner's permissions, since Linux refuses to
 * execute a file still open for writing.
 */
#include "support/fake_sidecar.h"

#include <fstream>

namespace vardel::test {

FakeSidecar::FakeSidecar(const std::string& body, const std::string& name) {
  auto path = dir_ / name;
  {
    std::ofstream out(path);
    out << "#!/bin/sh\n" << body << "\n";
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

}  // namespace vardel::test
