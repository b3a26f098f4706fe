// The logind inhibitor against python3-dbusmock's logind template.
#include "desktop/platform/power_inhibitor.h"

#include <gtest/gtest.h>

#include "backend/platform/root_testing.h"
#include "desktop/platform/bus_testing.h"
#include "desktop/platform/env_testing.h"

namespace tessary::desktop::platform {
namespace {

struct LogindFixture {
  tessary::platform::testing::TempTree tmp;
  testing::TestBus bus = testing::TestBus::Start(tmp.Path()).value();
  testing::LogindMock logind = testing::LogindMock::Start(bus, tmp.At("logind")).value();
};

TEST(LogindInhibitor, HoldsAndReleasesAnIdleBlock) {
  LogindFixture f;
  auto inhibitor = MakeLogindInhibitor({.bus_address = f.bus.Address(), .reason = "a test keeps it awake"});
  EXPECT_FALSE(inhibitor->Held());

  ASSERT_TRUE(inhibitor->Acquire().has_value());
  EXPECT_TRUE(inhibitor->Held());
  ASSERT_TRUE(f.logind.WaitForInhibitors(1).has_value());
  auto list = f.logind.Inhibitors().value();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].what, "idle");
  EXPECT_EQ(list[0].who, "Tessary");
  EXPECT_EQ(list[0].why, "a test keeps it awake");
  EXPECT_EQ(list[0].mode, "block");

  // A second request while held asks logind for nothing more.
  ASSERT_TRUE(inhibitor->Acquire().has_value());
  EXPECT_EQ(f.logind.Inhibitors().value().size(), 1u);

  inhibitor->Release();
  EXPECT_FALSE(inhibitor->Held());
  ASSERT_TRUE(f.logind.WaitForInhibitors(0).has_value());
  inhibitor->Release();

  // Taken again, and dropped with the inhibitor itself.
  ASSERT_TRUE(inhibitor->Acquire().has_value());
  ASSERT_TRUE(f.logind.WaitForInhibitors(1).has_value());
  inhibitor.reset();
  ASSERT_TRUE(f.logind.WaitForInhibitors(0).has_value());
}

TEST(LogindInhibitor, FindsTheSystemBusInTheEnvironment) {
  LogindFixture f;
  auto inhibitor = MakeLogindInhibitor();
  auto acquired = [&] {
    testing::ScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", f.bus.Address());
    return inhibitor->Acquire();
  }();
  ASSERT_TRUE(acquired.has_value()) << acquired.error().Text();
  ASSERT_TRUE(f.logind.WaitForInhibitors(1).has_value());
  EXPECT_EQ(f.logind.Inhibitors().value()[0].why, kDefaultInhibitReason);
}

TEST(LogindInhibitor, NoLogindIsAFailureAndHoldsNothing) {
  tessary::platform::testing::TempTree tmp;
  auto bus = testing::TestBus::Start(tmp.Path()).value();
  for (const std::string& address : {bus.Address(), "unix:path=" + tmp.At("no-bus")}) {
    auto inhibitor = MakeLogindInhibitor({.bus_address = address});
    auto acquired = inhibitor->Acquire();
    ASSERT_FALSE(acquired.has_value()) << address;
    EXPECT_TRUE(acquired.error().Text().starts_with("ask logind to keep the computer awake: ")) << acquired.error().Text();
    EXPECT_FALSE(inhibitor->Held());
  }
}

}  // namespace
}  // namespace tessary::desktop::platform
