#pragma once
// The recording's files: joining the segment files into the final file with FFmpeg's concat
// demuxer (no re-encoding), moving a file through a hidden temporary name, and removing or
// marking a work folder.
//
// Threads: called from the tasks of the stop, the cancel, a failed start and the recovery;
// the waits (FFmpeg, retries) block the calling task only.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capture/process/encoders.h"
#include "framework/runtime/runtime.h"

namespace vardel {

class App;
class Recorder;

inline constexpr Millis kJoinLimit{120'000};

// Joins the segment files (in order, at least one) into final_file; one segment is renamed,
// or, with rewrite (a segment whose run did not finish it), copied by FFmpeg into a finished
// file with its duration and index, and renamed as it is when FFmpeg cannot read it.
// The recorder, when given, holds the run as its child so that the final exit kills it.
bool join_segments(App& app, const std::filesystem::path& parts_dir, const std::vector<std::filesystem::path>& segments,
                   const std::filesystem::path& final_file, Recorder* recorder, VideoEncoder encoder,
                   bool rewrite = false);

// Writes a recording file whose FFmpeg could not finish it (no duration, no index: a full disk
// cut it short) again as a finished file, in place, as the join rewrites an unfinished segment;
// false when that fails, and the file is then as it was.
bool finish_recording_file(App& app, const std::filesystem::path& file, VideoEncoder encoder);

// Whether the folder's disk has less room than bytes: a join needs about as much room as its
// parts, a rewrite as much as its file.
bool lacks_room_for(const std::filesystem::path& folder, std::uint64_t bytes);

// ".{stem}.joining.{ext}" beside the file.
std::filesystem::path joining_path(const std::filesystem::path& file);
// ".{stem}.joining.txt" beside the file: the list FFmpeg reads to rewrite it.
std::filesystem::path joining_list_path(const std::filesystem::path& file);
std::vector<std::string> segment_file_names(const std::vector<std::filesystem::path>& paths);
std::vector<std::string> build_concat_args(VideoEncoder encoder, const std::filesystem::path& list_file,
                                           const std::filesystem::path& output);
std::string concat_list_line(const std::string& name);

// Copies source to destination through its joining path and one rename; the source stays.
bool move_file(const std::filesystem::path& source, const std::filesystem::path& destination);
// Up to 10 attempts 200 ms apart; true when the folder is gone.
bool remove_dir_with_retry(const std::filesystem::path& dir);
// Removes the folder, or marks it "cancelled" (logged) so that recovery never rebuilds it.
void discard_parts_dir(App& app, const std::filesystem::path& dir);
// Up to attempts tries with pause after each failure; true when the file no longer exists.
bool remove_file_with_retry(const std::filesystem::path& file, int attempts, Millis pause);

// "segment-{n}.{mp4|webm}" regular files of the folder, sorted by n; a segment marked with a
// "segment-{n}.{ext}.cancelled" file beside it is left out.
std::vector<std::filesystem::path> list_segment_files(const std::filesystem::path& dir);
std::string segment_file_name(std::uint64_t number, const std::string& extension);

}  // namespace vardel
