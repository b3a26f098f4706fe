// The operating-system description that the node reports (status, hello,
// crash reports, command environment), and the rule that turns the Windows
// registry's three version values into that text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::node {

// The description of the running system, from the platform layer.
std::string OSVersion();

// The three string values of the Windows version key; nullopt for the key
// itself when it could not be opened. A value that is missing or not a
// string is given as empty.
struct WindowsVersionValues {
  std::string product_name;
  std::string display_version;
  std::string current_build_number;
};

// "Windows" for an unopened key; otherwise the product name (with
// "Windows 10" read as "Windows 11" from build 22000 on) and the display
// version, white space collapsed, then " (build N)" when a build is known.
std::string WindowsVersionText(const std::optional<WindowsVersionValues>& key);

}  // namespace tessary::node
