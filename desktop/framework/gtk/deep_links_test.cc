// Deep links picked out of command lines.
#include "desktop/framework/gtk/deep_links.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessary::desktop::framework::gtk {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DeepLinksTest, OnlyArgumentsOfTheProgramsSchemesAreLinks) {
  const std::vector<std::string> schemes = {"tessary"};
  const std::vector<std::string> args = {"--flag", "tessary://app/chat/42/", "TESSARY://Login?code=1",
                                         "https://site.example/app", "tessary:", "not a url", "tessary://auth#x"};
  EXPECT_THAT(LinksInArgs(args, schemes),
              ElementsAre("tessary://app/chat/42/", "tessary://Login?code=1", "tessary:", "tessary://auth#x"));
  EXPECT_THAT(LinksInArgs(args, {}), IsEmpty());
}

TEST(DeepLinksTest, SchemesComeFromTheConfiguration) {
  AppContext c;
  c.plugins = Json::parse(R"({"deep-link": {"desktop": {"schemes": ["Tessary", 5]}}})");
  EXPECT_THAT(DeepLinkSchemes(c), ElementsAre("tessary"));
  c.plugins = Json::object();
  EXPECT_THAT(DeepLinkSchemes(c), IsEmpty());
}

TEST(DeepLinksTest, ThisStartsLinksAndLaterArrivals) {
  ArgvDeepLinks links({"tessary"}, {"/usr/bin/Tessary", "tessary://invite/1"});
  EXPECT_THAT(*links.CurrentLinks(), ElementsAre("tessary://invite/1"));
  std::vector<std::vector<std::string>> heard;
  links.OnNewLinks([&](const std::vector<std::string>& l) { heard.push_back(l); });
  // The program's path is never a link, and a start without links says
  // nothing.
  const std::vector<std::string> none = {"tessary://app/x"};
  links.Arrive(none);
  const std::vector<std::string> two = {"/usr/bin/Tessary", "tessary://app/a", "tessary://app/b"};
  links.Arrive(two);
  EXPECT_THAT(heard, ElementsAre(ElementsAre("tessary://app/a", "tessary://app/b")));
}

}  // namespace
}  // namespace tessary::desktop::framework::gtk
