/*
 * Runs three openssl commands in a temporary folder, stopping with an exception at the first that
 * fails. Copies of the value share the folder, which goes away with the last of them.
 */
#include "support/test_ca.h"

#include <stdexcept>

#include "support/process.h"
#include "support/release_fixtures.h"

namespace vardel::test {

TestCa::TestCa() : dir_(std::make_shared<TempDir>()) {
  const std::string d = dir_->path().string();
  // Clients that connect by address look for it in subjectAltName, so the common name alone would
  // not do.
  write_file(dir_->path() / "server.ext",
             "basicConstraints=CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  // The order matters: the last step signs the request from the second with the key from the
  // first. -nodes leaves the keys unencrypted, so nothing asks for a passphrase.
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
       "-subj", "/CN=Vardel test CA", "-keyout", d + "/ca.key", "-out", d + "/ca.pem"},
      {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
       "/CN=127.0.0.1", "-keyout", d + "/server.key", "-out", d + "/server.csr"},
      {"/usr/bin/openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
       "-CAcreateserial", "-days", "2", "-extfile", d + "/server.ext", "-out", d + "/server.pem"},
  };
  for (const auto& argv : steps) {
    auto r = run_process(argv, "");
    if (r.exit_code != 0) throw std::runtime_error("openssl failed: " + r.err);
  }
}

}  // namespace vardel::test
