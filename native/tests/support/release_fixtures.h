#pragma once
// Fixtures of the updater's tests: gzip tar archives written with libarchive (also the unsafe
// entries no packer would make), minisign keys and signatures made with the minisign command,
// and a file-by-file picture of a folder tree to tell that nothing in it changed.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vardel::test {

struct TarEntry {
  enum class Kind { File, Dir, Symlink, Hardlink, Fifo };
  std::string path;
  Kind kind = Kind::File;
  std::string content = "";  // File
  mode_t mode = 0644;
  std::string link = "";     // Symlink, Hardlink: the target
};

std::string make_tar_gz(const std::vector<TarEntry>& entries);

// The application folder of app_folder_entries() with one more file, name, of size bytes that
// holds only `data` at its start and a hole after it, packed by GNU tar with --sparse (as a
// packer given a sparse file makes it).
std::string make_sparse_tar_gz(const std::string& name, const std::string& data, std::uint64_t size);

// The files of an application folder of the program (its marker and a program file).
std::vector<TarEntry> app_folder_entries(const std::string& program_text = "#!/bin/sh\necho new\n");

// A minisign key pair without a password, in a folder of its own.
class SigningKey {
 public:
  SigningKey();
  // The key as the build carries it: base64 of the public-key file.
  std::string pubkey_base64() const;
  const std::filesystem::path& secret_key_file() const { return sec_; }
  const std::filesystem::path& public_key_file() const { return pub_; }
  // The text of the ".minisig" file of data, made by the minisign command.
  std::string sign(const std::string& data, const std::string& trusted_comment, bool legacy = false) const;

 private:
  std::shared_ptr<TempDir> dir_;
  std::filesystem::path pub_, sec_;
};

// Every entry under root by relative path: its type, mode and content (or link target).
std::map<std::string, std::string> tree_picture(const std::filesystem::path& root);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);

}  // namespace vardel::test
