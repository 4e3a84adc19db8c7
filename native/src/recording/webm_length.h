#pragma once
// The media length of a WebM (Matroska) file, read from the file itself: no FFmpeg run.
//
// A file FFmpeg finished states its length in the segment's Info (Duration, in TimestampScale
// units), near the start of the file. A file whose FFmpeg died has no Duration (FFmpeg writes it
// last) and ends with the last cluster it managed to write: its length is then the end of its
// last complete block over all tracks, each block ending after its BlockDuration, else its
// track's DefaultDuration, else the gap to the block before it in the same track. Both agree
// with what FFmpeg reads from the file (and writes when it copies the file) within one frame.
//
// Threads: any; reads the file with its own handle and keeps nothing.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vardel {

// The length in ms, or nothing when the file cannot be read, is not EBML with a Segment, or
// holds neither a Duration above 0 nor a complete block.
std::optional<double> webm_media_ms(const std::filesystem::path& file);
// The same over bytes in memory (what the file reader reads), for tests of the element walk.
std::optional<double> webm_media_ms_of(std::string_view bytes);

// Whether the file reads as WebM (an EBML header, a Segment, its Info) but states no Duration:
// FFmpeg writes the Duration with the index when it finishes the file, so a run cut short (a
// full disk, a kill) left a file without either, which a player cannot seek in. False for a
// finished file and for one that does not read as WebM this far.
bool webm_cut_short(const std::filesystem::path& file);
bool webm_cut_short_of(std::string_view bytes);

}  // namespace vardel
