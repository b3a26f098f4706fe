#include "backend/pkg/id/id.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

namespace tessary::id {
namespace {

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// The example of RFC 9562, appendix A.6.
TEST(UUID, LayoutMatchesTheRfcExample) {
  const std::array<uint8_t, 10> random = {0x0C, 0xC3, 0x18, 0xC4, 0xDC, 0x0C, 0x0C, 0x07, 0x39, 0x8F};
  EXPECT_EQ(UUIDText(UUIDv7(0x017F22E279B0, random)), "017f22e2-79b0-7cc3-98c4-dc0c0c07398f");
  // Version and variant bits win over the random bits under them.
  std::array<uint8_t, 10> ones;
  ones.fill(0xFF);
  EXPECT_EQ(UUIDText(UUIDv7(0, ones)), "00000000-0000-7fff-bfff-ffffffffffff");
}

TEST(UUID, NewUUIDTextTimeAndRandomBits) {
  const uint64_t before = NowMs();
  std::set<std::string> seen;
  std::array<uint8_t, 16> all_or{}, all_and;
  all_and.fill(0xFF);
  for (int i = 0; i < 2000; ++i) {
    const std::string u = NewUUID();
    ASSERT_EQ(u.size(), 36u);
    for (size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(u[k], '-') << u;
      } else {
        ASSERT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'a' && u[k] <= 'f')) << u;
      }
    }
    EXPECT_EQ(u[14], '7') << u;
    EXPECT_NE(std::string_view("89ab").find(u[19]), std::string_view::npos) << u;
    seen.insert(u);

    std::string hex;
    for (char c : u)
      if (c != '-') hex += c;
    std::array<uint8_t, 16> bytes;
    for (int b = 0; b < 16; ++b) bytes[b] = static_cast<uint8_t>(std::stoi(hex.substr(2 * b, 2), nullptr, 16));
    uint64_t ms = 0;
    for (int b = 0; b < 6; ++b) ms = ms << 8 | bytes[b];
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, NowMs());
    for (int b = 0; b < 16; ++b) {
      all_or[b] |= bytes[b];
      all_and[b] &= bytes[b];
    }
  }
  EXPECT_EQ(seen.size(), 2000u);
  // Every random bit took both values: the source is not stuck.
  EXPECT_EQ(all_or[6] & 0x0F, 0x0F);
  EXPECT_EQ(all_and[6] & 0x0F, 0);
  EXPECT_EQ(all_or[8] & 0x3F, 0x3F);
  EXPECT_EQ(all_and[8] & 0x3F, 0);
  for (int b : {7, 9, 10, 11, 12, 13, 14, 15}) {
    EXPECT_EQ(all_or[b], 0xFF) << b;
    EXPECT_EQ(all_and[b], 0) << b;
  }
}

}  // namespace
}  // namespace tessary::id
