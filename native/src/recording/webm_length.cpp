#include "recording/webm_length.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace vardel {

namespace {

// Element IDs (with their length marker, as written).
constexpr std::uint32_t kEbmlHeader = 0x1A45DFA3;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTimestampScale = 0x2AD7B1;
constexpr std::uint32_t kDuration = 0x4489;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kTrackNumber = 0xD7;
constexpr std::uint32_t kDefaultDuration = 0x23E383;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kClusterTimestamp = 0xE7;
constexpr std::uint32_t kSimpleBlock = 0xA3;
constexpr std::uint32_t kBlockGroup = 0xA0;
constexpr std::uint32_t kBlock = 0xA1;
constexpr std::uint32_t kBlockDuration = 0x9B;

// The children of a Segment: one of them ends a Cluster of unknown size.
bool is_segment_child(std::uint32_t id) {
  switch (id) {
    case 0x114D9B74:  // SeekHead
    case kInfo:
    case kTracks:
    case kCluster:
    case 0x1C53BB6B:  // Cues
    case 0x1043A770:  // Chapters
    case 0x1941A469:  // Attachments
    case 0x1254C367:  // Tags
      return true;
    default:
      return false;
  }
}

// Random access to the bytes, through a window so that a walk over many small block headers
// does not read the file a few bytes at a time.
class Source {
 public:
  explicit Source(std::string_view bytes) : memory_(bytes), size_(bytes.size()) {}
  explicit Source(const std::filesystem::path& file) : file_(file, std::ios::binary) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(file, ec);
    size_ = (!file_ || ec) ? 0 : n;
  }
  std::uint64_t size() const { return size_; }

  // n bytes at offset, or false when they are not all there.
  bool read(std::uint64_t offset, std::size_t n, std::uint8_t* out) {
    if (offset > size_ || n > size_ - offset) return false;
    if (!file_.is_open()) {
      std::memcpy(out, memory_.data() + offset, n);
      return true;
    }
    if (offset < window_at_ || offset + n > window_at_ + window_.size()) {
      window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(std::max(kWindow, n), size_ - offset)));
      file_.clear();
      file_.seekg(static_cast<std::streamoff>(offset));
      file_.read(reinterpret_cast<char*>(window_.data()), static_cast<std::streamsize>(window_.size()));
      if (file_.gcount() != static_cast<std::streamsize>(window_.size())) {
        window_.clear();
        return false;
      }
      window_at_ = offset;
    }
    std::memcpy(out, window_.data() + (offset - window_at_), n);
    return true;
  }

 private:
  static constexpr std::size_t kWindow = 64 * 1024;
  std::string_view memory_;
  std::ifstream file_;
  std::uint64_t size_ = 0;
  std::vector<std::uint8_t> window_;
  std::uint64_t window_at_ = 0;
};

struct Element {
  std::uint32_t id = 0;
  std::uint64_t data = 0;  // offset of the element's data
  std::uint64_t end = 0;   // offset just past it (the parent's end when its size is unknown)
  bool unknown_size = false;
  bool cut_short = false;  // its size runs past the parent's end (a file cut short)
};

// A variable-length integer at offset: its value (marker bit kept for IDs) and length.
bool read_vint(Source& src, std::uint64_t offset, bool keep_marker, std::uint64_t& value, int& length, bool& all_ones) {
  std::uint8_t first = 0;
  if (!src.read(offset, 1, &first) || first == 0) return false;
  length = std::countl_zero(first) + 1;
  std::array<std::uint8_t, 8> bytes{};
  if (!src.read(offset, static_cast<std::size_t>(length), bytes.data())) return false;
  value = keep_marker ? first : (first & (0xFFu >> length));
  bool ones = value == (0xFFu >> length);
  for (int i = 1; i < length; ++i) {
    value = (value << 8) | bytes[static_cast<std::size_t>(i)];
    ones = ones && bytes[static_cast<std::size_t>(i)] == 0xFF;
  }
  all_ones = ones;
  return true;
}

// The element header at offset, inside a parent that ends at parent_end.
std::optional<Element> read_element(Source& src, std::uint64_t offset, std::uint64_t parent_end) {
  std::uint64_t id = 0, size = 0;
  int id_len = 0, size_len = 0;
  bool ones = false;
  if (!read_vint(src, offset, true, id, id_len, ones) || id_len > 4) return std::nullopt;
  if (!read_vint(src, offset + static_cast<std::uint64_t>(id_len), false, size, size_len, ones)) return std::nullopt;
  Element e;
  e.id = static_cast<std::uint32_t>(id);
  e.data = offset + static_cast<std::uint64_t>(id_len + size_len);
  if (e.data > parent_end) return std::nullopt;
  e.unknown_size = ones;
  // A size past the parent's end (a file cut short) is read as far as it goes.
  e.cut_short = !ones && size > parent_end - e.data;
  e.end = ones || e.cut_short ? parent_end : e.data + size;
  return e;
}

