// The page's commands through the real ACL and dispatch on the fake: who may
// call, every command's arguments with their refusal texts, how each runs,
// tasks settling out of order, and calls that are never left hanging.
#include "desktop/shell/lib.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <set>

#include "desktop/config/config.h"
#include "desktop/config/permissions.h"
#include "desktop/framework/fake/fake.h"
#include "desktop/shell/package.h"

namespace tessary::desktop::shell {
namespace {

using framework::Answer;
using framework::AppSetup;
using framework::CommandCall;
using framework::CommandEntry;
using framework::Dispatch;
using framework::InvokePayload;
using framework::Json;
using framework::Outcome;
using framework::fake::FakeApp;

constexpr char kOrigin[] = "https://site.example";
constexpr char kPage[] = "https://site.example/app";

class NoPackage final : public platform::PackageIdentity {
 public:
  std::optional<std::string> Query() override { return std::nullopt; }
};

config::Deployment Deployment() {
  return config::Deployment{.site_origin = kOrigin, .update_endpoint = "https://updates.example/desktop/latest.json"};
}

// The program's setup as far as these commands need it: the package
// identity and the capability of the site.
AppSetup ProgramSetup(Dispatch commands) {
  AppSetup setup{.commands = std::move(commands)};
  setup.setup = [](framework::App& app) {
    app.Manage(std::make_shared<Package>(std::make_shared<NoPackage>()));
    return app.acl().AddCapability(config::SiteCapability(kOrigin));
  };
  return setup;
}

class DispatchTest : public testing::Test {
 protected:
  void Open(Dispatch commands) {
    app_ = FakeApp::Create(config::BuildContext(Deployment()), ProgramSetup(std::move(commands)));
    ASSERT_TRUE(app_->Start());
    app_->AddWindow("main", kPage);
  }
  void TearDown() override {
    if (app_) app_->Shutdown();
  }

  Outcome Call(std::string command, InvokePayload payload = {}, std::string url = kPage, std::string window = "main") {
    return app_->Invoke(std::move(window), std::move(url), std::move(command), std::move(payload))->Wait();
  }
  Outcome Call(std::string command, const char* json) {
    return Call(std::move(command), InvokePayload::FromJson(Json::parse(json)));
  }

