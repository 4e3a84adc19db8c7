// Unpacking a release archive into a staging folder and swapping it for the application folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/release_fixtures.h"
#include "updater/app_folder.h"
#include "updater/unpack.h"

namespace vardel::update {
namespace {

namespace fs = std::filesystem;
using test::TarEntry;
using K = TarEntry::Kind;

// Must equal the identifier in the marker file of the fixtures, as an install goes ahead only for
// a folder that carries it.
constexpr const char* kId = "io.vardel.recorder";

// Installs the archive from a file of its own, as the download leaves it.
Result<void> install(const fs::path& dir, const std::string& archive, const UnpackLimits& limits = {}) {
  test::TempDir download;
  test::write_file(download / "archive.tar.gz", archive);
  // The descriptor stays with this function: it is closed here after the install, whether that
  // succeeded or not.
  int fd = ::open((download / "archive.tar.gz").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return AppError{"test", "the archive file could not be opened"};
  auto r = install_archive(dir, kId, fd, limits);
  ::close(fd);
  return r;
}

// An installed application folder <root>/lib/vardel-recorder with an FFmpeg link.
fs::path make_installed(const test::TempDir& root) {
  fs::path dir = root / "lib/vardel-recorder";
  fs::create_directories(dir / "share");
  // The marker is what makes the folder count as installed. Without it the install is refused as
  // "not_installed".
  test::write_file(dir / kAppMarker, R"({"identifier":"io.vardel.recorder"})");
  test::write_file(dir / "vardel-recorder", "#!/bin/sh\necho old\n");
  fs::permissions(dir / "vardel-recorder", fs::perms(0755));
  test::write_file(dir / "share/readme.txt", "old release\n");
  // The link belongs to the user's machine and not to a release, so an install has to carry it
  // over. It is read back as a link, so its target need not exist.
  fs::create_symlink("/usr/bin/ffmpeg", dir / kFfmpegLink);
  return dir;
}

// The folder is swapped as a whole rather than written over: a file known only to the old release
// must be gone afterwards, while the FFmpeg link survives.
TEST(UpdateInstall, ArchiveReplacesTheFolderWholeAndKeepsTheFfmpegLink) {
  test::TempDir root;
  fs::path dir = make_installed(root);
  test::write_file(dir / "only-in-old", "x");
  auto r = install(dir, test::make_tar_gz(test::app_folder_entries()));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(test::read_file(dir / "vardel-recorder"), "#!/bin/sh\necho new\n");
  EXPECT_EQ(test::read_file(dir / "share/readme.txt"), "new release\n");
  EXPECT_EQ(fs::status(dir / "vardel-recorder").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(fs::exists(dir / "only-in-old"));
  EXPECT_EQ(fs::read_symlink(dir / kFfmpegLink), "/usr/bin/ffmpeg");
  // Nothing is left beside the folder.
  std::vector<std::string> beside;
  // Lists the parent folder, where a staging folder or the old release would show up if it had
  // been left behind.
  for (auto& e : fs::directory_iterator(dir.parent_path())) beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"vardel-recorder"});
}

// Each archive is a good application folder with one bad entry added, so the refusal must come
// from that entry. The reason text is checked too, since all the cases share the code "archive".
TEST(UpdateInstall, UnsafeOrBrokenArchivesLeaveTheFolderByteForByte) {
  const std::string big(4096, 'b');
  struct Case {
    const char* name;
    std::vector<TarEntry> extra;
    const char* reason;
  } cases[] = {
      {"climbs out", {{"../outside", K::File, "x"}}, "lies outside the application folder"},
      {"climbs out deeper", {{"./share/../../outside", K::File, "x"}}, "lies outside the application folder"},
      {"absolute", {{"/tmp/vardel-absolute", K::File, "x"}}, "lies outside the application folder"},
      {"symbolic link", {{"./evil", K::Symlink, "", 0777, "/etc/passwd"}}, "is a link"},
      {"hard link", {{"./evil", K::Hardlink, "", 0644, "./vardel-recorder"}}, "is a hard link"},
      {"setuid", {{"./suid", K::File, "x", 04755}}, "is setuid or setgid"},
      {"setgid", {{"./sgid", K::File, "x", 02755}}, "is setuid or setgid"},
      {"fifo", {{"./fifo", K::Fifo}}, "is a device, FIFO or socket"},
      {"twice", {{"./vardel-recorder", K::File, "again", 0755}}, "names a file twice"},
      {"its own FFmpeg", {{"./vardel-ffmpeg", K::File, "#!/bin/sh\necho not ffmpeg\n", 0755}},
       "carries its own vardel-ffmpeg"},
      {"over the unpacked cap", {{"./big", K::File, big}}, "unpacks to more than its cap"},
  };
  UnpackLimits limits;
  // Set below the 4096 bytes of the big file, so that entry alone is over the cap, while the small
  // files of the other cases fit under it and are refused for their own reasons.
  limits.max_unpacked_bytes = 4000;
  for (const auto& c : cases) {
    test::TempDir root;
    fs::path dir = make_installed(root);
    // Taken of the root and not just of the application folder, so staging leftovers beside it and
    // files that climbed out count as changes.
    auto before = test::tree_picture(root.path());
    auto entries = test::app_folder_entries();
    // The bad entry comes last, when the good ones may already be unpacked. A refusal then has to
    // clean up as well.
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    auto r = install(dir, test::make_tar_gz(entries), limits);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, "archive") << c.name;
    EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << c.name << ": " << r.error().message;
    EXPECT_EQ(test::tree_picture(root.path()), before) << c.name;
    // This path lies outside the pictured tree and needs a check of its own.
    EXPECT_FALSE(fs::exists("/tmp/vardel-absolute"));
  }

