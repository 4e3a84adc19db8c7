#pragma once
// The installed application folder and its replacement.
//
// `cmake --install` lays the program out as one folder holding the programs, the FFmpeg link and
// the marker file "vardel-app.json" ({"identifier": ...}); only such a folder, writable by the
// user, is ever replaced. An update is unpacked into a staging folder beside it
// (".{name}.update-XXXXXX"), flushed to disk, and swapped with the application folder in one
// renameat2(RENAME_EXCHANGE); the old folder, now under the staging name, is removed. A staging
// folder left by an interrupted install is removed at the next start.
//
// Callable from any thread; the caller keeps two installs from running at once.
#include <filesystem>
#include <string_view>

#include "core/app_error.h"
#include "updater/unpack.h"

namespace vardel::update {

inline constexpr const char* kAppMarker = "vardel-app.json";
inline constexpr const char* kFfmpegLink = "vardel-ffmpeg";

// Fails with "not_installed" and the reason unless dir is an installed application folder of
// the application with that identifier (a real folder, not a link, holding the marker) whose
// folder and parent folder the user may write.
Result<void> check_installed_folder(const std::filesystem::path& dir, std::string_view identifier);

// Replaces the folder dir with the folder the archive (the file open as archive_fd) holds.
// Nothing in dir changes unless the swap is made: every failure before it removes the staging
// folder and returns the reason.
Result<void> install_archive(const std::filesystem::path& dir, std::string_view identifier, int archive_fd,
                             const UnpackLimits& limits = {});

// Removes the staging folders and download files an interrupted install or a killed program left
// beside dir. Best effort.
void clean_install_leftovers(const std::filesystem::path& dir);

}  // namespace vardel::update
