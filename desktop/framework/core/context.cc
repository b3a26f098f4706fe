// The application context's lookups and the asset table's decompression.
#include "desktop/framework/core/context.h"

#include <brotli/decode.h>

#include "backend/pkg/errors/strcat.h"

namespace tessary::desktop::framework {

std::string SemanticVersion::Text() const {
  std::string out = StrCat(major, '.', minor, '.', patch);
  if (!pre.empty()) out += StrCat('-', pre);
  if (!build.empty()) out += StrCat('+', build);
  return out;
}

const Asset* AssetTable::Find(std::string_view key) const {
  for (const auto& a : assets_)
    if (a.key == key) return &a;
  return nullptr;
}

Result<std::string> AssetTable::Load(std::string_view path) const {
  std::string key = path.starts_with('/') ? std::string(path) : StrCat('/', path);
  const Asset* a = Find(key);
  if (a == nullptr) return Fail(StrCat("no embedded asset ", key));
  std::string out(a->plain_size, '\0');
  size_t n = out.size();
  // One extra byte of room tells a longer stream from an exact one.
  out.push_back('\0');
  ++n;
  auto rc = BrotliDecoderDecompress(a->brotli.size(), a->brotli.data(), &n, reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != a->plain_size)
    return Fail(StrCat("embedded asset ", key, " is damaged"));
  out.resize(n);
  return out;
}

const WindowConfig* AppContext::FindWindow(std::string_view label) const {
  for (const auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

}  // namespace tessary::desktop::framework