  // Archives that are not a gzip tar of an application folder.
  const std::string whole = test::make_tar_gz(test::app_folder_entries());
  std::vector<TarEntry> no_marker = test::app_folder_entries();
  // The second of the fixture's entries is the marker file. Its position matters here, so a change
  // to the order of the entries must be followed on this line.
  no_marker.erase(no_marker.begin() + 1);
  std::vector<TarEntry> many(20, TarEntry{"", K::File, "x"});
  // Distinct names keep the duplicate check from refusing the archive before the count of 20 goes
  // past the limit of 10.
  for (std::size_t i = 0; i < many.size(); ++i) many[i].path = "f" + std::to_string(i);
  UnpackLimits few;
  few.max_entries = 10;
  UnpackLimits short_paths;
  // The program's name alone, "vardel-recorder", has 15 bytes and so is over this limit.
  short_paths.max_path_bytes = 12;
  struct Whole {
    const char* name;
    std::string archive;
    UnpackLimits limits;
  } wholes[] = {
      {"truncated", whole.substr(0, whole.size() - 20), {}},
      {"not gzip", "plain text, not an archive", {}},
      {"no marker", test::make_tar_gz(no_marker), {}},
      {"too many entries", test::make_tar_gz(many), few},
      {"too long a path", test::make_tar_gz(test::app_folder_entries()), short_paths},
  };
  // These archives fail at different depths, so only the refusal and the unchanged tree are
  // checked, not a code or a reason.
  for (const auto& w : wholes) {
    test::TempDir root;
    fs::path dir = make_installed(root);
    auto before = test::tree_picture(root.path());
    auto r = install(dir, w.archive, w.limits);
    ASSERT_FALSE(r) << w.name;
    EXPECT_EQ(test::tree_picture(root.path()), before) << w.name << ": " << r.error().message;
  }
}

// A sparse entry claims a larger size than the data it carries. The second case has 19 bytes of
// script and claims 1 MiB, so copying just the stored data would install a shortened file.
TEST(UpdateInstall, ASparseEntryIsRefusedAndNothingShortIsInstalled) {
  struct Case {
    const char* name;
    std::string data;
    std::uint64_t size;
  } cases[] = {
      {"a hole of 2 GiB", "", 2ull << 30},
      {"a program followed by a hole", "#!/bin/sh\necho new\n", 1u << 20},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    fs::path dir = make_installed(root);
    auto before = test::tree_picture(root.path());
    auto r = install(dir, test::make_sparse_tar_gz("share/holes", c.data, c.size));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, "archive") << c.name;
    // The whole message is compared, so the entry must be refused for being sparse and not for its
    // size, even at 2 GiB.
    EXPECT_EQ(r.error().message, "the archive entry ./share/holes is a sparse file") << c.name;
    EXPECT_EQ(test::tree_picture(root.path()), before) << c.name;
  }
}

