// The length of a WebM file from its own elements: a finished file's Duration, and the last
// complete block of one whose FFmpeg was killed. The files are built here element by element,
// shaped as FFmpeg writes them (the real FFmpeg's files are in the integration tests).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "recording/webm_length.h"

namespace vardel {
namespace {

std::string id_bytes(std::uint32_t id) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8)
    if (id >> shift || !out.empty()) out += static_cast<char>((id >> shift) & 0xFF);
  return out;
}

// An 8-byte size, as FFmpeg writes a master's; all ones is the unknown size.
std::string size8(std::uint64_t n) {
  std::string out(1, '\x01');
  for (int shift = 48; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  return out;
}
const std::string kUnknown = "\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF";

std::string el(std::uint32_t id, const std::string& data) { return id_bytes(id) + size8(data.size()); }
std::string element(std::uint32_t id, const std::string& data) { return el(id, data) + data; }
std::string uint_el(std::uint32_t id, std::uint64_t v) {
  std::string data;
  for (int shift = 56; shift >= 0; shift -= 8)
    if (v >> shift || !data.empty() || shift == 0) data += static_cast<char>((v >> shift) & 0xFF);
  return element(id, data);
}
std::string double_el(std::uint32_t id, double v) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  std::string data;
  for (int shift = 56; shift >= 0; shift -= 8) data += static_cast<char>((bits >> shift) & 0xFF);
  return element(id, data);
}
std::string float_el(std::uint32_t id, float v) {
  const auto bits = std::bit_cast<std::uint32_t>(v);
  std::string data;
  for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>((bits >> shift) & 0xFF);
  return element(id, data);
}

const std::string kHeader = element(0x1A45DFA3, element(0x4282, "webm"));
std::string segment(const std::string& children) { return kHeader + element(0x18538067, children); }
std::string live_segment(const std::string& children) { return kHeader + id_bytes(0x18538067) + kUnknown + children; }

std::string info(std::uint64_t scale, const std::string& duration = "") {
  return element(0x1549A966, uint_el(0x2AD7B1, scale) + element(0x4D80, "Lavf59") + duration);
}
// Track 1 VP9 at 30 fps (DefaultDuration), track 2 Opus without one.
const std::string kTracks =
    element(0x1654AE6B, element(0xAE, uint_el(0xD7, 1) + element(0x86, "V_VP9") + uint_el(0x23E383, 33'333'333)) +
                            element(0xAE, uint_el(0xD7, 2) + element(0x86, "A_OPUS")));

std::string simple_block(int track, std::int16_t relative, std::size_t payload = 20) {
  std::string data(1, static_cast<char>(0x80 | track));
  data += static_cast<char>((relative >> 8) & 0xFF);
  data += static_cast<char>(relative & 0xFF);
  data += '\x80';  // key frame
  data += std::string(payload, '\x55');
  return element(0xA3, data);
}
std::string block_group(int track, std::int16_t relative, std::uint64_t duration) {
  std::string block = simple_block(track, relative).substr(1);  // the same bytes under Block's ID
  return element(0xA0, id_bytes(0xA1) + block + uint_el(0x9B, duration));
}
std::string cluster(std::uint64_t timestamp, const std::string& blocks) {
  return element(0x1F43B675, uint_el(0xE7, timestamp) + blocks);
}
// 20 ms Opus and 33 ms video blocks from t to t+1000 (ms), as one FFmpeg cluster.
std::string second_of_blocks(std::uint64_t t) {
  std::string blocks;
  for (int a = 0, v = 7; a < 1000 || v < 1000;) {
    if (a <= v) blocks += simple_block(2, static_cast<std::int16_t>(a)), a += 20;
    else blocks += simple_block(1, static_cast<std::int16_t>(v)), v += 33;
  }
  return cluster(t, blocks);
}
// Track 1's last frame starts at t + 997, track 2's at t + 980.

struct Case {
  const char* what;
  std::string bytes;
  std::optional<double> ms;
};

