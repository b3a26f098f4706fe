// The user's environment block against this machine's own account and a
// system file of the test's.
#include "backend/platform/userenv.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "backend/platform/root_testing.h"

namespace tessary::platform {
namespace {

using Strings = std::vector<std::string>;
using testing::TempTree;

// The value of the last entry named exactly `name`, empty when none is.
std::string Lookup(const Strings& env, std::string_view name) {
  std::string out;
  for (const auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      out = e.substr(name.size() + 1);
  return out;
}

TEST(UserEnvTest, EtcEnvironmentAccountAndOwnVariables) {
  const char* etc =
      "# system-wide\n"
      "PATH=\"/usr/local/bin:/usr/bin\"\n"
      "export LANG='C.UTF-8'\n"
      "  EDITOR=vi\r\n"
      "not an assignment\n"
      "1BAD=x\n"
      "HOME=/wrong\n";
  EXPECT_EQ(ParseEtcEnvironment(etc),
            (Strings{"PATH=/usr/local/bin:/usr/bin", "LANG=C.UTF-8", "EDITOR=vi", "HOME=/wrong"}));
  Strings got = UserEnvironmentFrom(etc, {"HOME=/home/u", "USER=u", "LOGNAME=u", "SHELL=/bin/zsh"},
                            {"PATH=/node/bin", "TERM=dumb", "USER=other", "NODE_ONLY=1"});
  EXPECT_EQ(got, (Strings{"PATH=/usr/local/bin:/usr/bin", "LANG=C.UTF-8", "EDITOR=vi", "HOME=/home/u", "USER=u",
                          "LOGNAME=u", "SHELL=/bin/zsh", "TERM=dumb", "NODE_ONLY=1"}));
}

TEST(UserEnvTest, RealAccount) {
  TempTree tree;
  tree.File("environment", "FROM_ETC=yes\n");
  auto env = UserEnvironment(tree.At("environment"));
  ASSERT_TRUE(env) << env.error().Text();
  EXPECT_EQ(Lookup(*env, "FROM_ETC"), "yes");
  EXPECT_FALSE(Lookup(*env, "HOME").empty());
  EXPECT_FALSE(Lookup(*env, "USER").empty());
  EXPECT_EQ(Lookup(*env, "USER"), Lookup(*env, "LOGNAME"));
  // The node's own variables beyond those come along.
  ::setenv("TESSARY_ENV_TEST_OWN", "1", 1);
  env = UserEnvironment(tree.At("environment"));
  ASSERT_TRUE(env);
  EXPECT_EQ(Lookup(*env, "TESSARY_ENV_TEST_OWN"), "1");
  ::unsetenv("TESSARY_ENV_TEST_OWN");
}

}  // namespace
}  // namespace tessary::platform
