// The single-instance lock and hand-over between real processes: the
// running instance in this process, later starts in forked children.
#include "desktop/framework/gtk/single_instance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "backend/platform/root_testing.h"
#include "desktop/testing/loop.h"

namespace tessary::desktop::framework::gtk {
namespace {

using ::testing::ElementsAre;



// Runs `body` in a child process; its exit code.
pid_t Fork(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  return pid;
}

int Reap(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A later start: 0 when it handed its message over, 1 when it found itself
// the running instance, 2 on an error.
int LaterStart(const SingleInstanceOptions& options, InstanceMessage message) {
  auto r = SingleInstance::Acquire(options, message);
  if (!r) return 2;
  return *r ? 1 : 0;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  SingleInstanceOptions Options() { return {.folder = dir_.At("run/com.tessary.test")}; }
  tessary::platform::testing::TempTree dir_;
};

TEST_F(SingleInstanceTest, ALaterStartHandsItsCommandLineOverAndEnds) {
  auto first = SingleInstance::Acquire(Options(), {});
  ASSERT_TRUE(first) << first.error().Text();
  ASSERT_NE(*first, nullptr);
  std::vector<InstanceMessage> got;
  (*first)->Serve([&](const InstanceMessage& m) { got.push_back(m); });

  pid_t second = Fork([&] { return LaterStart(Options(), {.argv = {"Tessary", "tessary://app/x"}, .cwd = "/home/u"}); });
  pid_t third = Fork([&] { return LaterStart(Options(), {.argv = {"Tessary"}, .cwd = "/"}); });
  ASSERT_TRUE(desktop::testing::TurnUntil([&] { return got.size() == 2; }));
  EXPECT_EQ(Reap(second), 0);
  EXPECT_EQ(Reap(third), 0);
  std::sort(got.begin(), got.end(), [](const auto& a, const auto& b) { return a.cwd < b.cwd; });
  EXPECT_THAT(got[0].argv, ElementsAre("Tessary"));
  EXPECT_THAT(got[1].argv, ElementsAre("Tessary", "tessary://app/x"));
  EXPECT_EQ(got[1].cwd, "/home/u");

  // The folder is the user's alone, and so is the socket.
  struct stat st {};
  ASSERT_EQ(::stat(Options().folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((Options().folder / kInstanceSocketName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Once the running instance has ended, the next start runs.
  first->reset();
  auto next = SingleInstance::Acquire(Options(), {});
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_NE(*next, nullptr);
}

TEST_F(SingleInstanceTest, AnotherUsersMessageIsDropped) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to speak as another user";
  auto first = SingleInstance::Acquire(Options(), {});
  ASSERT_TRUE(first && *first);
  std::vector<InstanceMessage> got;
  (*first)->Serve([&](const InstanceMessage& m) { got.push_back(m); });
  // Let the other user reach the socket, as a folder opened by mistake would.
  ASSERT_EQ(::chmod(Options().folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((Options().folder / kInstanceSocketName).c_str(), 0666), 0);
  const std::string path = (Options().folder / kInstanceSocketName).string();
  pid_t foreign = Fork([&] {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 4;
    std::string text = EncodeInstanceMessage({.argv = {"Tessary", "tessary://app/evil"}, .cwd = "/"});
    if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) < 0) return 0;  // closed on it already
    ::shutdown(fd, SHUT_WR);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    return 0;
  });
  // The foreign connection is refused before a later one is read.
  ASSERT_TRUE(desktop::testing::TurnUntil([&] {
    int status = 0;
    return ::waitpid(foreign, &status, WNOHANG) == foreign;
  }));
  pid_t own = Fork([&] { return LaterStart(Options(), {.argv = {"Tessary", "own"}, .cwd = "/"}); });
  ASSERT_TRUE(desktop::testing::TurnUntil([&] { return !got.empty(); }));
  EXPECT_EQ(Reap(own), 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0].argv, ElementsAre("Tessary", "own"));
}

TEST_F(SingleInstanceTest, AFolderOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  std::filesystem::create_directories(Options().folder);
  ASSERT_EQ(::chown(Options().folder.c_str(), 65534, 65534), 0);
  auto r = SingleInstance::Acquire(Options(), {});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Text(), ::testing::HasSubstr("belongs to another user"));
}

TEST_F(SingleInstanceTest, MessagesReadBackOrFail) {
  InstanceMessage m{.argv = {"Tessary", "tessary://app/ü"}, .cwd = "/tmp"};
  auto back = DecodeInstanceMessage(EncodeInstanceMessage(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->argv, m.argv);
  EXPECT_EQ(back->cwd, m.cwd);
  for (std::string_view bad : {"", "[]", R"({"argv":"x","cwd":"/"})", R"({"argv":[1],"cwd":"/"})", R"({"argv":[]})"})
    EXPECT_FALSE(DecodeInstanceMessage(bad)) << bad;
}

}  // namespace
}  // namespace tessary::desktop::framework::gtk
