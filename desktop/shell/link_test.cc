// Deep links on the fake: the links of the first start, links arriving while
// the program runs (a second start hands its links over, then shows the
// window), the pending link the page takes with desktop_link.
#include "desktop/shell/link.h"

#include <gtest/gtest.h>

#include "desktop/shell/shell_testing.h"

namespace tessary::desktop::shell {
namespace {

using framework::Answer;
using framework::fake::Op;
using testing::kSiteUrl;
using testing::Shell;

std::string Text(const framework::Outcome& o) { return o ? o->json_text() : "rejected: " + o.error().json_text(); }

class LinkTest : public ::testing::Test {
 protected:
  // Starts the program with `links` on its command line.
  void Start(std::vector<std::string> links) {
    shell_.app->fake_deep_links().SetCurrentLinks(std::move(links));
    ASSERT_TRUE(shell_.Start());
    main_ = shell_.Main();
    ASSERT_TRUE(main_);
  }
  std::string FirstPage() {
    auto built = shell_.app->journal().Select([](const Op& op) { return op.name == "build_window"; });
    return built.size() == 1 ? built[0].payload : "";
  }
  // What a second start does: the deep-link facility hands over the links,
  // then the single-instance callback runs.
  void SecondStart(std::vector<std::string> links) {
    shell_.app->fake_deep_links().Arrive(std::move(links));
    auto registered = facilities();
    auto& single = std::get<framework::SingleInstanceFacility>(registered[0]);
    shell_.app->OnUi([&] { single.on_second_start(*shell_.app, {.args = {"Tessary"}, .cwd = "/home/u"}); });
  }
  void HideAndMinimize() {
    ASSERT_TRUE(main_->Minimize());
    ASSERT_TRUE(main_->Hide());
    shell_.app->journal().Clear();
  }
  std::string Link() { return Text(shell_.Call("desktop_link")); }

  Shell shell_;
  std::shared_ptr<framework::fake::FakeWindow> main_;
};

TEST_F(LinkTest, AFirstStartWithASiteLinkOpensThatPage) {
  Start({"tessary://login", "tessary://app/x"});
  EXPECT_EQ(FirstPage(), "https://site.example/app/x");
  EXPECT_EQ(main_->state().url, "https://site.example/app/x");
  // The site itself stays what it was for the connection and the capability.
  EXPECT_EQ(framework::Serialize(shell_.app->State<Connection>().site), kSiteUrl);
  EXPECT_TRUE(shell_.Call("desktop_info", "https://site.example/login"));
  EXPECT_EQ(Link(), "null");
}

TEST_F(LinkTest, AFirstStartWithAnotherLinkHoldsItForThePage) {
  Start({"tessary://app/x", "tessary://invite/abc?code=1"});
  EXPECT_EQ(FirstPage(), kSiteUrl);
  EXPECT_TRUE(shell_.Emitted(kLinkEvent).empty());  // no page to tell yet
  EXPECT_EQ(Link(), R"("tessary://invite/abc?code=1")");
  EXPECT_EQ(Link(), "null");
}

TEST_F(LinkTest, AFirstStartWithoutUsableLinks) {
  shell_.app->faults().FailNext("deep_links.current", "no command line");
  Start({"tessary://app/x"});
  EXPECT_EQ(FirstPage(), kSiteUrl);
  EXPECT_EQ(Link(), "null");
}

TEST_F(LinkTest, ASecondStartWithTwoLinksOpensTheLastOnTheSite) {
  Start({});
  HideAndMinimize();
  SecondStart({"tessary://invite/1", "tessary://app/chat/7/"});
  std::vector<std::string> ops;
  for (const auto& op : shell_.app->journal().Select([](const Op& op) { return op.target == "main"; }))
    ops.push_back(op.name + (op.detail.empty() ? "" : " " + op.detail));
  // Shown, navigated with a 2 s watchdog, then shown again by the callback.
  EXPECT_EQ(ops, (std::vector<std::string>{"unminimize", "show", "focus", "navigate https://site.example/app/chat/7",
                                           "unminimize", "show", "focus"}));
  EXPECT_EQ(shell_.app->State<Connection>().generation.load(), 2u);
  EXPECT_TRUE(shell_.Emitted(kLinkEvent).empty());
  EXPECT_EQ(Link(), "null");
}

TEST_F(LinkTest, ANewerLinkReplacesOneThePageNeverTook) {
  Start({"tessary://invite/first"});
  SecondStart({"tessary://share/second#x"});
  auto sent = shell_.Emitted(kLinkEvent);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "main");
  EXPECT_EQ(sent[0].payload, "null");
  EXPECT_TRUE(main_->state().visible);
  EXPECT_EQ(Link(), R"("tessary://share/second#x")");
  EXPECT_EQ(Link(), "null");
  // A link of another scheme is held as well; the page decides.
  shell_.app->fake_deep_links().Arrive({"HTTPS://Other.example/a"});
  EXPECT_EQ(Link(), R"("https://other.example/a")");
}

TEST_F(LinkTest, ArrivalsThatAreNotLinksAreIgnored) {
  Start({});
  HideAndMinimize();
  shell_.app->fake_deep_links().Arrive({});
  shell_.app->fake_deep_links().Arrive({"tessary://app/x", "not a url"});
  EXPECT_TRUE(shell_.app->journal().Snapshot().empty());
  EXPECT_EQ(Link(), "null");
  // A second start without a link only brings the window forward.
  SecondStart({});
  std::vector<std::string> ops;
  for (const auto& op : shell_.app->journal().Select([](const Op& op) { return op.target == "main"; }))
    ops.push_back(op.name);
  EXPECT_EQ(ops, (std::vector<std::string>{"unminimize", "show", "focus"}));
}

}  // namespace
}  // namespace tessary::desktop::shell
