/*
 * Builds the updater tests' inputs and reads folder trees back for comparison. Archives come
 * either from libarchive, which writes whatever entries it is handed, or from GNU tar when real
 * sparse-file headers are wanted. Keys and signatures come from the minisign command, which works
 * on files, so data passes through temporary folders and the small read and write helpers at the
 * end. A command that fails throws with its error output.
 */
#include "support/release_fixtures.h"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process.h"

namespace vardel::test {

namespace fs = std::filesystem;

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The memory writer cannot grow its buffer, so the size is an upper estimate: 1 MiB plus each
  // entry's content and 1024 bytes for headers and padding. One 100-byte file gives 1048576 + 100
  // + 1024 = 1049700.
  std::size_t bytes = 1u << 20;
  for (const auto& t : entries) bytes += t.content.size() + 1024;
  std::vector<char> buf(bytes);
  size_t used = 0;
  if (archive_write_open_memory(a, buf.data(), buf.size(), &used) != ARCHIVE_OK)
    throw std::runtime_error("archive_write_open_memory failed");
  for (const auto& t : entries) {
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.path.c_str());
    // Keeps the permission bits along with setuid, setgid and sticky, and drops any file-type
    // bits, which the switch below sets.
    archive_entry_set_perm(e, t.mode & 07777);
    archive_entry_set_mtime(e, 1'700'000'000, 0);
    switch (t.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(t.content.size()));
        break;
      case TarEntry::Kind::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, t.link.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        // A hard link is a regular-file entry that names its target and has no data of its own,
        // hence no size.
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, t.link.c_str());
        break;
      case TarEntry::Kind::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
    }
    archive_write_header(a, e);
    if (t.kind == TarEntry::Kind::File) archive_write_data(a, t.content.data(), t.content.size());
    archive_entry_free(e);
  }
  // Closing flushes the gzip stream, so used is final only after this.
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buf.data(), used);
}

std::string make_sparse_tar_gz(const std::string& name, const std::string& data, std::uint64_t size) {
  TempDir work;
  const fs::path folder = work / "app";
  for (const auto& t : app_folder_entries()) {
    // Folder entries are skipped because create_directories makes the parents each file needs.
    if (t.kind != TarEntry::Kind::File) continue;
    fs::create_directories((folder / t.path).parent_path());
    write_file(folder / t.path, t.content);
  }
  write_file(folder / name, data);
  // Growing the file past its data leaves a hole where the file system supports it, which is what
  // --sparse looks for. A size below data.size() would cut the data instead.
  fs::resize_file(folder / name, size);
  const fs::path out = work / "sparse.tar.gz";
  auto r = run_process({"/usr/bin/tar", "--sparse", "--format=pax", "-C", folder.string(), "-czf", out.string(), "."}, "");
  if (r.exit_code != 0) throw std::runtime_error("tar --sparse failed: " + r.err);
  return read_file(out);
}

std::vector<TarEntry> app_folder_entries(const std::string& program_text) {
  return {{"./", TarEntry::Kind::Dir, "", 0755, ""},
          {"./vardel-app.json", TarEntry::Kind::File, R"({"identifier":"io.vardel.recorder"})", 0644, ""},
          {"./vardel-recorder", TarEntry::Kind::File, program_text, 0755, ""},
          {"./share/readme.txt", TarEntry::Kind::File, "new release\n", 0644, ""}};
}

// Copies of a key share one folder through the shared pointer, so the paths in each copy name the
// same files. -W makes the key without a password, so signing later needs no prompt.
SigningKey::SigningKey() : dir_(std::make_shared<TempDir>()) {
  pub_ = dir_->path() / "key.pub";
  sec_ = dir_->path() / "key.sec";
  auto r = run_process({"/usr/bin/minisign", "-G", "-W", "-p", pub_.string(), "-s", sec_.string()}, "");
  if (r.exit_code != 0) throw std::runtime_error("minisign -G failed: " + r.err);
}

std::string SigningKey::pubkey_base64() const {
  std::string text = read_file(pub_);
  // The macro counts the terminating NUL: 3 bytes of text need 5, of which 4 are kept.
  std::string out(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::string SigningKey::sign(const std::string& data, const std::string& trusted_comment, bool legacy) const {
  TempDir work;
  fs::path file = work / "archive.tar.gz";
  write_file(file, data);
  std::vector<std::string> argv{"/usr/bin/minisign", "-S", "-s", sec_.string(), "-m", file.string(), "-t", trusted_comment};
  // Goes right after -S, giving "minisign -S -l -s ...", which asks for the legacy signature
  // format.
  if (legacy) argv.insert(argv.begin() + 2, "-l");
  auto r = run_process(argv, "");
  if (r.exit_code != 0) throw std::runtime_error("minisign -S failed: " + r.err);
  return read_file(file.string() + ".minisig");
}

// Each value is the octal st_mode, a colon, then the content or link target: a 0644 file holding
// "hi" gives "100644:hi", a 0755 folder "40755:". Two pictures compare equal even if times or
// owners differ, as neither is recorded.
std::map<std::string, std::string> tree_picture(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::ostringstream d;
    d << std::oct << st.st_mode << ":";
    if (S_ISREG(st.st_mode)) d << read_file(it->path());
    else if (S_ISLNK(st.st_mode)) d << fs::read_symlink(it->path()).string();
    out[fs::relative(it->path(), root).string()] = d.str();
  }
  return out;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

}  // namespace vardel::test
