// The command line: both dash forms, both value forms, help, and the
// mistakes that make it unparsable.
#include "backend/cmd/tessary-node/flags.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessary::node {
namespace {

ParsedFlags Parse(std::vector<std::string_view> args) { return ParseFlags(args); }

TEST(Flags, ValueForms) {
  struct Case {
    std::vector<std::string_view> args;
    Flags want;
  };
  const Case cases[] = {
      {{"--server", "https://a", "--data=/d", "-cache", "/c", "-tasks=/t"}, {"https://a", "/d", "/c", "/t"}},
      // The next argument is the value even when it looks like a flag.
      {{"-server", "--data"}, {"--data", "", "", ""}},
      // An equals sign inside the value stays; an empty value is a value.
      {{"--server=a=b", "--data="}, {"a=b", "", "", ""}},
      // The last of a repeated flag wins.
      {{"-server", "x", "-server", "y"}, {"y", "", "", ""}},
      // The first non-flag ends the flags; "-" is a non-flag, "--" is consumed.
      {{"-server", "x", "stray", "-data", "/d"}, {"x", "", "", ""}},
      {{"-server", "x", "-", "-data", "/d"}, {"x", "", "", ""}},
      {{"-server", "x", "--", "-bogus"}, {"x", "", "", ""}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    ASSERT_EQ(p.outcome, FlagOutcome::kRun) << p.error;
    EXPECT_EQ(p.flags.server, c.want.server);
    EXPECT_EQ(p.flags.data, c.want.data);
    EXPECT_EQ(p.flags.cache, c.want.cache);
    EXPECT_EQ(p.flags.tasks, c.want.tasks);
  }
}

TEST(Flags, HelpAndBadLines) {
  for (auto help : {"-h", "--h", "-help", "--help", "-help=1"}) EXPECT_EQ(Parse({help}).outcome, FlagOutcome::kHelp) << help;
  // Help wins only where it is reached.
  EXPECT_EQ(Parse({"stray", "-h"}).outcome, FlagOutcome::kRun);
  struct Case {
    std::vector<std::string_view> args;
    std::string_view error;
  };
  const Case cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-server", "x", "-Server", "y"}, "flag provided but not defined: -Server"},
      {{"--server"}, "flag needs an argument: -server"},
      {{"---server", "x"}, "bad flag syntax: ---server"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--bogus", "-h"}, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    EXPECT_EQ(p.outcome, FlagOutcome::kBad) << c.error;
    EXPECT_EQ(p.error, c.error);
  }
}

TEST(Flags, UsageNamesEveryFlagWithItsHelp) {
  std::string u = Usage("tessary-node");
  for (auto want : {"-server string", "backend origin, e.g. ", "-data string",
                    "state directory (the desktop app's data directory)", "-cache string",
                    "cache directory for skill packages and the bundled runtime (the desktop app's cache directory)",
                    "-tasks string",
                    "root of the folders for tasks started without a folder (default: .tessary/tasks in the home "
                    "directory)"})
    EXPECT_NE(u.find(want), std::string::npos) << want;
}

}  // namespace
}  // namespace tessary::node
