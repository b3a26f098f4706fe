// The site connection on the fake with its manual clock: the offline
// watchdog, desktop_connect and desktop_loaded, the page-load guard and the
// new-window hook (what reaches the system opener), the permission policy,
// the offline page's address, the two init scripts, and the site address of
// a deep link.
#include "desktop/shell/connect.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/shell/desktop.h"
#include "desktop/shell/shell_testing.h"

namespace tessary::desktop::shell {
namespace {

using framework::PageLoad;
using framework::PermissionAnswer;
using framework::PermissionKind;
using framework::Url;
using testing::kOfflineUrl;
using testing::kSiteUrl;
using testing::LogCapture;
using testing::Shell;
using namespace std::chrono_literals;

Url Parse(std::string_view text) {
  auto u = framework::ParseUrl(text);
  EXPECT_TRUE(u) << text;
  return u ? *u : Url{};
}

class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell_.Start());
    main_ = shell_.Main();
    ASSERT_TRUE(main_);
    // The start-up arming (2 s) sleeps.
    ASSERT_TRUE(clock().WaitForSleepers(1));
  }
  framework::fake::ManualScheduler& clock() { return shell_.app->clock(); }
  Connection& connection() { return shell_.app->State<Connection>(); }
  // Every watchdog thread holds the Connection: once only the registry and
  // this lookup do, all of them have ended.
  void WaitForWatchdogsToEnd() {
    const auto deadline = std::chrono::steady_clock::now() + framework::fake::kPatience;
    while (shell_.app->TryState<Connection>().use_count() > 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    EXPECT_EQ(shell_.app->TryState<Connection>().use_count(), 2);
  }
  void WaitForNavigation(const std::string& url) {
    EXPECT_TRUE(shell_.app->journal().WaitFor([&](const framework::fake::Op& op) {
      return op.target == "main" && op.name == "navigate" && op.detail == url;
    }));
  }

  LogCapture log_;
  Shell shell_;
  std::shared_ptr<framework::fake::FakeWindow> main_;
};

TEST_F(ConnectTest, NoReportWithinTwoSecondsShowsTheOfflinePage) {
  clock().Advance(1999ms);
  EXPECT_EQ(clock().Sleepers(), 1u);
  clock().Advance(1ms);
  WaitForNavigation(kOfflineUrl);
  EXPECT_EQ(clock().Sleepers(), 0u);  // the offline page arms nothing
  EXPECT_EQ(shell_.Navigations(), std::vector<std::string>{kOfflineUrl});
}

TEST_F(ConnectTest, ASitePageReportingLoadedInTimeKeepsTheOfflinePageAway) {
  ASSERT_TRUE(shell_.Call("desktop_loaded"));
  EXPECT_TRUE(connection().loaded.load());
  clock().Advance(2s);
  WaitForWatchdogsToEnd();
  EXPECT_TRUE(shell_.Navigations().empty());
}

TEST_F(ConnectTest, OnlyTheNewestArmingActs) {
  clock().Advance(1s);
  open_site_page(*shell_.app, Parse("https://site.example/app/x"));
  EXPECT_EQ(connection().generation.load(), 2u);
  ASSERT_TRUE(clock().WaitForSleepers(2));
  clock().Advance(1s);  // the first arming wakes, stale
  EXPECT_EQ(clock().Sleepers(), 1u);
  clock().Advance(1s);
  WaitForNavigation(kOfflineUrl);
  WaitForWatchdogsToEnd();
  EXPECT_EQ(shell_.Navigations(), (std::vector<std::string>{"https://site.example/app/x", kOfflineUrl}));
}

TEST_F(ConnectTest, ALateReportChangesNothingUntilTheNextArming) {
  clock().Advance(2s);
  WaitForNavigation(kOfflineUrl);
  ASSERT_TRUE(shell_.Call("desktop_loaded", kOfflineUrl));
  WaitForWatchdogsToEnd();
  EXPECT_EQ(shell_.Navigations(), std::vector<std::string>{kOfflineUrl});

  // The offline page reconnects: 20 s, and the arming clears the report.
  ASSERT_TRUE(shell_.Call("desktop_connect", kOfflineUrl));
  EXPECT_FALSE(connection().loaded.load());
  EXPECT_EQ(shell_.Navigations(), (std::vector<std::string>{kOfflineUrl, kSiteUrl}));
  ASSERT_TRUE(clock().WaitForSleepers(1));
  clock().Advance(19s);
  EXPECT_EQ(clock().Sleepers(), 1u);
  shell_.app->journal().Clear();
  clock().Advance(1s);
  WaitForNavigation(kOfflineUrl);
  EXPECT_EQ(shell_.Navigations(), std::vector<std::string>{kOfflineUrl});
}

