// A test fixture for single commands of the shell on the fake: the
// program's configuration, the capability of the site, the package identity,
// and a main window showing the site's page, without the rest of the site
// setup; commands go through the real ACL and dispatch. (shell_testing.h
// runs the whole setup instead.)
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "desktop/config/config.h"
#include "desktop/config/permissions.h"
#include "desktop/framework/fake/fake.h"
#include "desktop/shell/lib.h"
#include "desktop/shell/package.h"
#include "desktop/shell/shell_testing.h"

namespace tessary::desktop::shell::testing {

inline constexpr const char* kPage = kSiteUrl;

struct CommandOptions {
  // The package family name; none: a plain install.
  std::optional<std::string> package = {};
  // Manages what the test needs before anything runs.
  std::function<void(framework::App&)> manage = {};
  std::function<void(framework::App&, framework::RunEvent&)> on_run_event = {};
  // The configuration; the program's own when empty.
  std::optional<framework::AppContext> context = {};
};

// The program's own configuration for the test site.
inline framework::AppContext ProgramContext() {
  return config::BuildContext(
      config::Deployment{.site_origin = kOrigin, .update_endpoint = "https://updates.example/latest.json"});
}

class CommandTest : public ::testing::Test {
 protected:
  void Open(CommandOptions options = {}) {
    framework::AppSetup setup{.commands = InvokeHandler()};
    setup.setup = [options](framework::App& app) -> Status {
      app.Manage(std::make_shared<Package>(std::make_shared<FixedPackage>(options.package)));
      if (options.manage) options.manage(app);
      return app.acl().AddCapability(config::SiteCapability(kOrigin));
    };
    setup.on_run_event = options.on_run_event;
    auto context = options.context ? std::move(*options.context) : ProgramContext();
    app_ = framework::fake::FakeApp::Create(std::move(context), std::move(setup));
    ASSERT_TRUE(app_->Start());
    main_ = app_->AddWindow("main", kPage);
  }
  void TearDown() override {
    if (app_) app_->Shutdown();
  }

  framework::Outcome Call(std::string command, const framework::Json& args) {
    return app_->Invoke("main", kPage, std::move(command), framework::InvokePayload::FromJson(args))->Wait();
  }
  // "answer {json}", or the rejection's text.
  static std::string Text(const framework::Outcome& o) {
    return o ? "answer " + o->json_text() : o.error().IsText() ? o.error().text() : o.error().json_text();
  }
  // The ops of the journal whose target is `target`.
  std::vector<framework::fake::Op> Ops(std::string_view target) {
    return app_->journal().Select([&](const framework::fake::Op& op) { return op.target == target; });
  }

  std::shared_ptr<framework::fake::FakeApp> app_;
  std::shared_ptr<framework::fake::FakeWindow> main_;
};

}  // namespace tessary::desktop::shell::testing
