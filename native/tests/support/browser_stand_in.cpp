/*
 * Writes a shell script and the desktop files that make it the default handler, then reads back
 * what the script appended. The test and the browser share nothing but files under home, so an
 * address shows up only once the script has run.
 */
#include "support/browser_stand_in.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/process.h"

namespace vardel::test {

namespace fs = std::filesystem;

void install_browser_stand_in(const fs::path& home) {
  fs::create_directories(home / "share/applications");
  fs::create_directories(home / "config");
  const std::string script = (home / "browser").string();
  // The +set form also holds for a variable that is set but empty, so that case is written down
  // too.
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (home / "opened.txt").string() << "'\n"
                        << "if [ -n \"${JSC_useJIT+set}\" ]; then printf 'JSC_useJIT=%s\\n' \"$JSC_useJIT\" >> '"
                        << (home / "browser-env.txt").string() << "'; fi\n";
  // A file made by ofstream is not executable, and the Exec line below starts the script directly.
  chmod(script.c_str(), 0755);
  std::ofstream(home / "share/applications/vardel-test-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test Browser\nExec=" << script
      << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;inode/directory;\nNoDisplay=true\n";
  std::ofstream(home / "config/mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/http=vardel-test-browser.desktop\n"
         "x-scheme-handler/https=vardel-test-browser.desktop\ninode/directory=vardel-test-browser.desktop\n";
}

std::string browser_engine_variables(const fs::path& home) {
  // If the script has not written this file, the stream does not open and the result is an empty
  // string.
  std::ifstream in(home / "browser-env.txt");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> opened_addresses(const fs::path& home) {
  std::ifstream in(home / "opened.txt");
  std::stringstream s;
  s << in.rdbuf();
  return lines_of(s.str());
}

}  // namespace vardel::test