TEST_F(ConnectTest, WithoutAMainWindowTheWatchdogAndSitePagesDoNothing) {
  ASSERT_TRUE(main_->Destroy());
  clock().Advance(2s);
  WaitForWatchdogsToEnd();
  open_site_page(*shell_.app, Parse("https://site.example/app/x"));
  EXPECT_EQ(connection().generation.load(), 1u);
  EXPECT_EQ(clock().Sleepers(), 0u);
  EXPECT_TRUE(shell_.Navigations().empty());
}

TEST_F(ConnectTest, NavigationFailures) {
  // desktop_connect answers the failure and stays armed.
  shell_.app->faults().FailNext("main.navigate", "network is unreachable");
  auto o = shell_.Call("desktop_connect", kOfflineUrl);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().text(), "network is unreachable");
  EXPECT_EQ(connection().generation.load(), 2u);
  ASSERT_TRUE(clock().WaitForSleepers(2));

  // The watchdog and open_site_page log theirs.
  shell_.app->faults().FailNext("main.navigate", "web view crashed");
  clock().Advance(20s);
  EXPECT_TRUE(log_.WaitFor("app_lib::connect|warning|show the offline page: web view crashed"));
  shell_.app->faults().FailNext("main.navigate", "web view crashed");
  open_site_page(*shell_.app, Parse("https://site.example/app/x"));
  EXPECT_TRUE(log_.WaitFor("app_lib::connect|warning|open a page of the site: web view crashed"));
  EXPECT_TRUE(shell_.Navigations().empty());
}

TEST_F(ConnectTest, ThePageLoadGuard) {
  struct Case {
    std::string url;
    std::vector<std::string> opened;  // handed to the system opener
    bool back_to_site;                // the window returns to the start page
    std::string log;                  // a record, if any
  };
  const std::vector<Case> cases = {
      {"https://site.example/app/chat/42", {}, false, ""},
      {"https://SITE.example:443/login", {}, false, ""},
      {"https://other.example/page?code=secret#x", {"https://other.example/page?code=secret#x"}, true, ""},
      {"http://site.example/app", {"http://site.example/app"}, true, ""},
      {"https://site.example:8443/app", {"https://site.example:8443/app"}, true, ""},
      {"http://localhost/offline.html", {"http://localhost/offline.html"}, true, ""},
      {kOfflineUrl, {}, false, ""},
      {"about:blank", {}, false, ""},
      {"mailto:help@tessary.example?subject=hi", {"mailto:help@tessary.example?subject=hi"}, false, ""},
      {"tel:+15550100", {"tel:+15550100"}, false, ""},
      {"file:///etc/passwd",
       {},
       false,
       "app_lib::connect|warning|not opening file:///etc/passwd: only http, https, mailto and tel links are handed to "
       "the system"},
      {"smb://server/share?token=abc",
       {},
       false,
       "app_lib::connect|warning|not opening smb://server/share: only http, https, mailto and tel links are handed to "
       "the system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    shell_.app->journal().Clear();
    size_t records = log_.Lines().size();
    main_->FirePageLoad(PageLoad{.phase = PageLoad::Phase::kStarted, .url = c.url});
    EXPECT_EQ(shell_.Opened(), c.opened);
    EXPECT_EQ(shell_.Navigations(), c.back_to_site ? std::vector<std::string>{kSiteUrl} : std::vector<std::string>{});
    auto lines = log_.Lines();
    EXPECT_EQ(lines.size(), records + (c.log.empty() ? 0 : 1));
    if (!c.log.empty()) {
      EXPECT_EQ(lines.back(), c.log);
    }
  }
  // Going back to the site arms the watchdog each time (4 foreign pages).
  EXPECT_EQ(connection().generation.load(), 5u);
}

TEST_F(ConnectTest, AFinishedPageGetsTheWindowState) {
  main_->SetMaximized(true);
  main_->FirePageLoad(PageLoad{.phase = PageLoad::Phase::kFinished, .url = kSiteUrl});
  auto evals = shell_.app->journal().Select([](const framework::fake::Op& op) { return op.name == "eval"; });
  ASSERT_EQ(evals.size(), 1u);
  EXPECT_EQ(evals[0].detail,
            "document.documentElement.toggleAttribute('data-desktop-fullscreen', false);"
            "document.documentElement.toggleAttribute('data-desktop-maximized', true);");
}

TEST_F(ConnectTest, NewWindowsOpenOutsideAndAreNeverMade) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://other.example/doc", true},
      {"https://site.example/app/x", true},
      {"http://x.example/", true},
      {"mailto:a@b.example", true},
      {"tel:123", true},
      {"file:///home/u/.ssh/id_ed25519", false},
      {"smb://nas/share", false},
      {"steam://run/1", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
      {"http://[", false},
  };
  for (const auto& [url, opened] : cases) {
    SCOPED_TRACE(url);
    shell_.app->journal().Clear();
    EXPECT_EQ(main_->FireNewWindow(url), framework::NewWindowAnswer::kDeny);
    auto seen = shell_.Opened();
    EXPECT_EQ(seen.size(), opened ? 1u : 0u);
    if (!opened) {
      EXPECT_TRUE(log_.Lines().back().starts_with("app_lib::desktop|warning|not opening ")) << log_.Lines().back();
    }
  }
  EXPECT_TRUE(shell_.Navigations().empty());
}