std::optional<std::uint64_t> read_uint(Source& src, const Element& e) {
  const std::uint64_t n = e.end - e.data;
  if (n > 8 || e.cut_short) return std::nullopt;
  std::array<std::uint8_t, 8> b{};
  if (!src.read(e.data, static_cast<std::size_t>(n), b.data())) return std::nullopt;
  std::uint64_t v = 0;
  for (std::uint64_t i = 0; i < n; ++i) v = (v << 8) | b[i];
  return v;
}

std::optional<double> read_float(Source& src, const Element& e) {
  const std::uint64_t n = e.end - e.data;
  std::array<std::uint8_t, 8> b{};
  if ((n != 4 && n != 8) || e.cut_short || !src.read(e.data, static_cast<std::size_t>(n), b.data())) return std::nullopt;
  std::uint64_t bits = 0;
  for (std::uint64_t i = 0; i < n; ++i) bits = (bits << 8) | b[i];
  if (n == 4) return static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)));
  return std::bit_cast<double>(bits);
}

// Calls f for each child of [from, end); stops at a child that cannot be read. With
// stop_at_segment_child (a Cluster of unknown size), a Segment-level element ends the walk
// and its offset is returned.
template <typename F>
std::uint64_t for_each_child(Source& src, std::uint64_t from, std::uint64_t end, bool stop_at_segment_child, F&& f) {
  std::uint64_t at = from;
  while (at < end) {
    auto e = read_element(src, at, end);
    if (!e || (stop_at_segment_child && is_segment_child(e->id))) break;
    if (!f(*e)) break;
    at = e->end;
  }
  return at;
}

struct TrackEnd {
  std::optional<double> last_start_ns;
  std::optional<double> previous_start_ns;
  std::optional<double> last_duration_ns;  // the last block's own BlockDuration
};

struct Walk {
  double scale_ns = 1'000'000;  // TimestampScale: ns per timestamp unit
  std::optional<double> duration_units;
  std::map<std::uint64_t, double> default_duration_ns;
  std::map<std::uint64_t, TrackEnd> tracks;

  std::optional<double> blocks_end_ms() const {
    std::optional<double> end;
    for (const auto& [number, t] : tracks) {
      if (!t.last_start_ns) continue;
      double length = 0;
      if (t.last_duration_ns) length = *t.last_duration_ns;
      else if (auto d = default_duration_ns.find(number); d != default_duration_ns.end()) length = d->second;
      else if (t.previous_start_ns) length = std::max(*t.last_start_ns - *t.previous_start_ns, 0.0);
      const double ms = (*t.last_start_ns + length) / 1e6;
      end = end ? std::max(*end, ms) : ms;
    }
    return end;
  }
};

void read_info(Source& src, const Element& info, Walk& w) {
  for_each_child(src, info.data, info.end, false, [&](const Element& e) {
    if (e.id == kTimestampScale) {
      if (auto v = read_uint(src, e); v && *v > 0) w.scale_ns = static_cast<double>(*v);
    } else if (e.id == kDuration) {
      w.duration_units = read_float(src, e);
    }
    return true;
  });
}

void read_tracks(Source& src, const Element& tracks, Walk& w) {
  for_each_child(src, tracks.data, tracks.end, false, [&](const Element& entry) {
    if (entry.id != kTrackEntry) return true;
    std::optional<std::uint64_t> number, default_ns;
    for_each_child(src, entry.data, entry.end, false, [&](const Element& e) {
      if (e.id == kTrackNumber) number = read_uint(src, e);
      else if (e.id == kDefaultDuration) default_ns = read_uint(src, e);
      return true;
    });
    if (number && default_ns && *default_ns > 0) w.default_duration_ns[*number] = static_cast<double>(*default_ns);
    return true;
  });
}

// A Block or SimpleBlock: its track and its timestamp relative to the cluster.
struct BlockHead {
  std::uint64_t track = 0;
  std::int16_t relative = 0;
};

