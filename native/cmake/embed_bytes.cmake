# Writes the bytes of INPUT as a C++ array returned by the function FUNCTION (a name in
# namespace vardel, declared elsewhere as std::span<const std::uint8_t> FUNCTION()) to OUTPUT.
file(READ "${INPUT}" hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}"
  "// Generated from ${INPUT}.\n#include <cstdint>\n#include <span>\n\nnamespace vardel {\n"
  "namespace {\nconst std::uint8_t kBytes[] = {${bytes}};\n}  // namespace\n"
  "std::span<const std::uint8_t> ${FUNCTION}() { return kBytes; }\n}  // namespace vardel\n")
