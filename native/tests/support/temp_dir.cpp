/*
 * Creates the folder with mkdtemp, which writes the unique name into the string it is given, and
 * throws on failure.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace vardel::test {

TempDir::TempDir() {
  std::string tmpl = "/tmp/vardel-test.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken these permissions away, and removal needs them. Errors go to ec, so the
  // destructor does not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace vardel::test
