// Start at login through `desktop_autostart` on the fake: a plain install on
// the XDG autostart entry in a temporary configuration folder, and the
// packaged branch against a startup task of the test's own.
#include "desktop/shell/autostart.h"

#include <filesystem>
#include <fstream>

#include "backend/platform/root_testing.h"
#include "desktop/platform/env_testing.h"
#include "desktop/shell/command_testing.h"

namespace tessary::desktop::shell {
namespace {

using framework::Json;
using platform::StartupTaskState;

std::string Read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string Entry(std::string_view exec) {
  return "[Desktop Entry]\nType=Application\nName=Tessary\nExec=" + std::string(exec) + "\n";
}

class XdgAutostartTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    // The store reads the folder from the environment at each call.
    Open({.manage = [program = program_](framework::App& app) {
      app.Manage(std::make_shared<AutostartSystem>(AutostartSystem{
          .store = [program] { return platform::MakeXdgAutostartStore({.program = *program}); },
          .open_startup_task = [](std::string_view) -> Result<std::unique_ptr<platform::StartupTask>> {
            ADD_FAILURE() << "a plain install asked for a startup task";
            return Fail("not packaged");
          }}));
    }});
  }
  std::string Autostart(const Json& args) { return Text(Call("desktop_autostart", args)); }

  tessary::platform::testing::TempTree tmp_;
  platform::testing::ScopedEnv config_home_{"XDG_CONFIG_HOME", tmp_.At("config")};
  std::filesystem::path entry_ = tmp_.At("config/autostart/Tessary.desktop");
  std::shared_ptr<std::string> program_ = std::make_shared<std::string>("/opt/Tessary/Tessary");
};

TEST_F(XdgAutostartTest, EnableDisableAndAskAfresh) {
  EXPECT_EQ(Autostart(Json::object()), "answer false");
  EXPECT_EQ(Autostart({{"enabled", nullptr}}), "answer false");
  EXPECT_EQ(Autostart({{"enabled", true}}), "answer true");
  EXPECT_EQ(Read(entry_), Entry(R"("/opt/Tessary/Tessary")"));
  EXPECT_EQ(Autostart(Json::object()), "answer true");

  // Switching off twice: both succeed, the entry is gone.
  EXPECT_EQ(Autostart({{"enabled", false}}), "answer false");
  EXPECT_FALSE(std::filesystem::exists(entry_));
  EXPECT_EQ(Autostart({{"enabled", false}}), "answer false");

  // The program moved: enabling writes where it is now.
  EXPECT_EQ(Autostart({{"enabled", true}}), "answer true");
  *program_ = "/home/u/Apps/Tessary";
  EXPECT_EQ(Autostart({{"enabled", true}}), "answer true");
  EXPECT_EQ(Read(entry_), Entry(R"("/home/u/Apps/Tessary")"));
}

TEST_F(XdgAutostartTest, SwitchedOffByAnotherToolReadsOffUntilEnabledAgain) {
  for (const char* off : {"Hidden=true", "X-GNOME-Autostart-enabled=false"}) {
    SCOPED_TRACE(off);
    std::filesystem::create_directories(entry_.parent_path());
    std::ofstream(entry_) << Entry(R"("/opt/Tessary/Tessary")") << off << "\n";
    EXPECT_EQ(Autostart(Json::object()), "answer false");
    EXPECT_EQ(Autostart({{"enabled", true}}), "answer true");
    EXPECT_EQ(Read(entry_), Entry(R"("/opt/Tessary/Tessary")"));
  }
}

TEST_F(XdgAutostartTest, PathsAreQuotedOrRefused) {
  *program_ = R"(/opt/My "Apps" $HOME/Tessary)";
  EXPECT_EQ(Autostart({{"enabled", true}}), "answer true");
  // The quoting's backslashes, each written twice in a desktop-entry string.
  EXPECT_EQ(Read(entry_), Entry(R"("/opt/My \\"Apps\\" \\$HOME/Tessary")"));

  // A line break could add a line to the entry, so no such path is written,
  // and the entry there stays as it was.
  const std::string before = Read(entry_);
  for (const char* refused : {"/opt/Tessary\nExec=/bin/evil", "/opt/Tes\x01sary"}) {
    *program_ = refused;
    EXPECT_EQ(Autostart({{"enabled", true}}),
              "the program path cannot be started at login: it holds a control character or a line break");
    EXPECT_EQ(Read(entry_), before);
  }
}

// ---- the packaged branch

struct TaskLog {
  StartupTaskState state = StartupTaskState::kDisabled;
  // What RequestEnable leaves; nullopt: kEnabled.
  std::optional<StartupTaskState> after_enable = {};
  std::optional<std::string> fail = {};  // every call fails with this text
  bool missing = false;                  // the package declares no such task
  std::vector<std::string> calls = {};
};