TEST(WebmLength, FinishedAndCutShortFiles) {
  const std::string two_seconds = second_of_blocks(0) + second_of_blocks(1000);
  const std::string full = segment(info(1'000'000) + kTracks + two_seconds);
  const std::string last_block = simple_block(1, 1030, 3000);
  const std::string last_cluster = cluster(2000, simple_block(2, 0) + last_block);
  const std::string three = segment(info(1'000'000) + kTracks + two_seconds + last_cluster);
  const std::size_t third_cluster = three.size() - last_cluster.size();
  const std::vector<Case> cases = {
      {"a finished file's Duration (8-byte float, ms units)",
       segment(info(1'000'000, double_el(0x4489, 4633.5)) + kTracks + two_seconds), 4633.5},
      {"a 4-byte Duration in units of 0.1 ms", segment(info(100'000, float_el(0x4489, 20'500.0f)) + kTracks), 2050.0},
      {"a Duration of 0 is no length: the blocks are", segment(info(1'000'000, double_el(0x4489, 0)) + kTracks + two_seconds),
       1997 + 100.0 / 3},
      {"no Duration: the last video frame plus its DefaultDuration", full, 1997 + 100.0 / 3},
      {"the last block's BlockDuration counts",
       segment(info(1'000'000) + kTracks + two_seconds + cluster(2000, block_group(2, 10, 60))), 2070},
      {"a track without DefaultDuration: the gap to its block before",
       segment(info(1'000'000) + element(0x1654AE6B, element(0xAE, uint_el(0xD7, 2))) +
               cluster(0, simple_block(2, 0) + simple_block(2, 20) + simple_block(2, 40))),
       60},
      {"a block cut short by the kill is not in the file", three.substr(0, three.size() - 100), 1997 + 100.0 / 3},
      {"a cluster cut inside its header adds nothing", three.substr(0, third_cluster + 6), 1997 + 100.0 / 3},
      {"a live segment with clusters of unknown size, Cues after them",
       live_segment(info(1'000'000) + kTracks + id_bytes(0x1F43B675) + kUnknown + uint_el(0xE7, 0) + simple_block(1, 0) +
                    simple_block(1, 33) + id_bytes(0x1F43B675) + kUnknown + uint_el(0xE7, 66) + simple_block(1, 0) +
                    element(0x1C53BB6B, "")),
       66 + 100.0 / 3},
      {"headers only: no frame", segment(info(1'000'000) + kTracks), std::nullopt},
      {"not EBML", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
      {"EBML without a Segment", kHeader + element(0xEC, std::string(4, '\0')), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = webm_media_ms_of(c.bytes);
    ASSERT_EQ(got.has_value(), c.ms.has_value()) << c.what;
    if (c.ms) {
      EXPECT_NEAR(*got, *c.ms, 1e-3) << c.what;
    }
  }
}

// Cut short: the file's Info states no Duration (FFmpeg writes it, with the index, at the end).
TEST(WebmLength, AFileCutShortIsOneWhoseInfoStatesNoDuration) {
  const std::string two_seconds = second_of_blocks(0) + second_of_blocks(1000);
  const std::string seek_head = element(0x114D9B74, std::string(12, '\0')) + element(0xEC, std::string(40, '\0'));
  const std::vector<std::pair<std::string, bool>> cases = {
      {segment(seek_head + info(1'000'000, double_el(0x4489, 2033.3)) + kTracks + two_seconds), false},
      {segment(info(1'000'000, double_el(0x4489, 2033.3)) + kTracks).substr(0, 100), false},  // the start of one
      {segment(seek_head + info(1'000'000) + kTracks + two_seconds), true},
      {live_segment(info(1'000'000) + kTracks + id_bytes(0x1F43B675) + kUnknown + uint_el(0xE7, 0) + simple_block(1, 0)), true},
      {segment(info(1'000'000, double_el(0x4489, 0)) + kTracks + two_seconds), true},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), false},
      {kHeader + element(0xEC, std::string(4, '\0')), false},
      {kHeader.substr(0, 3), false},
      {"", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(webm_cut_short_of(cases[i].first), cases[i].second) << "case " << i;
}

TEST(WebmLength, EveryCutOfAFileIsReadWithoutFault) {
  // A kill may leave any prefix: each one is read to its last complete block, never past it,
  // and a longer prefix never reads shorter.
  const std::string file = segment(info(1'000'000) + kTracks + second_of_blocks(0) + second_of_blocks(1000));
  double before = 0;
  for (std::size_t n = 0; n <= file.size(); n += 7) {
    auto got = webm_media_ms_of(std::string_view(file).substr(0, n));
    if (!got) continue;
    EXPECT_GE(*got, before) << n;
    EXPECT_LE(*got, 1997 + 100.0 / 3 + 1e-6) << n;
    before = *got;
  }
  EXPECT_NEAR(before, 1997 + 100.0 / 3, 1e-3);
}

}  // namespace
}  // namespace vardel
