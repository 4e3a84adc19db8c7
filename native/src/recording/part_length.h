#pragma once
// The media length of a kept part, read from the part's own file once per version of it.
//
// A part whose FFmpeg was cut short states no length, so reading it walks every block of the
// file (tens of ms for a part of a few hundred MB); the pending list asks for the same parts
// each time it is shown. The length read is kept in memory with what identifies the file's
// contents (device, inode, size, modification and change times), and read again only when one
// of those differs.
//
// Threads: any; one lock over the kept lengths, not held while a file is read.
#include <filesystem>
#include <optional>

namespace vardel {

// webm_media_ms of the file, read only when the file changed since the last read of it.
std::optional<double> kept_part_media_ms(const std::filesystem::path& file);

}  // namespace vardel
