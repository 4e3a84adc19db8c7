/*
 * Checks how device listings printed by FFmpeg, and monitors matched to capture inputs, become the
 * microphones and displays offered to the user. The listings are literal strings, so the results
 * do not depend on the machine's hardware. The display test works in sequence: it names the
 * matched monitors, sorts that same vector in place, then serialises and searches it.
 */
#include <gtest/gtest.h>

#include "capture/devices/devices.h"

namespace vardel {
namespace {

TEST(Devices, PulseSources) {
  std::string listing =
      "Auto-detected sources for pulse:\n"
      "  vardel_null.monitor [Monitor of Null Output] (none)\n"
      "* alsa_input.pci-0000_00_1f.3.analog-stereo [Built-in Audio] (none)\n"
      "  plain [No separator]\n"
      "  vardel_sine\n";
  auto mics = pulse_microphones(listing, "");
  // A default entry comes first, the output monitor is left out, and a source without a
  // description is labelled with its own name. The line with a bracket but nothing after it is
  // dropped.
  std::vector<Microphone> expected = {{"default", "Default microphone", "default"},
                                      {"alsa_input.pci-0000_00_1f.3.analog-stereo", "Built-in Audio",
                                       "alsa_input.pci-0000_00_1f.3.analog-stereo"},
                                      {"vardel_sine", "vardel_sine", "vardel_sine"}};
  EXPECT_EQ(mics, expected);
  // An FFmpeg without pulse support yields no microphones at all, not even the default entry.
  EXPECT_TRUE(pulse_microphones(listing, "Unknown input format: 'pulse'").empty());
}

TEST(Devices, AvfoundationListing) {
  std::string text =
      "[AVFoundation indev @ 0x1] AVFoundation video devices:\n"
      "[AVFoundation indev @ 0x1] [0] FaceTime HD Camera\n"
      "[AVFoundation indev @ 0x1] [3] Capture screen 0\n"
      "[AVFoundation indev @ 0x1] [x] Capture screen 1\n"
      "[AVFoundation indev @ 0x1] AVFoundation audio devices:\r\n"
      "[AVFoundation indev @ 0x1] [2] MacBook Microphone\r\n"
      "[AVFoundation indev @ 0x1] [4] \n";
  auto l = parse_avfoundation_listing(text);
  // The pair is the device index and the screen number, here 3 and 0. Cameras are skipped, and so
  // is a screen whose index is not a number.
  EXPECT_EQ(l.screens, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 0}}));
  // Carriage returns are stripped from the names, and index 4 is dropped because its name is
  // empty.
  EXPECT_EQ(l.audio, (std::vector<std::pair<std::uint32_t, std::string>>{{2, "MacBook Microphone"}}));
}

TEST(Devices, DshowListing) {
  std::string text =
      "[dshow @ 0] DirectShow video devices\n"
      "[dshow @ 0]  \"Camera\" (video)\n"
      "[dshow @ 0]  \"Line In\" (audio)\n"
      "[dshow @ 0] DirectShow audio devices\n"
      "[dshow @ 0]  \"Mic\"\n"
      "[dshow @ 0]     Alternative name \"@device_cm_{X}\"\n"
      "[dshow @ 0]  \"Mic\"\n"
      "[dshow @ 0]  \"Virtual\" (none)\n";
  auto mics = parse_dshow_microphones(text);
  // A type in parentheses outranks the heading, so Line In counts although it stands under video.
  // Lines without a type follow the heading; alternative names, repeats and the (none) device are
  // dropped.
  EXPECT_EQ(mics, (std::vector<Microphone>{{"Line In", "Line In", "Line In"}, {"Mic", "Mic", "Mic"}}));
}

TEST(Devices, NamingMatchingAndPrimaryFirst) {
  std::vector<Monitor> monitors = {{"A", 0, 0, 100, 100, 1}, {"  ", 100, 0, 100, 100, 2}, {"", 200, 0, 50, 50, 1}};
  std::vector<std::optional<DisplayMatch>> matches = {std::nullopt, DisplayMatch{"B", ":1"}, DisplayMatch{"C", ":1"}};
  // A monitor without a match is dropped but still counts for the numbering, so the blank names at
  // positions 2 and 3 become Display 2 and Display 3.
  auto d = name_displays(monitors, matches, monitors[2]);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].name, "Display 2");
  EXPECT_EQ(d[1].name, "Display 3");
  EXPECT_TRUE(d[1].is_primary);
  EXPECT_EQ(d[0].scale_factor, 2);
  sort_displays_primary_first(d);
  EXPECT_EQ(d[0].id, "C");
  EXPECT_EQ(display_to_json(d[0]).dump(),
            R"({"id":"C","name":"Display 3","x":200,"y":0,"width":50,"height":50,"scale_factor":1.0,"is_primary":true})");
  std::vector<Display> three(3);
  three[0].id = "1";
  three[1].id = "2";
  three[1].is_primary = true;
  three[2].id = "3";
  sort_displays_primary_first(three);
  // The sort is stable: the primary moves to the front, and 1 and 3 keep their order.
  EXPECT_EQ(three[0].id + three[1].id + three[2].id, "213");
  EXPECT_EQ(find_device(three, "3")->id, "3");
  EXPECT_FALSE(find_device(three, "3 "));
}

}  // namespace
}  // namespace vardel
