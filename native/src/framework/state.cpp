/*
 * Prints the given text to standard error, then aborts the process.
 */
#include "framework/state.h"

namespace vardel {

void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace vardel
