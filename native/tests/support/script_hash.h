#pragma once
// The policy source of a script's SHA-256 ("'sha256-…'", standard base64), computed
// independently of the build's generator for the tests that check its table.
#include <string>
#include <string_view>

namespace vardel::test {

std::string sha256_source(std::string_view data);

}  // namespace vardel::test
