// Test support for the shell's tests on the fake: the program's own setup
// (app_setup) on a FakeApp, with the neighbouring modules' steps recorded in
// the fake's journal, the manual clock, a blocking pool of one thread (so a
// test can wait for every system-opener call made so far), and the shell's
// log records.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/pkg/errors/strcat.h"
#include "desktop/config/config.h"
#include "desktop/framework/core/pool.h"
#include "desktop/framework/fake/fake.h"
#include "desktop/shell/connect.h"
#include "desktop/shell/lib.h"
#include "desktop/shell/link.h"
#include "desktop/shell/package.h"

namespace tessary::desktop::shell::testing {

using framework::fake::FakeApp;
using framework::fake::Op;

inline constexpr char kOrigin[] = "https://site.example";
inline constexpr char kSiteUrl[] = "https://site.example/app";
inline constexpr char kOfflineUrl[] =
    "tessary-asset://localhost/offline.html?site=https%3A%2F%2Fsite.example&chrome=linux";

class FixedPackage final : public platform::PackageIdentity {
 public:
  explicit FixedPackage(std::optional<std::string> name) : name_(std::move(name)) {}
  std::optional<std::string> Query() override { return name_; }

 private:
  std::optional<std::string> name_;
};

// Records of every logger while it lives: "target|level|message".
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("", sink_));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }

  std::vector<std::string> Lines() const {
    std::lock_guard g(sink_->lines_mu);
    return sink_->lines;
  }
  // Waits for `line` (fake::kPatience at most).
  bool WaitFor(const std::string& line) const {
    std::unique_lock lk(sink_->lines_mu);
    return sink_->cv.wait_for(lk, framework::fake::kPatience, [&] {
      for (const auto& l : sink_->lines)
        if (l == line) return true;
      return false;
    });
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::string line = StrCat(std::string_view(msg.logger_name.data(), msg.logger_name.size()), "|",
                                std::string_view(spdlog::level::to_string_view(msg.level).data(),
                                                 spdlog::level::to_string_view(msg.level).size()),
                                "|", std::string_view(msg.payload.data(), msg.payload.size()));
      {
        std::lock_guard g(lines_mu);
        lines.push_back(std::move(line));
      }
      cv.notify_all();
    }
    void flush_() override {}
    mutable std::mutex lines_mu;  // guards lines
    std::condition_variable cv;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

struct ShellOptions {
  std::string site_origin = kOrigin;
  std::optional<std::string> package = std::nullopt;
  framework::XdgEnvironment folders{.home = "/home/u", .state_home = "/var/state/u"};
  // Steps that fail, by name, with the text given.
  std::map<std::string, std::string> failing = {};
  std::function<void(framework::AppContext&)> edit_context = {};
};

// The program on the fake: Start() runs the real setup step.
class Shell {
 public:
  explicit Shell(ShellOptions options = {}) : options_(std::move(options)) {
    auto context = config::BuildContext(config::Deployment{
        .site_origin = options_.site_origin, .update_endpoint = "https://updates.example/desktop/latest.json"});
    if (options_.edit_context) options_.edit_context(context);
    app = FakeApp::Create(std::move(context), app_setup(Services()),
                          framework::fake::FakeOptions{.folders = options_.folders, .blocking = {.max_threads = 1}});
    app->Manage(std::make_shared<Package>(std::make_shared<FixedPackage>(options_.package)));
  }
  ~Shell() { app->Shutdown(); }

  Status Start() { return app->Start(); }

  std::shared_ptr<framework::fake::FakeWindow> Main() { return app->FindFakeWindow(config::kMainWindow); }

  // Calls `command` as the page at `url` in the window "main".
  framework::Outcome Call(std::string command, std::string url = kSiteUrl) {
    return app->Invoke("main", std::move(url), std::move(command))->Wait();
  }

  // The names of the recorded steps, in order.
  std::vector<std::string> Steps() const {
    std::vector<std::string> out;
    for (const auto& op : app->journal().Select([](const Op& op) { return op.target == "step"; }))
      out.push_back(op.name);
    return out;
  }
  // What the site setup had made when the step ran.
  std::string SeenAt(std::string_view step) const {
    for (const auto& op : app->journal().Select([](const Op& op) { return op.target == "step"; }))
      if (op.name == step) return op.detail;
    return "not run";
  }
  // What the site setup has made so far: "capability connection links window generation".
  std::string Made() const {
    framework::App& a = *app;
    auto connection = a.TryState<Connection>();
    bool admitted =
        a.acl().Admits({std::string(framework::kAppManifestKey), "desktop_info"}, config::kMainWindow, kSiteUrl);
    return StrCat(admitted ? "capability" : "-", " ", connection ? "connection" : "-", " ",
                  a.TryState<PendingLink>() ? "links" : "-", " ", a.GetWindow(config::kMainWindow) ? "window" : "-",
                  " ", connection ? connection->generation.load() : 0);
  }

  std::vector<std::string> Navigations() const {
    std::vector<std::string> out;
    for (const auto& op :
         app->journal().Select([](const Op& op) { return op.target == "main" && op.name == "navigate"; }))
      out.push_back(op.detail);
    return out;
  }
  // Every URL handed to the system opener so far (waits for the calls
  // already made).
  std::vector<std::string> Opened() const {
    (void)framework::RunBlocking(app->blocking(), [] {});
    std::vector<std::string> out;
    for (const auto& op : app->journal().Select([](const Op& op) { return op.target == "opener"; }))
      out.push_back(op.detail);
    return out;
  }
  std::vector<Op> Emitted(std::string_view event) const {
    return app->journal().Select([&](const Op& op) { return op.name == "emit" && op.detail == event; });
  }

  int stop_node_calls() const {
    std::lock_guard g(mu_);
    return stop_node_calls_;
  }
  std::optional<framework::LogSettings> log_settings() const {
    std::lock_guard g(mu_);
    return log_settings_;
  }

  std::shared_ptr<FakeApp> app;

 private:
  Status Record(framework::App&, std::string name) {
    app->journal().Add(Op{.target = "step", .name = name, .detail = Made()});
    if (auto it = options_.failing.find(name); it != options_.failing.end()) return Fail(it->second);
    return {};
  }

  ShellServices Services() {
    ShellServices s;
    s.install_log = [this](framework::App& a, const framework::LogSettings& log) {
      {
        std::lock_guard g(mu_);
        log_settings_ = log;
      }
      return Record(a, "install_log");
    };
    s.start_node = [this](framework::App& a, std::string_view origin) {
      return Record(a, StrCat("start_node ", origin));
    };
    s.stop_node = [this](framework::App&) {
      std::lock_guard g(mu_);
      ++stop_node_calls_;
    };
    s.start_keep_awake = [this](framework::App& a) { (void)Record(a, "start_keep_awake"); };
    s.load_downloads = [this](framework::App& a) { return Record(a, "load_downloads"); };
    s.manage_updater = [this](framework::App& a) { (void)Record(a, "manage_updater"); };
    s.register_store_restart = [this](framework::App& a) { (void)Record(a, "register_store_restart"); };
    s.start_update_thread = [this](framework::App& a) { (void)Record(a, "start_update_thread"); };
    s.install_local_files = [this](framework::App& a, framework::Window& main, const framework::Url& site) {
      return Record(a, StrCat("install_local_files ", main.Label(), " ", framework::Serialize(site)));
    };
    return s;
  }

  ShellOptions options_;
  mutable std::mutex mu_;  // guards the two below
  int stop_node_calls_ = 0;
  std::optional<framework::LogSettings> log_settings_;
};

}  // namespace tessary::desktop::shell::testing
