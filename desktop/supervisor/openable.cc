// The extension test of the openable files.
#include "desktop/supervisor/openable.h"

#include <algorithm>
#include <string>

namespace tessary::desktop::supervisor {

namespace {

bool IsSeparator(char c) { return c == '/'; }

// The last component that counts: separators and "." components at the end
// are passed over.
std::string_view LastComponent(std::string_view path) {
  while (!path.empty()) {
    size_t end = path.size();
    while (end > 0 && IsSeparator(path[end - 1])) --end;
    size_t begin = end;
    while (begin > 0 && !IsSeparator(path[begin - 1])) --begin;
    std::string_view part = path.substr(begin, end - begin);
    if (part != ".") return part;
    path = path.substr(0, begin);
  }
  return {};
}

}  // namespace

bool is_openable_extension(std::string_view path) {
  std::string_view name = LastComponent(path);
  if (name.empty() || name == "..") return false;
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return std::find(OPENABLE_EXTENSIONS.begin(), OPENABLE_EXTENSIONS.end(), ext) != OPENABLE_EXTENSIONS.end();
}

}  // namespace tessary::desktop::supervisor
