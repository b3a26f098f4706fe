// The Windows version rule: the registry's three values to one text.
#include "backend/cmd/tessary-node/osinfo.h"

#include <gtest/gtest.h>

namespace tessary::node {
namespace {

TEST(WindowsVersionText, Table) {
  struct Case {
    std::optional<WindowsVersionValues> key;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, "Windows"},
      {WindowsVersionValues{"Windows 10 Pro", "23H2", "22631"}, "Windows 11 Pro 23H2 (build 22631)"},
      {WindowsVersionValues{"Windows 10 Pro", "", "22000"}, "Windows 11 Pro (build 22000)"},
      {WindowsVersionValues{"Windows 10 Pro", "21H2", "21999"}, "Windows 10 Pro 21H2 (build 21999)"},
      // Only the first "Windows 10" is replaced.
      {WindowsVersionValues{"Windows 10 Windows 10", "", "22000"}, "Windows 11 Windows 10 (build 22000)"},
      // Not a decimal number: no replacement, but the build is still shown.
      {WindowsVersionValues{"Windows 10 Home", "22H2", "22000a"}, "Windows 10 Home 22H2 (build 22000a)"},
      // A huge build number is still "greater than 21999".
      {WindowsVersionValues{"Windows 10 Home", "", "99999999999999999999999"},
       "Windows 11 Home (build 99999999999999999999999)"},
      // White space collapsed and trimmed; no build part without a build.
      {WindowsVersionValues{"  Windows\t10   Pro ", "  23H2\n", ""}, "Windows 10 Pro 23H2"},
      {WindowsVersionValues{"", "", ""}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowsVersionText(c.key), c.want);
}

}  // namespace
}  // namespace tessary::node