TEST_F(ConnectTest, OpenerFailuresAreLoggedWithoutTheQueryOrFragment) {
  shell_.app->faults().FailNext("opener.open_url", "no handler");
  main_->FireNewWindow("https://other.example/a?code=123#k");
  EXPECT_TRUE(log_.WaitFor("app_lib::desktop|warning|open https://other.example/a in the system browser: no handler"));
  shell_.app->faults().FailNext("opener.open_url", "no handler");
  main_->FirePageLoad(PageLoad{.phase = PageLoad::Phase::kStarted, .url = "https://other.example/b?code=1"});
  EXPECT_TRUE(log_.WaitFor("app_lib::connect|warning|open https://other.example/b in the system browser: no handler"));
  // The window went back to the site all the same.
  EXPECT_EQ(shell_.Navigations(), std::vector<std::string>{kSiteUrl});
}

TEST_F(ConnectTest, ThePermissionPolicy) {
  const Url site = Parse(kSiteUrl);
  struct Case {
    std::string page;
    PermissionKind kind;
    PermissionAnswer answer;
  };
  const std::vector<Case> cases = {
      {"https://site.example/app/call", PermissionKind::kMicrophone, PermissionAnswer::kAllow},
      {"https://site.example/", PermissionKind::kNotifications, PermissionAnswer::kAllow},
      {"https://site.example/app", PermissionKind::kCamera, PermissionAnswer::kDefault},
      {"https://site.example/app", PermissionKind::kGeolocation, PermissionAnswer::kDefault},
      {"https://site.example/app", PermissionKind::kOther, PermissionAnswer::kDefault},
      {"https://other.example/", PermissionKind::kMicrophone, PermissionAnswer::kDefault},
      {"http://site.example/app", PermissionKind::kMicrophone, PermissionAnswer::kDefault},
      {kOfflineUrl, PermissionKind::kNotifications, PermissionAnswer::kDefault},
      {"not a url", PermissionKind::kMicrophone, PermissionAnswer::kDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    ASSERT_TRUE(main_->Navigate(c.page));
    EXPECT_EQ(main_->FirePermission(c.kind), c.answer);
    EXPECT_EQ(site_webview_policy(site, *main_, c.kind), c.answer);
  }
  // A page whose address cannot be read is not on the site.
  ASSERT_TRUE(main_->Navigate(kSiteUrl));
  shell_.app->faults().FailNext("main.url", "gone");
  EXPECT_EQ(main_->FirePermission(PermissionKind::kMicrophone), PermissionAnswer::kDefault);
}

TEST_F(ConnectTest, TheBeforeExitActionStopsTheNode) {
  int stops = 0;
  auto action = before_exit_action(*shell_.app, [&](framework::App& app) {
    EXPECT_EQ(&app, shell_.app.get());
    ++stops;
  });
  EXPECT_EQ(stops, 0);
  action();
  EXPECT_EQ(stops, 1);
}

// ---- addresses and scripts -----------------------------------------------------

TEST(OfflineUrlTest, TheSiteOriginAndTheChromeWordFormEncoded) {
  Connection c(Parse("https://site.example/app"));
  auto u = offline_url(c, kWindowChrome);
  ASSERT_TRUE(u);
  EXPECT_EQ(framework::Serialize(*u), kOfflineUrl);
  Connection loopback(Parse("http://127.0.0.1:8080/app"));
  EXPECT_EQ(framework::Serialize(*offline_url(loopback, "windows")),
            "tessary-asset://localhost/offline.html?site=http%3A%2F%2F127.0.0.1%3A8080&chrome=windows");
}

TEST(ScriptTest, TheChromeScript) {
  EXPECT_EQ(chrome_script(),
            "(function(){var name=\"data-desktop-chrome\",value=\"linux\";"
            "function mark(){document.documentElement.setAttribute(name,value);}"
            "if(document.documentElement){mark();return;}"
            "var observer=new MutationObserver(function(){if(!document.documentElement)return;"
            "observer.disconnect();mark();});"
            "observer.observe(document,{childList:true});})();");
}

TEST(ScriptTest, TheLoadedScriptNamesTheOriginAsAStringLiteral) {
  EXPECT_EQ(loaded_script(Parse("https://site.example/app")),
            "if(location.origin===\"https://site.example\")window.tessaryDesktop.invoke(\"desktop_loaded\");");
  EXPECT_EQ(loaded_script(Parse("http://127.0.0.1:8080/app")),
            "if(location.origin===\"http://127.0.0.1:8080\")window.tessaryDesktop.invoke(\"desktop_loaded\");");
  // A host may hold a double quote; it stays inside the literal.
  auto odd = framework::ParseUrl("https://a\"b.example/app");
  ASSERT_TRUE(odd);
  EXPECT_EQ(loaded_script(*odd),
            "if(location.origin===\"https://a\\\"b.example\")window.tessaryDesktop.invoke(\"desktop_loaded\");");
}

TEST(SiteUrlForLinkTest, Table) {
  const Url site = Parse("https://site.example/app");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"tessary://app/chat/42/", "https://site.example/app/chat/42"},
      {"tessary://login", "https://site.example/login"},
      {"tessary://auth/callback?code=1", "https://site.example/auth/callback?code=1"},
      {"tessary://my-resources/a/b", "https://site.example/my-resources/a/b"},
      {"TESSARY://app/x", "https://site.example/app/x"},
      {"tessary://user:secret@app:99/x", "https://site.example/app/x"},
      {"tessary://app/?#", "https://site.example/app?#"},
      {"tessary://app?#", "https://site.example/app?#"},
      {"tessary://app/x?#top", "https://site.example/app/x?#top"},
      {"tessary://app///", "https://site.example/app"},
      {"tessary://app/a//b//", "https://site.example/app/a//b"},
      {"tessary://app/%E4%BD%A0?q=%20", "https://site.example/app/%E4%BD%A0?q=%20"},
      {"tessary://APP/x", ""},
      {"tessary://App", ""},
      {"tessary://settings", ""},
      {"tessary://invite/abc", ""},
      {"tessary:app/x", ""},
      {"tessary:///app", ""},
      {"https://app/x", ""},
  };
  for (const auto& [link, want] : cases) {
    SCOPED_TRACE(link);
    auto got = site_url_for_link(site, Parse(link));
    EXPECT_EQ(got ? framework::Serialize(*got) : "", want);
  }
  EXPECT_EQ(framework::Serialize(*site_url_for_link(Parse("http://127.0.0.1:8080/app"), Parse("tessary://app"))),
            "http://127.0.0.1:8080/app");
}

}  // namespace
}  // namespace tessary::desktop::shell
