// StrCat: joins texts and numbers into one string (g++ 12 has no <format>).
#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>

namespace tessary {

namespace strcat_detail {
inline void Append(std::string& out, std::string_view s) { out += s; }
inline void Append(std::string& out, const char* s) { out += s; }
inline void Append(std::string& out, const std::string& s) { out += s; }
inline void Append(std::string& out, char c) { out += c; }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void Append(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
}  // namespace strcat_detail

template <class... Args>
std::string StrCat(const Args&... args) {
  std::string out;
  (strcat_detail::Append(out, args), ...);
  return out;
}

}  // namespace tessary
