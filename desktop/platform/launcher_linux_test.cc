// Starting an installer detached, for real: a script that reports how it
// was started (its session, its descriptors, its arguments), programs that
// cannot start here, and the program's own command line.
#include "desktop/platform/launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/platform/root_testing.h"
#include "desktop/platform/install_testing.h"

namespace tessary::desktop::platform {
namespace {

TEST(Launcher, StartsDetachedInASessionOfItsOwn) {
  tessary::platform::testing::TempTree tree;
  const std::string fifo = tree.At("report");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  tree.File("installer",
            "#!/bin/sh\n"
            "{\n"
            "  for a in \"$@\"; do printf 'arg:%s\\n' \"$a\"; done\n"
            "  echo \"session:$(cut -d' ' -f1,6 /proc/$$/stat)\"\n"
            "  for f in /proc/$$/fd/*; do echo \"fd:$(readlink $f)\"; done\n"
            "  echo \"in:$(readlink /proc/$$/fd/0) out:$(readlink /proc/$$/fd/1) err:$(readlink /proc/$$/fd/2)\"\n"
            "} > '" + fifo + "'\n");
  ::chmod(tree.At("installer").c_str(), 0700);
  // A descriptor of ours that must not reach it.
  tree.File("ours");
  int leak = ::open(tree.At("ours").c_str(), O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leak, 3);
  auto pid = LaunchDetached({tree.At("installer"), "/P", "two words", "$HOME"});
  ::close(leak);
  ASSERT_TRUE(pid) << pid.error().Text();
  std::string report = testing::ReadReport(fifo);
  ASSERT_EQ(::waitpid(*pid, nullptr, 0), *pid);
  const std::string me = std::to_string(*pid);
  EXPECT_EQ(report.substr(0, report.find("fd:")),
            "arg:/P\narg:two words\narg:$HOME\nsession:" + me + " " + me + "\n");
  EXPECT_EQ(report.find("fd:" + tree.At("ours")), std::string::npos) << report;
  EXPECT_NE(report.find("in:/dev/null out:"), std::string::npos) << report;
  EXPECT_NE(report.find("err:/dev/null"), std::string::npos) << report;
}

TEST(Launcher, AProgramThatCannotStartIsTheSystemsText) {
  tessary::platform::testing::TempTree tree;
  tree.File("T.exe", std::string("MZ\x90\x00 no program for this system", 32));
  ::chmod(tree.At("T.exe").c_str(), 0700);
  tree.File("plain.sh", "#!/bin/sh\n");
  struct Case {
    std::vector<std::string> argv;
    std::string text;
  } cases[] = {
      {{tree.At("T.exe")}, "Exec format error (os error 8)"},
      {{tree.At("missing.exe")}, "No such file or directory (os error 2)"},
      {{tree.At("plain.sh")}, "Permission denied (os error 13)"},
      {{"sh", "-c", "true"}, "No such file or directory (os error 2)"},  // no PATH search
      {{}, "no program to start"},
  };
  for (const auto& c : cases) {
    auto pid = LaunchDetached(c.argv);
    ASSERT_FALSE(pid) << (c.argv.empty() ? "" : c.argv[0]);
    EXPECT_EQ(pid.error().Text(), c.text);
  }
}

TEST(Launcher, TheProgramsOwnArguments) {
  std::vector<std::string> args = ::testing::internal::GetArgvs();
  args.erase(args.begin());
  EXPECT_EQ(ProgramArguments(), args);
}

}  // namespace
}  // namespace tessary::desktop::platform
