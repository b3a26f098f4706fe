// Desktop settings and keeping the computer awake: the record's messages
// through `desktop_settings`, what a call sends and applies, the keep-awake
// thread's rows against a recording inhibitor, and the logind inhibitor
// taken and released through the whole path against dbusmock's logind.
#include "desktop/shell/awake.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <thread>

#include "backend/platform/root_testing.h"
#include "desktop/platform/bus_testing.h"
#include "desktop/shell/command_testing.h"

namespace tessary::desktop::shell {
namespace {

using framework::Json;

// What the keep-awake thread asked of the system, in order.
class RecordingInhibitor final : public platform::PowerInhibitor {
 public:
  struct Log {
    std::vector<std::string> calls;
    int failures_left = 0;  // the next Acquire calls that fail
  };
  explicit RecordingInhibitor(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  Status Acquire() override {
    log_->calls.push_back("acquire");
    if (log_->failures_left > 0) {
      --log_->failures_left;
      return Fail("the system refused");
    }
    held_ = true;
    return {};
  }
  void Release() override {
    log_->calls.push_back("release");
    held_ = false;
  }
  bool Held() const override { return held_; }

 private:
  std::shared_ptr<Log> log_;
  bool held_ = false;
};

// The records a logger wrote: level, logger name, message.
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard g(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.push_back(std::string(spdlog::level::to_string_view(msg.level).data()) + " " +
                     std::string(msg.logger_name.data(), msg.logger_name.size()) + " " +
                     std::string(msg.payload.data(), msg.payload.size()));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

struct Row {
  std::vector<bool> sent;
  int failures = 0;
  std::vector<std::string> calls;
  int warnings = 0;
};

TEST(KeepAwakeLoop, EachValueInOrderRepeatsDoNothing) {
  const Row rows[] = {
      {.sent = {false}, .calls = {}},
      {.sent = {true, true, false}, .calls = {"acquire", "release"}},
      {.sent = {true, false, false, true}, .calls = {"acquire", "release", "acquire", "release"}},
      // Closed while held: withdrawn on the way out.
      {.sent = {true}, .calls = {"acquire", "release"}},
      // Refused: a warning each time, still released, so the next true asks again.
      {.sent = {true, true, false}, .failures = 2, .calls = {"acquire", "acquire"}, .warnings = 2},
      {.sent = {true, true, true}, .failures = 1, .calls = {"acquire", "acquire", "release"}, .warnings = 1},
      {.sent = {}, .calls = {}},
  };
  for (const auto& row : rows) {
    auto log = std::make_shared<RecordingInhibitor::Log>();
    log->failures_left = row.failures;
    auto sink = std::make_shared<RecordingSink>();
    auto logger = std::make_shared<spdlog::logger>(std::string(kAwakeLogTarget), sink);
    auto [keep_awake, values] = MakeKeepAwakeChannel();
    {
      KeepAwake sender = std::move(keep_awake);
      for (bool v : row.sent) EXPECT_TRUE(sender.Send(v));
    }  // the channel closes; the loop takes what was sent, then ends
    keep_awake_loop(std::move(values), std::make_unique<RecordingInhibitor>(log), logger);
    EXPECT_EQ(log->calls, row.calls);
    const std::string warning = "warning app_lib::awake keep the computer awake: SetThreadExecutionState failed";
    EXPECT_EQ(sink->Lines(), std::vector<std::string>(row.warnings, warning));
  }
}

TEST(KeepAwakeChannel, ASendAfterTheThreadEndedFails) {
  auto [keep_awake, values] = MakeKeepAwakeChannel();
  EXPECT_TRUE(keep_awake.Send(true));
  { auto gone = std::move(values); }
  EXPECT_FALSE(keep_awake.Send(false));
}

class SettingsTest : public testing::CommandTest {
 protected:
  // Opens the program with a keep-awake channel whose receiver the test holds.
  void OpenWithChannel() {
    auto [keep_awake, values] = MakeKeepAwakeChannel();
    values_.emplace(std::move(values));
    auto slot = std::make_shared<std::shared_ptr<KeepAwake>>(std::make_shared<KeepAwake>(std::move(keep_awake)));
    Open({.manage = [slot](framework::App& app) { app.Manage(std::exchange(*slot, nullptr)); }});
  }
  std::string Settings(const Json& settings) { return Text(Call("desktop_settings", {{"settings", settings}})); }
  // The values sent so far, closing the channel.
  std::vector<bool> Sent() {
    app_->Shutdown();
    std::vector<bool> out;
    while (auto v = values_->Receive()) out.push_back(*v);
    return out;
  }
  void TearDown() override {
    CommandTest::TearDown();
    if (loop_.joinable()) loop_.join();
  }
  std::optional<KeepAwakeReceiver> values_;
  std::thread loop_;  // a keep-awake thread the test started
};

const Json kTray = {{"visible", true}, {"items", Json::array()}};

TEST_F(SettingsTest, TheReadersMessagesAndNothingAppliedOnARefusal) {
  OpenWithChannel();
  struct Case {
    Json settings;
    const char* message;  // "" reads
  } cases[] = {
      {Json::object(), "missing field `tray`"},
      {{{"keepAwake", true}}, "missing field `tray`"},
      {{{"tray", kTray}}, "missing field `keepAwake`"},
      {{{"tray", kTray}, {"keepAwake", "true"}}, "invalid type: string \"true\", expected a boolean"},
      {{{"tray", kTray}, {"keepAwake", nullptr}}, "invalid type: null, expected a boolean"},
      {{{"tray", kTray}, {"keepAwake", 1}}, "invalid type: integer `1`, expected a boolean"},
      {{{"tray", {{"visible", true}}}, {"keepAwake", true}}, "missing field `items`"},
      {5, "invalid type: integer `5`, expected struct DesktopSettings"},
      {Json::array({kTray}), "invalid length 1, expected struct DesktopSettings with 2 elements"},
      {Json::array({kTray, true, 1}), "invalid length 3, expected fewer elements in array"},
      {Json::array(), "invalid length 0, expected struct DesktopSettings with 2 elements"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Settings(c.settings), "invalid args `settings` for command `desktop_settings`: " + std::string(c.message))
        << c.settings.dump();
  EXPECT_EQ(Text(Call("desktop_settings", Json::object())),
            "invalid args `settings` for command `desktop_settings`: command desktop_settings missing required key "
            "settings");
  EXPECT_TRUE(Ops("tray").empty());
  EXPECT_EQ(Sent(), std::vector<bool>{});
}

TEST_F(SettingsTest, KeepAwakeIsSentAlsoWhenTheTrayFails) {
  OpenWithChannel();
  EXPECT_EQ(Settings({{"tray", kTray}, {"keepAwake", true}, {"other", 1}}), "answer null");
  EXPECT_TRUE(app_->fake_tray().Has(kTrayId));
  EXPECT_EQ(Settings(Json::array({{{"visible", false}, {"items", Json::array()}}, false})), "answer null");
  EXPECT_FALSE(app_->fake_tray().Has(kTrayId));
  app_->faults().FailNext("tray.create", "no tray here");
  EXPECT_EQ(Settings({{"tray", kTray}, {"keepAwake", true}}), "no tray here");
  EXPECT_EQ(Sent(), (std::vector<bool>{true, false, true}));
}

TEST_F(SettingsTest, AGoneThreadDoesNotStopTheTray) {
  OpenWithChannel();
  values_.reset();
  EXPECT_EQ(Settings({{"tray", kTray}, {"keepAwake", true}}), "answer null");
  EXPECT_TRUE(app_->fake_tray().Has(kTrayId));
}

TEST_F(SettingsTest, TheLogindInhibitorIsTakenAndReleased) {
  tessary::platform::testing::TempTree tmp;
  auto bus = platform::testing::TestBus::Start(tmp.Path());
  ASSERT_TRUE(bus) << bus.error().Text();
  auto logind = platform::testing::LogindMock::Start(*bus, tmp.At("logind"));
  ASSERT_TRUE(logind) << logind.error().Text();

  // As the site setup does it, but with a thread the test can join.
  auto [keep_awake, values] = MakeKeepAwakeChannel();
  loop_ = std::thread(keep_awake_loop, std::move(values),
                      platform::MakeLogindInhibitor({.bus_address = bus->Address()}), nullptr);
  auto slot = std::make_shared<std::shared_ptr<KeepAwake>>(std::make_shared<KeepAwake>(std::move(keep_awake)));
  Open({.manage = [slot](framework::App& app) { app.Manage(std::exchange(*slot, nullptr)); }});

  EXPECT_EQ(Settings({{"tray", {{"visible", false}, {"items", Json::array()}}}, {"keepAwake", true}}), "answer null");
  ASSERT_TRUE(logind->WaitForInhibitors(1));
  auto held = logind->Inhibitors();
  ASSERT_TRUE(held && held->size() == 1);
  EXPECT_EQ((*held)[0].what, "idle");
  EXPECT_EQ((*held)[0].who, "Tessary");
  EXPECT_EQ((*held)[0].mode, "block");
  EXPECT_EQ(Settings({{"tray", {{"visible", false}, {"items", Json::array()}}}, {"keepAwake", false}}), "answer null");
  ASSERT_TRUE(logind->WaitForInhibitors(0));
  EXPECT_EQ(Settings({{"tray", {{"visible", false}, {"items", Json::array()}}}, {"keepAwake", true}}), "answer null");
  ASSERT_TRUE(logind->WaitForInhibitors(1));

  // The managed state goes at teardown: the channel closes and the thread
  // withdraws the hold on its way out.
  app_->Shutdown();
  loop_.join();
  EXPECT_TRUE(logind->WaitForInhibitors(0));
}

}  // namespace
}  // namespace tessary::desktop::shell
