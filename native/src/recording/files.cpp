#include "recording/files.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <thread>

#include "capture/process/ffmpeg_process.h"
#include "core/log.h"
#include "core/utf8.h"
#include "framework/app.h"
#include "recording/recorder.h"

namespace vardel {

namespace fs = std::filesystem;

fs::path joining_path(const fs::path& file) {
  std::string ext = file.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  return file.parent_path() / ("." + file.stem().string() + ".joining." + ext);
}

fs::path joining_list_path(const fs::path& file) {
  return file.parent_path() / ("." + file.stem().string() + ".joining.txt");
}

std::vector<std::string> segment_file_names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (p.has_filename()) out.push_back(p.filename().string());
  return out;
}

std::vector<std::string> build_concat_args(VideoEncoder encoder, const fs::path& list_file, const fs::path& output) {
  // Paths go as their own bytes, as the file system names them.
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-loglevel", "error", "-f", "concat", "-i",
                                list_file.string(), "-c", "copy"};
  // Each part is read with its sound the Opus look-ahead early and written again the same way:
  // the sound is moved back by as much (a file without sound ignores it).
  if (is_webm(encoder)) {
    a.push_back("-bsf:a");
    a.push_back(std::string("setts=ts=TS+round(") + kOpusLookAheadSeconds + "/TB)");
  } else {
    a.push_back("-movflags");
    a.push_back("+frag_keyframe+empty_moov+default_base_moof");
  }
  a.push_back("-n");
  a.push_back(output.string());
  return a;
}

std::string concat_list_line(const std::string& name) {
  std::string escaped;
  for (char c : name) {
    if (c == '\'') escaped += "'\\''";
    else escaped += c;
  }
  return "file '" + escaped + "'\n";
}

bool move_file(const fs::path& source, const fs::path& destination) {
  const fs::path tmp = joining_path(destination);
  std::error_code ec;
  fs::copy_file(source, tmp, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  fs::rename(tmp, destination, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

bool remove_dir_with_retry(const fs::path& dir) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return true;
    if (attempt < 9) std::this_thread::sleep_for(Millis(200));
  }
  std::error_code ec;
  return !fs::exists(fs::symlink_status(dir, ec));
}

void discard_parts_dir(App& app, const fs::path& dir) {
  if (remove_dir_with_retry(dir)) return;
  log_line(app, "could not delete " + utf8_lossy(dir.string()) + "; marked cancelled");
  std::ofstream marker(dir / "cancelled", std::ios::trunc);
  if (!marker) log_line(app, std::string("could not write cancelled marker: ") + std::strerror(errno));
}

bool remove_file_with_retry(const fs::path& file, int attempts, Millis pause) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    std::error_code ec;
    fs::remove(file, ec);
    if (!fs::exists(fs::symlink_status(file, ec))) return true;
    if (attempt + 1 < attempts) std::this_thread::sleep_for(pause);
  }
  std::error_code ec;
  return !fs::exists(fs::symlink_status(file, ec));
}

std::string segment_file_name(std::uint64_t number, const std::string& extension) {
  return "segment-" + std::to_string(number) + "." + extension;
}

std::vector<fs::path> list_segment_files(const fs::path& dir) {
  std::vector<std::pair<std::uint64_t, fs::path>> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("segment-")) continue;
    auto dot = name.find('.', 8);
    if (dot == std::string::npos || dot == 8) continue;
    std::string digits = name.substr(8, dot - 8);
    std::string ext = name.substr(dot + 1);
    if (ext != "mp4" && ext != "webm") continue;
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::uint64_t n = 0;
    auto [p, rc] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (rc != std::errc() || p != digits.data() + digits.size()) continue;
    std::error_code sec;
    if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
    // A segment whose resume failed and could not be deleted carries a ".cancelled" marker: it
    // is no part of the recording.
    fs::path marker = it->path();
    marker += ".cancelled";
    if (fs::exists(fs::symlink_status(marker, sec))) continue;
    found.emplace_back(n, it->path());
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<fs::path> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

