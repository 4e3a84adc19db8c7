// What the tray shows for each state of the recorder, and the accelerator texts.
#include <gtest/gtest.h>

#include "controls/tray_texts.h"
#include "framework/desktop_controls.h"

namespace vardel {
namespace {

// Partial seconds are cut off, not rounded: 999 ms is still 00:00 and 3'599'999 ms still 59:59.
// One millisecond more adds the hour field, which has no leading zero, while minutes and seconds
// keep two digits: 36'061'000 ms is 10 h, 1 min and 1 s, so 10:01:01.
TEST(TrayTexts, ElapsedText) {
  const struct {
    std::uint64_t ms;
    const char* text;
  } cases[] = {{0, "00:00"},          {999, "00:00"},       {65'000, "01:05"},      {3'599'999, "59:59"},
               {3'600'000, "1:00:00"}, {36'061'000, "10:01:01"}, {359'999'999, "99:59:59"}};
  for (const auto& c : cases) EXPECT_EQ(elapsed_text(c.ms), c.text) << c.ms;
}

// The rows also pass values that a phase has to ignore: Idle gets 5 s and a warning and still
// shows the bare product name, and Stopping shows neither its time nor its warning. While
// recording, the warning goes before the middle-click hint; while paused it ends the tooltip.
// 760'000 ms is 760 s, hence 12:40.
TEST(TrayTexts, TitleTooltipAndIconByPhase) {
  const std::string warn = " Approaching the upload limit (500 MB).";
  // The empty optional stands for a look that names no icon of its own, as Idle and Starting have.
  const std::optional<std::string> mark, recording = "recording", paused = "paused";
  const struct {
    RecorderPhase phase;
    std::uint64_t ms;
    bool warning;
    std::optional<std::string> title;
    std::string tooltip;
    std::optional<std::string> icon;
  } cases[] = {
      {RecorderPhase::Idle, 5'000, true, std::nullopt, "Vardel Recorder", mark},
      {RecorderPhase::Starting, 0, false, std::nullopt, "Vardel Recorder", mark},
      {RecorderPhase::Recording, 0, false, "● 00:00", "Vardel Recorder: recording 00:00. Middle-click to stop.", recording},
      {RecorderPhase::Recording, 65'000, false, "● 01:05", "Vardel Recorder: recording 01:05. Middle-click to stop.", recording},
      {RecorderPhase::Recording, 3'600'000, true, "● 1:00:00", "Vardel Recorder: recording 1:00:00." + warn + " Middle-click to stop.",
       recording},
      {RecorderPhase::Paused, 760'000, true, "❚❚ 12:40", "Vardel Recorder: paused at 12:40." + warn, paused},
      {RecorderPhase::Paused, 760'000, false, "❚❚ 12:40", "Vardel Recorder: paused at 12:40.", paused},
      {RecorderPhase::Stopping, 760'000, true, "Stopping…", "Vardel Recorder: stopping…", recording},
  };
  for (const auto& c : cases) {
    TrayLook look = tray_look(c.phase, c.ms, c.warning);
    EXPECT_EQ(look.title, c.title) << phase_name(c.phase);
    EXPECT_EQ(look.tooltip, c.tooltip) << phase_name(c.phase);
    EXPECT_EQ(look.icon, c.icon) << phase_name(c.phase);
  }
}

// The window carries the tray's title only while no tray shows it.
TEST(TrayTexts, WindowTitle) {
  const struct {
    RecorderPhase phase;
    std::uint64_t ms;
    // When true, the window keeps the bare product name even while recording. When false, the
    // phases that have a tray title put it in front of the name.
    bool tray_shown;
    const char* title;
  } cases[] = {
      {RecorderPhase::Recording, 65'000, true, "Vardel Recorder"},
      {RecorderPhase::Idle, 0, false, "Vardel Recorder"},
      {RecorderPhase::Starting, 0, false, "Vardel Recorder"},
      {RecorderPhase::Recording, 65'000, false, "● 01:05 – Vardel Recorder"},
      {RecorderPhase::Paused, 3'600'000, false, "❚❚ 1:00:00 – Vardel Recorder"},
      {RecorderPhase::Stopping, 5'000, false, "Stopping… – Vardel Recorder"},
  };
  for (const auto& c : cases) EXPECT_EQ(window_title(c.phase, c.ms, c.tray_shown), c.title) << phase_name(c.phase);
}

// Modifier names match in any case and a letter key comes back in upper case. Refused are an empty
// text, modifiers without a key, an empty part between two plus signs, an unknown modifier, a
// function key beyond the known range and a key outside ASCII.
TEST(Accelerators, ParseAndRefuse) {
  const struct {
    const char* text;
    bool parses;
    // A bit mask compared as a whole, so an extra modifier fails the row just as a lost one does.
    unsigned modifiers;
    const char* key;
  } cases[] = {
      {"CmdOrCtrl+Shift+2", true, Accelerator::Ctrl | Accelerator::Shift, "2"},
      {"CommandOrControl+Shift+1", true, Accelerator::Ctrl | Accelerator::Shift, "1"},
      {"ctrl+alt+a", true, Accelerator::Ctrl | Accelerator::Alt, "A"},
      {"Super+F12", true, Accelerator::Super, "F12"},
      {"Shift+Space", true, Accelerator::Shift, "Space"},
      {"", false, 0, ""},
      {"CmdOrCtrl+Shift", false, 0, ""},
      {"CmdOrCtrl++2", false, 0, ""},
      {"Hyper+2", false, 0, ""},
      {"Ctrl+F25", false, 0, ""},
      {"Ctrl+é", false, 0, ""},
  };
  for (const auto& c : cases) {
    auto a = parse_accelerator(c.text);
    // Asserted, because the lines below read either the error or the value, and a wrong outcome
    // would leave nothing there to read.
    ASSERT_EQ(static_cast<bool>(a), c.parses) << c.text;
    if (!a) {
      EXPECT_EQ(a.error().code, "framework");
      continue;
    }
    EXPECT_EQ(a->modifiers, c.modifiers) << c.text;
    EXPECT_EQ(a->key, c.key) << c.text;
    // The text keeps the caller's spelling although the key is normalised: ctrl+alt+a gives the
    // key A and the unchanged text.
    EXPECT_EQ(a->text, c.text);
  }
  // same_keys goes by what was parsed, not by the text: two spellings of one combination are
  // equal, and a different key under equal modifiers is not.
  EXPECT_TRUE(parse_accelerator("CmdOrCtrl+Shift+2")->same_keys(*parse_accelerator("Ctrl+Shift+2")));
  EXPECT_FALSE(parse_accelerator("CmdOrCtrl+Shift+2")->same_keys(*parse_accelerator("CmdOrCtrl+Shift+1")));
}

}  // namespace
}  // namespace vardel
