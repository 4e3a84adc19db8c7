// vardel-page-dump: prints the page the build embedded, as the programs built beside it carry it.
//   vardel-page-dump          every asset: a line "== PATH SIZE", then its bytes, uncompressed
//   vardel-page-dump PATH     the bytes of the asset PATH ("/index.html") alone
// It is built from the same generated source as the programs (the build's embedding step), so
// a test can read what the last build embedded without starting a window.
#include <brotli/decode.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "framework/embedded.h"

namespace {

bool write_asset(const vardel::EmbeddedAsset& a) {
  std::string out(a.size, '\0');
  std::size_t n = out.size();
  if (BrotliDecoderDecompress(a.stored.size(), reinterpret_cast<const std::uint8_t*>(a.stored.data()), &n,
                              reinterpret_cast<std::uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS ||
      n != a.size) {
    std::fprintf(stderr, "vardel-page-dump: %.*s does not decompress\n", static_cast<int>(a.path.size()),
                 a.path.data());
    return false;
  }
  return std::fwrite(out.data(), 1, out.size(), stdout) == out.size();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: vardel-page-dump [PATH]\n");
    return 2;
  }
  const vardel::AssetTable table = vardel::embedded_asset_table();
  if (argc == 2) {
    std::string_view wanted = argv[1];
    for (const auto& a : table.entries)
      if (a.path == wanted) return write_asset(a) ? 0 : 1;
    std::fprintf(stderr, "vardel-page-dump: no asset %s\n", argv[1]);
    return 1;
  }
  for (const auto& a : table.entries) {
    std::printf("== %.*s %zu\n", static_cast<int>(a.path.size()), a.path.data(), a.size);
    if (!write_asset(a)) return 1;
    std::printf("\n");
  }
  return 0;
}
