// Condensing crash output, and real crashes of a helper program: each
// leaves its trace in crash.log, and the next start reports it exactly once.
#include "backend/cmd/tessary-node/crash/crash.h"
#include "backend/internal/protocol/cloudapi.h"
#include "backend/platform/root_testing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "backend/cmd/tessary-devcloud/cloud.h"
#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/pkg/json/json.h"

namespace tessary::node {
namespace {

namespace fs = std::filesystem;

TEST(CrashReportTest, Condenses) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
    std::string stack;
  } cases[] = {
      {"empty", "", "", ""},
      {"no crash line", "hello\nthread 1 [running]:\nf()\n", "", ""},
      {"example",
       "panic: runtime error: index out of range\n\nthread 7 [running]:\nread(0x1, 0x0)\n\tfiles:210 +0x1a5\n\n",
       "panic: runtime error: index out of range", "read\n\tfiles:210"},
      {"plain panic hides its value", "panic: secret value 42\n\nthread 1 [running]:\nmain.f()\n\tm:1 +0x1\n",
       "panic", "main.f\n\tm:1"},
      {"fatal error before a panic line", "noise\nfatal error: out of memory\npanic: later\n", "fatal error: out of memory",
       ""},
      {"the three tests are made line by line", "panic: first\nfatal error: second\n", "panic", ""},
      {"lines before the crash line and a header before it are skipped",
       "thread 9 [running]:\nearly()\n\tx:1 +0x1\n\npanic: runtime error: boom\n[signal]\n\nthread 2 [running]:\n"
       "late(...)\n\ty:2 +0x2\n\nthread 3 [running]:\nother()\n",
       "panic: runtime error: boom", "late\n\ty:2"},
      {"carriage returns", "panic: runtime error: x\r\n\r\nthread 1 [running]:\r\nf(0x1)\r\n\tm:3 +0x9\r\n\r\n",
       "panic: runtime error: x", "f\n\tm:3"},
      {"unclosed argument list and a location without offset",
       "fatal error: y\nthread 1 [running]:\nf(a, b\n\tm:4\n(x)\nname(a)(b)\n", "fatal error: y",
       "f(a, b\n\tm:4\n(x)\nname(a)"},
      {"trace running to the end of the text", "panic: runtime error: z\nthread 1 [running]:\ng()\n\tm:5 +0x5",
       "panic: runtime error: z", "g\n\tm:5"},
      {"no header after the crash line", "panic: runtime error: q\nf()\n\tm:1 +0x1\n", "panic: runtime error: q", ""},
  };
  for (const auto& c : cases) {
    auto got = CrashReport(c.text);
    EXPECT_EQ(got.message, c.message) << c.name;
    EXPECT_EQ(got.stack, c.stack) << c.name;
  }
}

// A scratch folder, removed with everything in it.
struct TempDir : platform::testing::TempTree {
  fs::path Path() const { return TempTree::Path(); }
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct HelperRun {
  int status = 0;  // as waitpid gives it
  std::string err;
};

// Runs the helper with its standard error captured in a file.
HelperRun RunHelper(const std::string& mode, const fs::path& data, const std::string& server) {
  fs::path errfile = data.parent_path() / (data.filename().string() + "." + mode + ".err");
  pid_t pid = fork();
  if (pid == 0) {
    int fd = ::open(errfile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execl(TESSARY_CRASH_HELPER, TESSARY_CRASH_HELPER, mode.c_str(), data.c_str(), server.c_str(), nullptr);
    _exit(127);
  }
  HelperRun r;
  waitpid(pid, &r.status, 0);
  r.err = ReadAll(errfile);
  return r;
}

class CrashRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = devcloud::Server::Start("127.0.0.1", 0);
    ASSERT_TRUE(s);
    server = std::move(*s);
    cloud = std::make_unique<devcloud::Cloud>(*server);
    data = tmp.Path() / "data";
    fs::create_directory(data);
  }
  void TearDown() override {
    if (server) server->Stop();
  }
  TempDir tmp;
  fs::path data;
  std::unique_ptr<devcloud::Server> server;
  std::unique_ptr<devcloud::Cloud> cloud;
};