class FakeStartupTask final : public platform::StartupTask {
 public:
  explicit FakeStartupTask(std::shared_ptr<TaskLog> log) : log_(std::move(log)) {}
  Result<StartupTaskState> State() override {
    log_->calls.push_back("state");
    if (log_->fail) return Fail(*log_->fail);
    return log_->state;
  }
  Result<StartupTaskState> RequestEnable() override {
    log_->calls.push_back("request_enable");
    if (log_->fail) return Fail(*log_->fail);
    log_->state = log_->after_enable.value_or(StartupTaskState::kEnabled);
    return log_->state;
  }
  Status Disable() override {
    log_->calls.push_back("disable");
    if (log_->fail) return Fail(*log_->fail);
    if (log_->state == StartupTaskState::kEnabled) log_->state = StartupTaskState::kDisabled;
    return {};
  }

 private:
  std::shared_ptr<TaskLog> log_;
};

class PackagedAutostartTest : public testing::CommandTest {
 protected:
  void SetUp() override {
    Open({.package = "Tessary_8wekyb3d8bbwe", .manage = [task = task_, opened = opened_](framework::App& app) {
      app.Manage(std::make_shared<AutostartSystem>(AutostartSystem{
          .store = [] { return platform::MakeXdgAutostartStore({.config_home = "/nonexistent"}); },
          .open_startup_task = [task, opened](std::string_view id) -> Result<std::unique_ptr<platform::StartupTask>> {
            opened->push_back(std::string(id));
            if (task->fail && *task->fail == "no task") return Fail(*task->fail);
            if (task->missing) return std::unique_ptr<platform::StartupTask>();
            return std::make_unique<FakeStartupTask>(task);
          }}));
    }});
  }
  std::string Autostart(const Json& args) { return Text(Call("desktop_autostart", args)); }
  std::vector<std::string> Opened() {
    std::vector<std::string> out;
    for (const auto& op : Ops("opener")) out.push_back(op.name + " " + op.detail);
    return out;
  }

  std::shared_ptr<TaskLog> task_ = std::make_shared<TaskLog>();
  std::shared_ptr<std::vector<std::string>> opened_ = std::make_shared<std::vector<std::string>>();
};

TEST_F(PackagedAutostartTest, TheStartupTasksStates) {
  struct Case {
    StartupTaskState state;
    const char* answer;
  } cases[] = {
      {StartupTaskState::kDisabled, "answer false"},         {StartupTaskState::kDisabledByUser, "answer false"},
      {StartupTaskState::kEnabled, "answer true"},           {StartupTaskState::kDisabledByPolicy, "answer false"},
      {StartupTaskState::kEnabledByPolicy, "answer true"},
  };
  for (const auto& c : cases) {
    task_->state = c.state;
    EXPECT_EQ(Autostart(Json::object()), c.answer) << static_cast<int>(c.state);
  }
  EXPECT_EQ(*opened_, std::vector<std::string>(5, "TessaryStartup"));

  task_->state = StartupTaskState::kDisabled;
  task_->calls.clear();
  EXPECT_EQ(Autostart({{"enabled", true}}), "answer true");
  EXPECT_EQ(Autostart({{"enabled", false}}), "answer false");
  EXPECT_EQ(task_->calls, (std::vector<std::string>{"request_enable", "state", "disable", "state"}));
  EXPECT_TRUE(Opened().empty());
}

TEST_F(PackagedAutostartTest, SwitchedOffByTheUserOpensTheSettingsOfStartupApps) {
  task_->state = StartupTaskState::kDisabledByUser;
  task_->after_enable = StartupTaskState::kDisabledByUser;
  EXPECT_EQ(Autostart({{"enabled", true}}), "answer false");
  EXPECT_EQ(Opened(), std::vector<std::string>{"open_url ms-settings:startupapps"});

  app_->faults().FailNext("opener.open_url", "no handler for ms-settings");
  EXPECT_EQ(Autostart({{"enabled", true}}), "no handler for ms-settings");
}

TEST_F(PackagedAutostartTest, FailuresRejectWithTheirText) {
  task_->fail = "the task is not declared";
  EXPECT_EQ(Autostart(Json::object()), "the task is not declared");
  EXPECT_EQ(Autostart({{"enabled", true}}), "the task is not declared");
  EXPECT_EQ(Autostart({{"enabled", false}}), "the task is not declared");
  task_->fail = "no task";
  EXPECT_EQ(Autostart(Json::object()), "no task");
  EXPECT_EQ(Autostart({{"enabled", true}}), "no task");
  task_->fail.reset();
  task_->missing = true;
  EXPECT_EQ(Autostart(Json::object()), "the package has no startup task TessaryStartup");
}

}  // namespace
}  // namespace tessary::desktop::shell
