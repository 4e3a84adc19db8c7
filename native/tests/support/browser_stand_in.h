#pragma once
// A stand-in for the person's browser: the default handler of http and https addresses in a
// test's home (XDG data and config folders under it) is a script that writes down, one per
// line, every address it is given, and the web engine's variables it was started with. It is
// the default application for folders too (a folder is written down as its path).
#include <filesystem>
#include <string>
#include <vector>

namespace vardel::test {

// Installs the handler under home/share and home/config (XDG_DATA_HOME and XDG_CONFIG_HOME of
// the program under test must point there).
void install_browser_stand_in(const std::filesystem::path& home);

// The web engine's variables the browser was started with ("JSC_useJIT=..." lines), which
// the program keeps to its own web view.
std::string browser_engine_variables(const std::filesystem::path& home);

// The addresses opened so far, in order.
std::vector<std::string> opened_addresses(const std::filesystem::path& home);

}  // namespace vardel::test