namespace {

// A part that a full disk cut short (mid-block) is read up to its cut, and FFmpeg says so at the
// error level: that alone is no failure.
bool only_cut_short_parts(const std::vector<std::string>& tail) {
  return std::all_of(tail.begin(), tail.end(),
                     [](const std::string& line) { return line.find("File ended prematurely") != std::string::npos; });
}

bool write_concat_list(const fs::path& list_file, const std::vector<std::string>& names) {
  std::ofstream list(list_file, std::ios::binary | std::ios::trunc);
  if (!list) return false;
  for (const auto& n : names) list << concat_list_line(n);
  list.flush();
  return static_cast<bool>(list);
}

// FFmpeg's concat of the files the list names into final_file, through its joining file and one
// rename; a failure is logged with FFmpeg's words and leaves final_file as it was.
bool run_concat(App& app, const fs::path& list_file, const fs::path& final_file, Recorder* recorder,
                VideoEncoder encoder) {
  const fs::path joining = joining_path(final_file);
  std::error_code ec;
  fs::remove(joining, ec);
  auto run = spawn_ffmpeg(app, build_concat_args(encoder, list_file, joining));
  if (!run) return false;
  if (recorder && !register_child(*recorder, run->child)) {
    kill_ffmpeg(*run);
    wait_ffmpeg_exit(*run, Millis(5000));
    fs::remove(joining, ec);
    return false;
  }
  const bool exited = wait_ffmpeg_exit(*run, kJoinLimit);
  if (recorder) clear_child(*recorder);
  std::string outcome;
  if (exited) {
    auto code = run->status->get().exit_code;
    // At this log level FFmpeg writes only errors; one that could not open a part still exits
    // with 0 and leaves that part out, so its words count as a failure too.
    const bool clean = only_cut_short_parts(stderr_tail_snapshot(*run));
    if (code && *code == 0 && clean) {
      auto size = fs::file_size(joining, ec);
      if (!ec && size > 0) {
        fs::rename(joining, final_file, ec);
        if (!ec) return true;
      }
    }
    outcome = code ? "exit code " + std::to_string(*code) : "no exit code";
  } else {
    kill_ffmpeg(*run);
    wait_ffmpeg_exit(*run, Millis(5000));
    outcome = "timed out";
  }
  std::string tail;
  for (const auto& line : stderr_tail_snapshot(*run)) {
    if (!tail.empty()) tail += "\n";
    tail += line;
  }
  log_line(app, "joining segments failed (" + outcome + "); stderr tail:\n" + tail);
  fs::remove(joining, ec);
  return false;
}

}  // namespace

bool join_segments(App& app, const fs::path& parts_dir, const std::vector<fs::path>& segments, const fs::path& final_file,
                   Recorder* recorder, VideoEncoder encoder, bool rewrite) {
  if (segments.empty()) return false;
  std::error_code ec;
  auto rename_one = [&] {
    fs::rename(segments[0], final_file, ec);
    return !ec || move_file(segments[0], final_file);
  };
  if (segments.size() == 1 && !rewrite) return rename_one();
  // A lone unfinished segment that FFmpeg cannot read is still the recording, as it is.
  const bool fall_back_to_rename = segments.size() == 1;
  auto names = segment_file_names(segments);
  if (names.size() < segments.size()) return fall_back_to_rename && rename_one();
  const fs::path list_file = parts_dir / "segments.txt";
  if (!write_concat_list(list_file, names)) return fall_back_to_rename && rename_one();
  if (run_concat(app, list_file, final_file, recorder, encoder)) {
    fs::remove(list_file, ec);
    return true;
  }
  if (fall_back_to_rename) {
    fs::remove(list_file, ec);
    return rename_one();
  }
  return false;
}

bool finish_recording_file(App& app, const fs::path& file, VideoEncoder encoder) {
  if (!file.has_filename()) return false;
  std::error_code ec;
  // The finished file dates from the recording, as the one it replaces did.
  const auto made = fs::last_write_time(file, ec);
  const bool dated = !ec;
  const fs::path list_file = joining_list_path(file);
  const bool finished =
      write_concat_list(list_file, {file.filename().string()}) && run_concat(app, list_file, file, nullptr, encoder);
  fs::remove(list_file, ec);
  if (finished && dated) fs::last_write_time(file, made, ec);
  return finished;
}

bool lacks_room_for(const fs::path& folder, std::uint64_t bytes) {
  struct statvfs v {};
  if (::statvfs(folder.c_str(), &v) != 0) return false;
  return static_cast<std::uint64_t>(v.f_bavail) * v.f_frsize < bytes;
}

}  // namespace vardel
