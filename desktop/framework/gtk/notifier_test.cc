// Notifications through libnotify to a notification server on a private
// session bus (dbusmock's notification daemon).
#include "desktop/framework/gtk/notifier.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "backend/platform/root_testing.h"
#include "desktop/testing/loop.h"
#include "desktop/platform/bus_testing.h"
#include "desktop/testing/dbus_mock.h"

namespace tessary::desktop::framework::gtk {
namespace {

constexpr const char* kPath = "/org/freedesktop/Notifications";


TEST(NotifierTest, ANotificationCarriesTheDefaultActionAndItsClickIsATap) {
  tessary::platform::testing::TempTree dir;
  auto bus = platform::testing::TestBus::Start(dir.Path());
  ASSERT_TRUE(bus) << bus.error().Text();
  auto session = platform::testing::SessionBusEnvironment::Enter(bus->Address());
  ASSERT_TRUE(session) << session.error().Text();
  auto server = desktop::testing::DbusMock::Start(*bus, dir.Path(), "org.freedesktop.Notifications",
                                                  {"-t", "notification_daemon", "-p", R"({"capabilities": "body actions"})"});
  ASSERT_TRUE(server) << server.error().Text();

  auto ui = UiThread::Create();
  LibnotifyNotifier notifier(ui, "Tessary");
  std::vector<std::string> actions;
  ASSERT_TRUE(notifier.OnAction([&](std::string_view a) { actions.emplace_back(a); }));
  // From a worker thread, as a command would: the UI thread carries it out.
  std::atomic<bool> done{false};
  Status shown;
  std::thread worker([&] {
    shown = notifier.Show({.title = "Paired", .body = "This computer is ready"});
    done = true;
  });
  ASSERT_TRUE(desktop::testing::TurnUntil([&] { return done.load(); }));
  worker.join();
  ASSERT_TRUE(shown) << shown.error().Text();

  auto calls = (*server)->Calls(kPath, "Notify");
  ASSERT_TRUE(calls) << calls.error().Text();
  ASSERT_EQ(calls->size(), 1u);
  platform::glib::Variant summary(g_variant_get_child_value(calls->front().get(), 3));
  platform::glib::Variant body(g_variant_get_child_value(calls->front().get(), 4));
  platform::glib::Variant list(g_variant_get_child_value(calls->front().get(), 5));
  auto text = [](GVariant* boxed) {
    platform::glib::Variant v(g_variant_get_variant(boxed));
    return std::string(g_variant_get_string(v.get(), nullptr));
  };
  EXPECT_EQ(text(summary.get()), "Paired");
  EXPECT_EQ(text(body.get()), "This computer is ready");
  platform::glib::Variant keys(g_variant_get_variant(list.get()));
  std::vector<std::string> action_list;
  for (gsize i = 0; i < g_variant_n_children(keys.get()); ++i) {
    platform::glib::Variant item(g_variant_get_child_value(keys.get(), i));
    action_list.emplace_back(g_variant_get_string(item.get(), nullptr));
  }
  ASSERT_FALSE(action_list.empty());
  EXPECT_EQ(action_list[0], "default");

  // The server says the user clicked it (the mock numbers from 1).
  ASSERT_TRUE((*server)->EmitSignal(kPath, "org.freedesktop.Notifications", "ActionInvoked", "us",
                                    g_variant_new_parsed("[<uint32 1>, <'default'>]")));
  ASSERT_TRUE(desktop::testing::TurnUntil([&] { return !actions.empty(); }));
  EXPECT_THAT(actions, ::testing::ElementsAre(kNotificationTap));
}

TEST(NotifierTest, WithoutAServerShowFails) {
  tessary::platform::testing::TempTree dir;
  auto bus = platform::testing::TestBus::Start(dir.Path());
  ASSERT_TRUE(bus) << bus.error().Text();
  auto session = platform::testing::SessionBusEnvironment::Enter(bus->Address());
  ASSERT_TRUE(session) << session.error().Text();
  auto ui = UiThread::Create();
  LibnotifyNotifier notifier(ui, "Tessary");
  EXPECT_FALSE(notifier.Show({.title = "nobody listens"}));
}

}  // namespace
}  // namespace tessary::desktop::framework::gtk
