#pragma once
// The update host's side of a check: fetching the release description, downloading the archive
// with its progress, and checking the archive's signature. Every exchange is https only,
// follows no redirect and is bounded: a connect time-out, a deadline for the description, a
// low-speed limit for the archive, the caps on sizes, and the settings' stop source.
//
// Threads: blocking; run on a task of the runtime, never on the UI thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "core/app_error.h"
#include "updater/archive_file.h"
#include "updater/release.h"
#include "updater/updater_settings.h"

namespace vardel::update {

// Asks the endpoints for a release newer than current_version: the release, or none when the
// host answers 204 or describes a version that is not newer. Fails with a text for the log.
Result<std::optional<Release>> fetch_newer_release(const UpdaterSettings& settings, const std::string& current_version,
                                                   std::stop_token stop);

// Called with the bytes received so far and the size the host announced (none without one).
using DownloadProgress = std::function<void(std::uint64_t received, std::optional<std::uint64_t> total)>;

// Downloads the archive of the release whole (at most 512 MiB, all of an announced size) into
// into, an empty file, piece by piece as it arrives. A transfer under 1 KiB/s for 30 units, or
// slower on the whole than 64 KiB per unit of the cap (8,192 units for 512 MiB), fails as too slow.
Result<void> download_archive(const UpdaterSettings& settings, const Release& release, ArchiveFile& into,
                              const DownloadProgress& progress, std::stop_token stop,
                              std::uint64_t max_bytes = kMaxArchiveBytes);

// The archive verifies with the settings' key, and its signed trusted comment names the
// release's version (when signed versions are required).
Result<void> verify_release_archive(const UpdaterSettings& settings, const std::string& version,
                                    const std::string& signature, const ArchiveFile& archive);

}  // namespace vardel::update
