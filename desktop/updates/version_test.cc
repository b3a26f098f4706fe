// Semantic versions as the updater reads and orders them, and RFC 3339
// date-times.
#include <gtest/gtest.h>

#include "desktop/updates/rfc3339.h"
#include "desktop/updates/semver.h"

namespace tessary::desktop::updates {
namespace {

TEST(SemVer, ParsesExactlyTheStandardsForm) {
  for (std::string_view ok : {"0.0.0", "1.0.5", "1.0.6-beta.1", "1.0.5+2", "1.0.0-alpha-1.x-y+build.007",
                              "18446744073709551615.0.0", "1.0.0-0A", "1.0.0+0"}) {
    auto v = SemVer::Parse(ok);
    ASSERT_TRUE(v) << ok << ": " << v.error().Text();
    EXPECT_EQ(v->Text(), ok);
  }
  for (std::string_view bad : {"", "1", "1.2", "1.2.", "1..2", "01.2.3", "1.02.3", "1.2.3.4", "v1.2.3", "V1.2.3",
                               " 1.2.3", "1.2.3 ", "1.2.3-", "1.2.3-01", "1.2.3-a..b", "1.2.3+", "1.2.3+a_b",
                               "18446744073709551616.0.0", "1.2.x"}) {
    EXPECT_FALSE(SemVer::Parse(bad)) << bad;
  }
  EXPECT_EQ(SemVer::Parse("1.2").error().Text(), "unexpected end of input while parsing patch version number");
}

TEST(SemVer, StripsEveryLeadingLowerCaseV) {
  EXPECT_EQ(StripLeadingV("v1.0.6"), "1.0.6");
  EXPECT_EQ(StripLeadingV("vv1.0.6"), "1.0.6");
  EXPECT_EQ(StripLeadingV("V1.0.6"), "V1.0.6");
}

TEST(SemVer, OrdersBuildMetadataAfterEverythingElse) {
  struct Case {
    std::string_view lower, higher;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"1.0.5", "1.0.6"},
           {"1.0.5", "1.1.0"},
           {"1.9.9", "2.0.0"},
           {"1.0.5", "1.0.10"},
           {"1.0.5", "1.0.6-beta.1"},
           {"1.0.5-rc.1", "1.0.5"},
           {"1.0.0-alpha", "1.0.0-alpha.1"},
           {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
           {"1.0.0-beta.2", "1.0.0-beta.11"},
           {"1.0.0-beta.11", "1.0.0-rc.1"},
           {"1.0.5", "1.0.5+2"},
           {"1.0.5+2", "1.0.5+10"},
           {"1.0.5+2", "1.0.5+a"},
           {"1.0.5+a", "1.0.5+a.1"},
           {"1.0.5-rc.1+9", "1.0.5"},
       }) {
    auto lo = SemVer::Parse(c.lower), hi = SemVer::Parse(c.higher);
    ASSERT_TRUE(lo && hi) << c.lower << " " << c.higher;
    EXPECT_LT(Compare(*lo, *hi), 0) << c.lower << " < " << c.higher;
    EXPECT_GT(Compare(*hi, *lo), 0) << c.higher << " > " << c.lower;
  }
  EXPECT_EQ(Compare(*SemVer::Parse("1.0.5+01"), *SemVer::Parse("1.0.5+1")), 0);
  EXPECT_EQ(Compare(*SemVer::Parse("1.0.5"), *SemVer::Parse("1.0.5")), 0);
}

TEST(Rfc3339, AcceptsDateTimesOnly) {
  for (std::string_view ok : {"2024-05-01T12:30:00Z", "2024-05-01t12:30:00z", "2024-02-29T00:00:00+02:00",
                              "2024-12-31T23:59:60.123456789-11:30", "1999-01-01T00:00:00.5Z"}) {
    EXPECT_TRUE(CheckRfc3339DateTime(ok)) << ok;
  }
  for (std::string_view bad : {"2024-05-01", "12:30:00Z", "2024-05-01T12:30:00", "2024-05-01 12:30:00Z",
                               "2023-02-29T00:00:00Z", "2024-13-01T00:00:00Z", "2024-05-01T24:00:00Z",
                               "2024-05-01T12:30:00.Z", "2024-05-01T12:30:00+0200", "2024-05-01T12:30:00Zx", "",
                               "2024-5-01T12:30:00Z"}) {
    EXPECT_FALSE(CheckRfc3339DateTime(bad)) << bad;
  }
  EXPECT_EQ(CheckRfc3339DateTime("2024-05-01").error().Text(), "a time must follow the date");
}

}  // namespace
}  // namespace tessary::desktop::updates
