/*
 * Replaces an application folder in an order that puts the exchange last: check the target, unpack
 * into a sibling folder, check the result, carry the link over, flush, exchange. The same marker
 * check serves the installed folder and the unpacked one, so an archive holding another program is
 * turned away before the swap. Install and cleanup build the staging name from one prefix helper,
 * and cleanup recognises leftovers by that name alone, so the pattern must stay the same for both.
 */
#include "updater/app_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/strict_json.h"
#include "updater/archive_file.h"

namespace vardel::update {

namespace fs = std::filesystem;

namespace {

AppError not_installed(std::string why) { return {"not_installed", std::move(why)}; }
AppError install_error(std::string why) { return {"install", std::move(why)}; }

std::string staging_prefix(const fs::path& dir) { return "." + dir.filename().string() + ".update-"; }

// Adding or renaming entries in a folder needs both write and search permission; AT_EACCESS asks
// for the effective user, the one those later calls run as.
bool writable(const fs::path& p) { return ::faccessat(AT_FDCWD, p.c_str(), W_OK | X_OK, AT_EACCESS) == 0; }

// Syncs the folder's own entries, such as names created or exchanged in it.
bool fsync_dir(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool done = ::fsync(fd) == 0;
  ::close(fd);
  return done;
}

// True when the folder holds the marker naming the identifier.
Result<void> check_marker(const fs::path& dir, std::string_view identifier) {
  const fs::path marker = dir / kAppMarker;
  std::error_code ec;
  auto st = fs::symlink_status(marker, ec);
  // symlink_status keeps a link from passing as the marker. file_size returns the largest possible
  // value on failure, so an unreadable size is refused along with files over 4096 bytes.
  if (ec || !fs::is_regular_file(st) || fs::file_size(marker, ec) > 4096)
    return not_installed(dir.string() + " is not an installed application folder");
  std::ifstream in(marker, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  auto json = parse_strict_json(text.str());
  // The type checks come before get, which throws when the value is not a string.
  if (!json || !json->is_object() || !(*json).contains("identifier") || !(*json)["identifier"].is_string() ||
      (*json)["identifier"].get<std::string>() != identifier)
    return not_installed(dir.string() + " is not an installed application folder of this program");
  return ok();
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

}  // namespace

Result<void> check_installed_folder(const fs::path& dir, std::string_view identifier) {
  std::error_code ec;
  // The root has no sibling place for a staging folder, and a relative path would depend on the
  // current directory.
  if (dir.empty() || !dir.is_absolute() || !dir.has_parent_path() || dir == dir.root_path())
    return not_installed("the program does not run from an installed application folder");
  auto st = fs::symlink_status(dir, ec);
  if (ec || !fs::is_directory(st)) return not_installed(dir.string() + " is not a folder");
  if (auto r = check_marker(dir, identifier); !r) return r;
  if (!writable(dir) || !writable(dir.parent_path()))
    return not_installed("the application folder " + dir.string() + " cannot be written by this user");
  return ok();
}

Result<void> install_archive(const fs::path& dir, std::string_view identifier, int archive_fd,
                             const UnpackLimits& limits) {
  if (auto r = check_installed_folder(dir, identifier); !r) return r;
  // Staging lies beside dir because a rename cannot cross file systems. mkdtemp fills in the six X
  // characters within tmpl, so tmpl holds the real name afterwards; it creates the folder with
  // mode 0700, hence the chmod for what will become the application folder.
  std::string tmpl = (dir.parent_path() / (staging_prefix(dir) + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return install_error("no staging folder could be made: " + std::string(std::strerror(errno)));
  const fs::path staging = tmpl;
  ::chmod(staging.c_str(), 0755);

  // Every error return between here and the exchange goes through fail, so no staging folder is
  // knowingly left behind.
  auto fail = [&](AppError e) -> Result<void> {
    remove_quietly(staging);
    return e;
  };
  if (auto r = unpack_archive(archive_fd, staging, limits); !r) return fail(r.error());
  if (auto r = check_marker(staging, identifier); !r)
    return fail(install_error("the archive does not hold an application folder of this program"));

  // The FFmpeg link points at the system's FFmpeg and is always the installed folder's; an
  // archive may not bring a program of that name.
  std::error_code ec;
  // Only a clear "not found" passes: a dangling link counts as present, and so does a status that
  // could not be read.
  if (fs::symlink_status(staging / kFfmpegLink, ec).type() != fs::file_type::not_found)
    return fail(AppError{"archive", std::string("the archive carries its own ") + kFfmpegLink});
  const fs::path link = dir / kFfmpegLink;
  // The target text is copied as it stands. A relative target still resolves after the exchange,
  // because the new folder then sits at the same path as the old one. Without a link in dir, none
  // is made.
  if (fs::is_symlink(fs::symlink_status(link, ec))) {
    auto target = fs::read_symlink(link, ec);
    if (ec || ::symlink(target.c_str(), (staging / kFfmpegLink).c_str()) != 0)
      return fail(install_error("the FFmpeg link could not be carried over"));
  }
  if (!fsync_dir(staging)) return fail(install_error("the update could not be written to disk"));

  // The exchange is atomic: dir names either the old folder or the new one at each moment, with no
  // gap in which it is absent.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, dir.c_str(), RENAME_EXCHANGE) != 0)
    return fail(install_error("the application folder could not be replaced: " + std::string(std::strerror(errno))));
  // The result is ignored because the swap has already happened and reporting a failure now would
  // be misleading.
  fsync_dir(dir.parent_path());
  // The staging name now holds the old folder; if removing it fails, the next start does it.
  remove_quietly(staging);
  return ok();
}

void clean_install_leftovers(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || !dir.has_parent_path()) return;
  const std::string staging = staging_prefix(dir), download = download_prefix(dir);
  // The length test admits exactly the six characters the template calls fill in. For a folder
  // "vardel" the staging prefix has 15 characters, so a name of 21 matches and
  // ".vardel.update-notes-old" does not.
  auto named = [](const std::string& name, const std::string& prefix) {
    return name.size() == prefix.size() + 6 && name.starts_with(prefix);
  };
  for (fs::directory_iterator it(dir.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // is_directory and is_regular_file follow links, so links are passed over before either is
    // asked.
    if (it->is_symlink(ec)) continue;
    if ((named(name, staging) && it->is_directory(ec)) || (named(name, download) && it->is_regular_file(ec)))
      remove_quietly(it->path());
  }
}

}  // namespace vardel::update
