// Run when the build is configured (cmake/update_pubkey.cmake): reads the file named by its one
// argument as the updater's public key is carried in the program. Exits 0 when it parses;
// otherwise prints why and exits 1.
#include <fstream>
#include <iostream>
#include <sstream>

#include "updater/minisign.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto key = vardel::update::parse_public_key(text.str());
  if (key) return 0;
  std::cout << key.error().message;
  return 1;
}
