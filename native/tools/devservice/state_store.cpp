#include "devservice/state_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace vardel::devservice {

namespace fs = std::filesystem;

namespace {

std::string errno_text() { return std::strerror(errno); }

bool plain_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!std::isalnum(c) && c != '_' && c != '-') return false;
  return true;
}

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string() + ": " + errno_text());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void make_private_dir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw std::runtime_error("cannot make " + dir.string() + ": " + ec.message());
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
}

}  // namespace

StateStore::StateStore(fs::path dir, bool fresh) : dir_(std::move(dir)) {
  const fs::path file = dir_ / "state.json";
  std::error_code ec;
  if (fresh) {
    fs::remove(file, ec);
    if (!ec) fs::remove_all(dir_ / "recordings", ec);
    if (ec) throw std::runtime_error("cannot empty " + dir_.string() + ": " + ec.message());
  }
  make_private_dir(dir_);
  make_private_dir(dir_ / "recordings");
  if (!fs::exists(file, ec)) return;
  Json state = Json::parse(read_all(file), nullptr, false);
  if (!state.is_object()) throw std::runtime_error(file.string() + " is not a JSON object");
  sections_ = std::move(state);
}

Json StateStore::section(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = sections_.find(name);
  return it == sections_.end() ? Json(nullptr) : *it;
}

std::optional<std::string> StateStore::save(const std::string& name, Json value) {
  std::lock_guard lock(mu_);
  sections_[name] = std::move(value);
  return write_whole(dir_ / "state.json", sections_.dump(2));
}

std::optional<std::string> StateStore::save_recording(const std::string& name, const std::string& bytes) {
  if (!plain_name(name)) return "not a recording's name: " + name;
  std::lock_guard lock(mu_);
  return write_whole(dir_ / "recordings" / name, bytes);
}

std::string StateStore::load_recording(const std::string& name) const {
  if (!plain_name(name)) throw std::runtime_error("not a recording's name in the state: " + name);
  return read_all(dir_ / "recordings" / name);
}

std::optional<std::string> StateStore::write_whole(const fs::path& file, const std::string& bytes) {
  fs::path tmp = file;
  tmp += ".tmp";
  auto failed = [&](const std::string& what) -> std::optional<std::string> {
    std::string text = "cannot " + what + " " + tmp.string() + ": " + errno_text();
    ::unlink(tmp.c_str());
    std::fprintf(stderr, "vardel-devservice: state not saved: %s\n", text.c_str());
    return text;
  };
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failed("create");
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return failed("write");
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    return failed("flush");
  }
  if (::close(fd) != 0) return failed("close");
  if (::rename(tmp.c_str(), file.c_str()) != 0) return failed("rename");
  return std::nullopt;
}

}  // namespace vardel::devservice
