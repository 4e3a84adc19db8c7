#pragma once
// A test certificate authority and a server certificate for 127.0.0.1 signed by it, made with
// the openssl command in a folder of their own, for https servers on loopback.
#include <filesystem>
#include <memory>

#include "support/temp_dir.h"

namespace vardel::test {

class TestCa {
 public:
  TestCa();
  std::filesystem::path ca_file() const { return dir_->path() / "ca.pem"; }
  std::filesystem::path server_cert() const { return dir_->path() / "server.pem"; }
  std::filesystem::path server_key() const { return dir_->path() / "server.key"; }

 private:
  std::shared_ptr<TempDir> dir_;
};

}  // namespace vardel::test
