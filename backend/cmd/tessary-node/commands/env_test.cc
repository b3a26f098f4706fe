// The command environment: the list rules as pure functions, program
// look-up on a fake PATH, the shell choice with fake runtime shells, and a
// whole read.
#include "backend/cmd/tessary-node/commands/env.h"
#include "backend/cmd/tessary-node/commands/env_testing.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/pkg/log/log.h"
#include "backend/platform/osinfo.h"
#include "backend/platform/process.h"
#include "backend/platform/root_testing.h"

namespace tessary::node {
namespace {

using namespace std::chrono_literals;
using platform::testing::TempTree;
using Strings = std::vector<std::string>;

void Script(TempTree& tree, const std::string& rel, const std::string& body, unsigned mode = 0755) {
  tree.File(rel, "#!/bin/sh\n" + body + "\n");
  ::chmod(tree.At(rel).c_str(), mode);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EnvListTest, LookupVar) {
  struct Case {
    Strings list;
    std::string name, want;
  };
  Case cases[] = {
      {{"A=1", "B=2", "A=3"}, "A", "3"},              // the last entry counts
      {{"Path=x"}, "PATH", "x"},                      // another letter case when no exact name
      {{"PATH=exact", "Path=later"}, "PATH", "exact"},  // the exact name first: what a process sees
      {{"V=a=b"}, "V", "a=b"},                        // the value is everything after the first "="
      {{"NOEQ"}, "NOEQ", ""},
      {{"X=1"}, "Y", ""},
      {{}, "PATH", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LookupVar(c.list, c.name), c.want) << c.name;
}

TEST(EnvListTest, PathVar) {
  EXPECT_EQ(PathVar({"Path=/a", "X=1"}), "Path");
  EXPECT_EQ(PathVar({"path=/a", "Path=/b"}), "Path");
  EXPECT_EQ(PathVar({"PATH=/a", "Path=/b"}), "PATH");
  EXPECT_EQ(PathVar({"X=1"}), "PATH");
  EXPECT_EQ(PathFolders({"PATH=/a::/b"}), (Strings{"/a", "", "/b"}));
  EXPECT_EQ(PathFolders({"X=1"}), Strings{});
}

TEST(EnvListTest, ExecutableNames) {
  EXPECT_EQ(ExecutableNames("python", {}), (Strings{"python.com", "python.exe", "python.bat", "python.cmd"}));
  EXPECT_EQ(ExecutableNames("python", {"PATHEXT=.EXE;;.Cmd"}), (Strings{"python.exe", "python.cmd"}));
  EXPECT_EQ(ExecutableNames("python", {"PATHEXT="}).size(), 4u);
  // Programs here have no extensions.
  EXPECT_EQ(ProgramFileNames("python", {"PATHEXT=.EXE"}), Strings{"python"});
}

TEST(EnvListTest, MergeEnv) {
  // Exact names only: Path and PATH are two variables.
  EXPECT_EQ(MergeEnv({"Path=a", "X=1"}, {{"PATH", "b"}}), (Strings{"Path=a", "X=1", "PATH=b"}));
  EXPECT_EQ(MergeEnv({"A=old", "b=old", "C=keep"}, {{"b", "2"}, {"A", "1"}}), (Strings{"C=keep", "A=1", "b=2"}));
  EXPECT_EQ(MergeEnv({"A=1", "A=2"}, {}), (Strings{"A=1", "A=2"}));
}

TEST(EnvListTest, BashEnvWritesPathUnderTheListsSpelling) {
  EXPECT_EQ(BashEnv({"Path=/usr/bin", "X=1"}, "/rt/git"),
            (Strings{"Path=/usr/bin", "X=1", "Path=/rt/git/usr/bin:/usr/bin:/rt/git/cmd:/rt/git/busybox",
                     "MSYSTEM=MINGW64", "MSYS2_ARG_CONV_EXCL=cloud:"}));
  Strings env = BashEnv({"PATH=/bin"}, "/rt/git");
  EXPECT_EQ(LookupVar(env, "PATH"), "/rt/git/usr/bin:/bin:/rt/git/cmd:/rt/git/busybox");
  // What the started process sees: the later PATH.
  EXPECT_EQ(platform::FinalEnvironment(env)[0], "PATH=/rt/git/usr/bin:/bin:/rt/git/cmd:/rt/git/busybox");
}

TEST(EnvListTest, CommandEnvironmentOrder) {
  Environment bash;
  bash.vars = {"PATH=/bin", "TESSARY_NODE=stale", "HOME=/h"};
  bash.bootstrap = std::string(kBashBootstrap);
  Strings got = CommandEnv(bash, {{"TESSARY_NODE", "http://127.0.0.1:1"}}, {{"TESSARY_TASK", "t1"}, {"HOME", "/x"}},
                           "echo hi");
  EXPECT_EQ(got, (Strings{"PATH=/bin", "TESSARY_NODE=http://127.0.0.1:1", "HOME=/x", "TESSARY_TASK=t1",
                          "TESSARY_COMMAND=echo hi"}));
  Environment pwsh;
  pwsh.vars = {"PATH=/bin"};
  EXPECT_EQ(CommandEnv(pwsh, {}, {}, "echo hi"), Strings{"PATH=/bin"});
}

class ProgramsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Script(tree_, "a/git", "exit 0");
    Script(tree_, "b/python", "exit 0");
    Script(tree_, "a/python3", "exit 0", 0644);  // not executable
    Script(tree_, "b/python3", "exit 0");
    tree_.Dir("a/node");  // a folder is passed over
    Script(tree_, "b/node", "exit 0");
    ::symlink(tree_.At("b/node").c_str(), tree_.At("c-link-node").c_str());
    vars_ = {"PATH=:" + tree_.At("a") + ":" + tree_.At("b")};
  }
  TempTree tree_;
  Strings vars_;
};

TEST_F(ProgramsTest, FindProgram) {
  auto folders = PathFolders(vars_);
  EXPECT_EQ(FindProgram(folders, "git", vars_), tree_.At("a/git"));
  EXPECT_EQ(FindProgram(folders, "python3", vars_), tree_.At("b/python3"));
  EXPECT_EQ(FindProgram(folders, "node", vars_), tree_.At("b/node"));
  EXPECT_EQ(FindProgram(folders, "wsl", vars_), "");
  EXPECT_EQ(FindProgram({tree_.Path()}, "c-link-node", vars_), tree_.At("c-link-node"));
  // A name is looked up only as a name.
  EXPECT_EQ(FindProgram({tree_.Path()}, "b/node", vars_), "");
  EXPECT_EQ(FindProgram({tree_.At("a")}, "..", vars_), "");
}

TEST_F(ProgramsTest, EnvPrograms) {
  // Bad names are never looked up; the rest keep the asked order and
  // duplicates.
  Script(tree_, "b/-rf", "exit 0");
  Script(tree_, "b/a b", "exit 0");
  EXPECT_EQ(FindPrograms(vars_, {"git", "-rf", "a b", "python", "wsl", "git", ""}),
            (Strings{"git", "python", "git"}));
  auto read = std::make_shared<Environment>();
  read->vars = vars_;
  testing::FixedEnvironment env(read);
  EXPECT_EQ(Programs(Context::Background(), env, {"node", "git"}), (Strings{"node", "git"}));
  // No read before the request ended: an empty answer.
  testing::FixedEnvironment none(testing::FixedEnvironment::ReadFunc([](const Context&) { return nullptr; }));
  EXPECT_EQ(Programs(Context::Background(), none, {"git"}), Strings{});
}

TEST(BootstrapTest, RunsTheCommandFromTheVariableAndRemovesIt) {
  EXPECT_EQ(kBashBootstrap.size(), 116u);
  auto pipe = platform::MakePipe();
  ASSERT_TRUE(pipe);
  // Quotes, a dollar and a line break survive: the text is evaluated once.
  auto proc = platform::Spawn({.argv = {"/bin/bash", "-c", std::string(kBashBootstrap)},
                               .env = {"PATH=/usr/bin:/bin",
                                       "TESSARY_COMMAND=x='a \"b\" $c'; echo \"$x\"\nprintenv TESSARY_COMMAND || echo gone"},
                               .stdout_fd = &pipe->write});
  ASSERT_TRUE(proc) << proc.error().Text();
  pipe->write.reset();
  char buf[256];
  std::string out;
  for (ssize_t n; (n = ::read(pipe->read.get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(out, "a \"b\" $c\ngone\n");
  auto st = proc->Wait(Context::Background());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Dir("bin");
    log_path_ = tree_.At("log");
    log_fd_.reset(::open(log_path_.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600));
    ctx_ = log::WithLogger(Context::Background(), std::make_shared<log::Logger>(log_fd_.get()));
    user_ = {"PATH=" + tree_.At("bin") + ":/usr/bin:/bin", "HOME=/h"};
    opts_.bash_check = 500ms;
  }
  std::string RuntimeBash(const std::string& body) {
    Script(tree_, "rt/git/usr/bin/bash", body);
    return tree_.At("rt");
  }
  std::string Log() { return ReadFile(log_path_); }

  TempTree tree_;
  std::string log_path_;
  platform::Fd log_fd_;
  Context ctx_;
  Strings user_;
  EnvOptions opts_;
};

TEST_F(ShellTest, RuntimeBashThatPassesTheCheck) {
  // "ok" with a carriage return and a line feed still counts; the check runs
  // with the runtime's environment.
  std::string rt = RuntimeBash("[ \"$MSYSTEM\" = MINGW64 ] && [ \"$1 $2\" = '-c echo ok' ] && printf 'ok\\r\\n'");
  Shell shell = CommandShell(ctx_, user_, rt, opts_);
  EXPECT_EQ(shell.name, "bash");
  EXPECT_EQ(shell.args, (Strings{rt + "/git/usr/bin/bash", "-c"}));
  EXPECT_EQ(shell.bootstrap, kBashBootstrap);
  EXPECT_EQ(shell.vars, BashEnv(user_, rt + "/git"));
  EXPECT_EQ(Log(), "");
}

TEST_F(ShellTest, RuntimeBashThatFailsFallsBack) {
  struct Case {
    const char* name;
    std::string body;
    bool warned;
  };
  Case cases[] = {
      {"wrong output", "echo nope", true},
      {"fails", "exit 4", true},
      {"hangs", "exec sleep 100", true},
      {"prints more than ok", "echo ok; echo more", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::ftruncate(log_fd_.get(), 0), 0);
    std::string rt = RuntimeBash(c.body);
    auto t0 = std::chrono::steady_clock::now();
    Shell shell = CommandShell(ctx_, user_, rt, opts_);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(shell.name, "bash");
    EXPECT_EQ(shell.args, (Strings{"/bin/bash", "-c"}));
    EXPECT_EQ(shell.bootstrap, kBashBootstrap);
    EXPECT_EQ(shell.vars, user_);
    std::string log = Log();
    EXPECT_NE(log.find(kLogBashBroken), std::string::npos) << log;
    EXPECT_NE(log.find("\"bash\":\"" + rt + "/git/usr/bin/bash\""), std::string::npos) << log;
  }
}

TEST_F(ShellTest, NoRuntimeOrNoRuntimeBash) {
  // Without a runtime, or with one that has no bash, nothing is logged.
  for (std::string rt : {std::string(), tree_.At("empty-runtime")}) {
    Shell shell = CommandShell(ctx_, user_, rt, opts_);
    EXPECT_EQ(shell.name, "bash");
    EXPECT_EQ(shell.args[0], "/bin/bash");
  }
  EXPECT_EQ(Log(), "");
  // pwsh on the user's PATH comes before the system's bash.
  Script(tree_, "bin/pwsh", "exit 0");
  Shell shell = CommandShell(ctx_, user_, "", opts_);
  EXPECT_EQ(shell.name, "pwsh");
  EXPECT_EQ(shell.args, (Strings{tree_.At("bin/pwsh"), "-NoLogo", "-NoProfile", "-NonInteractive", "-Command"}));
  EXPECT_EQ(shell.bootstrap, "");
  EXPECT_EQ(shell.vars, user_);
}

TEST_F(ShellTest, ReadEnvironment) {
  Script(tree_, "bin/python3", "exit 0");
  Script(tree_, "rt/git/usr/bin/git", "exit 0");
  RuntimeBash("echo ok");
  tree_.File("environment", "PATH=" + tree_.At("bin") + "\nFROM_ETC=1\n");
  opts_.etc_environment = tree_.At("environment");
  auto read = ReadEnvironment(ctx_, "/tmp/tessary-temp", tree_.At("rt"), nullptr, opts_);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->info.shell(), "bash");
  EXPECT_EQ(read->shell[0], tree_.At("rt/git/usr/bin/bash"));
  EXPECT_EQ(read->runtime_dir, tree_.At("rt"));
  EXPECT_EQ(LookupVar(read->user, "FROM_ETC"), "1");
  EXPECT_EQ(LookupVar(read->vars, "MSYSTEM"), "MINGW64");
  // python3 from the user's PATH, git from the runtime's, in probe order.
  EXPECT_EQ(Strings(read->info.programs().begin(), read->info.programs().end()), (Strings{"python3", "git"}));
  EXPECT_EQ(read->info.temp(), "/tmp/tessary-temp");
  EXPECT_EQ(read->info.arch(), std::string(platform::Arch()));
  EXPECT_EQ(read->info.os_version(), platform::OSVersion());
  EXPECT_EQ(read->info.home(), ::getenv("HOME") ? computerspec::Clean(::getenv("HOME")).first : "");
  EXPECT_NE(read->read_at, std::chrono::system_clock::time_point());

  // The runtime removed: the next read goes back to the system's shell.
  auto again = ReadEnvironment(ctx_, "", "", read, opts_);
  EXPECT_EQ(again->info.shell(), "bash");
  EXPECT_EQ(again->shell[0], "/bin/bash");
  EXPECT_EQ(again->bootstrap, kBashBootstrap);
  EXPECT_EQ(Strings(again->info.programs().begin(), again->info.programs().end()), Strings{"python3"});
}

}  // namespace
}  // namespace tessary::node