// The head of a block whose bytes are all in the file; false otherwise.
bool block_head(Source& src, const Element& block, BlockHead& out) {
  if (block.cut_short) return false;
  int length = 0;
  bool ones = false;
  if (!read_vint(src, block.data, false, out.track, length, ones)) return false;
  std::array<std::uint8_t, 2> ts{};
  const std::uint64_t at = block.data + static_cast<std::uint64_t>(length);
  if (at + 3 > block.end || !src.read(at, 2, ts.data())) return false;
  out.relative = static_cast<std::int16_t>(static_cast<std::uint16_t>((ts[0] << 8) | ts[1]));
  return true;
}

// Returns where the cluster ends (for one of unknown size: the next Segment-level element).
std::uint64_t read_cluster(Source& src, const Element& cluster, Walk& w) {
  std::optional<std::uint64_t> cluster_ts;
  auto note = [&](std::uint64_t track, std::int16_t relative, std::optional<std::uint64_t> duration) {
    if (!cluster_ts) return;
    const double start = (static_cast<double>(*cluster_ts) + relative) * w.scale_ns;
    TrackEnd& t = w.tracks[track];
    if (t.last_start_ns && start < *t.last_start_ns) return;  // an earlier frame shown later
    t.previous_start_ns = t.last_start_ns;
    t.last_start_ns = start;
    t.last_duration_ns = duration ? std::optional<double>(static_cast<double>(*duration) * w.scale_ns) : std::nullopt;
  };
  return for_each_child(src, cluster.data, cluster.end, cluster.unknown_size, [&](const Element& e) {
    if (e.id == kClusterTimestamp) {
      cluster_ts = read_uint(src, e);
    } else if (e.id == kSimpleBlock) {
      if (BlockHead h; block_head(src, e, h)) note(h.track, h.relative, std::nullopt);
    } else if (e.id == kBlockGroup && !e.cut_short) {
      BlockHead h;
      bool found = false;
      std::optional<std::uint64_t> duration;
      for_each_child(src, e.data, e.end, false, [&](const Element& c) {
        if (c.id == kBlock) found = block_head(src, c, h);
        else if (c.id == kBlockDuration) duration = read_uint(src, c);
        return true;
      });
      if (found) note(h.track, h.relative, duration);
    }
    return !e.cut_short;
  });
}

std::optional<double> media_ms(Source& src) {
  auto header = read_element(src, 0, src.size());
  if (!header || header->id != kEbmlHeader || header->unknown_size) return std::nullopt;
  auto segment = read_element(src, header->end, src.size());
  if (!segment || segment->id != kSegment) return std::nullopt;
  Walk w;
  std::uint64_t at = segment->data;
  while (at < segment->end) {
    auto e = read_element(src, at, segment->end);
    if (!e) break;
    if (e->id == kInfo) {
      read_info(src, *e, w);
      // A finished file: its Info comes before its clusters, so nothing more is read.
      if (w.duration_units && *w.duration_units > 0) return *w.duration_units * w.scale_ns / 1e6;
    } else if (e->id == kTracks) {
      read_tracks(src, *e, w);
    } else if (e->id == kCluster) {
      const std::uint64_t end = read_cluster(src, *e, w);
      if (e->unknown_size) {
        at = end > at ? end : segment->end;
        continue;
      }
    } else if (e->unknown_size) {
      break;  // nothing after it can be found
    }
    at = e->end;
  }
  return w.blocks_end_ms();
}

bool cut_short(Source& src) {
  auto header = read_element(src, 0, src.size());
  if (!header || header->id != kEbmlHeader || header->unknown_size) return false;
  auto segment = read_element(src, header->end, src.size());
  if (!segment || segment->id != kSegment) return false;
  // The Info comes before the clusters; the walk ends at it.
  for (std::uint64_t at = segment->data; at < segment->end;) {
    auto e = read_element(src, at, segment->end);
    if (!e || e->id == kCluster || e->unknown_size) return false;
    if (e->id == kInfo) {
      Walk w;
      read_info(src, *e, w);
      return !(w.duration_units && *w.duration_units > 0);
    }
    at = e->end;
  }
  return false;
}

}  // namespace

std::optional<double> webm_media_ms_of(std::string_view bytes) {
  Source src(bytes);
  return media_ms(src);
}

std::optional<double> webm_media_ms(const std::filesystem::path& file) {
  Source src(file);
  if (src.size() == 0) return std::nullopt;
  return media_ms(src);
}

bool webm_cut_short_of(std::string_view bytes) {
  Source src(bytes);
  return cut_short(src);
}

bool webm_cut_short(const std::filesystem::path& file) {
  Source src(file);
  return src.size() > 0 && cut_short(src);
}

}  // namespace vardel