TEST_F(CrashRunTest, ARealCrashIsWrittenAndReportedOnce) {
  struct Case {
    const char* mode;
    int signal;
    std::string message;
    std::string in_stack;  // a frame the condensed stack must show
  } cases[] = {
      {"segv", SIGSEGV, "panic: runtime error: invalid memory address or nil pointer dereference",
       "helper_dereference\n\tnode_crash_helper+0x"},
      {"fpe", SIGFPE, "panic: runtime error: integer divide by zero", "helper_divide\n\tnode_crash_helper+0x"},
      {"abort", SIGABRT, "fatal error: abort", "abort"},
      {"throw", SIGABRT, "panic", "helper_throw\n\tnode_crash_helper+0x"},
  };
  size_t reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    HelperRun crashed = RunHelper(c.mode, data, server->Origin());
    ASSERT_TRUE(WIFSIGNALED(crashed.status)) << crashed.status;
    EXPECT_EQ(WTERMSIG(crashed.status), c.signal);
    std::string log = ReadAll(data / "crash.log");
    struct stat st{};
    ASSERT_EQ(::stat((data / "crash.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(crashed.err.find(log), std::string::npos) << "the same trace goes to standard error";
    EXPECT_NE(log.find("\nthread "), std::string::npos) << log;
    // Frames name modules by their base names only.
    for (size_t at = log.find("\n\t"); at != std::string::npos; at = log.find("\n\t", at + 1)) {
      std::string line = log.substr(at + 2, log.find('\n', at + 2) - at - 2);
      EXPECT_EQ(line.find('/'), std::string::npos) << line;
    }
    if (std::string(c.mode) == "throw") {
      EXPECT_EQ(log.rfind("panic: boom\n", 0), 0u) << log;
    }

    // The next start reports it, once, and empties the file.
    HelperRun next = RunHelper("report", data, server->Origin());
    ASSERT_TRUE(WIFEXITED(next.status) && WEXITSTATUS(next.status) == 0) << next.err;
    EXPECT_EQ(ReadAll(data / "crash.log"), "");
    auto bodies = cloud->ClientErrors();
    ASSERT_EQ(bodies.size(), ++reports);
    auto body = json::ParseFirst(bodies.back());
    ASSERT_TRUE(body && body->is_object());
    std::vector<std::string> keys;
    for (auto it = body->begin(); it != body->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"build_id", "message", "source", "stack"}));
    EXPECT_EQ((*body)["build_id"], "1.0.5");
    EXPECT_EQ((*body)["source"], "desktop-node");
    EXPECT_EQ((*body)["message"], c.message);
    std::string stack = (*body)["stack"].get<std::string>();
    EXPECT_NE(stack.find(c.in_stack), std::string::npos) << stack;
    EXPECT_EQ(stack.find(" +0x"), std::string::npos) << stack;
    auto req = cloud->received().back();
    EXPECT_EQ(req.content_type, "application/json");
    EXPECT_EQ(req.user_agent.rfind("Tessary-Node/1.0.5 (linux ", 0), 0u) << req.user_agent;

    HelperRun again = RunHelper("report", data, server->Origin());
    ASSERT_TRUE(WIFEXITED(again.status));
    EXPECT_EQ(cloud->ClientErrors().size(), reports) << "a crash is reported once";
  }
}

TEST_F(CrashRunTest, AFailedReportIsLoggedAndLost) {
  HelperRun crashed = RunHelper("segv", data, server->Origin());
  ASSERT_TRUE(WIFSIGNALED(crashed.status));
  cloud->Script(cloudapi::kClientErrorsPath, {500, ""});
  HelperRun next = RunHelper("report", data, server->Origin());
  ASSERT_TRUE(WIFEXITED(next.status));
  EXPECT_NE(next.err.find("上一次崩溃的位置没报出去"), std::string::npos) << next.err;
  EXPECT_NE(next.err.find(R"("level":"warn")"), std::string::npos) << next.err;
  EXPECT_EQ(ReadAll(data / "crash.log"), "");
  HelperRun again = RunHelper("report", data, server->Origin());
  EXPECT_TRUE(cloud->ClientErrors().empty());
}

TEST_F(CrashRunTest, AnInvalidServerSendsNothingAndSaysNothing) {
  HelperRun crashed = RunHelper("segv", data, server->Origin());
  ASSERT_TRUE(WIFSIGNALED(crashed.status));
  HelperRun next = RunHelper("report", data, "not a url");
  ASSERT_TRUE(WIFEXITED(next.status));
  EXPECT_EQ(next.err, "");
  EXPECT_EQ(ReadAll(data / "crash.log"), "");
}

TEST_F(CrashRunTest, AnUnwritableCrashFileIsAWarningAndNoReport) {
  HelperRun crashed = RunHelper("segv", data, server->Origin());
  ASSERT_TRUE(WIFSIGNALED(crashed.status));
  // A folder named crash.log cannot be opened for writing, even by root.
  fs::remove(data / "crash.log");
  fs::create_directory(data / "crash.log");
  HelperRun next = RunHelper("report", data, server->Origin());
  ASSERT_TRUE(WIFEXITED(next.status));
  EXPECT_NE(next.err.find("崩溃记录打不开，这次崩溃不上报"), std::string::npos) << next.err;
  EXPECT_TRUE(cloud->ClientErrors().empty());
}

}  // namespace
}  // namespace tessary::node