// Write permission for group and others is removed, and the owner gets at least read and write,
// for folders also search. So 0666 becomes 0644, 0444 gains the owner's write and becomes 0644,
// and a folder of 0500 becomes 0700. Nothing is added for group and others: 0600 stays 0600.
TEST(UpdateInstall, ModesLoseGroupAndOtherWriteAndKeepTheOwnersAndTheExecutableBits) {
  struct Case {
    TarEntry entry;
    unsigned installed;
  } cases[] = {
      {{"./open", K::Dir, "", 0777}, 0755},
      {{"./open/data", K::File, "d", 0666}, 0644},
      {{"./open/tool", K::File, "t", 0777}, 0755},
      {{"./group-tool", K::File, "g", 0775}, 0755},
      {{"./private", K::File, "p", 0600}, 0600},
      {{"./own-tool", K::File, "o", 0700}, 0700},
      {{"./read-only", K::File, "r", 0444}, 0644},
      {{"./shut", K::Dir, "", 0500}, 0700},
  };
  test::TempDir root;
  fs::path dir = make_installed(root);
  auto entries = test::app_folder_entries();
  for (const auto& c : cases) entries.push_back(c.entry);
  auto r = install(dir, test::make_tar_gz(entries));
  ASSERT_TRUE(r) << r.error().message;
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir / c.entry.path).c_str(), &st), 0) << c.entry.path;
    // The mask 07777 takes in the setuid, setgid and sticky bits as well, so one that was set by
    // mistake would fail the comparison.
    EXPECT_EQ(st.st_mode & 07777, c.installed) << c.entry.path << " installed as " << std::oct << (st.st_mode & 07777);
  }
}

// Covers a folder without a marker, one with another program's identifier, a link to a folder, a
// system folder, a relative path and the root. All are refused with the same code before anything
// is changed.
TEST(UpdateInstall, OnlyAnInstalledFolderOfThisProgramIsReplaced) {
  const std::string archive = test::make_tar_gz(test::app_folder_entries());
  test::TempDir root;
  fs::path plain = root / "build";
  fs::create_directories(plain);
  // A build folder holds a program of the same name, so the file name alone must not make it count
  // as installed.
  test::write_file(plain / "vardel-recorder", "build tree");
  fs::path foreign = root / "other";
  fs::create_directories(foreign);
  test::write_file(foreign / kAppMarker, R"({"identifier":"org.example.other"})");
  fs::path linked = root / "linked";
  fs::create_directory_symlink(foreign, linked);
  auto before = test::tree_picture(root.path());
  for (const fs::path& dir : {plain, foreign, linked, fs::path("/usr/bin"), fs::path("relative/dir"), fs::path("/")}) {
    auto r = install(dir, archive);
    ASSERT_FALSE(r) << dir;
    EXPECT_EQ(r.error().code, "not_installed") << dir;
  }
  EXPECT_EQ(test::tree_picture(root.path()), before);
}

// Cleaning goes by the exact form of the names. Those removed end in six letters or digits, such
// as a1B2c3. "keep-me" has seven characters and a hyphen, so it stays despite the matching prefix.
TEST(UpdateInstall, LeftoversOfAnInterruptedInstallAreRemoved) {
  test::TempDir root;
  fs::path dir = make_installed(root);
  fs::create_directories(dir.parent_path() / ".vardel-recorder.update-a1B2c3/share");
  test::write_file(dir.parent_path() / ".vardel-recorder.update-a1B2c3/share/x", "half");
  fs::create_directories(dir.parent_path() / ".vardel-recorder.update-keep-me");
  test::write_file(dir.parent_path() / ".vardel-recorder.download-Zx9Yq1", "half an archive");
  test::write_file(dir.parent_path() / ".vardel-recorder.download-keep-me", "not ours");
  fs::create_directories(dir.parent_path() / "unrelated");
  // The installed folder is pictured as well, since cleaning works right beside it and must not
  // reach into it.
  auto inside = test::tree_picture(dir);
  clean_install_leftovers(dir);
  EXPECT_FALSE(fs::exists(dir.parent_path() / ".vardel-recorder.update-a1B2c3"));
  EXPECT_TRUE(fs::exists(dir.parent_path() / ".vardel-recorder.update-keep-me"));
  EXPECT_FALSE(fs::exists(dir.parent_path() / ".vardel-recorder.download-Zx9Yq1"));
  EXPECT_TRUE(fs::exists(dir.parent_path() / ".vardel-recorder.download-keep-me"));
  EXPECT_TRUE(fs::exists(dir.parent_path() / "unrelated"));
  EXPECT_EQ(test::tree_picture(dir), inside);
}

}  // namespace
}  // namespace vardel::update
