/*
 * Finds page files by scanning the compiled-in table from the front and unpacks a match on each
 * request, so the table is the one thing held in memory between calls.
 */
#include "framework/assets.h"

#include <brotli/decode.h>

namespace vardel {

std::optional<std::string> brotli_decompress(std::string_view stored, std::size_t size) {
  std::string out(size, '\0');
  std::size_t out_size = size;
  // One spare byte so that a stream longer than announced fails instead of fitting.
  out.push_back('\0');
  out_size = out.size();
  auto r = BrotliDecoderDecompress(stored.size(), reinterpret_cast<const uint8_t*>(stored.data()), &out_size,
                                   reinterpret_cast<uint8_t*>(out.data()));
  // For a size of 10 the buffer holds 11 bytes: an 11-byte stream still decodes with success, and
  // the length test is what turns it away, as it does a 9-byte one.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != size) return std::nullopt;
  out.resize(size);
  return out;
}

std::optional<std::string> AssetStore::get(std::string_view path) const {
  for (const auto& e : table_.entries)
    if (e.path == path) return brotli_decompress(e.stored, e.size);
  return std::nullopt;
}

void AssetStore::iterate(const std::function<void(std::string_view, std::string_view)>& fn) const {
  for (const auto& e : table_.entries) fn(e.path, e.stored);
}

std::vector<std::string> AssetStore::hashes_for_page(std::string_view page) const {
  std::vector<std::string> out;
  // A page without an entry still gets these; duplicates are kept.
  for (const auto& h : table_.global_hashes) out.emplace_back(h.source);
  for (const auto& p : table_.pages)
    if (p.page == page)
      for (const auto& h : p.hashes) out.emplace_back(h.source);
  return out;
}

}  // namespace vardel