  std::shared_ptr<FakeApp> app_;
};

std::string Text(const Outcome& o) { return o ? "answer " + o->json_text() : o.error().json_text(); }

TEST_F(DispatchTest, TheSitesPagesAreAdmittedAndOthersRefused) {
  Open(InvokeHandler());
  const std::string info = R"(answer {"contract":4,"store":false,"update":"self","version":"1.0.5"})";
  const std::string refused = R"("Command desktop_info not allowed by ACL")";
  struct Case {
    const char* window;
    const char* url;
    const std::string& want;
  } cases[] = {
      {"main", "https://site.example/app", info},
      {"main", "https://site.example/app/chat/42?x=1#y", info},
      {"main", "https://SITE.EXAMPLE:443/other", info},
      {"main", "tessary-asset://localhost/offline.html?site=https%3A%2F%2Fsite.example&chrome=linux", info},
      {"main", "https://other.example/app", refused},
      {"main", "https://site.example:8443/app", refused},
      {"main", "http://site.example/app", refused},
      {"main", "about:blank", refused},
      {"main", "", refused},
      {"second", "https://site.example/app", refused},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(Call("desktop_info", {}, c.url, c.window)), c.want) << c.url;

  EXPECT_EQ(Text(Call("Desktop_info")), R"("Command Desktop_info not allowed by ACL")");
  EXPECT_EQ(Text(Call("desktop_gesture_files", R"({"any":1})")), R"("Command desktop_gesture_files not found")");
  // A framework facility the capability does not list.
  EXPECT_EQ(Text(Call("plugin:dialog|open")), R"("Command plugin:dialog|open not allowed by ACL")");
  EXPECT_EQ(Text(Call("plugin:opener|open_url", R"({"url":"https://x.example/"})")),
            R"("Command plugin:opener|open_url not allowed by ACL")");
}

TEST(DispatchBeforeCapabilityTest, EveryCallIsRefused) {
  auto app = FakeApp::Create(config::BuildContext(Deployment()), AppSetup{.commands = InvokeHandler()});
  ASSERT_TRUE(app->Start());
  for (auto command : config::kPageCommands) {
    auto o = app->Invoke("main", kPage, std::string(command))->Wait();
    EXPECT_EQ(o.error().text(), "Command " + std::string(command) + " not allowed by ACL");
  }
  app->Shutdown();
}

TEST_F(DispatchTest, CommandsWithoutABodyYetAreNotFound) {
  Open(InvokeHandler());
  const std::set<std::string> built = {"desktop_autostart",       "desktop_connect",        "desktop_info",
                                       "desktop_link",            "desktop_loaded",         "desktop_menu",
                                       "desktop_notification_permission", "desktop_notification_settings",
                                       "desktop_settings",        "desktop_downloads",      "desktop_download_folder",
                                       "desktop_download_prepare", "desktop_download_reveal",
                                       "desktop_pick_files",      "desktop_logs",           "desktop_open_logs",
                                       "computer_status",         "computer_account",       "computer_reload_credential",
                                       "computer_pair",           "computer_unpair",        "computer_add_folder",
                                       "computer_remove_folder",  "computer_retry_runtime", "computer_purge",
                                       "computer_read_file",      "computer_reveal",        "computer_open",
                                       "computer_thumbnail",      "desktop_update_status",  "desktop_update_check",
                                       "desktop_update_install"};
  EXPECT_EQ(InvokeHandler().Names(), std::vector<std::string>(built.begin(), built.end()));
  auto table = PageCommandTable();
  EXPECT_EQ(table.size(), 32u);
  for (const auto& entry : table) {
    if (built.contains(entry.name)) continue;
    EXPECT_EQ(Call(entry.name).error().text(), "Command " + entry.name + " not found");
  }
}

// A recording body for every entry of the table: it answers what it read.
struct Seen {
  std::mutex mu;
  std::map<std::string, std::pair<bool, Json>> calls;  // name → (on the UI thread, arguments read)
};

Json ArgsRead(const framework::CommandArgs& args, const std::vector<framework::ArgSpec>& spec) {
  Json out = Json::object();
  using framework::ArgKind;
  for (const auto& a : spec) {
    switch (a.kind) {
      case ArgKind::kString: out[a.key] = args.String(a.key); break;
      case ArgKind::kOptionalString: out[a.key] = args.OptionalString(a.key) ? Json(*args.OptionalString(a.key)) : Json(); break;
      case ArgKind::kBool: out[a.key] = args.Bool(a.key); break;
      case ArgKind::kOptionalBool: out[a.key] = args.OptionalBool(a.key) ? Json(*args.OptionalBool(a.key)) : Json(); break;
      case ArgKind::kI64: out[a.key] = args.I64(a.key); break;
      case ArgKind::kU32: out[a.key] = args.U32(a.key); break;
      case ArgKind::kF64: out[a.key] = args.F64(a.key); break;
      case ArgKind::kRecord: out[a.key] = args.Record<Json>(a.key); break;
    }
  }
  return out;
}

Dispatch Recording(const std::shared_ptr<Seen>& seen) {
  auto table = PageCommandTable();
  for (auto& e : table) {
    // A record is read by its real reader and recorded as the page sent it.
    for (auto& a : e.args)
      if (a.kind == framework::ArgKind::kRecord)
        a.decode = [real = a.decode](const Json& v) -> framework::record::Read<std::any> {
          auto r = real(v);
          if (!r) return framework::record::Refuse(std::move(r.error()));
          return std::any(v);
        };
    e.body = [seen, spec = e.args](CommandCall& call) -> Outcome {
      Json read = ArgsRead(call.args, spec);
      std::lock_guard g(seen->mu);
      seen->calls[call.name] = {call.app->OnUiThread(), read};
      return Answer::Value(read);
    };
  }
  return Dispatch(std::move(table));
}

// A value of the argument's kind, and one of another kind.
Json Good(const framework::ArgSpec& a) {
  using framework::ArgKind;
  if (a.key == "settings") return {{"tray", {{"visible", false}, {"items", Json::array()}}}, {"keepAwake", false}};
  switch (a.kind) {
    case ArgKind::kString: case ArgKind::kOptionalString: return "x";
    case ArgKind::kBool: case ArgKind::kOptionalBool: return true;
    case ArgKind::kI64: case ArgKind::kU32: case ArgKind::kF64: return 7;
    case ArgKind::kRecord: return Json::array();
  }
  return nullptr;
}

TEST_F(DispatchTest, EveryCommandReadsItsArgumentsBeforeItsBody) {
  auto seen = std::make_shared<Seen>();
  Open(Recording(seen));
  const std::set<std::string> at_once = {"desktop_menu", "desktop_settings", "desktop_loaded", "desktop_connect",
                                         "desktop_info", "desktop_autostart", "desktop_link",
                                         "desktop_notification_settings", "desktop_update_status", "desktop_downloads"};
  for (const auto& entry : PageCommandTable()) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(entry.runs == framework::Runs::kAtOnce, at_once.contains(entry.name));
    Json good = Json::object();
    for (const auto& a : entry.args) good[a.key] = Good(a);
    good["ignored"] = {{"nested", 1}};
    auto o = Call(entry.name, InvokePayload::FromJson(good));
    ASSERT_TRUE(o) << o.error().json_text();
    {
      std::lock_guard g(seen->mu);
      ASSERT_TRUE(seen->calls.contains(entry.name));
      EXPECT_EQ(seen->calls[entry.name].first, at_once.contains(entry.name));
      good.erase("ignored");
      EXPECT_EQ(seen->calls[entry.name].second, good);
    }
    for (const auto& a : entry.args) {
      const bool optional = a.kind == framework::ArgKind::kOptionalBool;
      Json missing = good;
      missing.erase(a.key);
      auto m = Call(entry.name, InvokePayload::FromJson(missing));
      if (optional) {
        EXPECT_TRUE(m) << a.key;
      } else {
        EXPECT_EQ(m.error().text(), "invalid args `" + a.key + "` for command `" + entry.name + "`: command " +
                                        entry.name + " missing required key " + a.key);
      }
      Json mistyped = good;
      mistyped[a.key] = "not a kind of this argument";
      if (a.kind == framework::ArgKind::kString) mistyped[a.key] = 5;
      auto t = Call(entry.name, InvokePayload::FromJson(mistyped));
      ASSERT_FALSE(t) << a.key;
      EXPECT_TRUE(t.error().IsText());
      EXPECT_TRUE(t.error().text().starts_with("invalid args `" + a.key + "` for command `" + entry.name +
                                               "`: invalid type: "))
          << t.error().text();
    }
    // A bytes payload fails every argument read, optional ones included; a
    // command without arguments runs as usual.
    auto bytes = Call(entry.name, InvokePayload::FromBytes({1, 2, 3}));
    if (entry.args.empty()) {
      EXPECT_TRUE(bytes);
    } else {
      const auto& key = entry.args.front().key;
      EXPECT_EQ(bytes.error().text(), "invalid args `" + key + "` for command `" + entry.name + "`: command " +
                                          entry.name + " expected a value for key " + key +
                                          " but the IPC call used a bytes payload");
    }
  }
}

TEST_F(DispatchTest, ArgumentEdgesOfTheTable) {
  auto seen = std::make_shared<Seen>();
  Open(Recording(seen));
  struct Case {
    const char* command;
    const char* args;
    const char* want;  // "answer {...}" or the rejection's JSON
  } cases[] = {
      {"computer_thumbnail", R"({"path":"/a.png","size":4294967296})",
       R"("invalid args `size` for command `computer_thumbnail`: invalid value: integer `4294967296`, expected u32")"},
      {"computer_thumbnail", R"({"path":"/a.png","size":-1})",
       R"("invalid args `size` for command `computer_thumbnail`: invalid value: integer `-1`, expected u32")"},
      {"computer_thumbnail", R"({"path":"/a.png","size":0})", R"(answer {"path":"/a.png","size":0})"},
      {"computer_thumbnail", R"({"path":"/a.png","size":4294967295})", R"(answer {"path":"/a.png","size":4294967295})"},
      {"computer_thumbnail", R"({"path":"/a.png","size":2.5})",
       R"("invalid args `size` for command `computer_thumbnail`: invalid type: floating point `2.5`, expected u32")"},
      {"computer_read_file", R"({"path":"/a","offset":-1,"length":10})",
       R"(answer {"length":10,"offset":-1,"path":"/a"})"},
      {"computer_read_file", R"({"path":"/a","offset":0})",
       R"("invalid args `length` for command `computer_read_file`: command computer_read_file missing required key length")"},
      {"computer_read_file", R"({"path":"/a","offset":1.0,"length":10})",
       R"("invalid args `offset` for command `computer_read_file`: invalid type: floating point `1.0`, expected i64")"},
      {"computer_read_file", R"({"path":"/a","offset":0,"length":1e3})",
       R"("invalid args `length` for command `computer_read_file`: invalid type: floating point `1000.0`, expected i64")"},
      {"computer_read_file", R"({"path":"/a","offset":9223372036854775807,"length":1})",
       R"(answer {"length":1,"offset":9223372036854775807,"path":"/a"})"},
      {"computer_read_file", R"({"path":"/a","offset":9223372036854775808,"length":1})",
       R"("invalid args `offset` for command `computer_read_file`: invalid value: integer `9223372036854775808`, expected i64")"},
      {"computer_read_file", R"({"path":null,"offset":0,"length":1})",
       R"("invalid args `path` for command `computer_read_file`: invalid type: null, expected a string")"},
      {"computer_pair", R"({"Code":"123"})",
       R"("invalid args `code` for command `computer_pair`: command computer_pair missing required key code")"},
      {"desktop_autostart", R"({})", R"(answer {"enabled":null})"},
      {"desktop_autostart", R"({"enabled":null})", R"(answer {"enabled":null})"},
      {"desktop_autostart", R"({"enabled":false})", R"(answer {"enabled":false})"},
      {"desktop_autostart", R"({"enabled":"true"})",
       R"("invalid args `enabled` for command `desktop_autostart`: invalid type: string \"true\", expected a boolean")"},
      {"desktop_downloads", R"({"ask":null})", R"(answer {"ask":null})"},
      {"desktop_downloads", R"({"ask":true})", R"(answer {"ask":true})"},
      {"desktop_notification_permission", R"({})",
       R"("invalid args `request` for command `desktop_notification_permission`: command desktop_notification_permission missing required key request")"},
      {"desktop_download_prepare", R"({"name":"a.pdf","open":1})",
       R"("invalid args `open` for command `desktop_download_prepare`: invalid type: integer `1`, expected a boolean")"},
      {"desktop_menu", R"({})",
       R"("invalid args `menu` for command `desktop_menu`: command desktop_menu missing required key menu")"},
      {"computer_account", R"({"account":"caf\u00e9 \ud83d\ude00"})", "answer {\"account\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}"},
      // Arguments that are not an object are missing every key.
      {"computer_pair", R"(["123"])",
       R"("invalid args `code` for command `computer_pair`: command computer_pair missing required key code")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(Call(c.command, c.args)), c.want) << c.command << " " << c.args;

  // Invalid UTF-8 from the page is replaced, not thrown on.
  auto bad_utf8 = framework::ParseJson("{\"path\":\"a\xFF\"}");
  ASSERT_TRUE(bad_utf8);
  EXPECT_EQ(Text(Call("computer_open", InvokePayload::FromJson(*bad_utf8))), "answer {\"path\":\"a\xEF\xBF\xBD\"}");
}

TEST_F(DispatchTest, TheBuiltCommandsAnswer) {
  Open(InvokeHandler());
  EXPECT_EQ(Text(Call("desktop_notification_permission", R"({"request":true})")), R"(answer "granted")");
  EXPECT_EQ(Text(Call("desktop_notification_permission", R"({"request":false})")), R"(answer "granted")");
  EXPECT_EQ(Text(Call("desktop_notification_settings", R"({"x":1})")),
            R"("only macOS asks before showing notifications")");
  EXPECT_EQ(Text(Call("desktop_info")), Text(Call("desktop_info")));
}

TEST_F(DispatchTest, TasksSettleInTheOrderTheyEnd) {
  // Each call waits for its own gate, found by the code it was called with.
  std::mutex mu;
  std::map<std::string, framework::OneShotReceiver<bool>> gates;
  std::map<std::string, framework::OneShotSender<bool>> openers;
  for (const char* code : {"first", "second"}) {
    auto [tx, rx] = framework::MakeOneShot<bool>();
    openers[code] = std::move(tx);
    gates[code] = std::move(rx);
  }
  std::latch both_running(2);
  auto table = PageCommandTable();
  for (auto& e : table)
    if (e.name == "computer_pair")
      e.body = [&](CommandCall& call) -> Outcome {
        const std::string code = call.args.String("code");
        framework::OneShotReceiver<bool> gate;
        {
          std::lock_guard g(mu);
          gate = std::move(gates.at(code));
        }
        both_running.count_down();
        gate.Wait();
        return Answer::Value(code);
      };
  Open(Dispatch(std::move(table)));
  auto first = app_->Invoke("main", kPage, "computer_pair", InvokePayload::FromJson({{"code", "first"}}));
  auto second = app_->Invoke("main", kPage, "computer_pair", InvokePayload::FromJson({{"code", "second"}}));
  both_running.wait();
  openers["second"].Send(true);
  EXPECT_EQ(second->Wait()->json_text(), "\"second\"");
  EXPECT_FALSE(first->Answered());
  openers["first"].Send(true);
  EXPECT_EQ(first->Wait()->json_text(), "\"first\"");
}

TEST_F(DispatchTest, ACallIsNeverLeftHanging) {
  auto table = PageCommandTable();
  for (auto& e : table) {
    if (e.name == "desktop_logs") e.body = [](CommandCall&) -> Outcome { throw std::runtime_error("log folder gone"); };
    if (e.name == "computer_status") e.body = [](CommandCall&) -> Outcome { return Answer::Null(); };
  }
  Open(Dispatch(std::move(table)));
  EXPECT_EQ(Text(Call("desktop_logs")), R"("log folder gone")");
  // A task the pool can no longer run is dropped with its resolver, which
  // rejects the call.
  app_->tasks().Shutdown();
  EXPECT_EQ(Text(Call("computer_status")), R"("the desktop program ended the call without an answer")");
}

}  // namespace
}  // namespace tessary::desktop::shell
