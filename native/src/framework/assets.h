#pragma once
// The asset store: the compiled-in page files behind lookups by exact path. Immutable; read
// from any thread without locks. Every get() decompresses the file again into its own buffer.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/embedded.h"

namespace vardel {

class AssetStore {
 public:
  explicit AssetStore(AssetTable table) : table_(table) {}

  // The uncompressed bytes of the file at exactly this path (letter case counts); nothing when
  // the path is not stored or its stream is corrupt or cut short.
  std::optional<std::string> get(std::string_view path) const;
  // Every (path, stored compressed bytes) pair in table order.
  void iterate(const std::function<void(std::string_view path, std::string_view stored)>& fn) const;
  // The hashes that apply to every page, followed by the page's own ones.
  std::vector<std::string> hashes_for_page(std::string_view page) const;

  const AssetTable& table() const { return table_; }

 private:
  AssetTable table_;
};

// Decompresses one complete brotli stream of an expected size; nothing when it is corrupt,
// incomplete, or longer or shorter than that size.
std::optional<std::string> brotli_decompress(std::string_view stored, std::size_t size);

}  // namespace vardel
