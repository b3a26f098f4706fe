// git.exec against a real repository made in the test, and against fake
// gits on a fake PATH where a behaviour (a flood of output, a hang, a
// lingering child) is easier to script than to provoke from git.
#include "backend/cmd/tessary-node/commands/git.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "backend/cmd/tessary-node/grants/errors.h"
#include "backend/internal/domain/errors.h"
#include "backend/platform/root_testing.h"

namespace tessary::node {
namespace {

using namespace std::chrono_literals;
using platform::testing::TempTree;
using Strings = std::vector<std::string>;
using worksync::v1::GitExecRequest;
using worksync::v1::GitExecResponse;

constexpr int64_t kMiB = 1 << 20;

TEST(GitLimitsTest, TimeoutAndOutputLimit) {
  EXPECT_EQ(GitTimeout(0), 60s);
  EXPECT_EQ(GitTimeout(-5), 60s);
  EXPECT_EQ(GitTimeout(1500), 1500ms);
  EXPECT_EQ(GitTimeout(7'200'000), 30min);
  EXPECT_EQ(GitOutputLimit(0), 8 * kMiB);
  EXPECT_EQ(GitOutputLimit(-1), 8 * kMiB);
  EXPECT_EQ(GitOutputLimit(1000), 1000);
  EXPECT_EQ(GitOutputLimit(100'000'000), 32 * kMiB);
}

TEST(GitEnvTest, NodeVariablesWin) {
  Strings got = GitEnv({"PATH=/bin", "LC_ALL=de_DE.UTF-8", "lc_all=kept", "GIT_TERMINAL_PROMPT=1", "HOME=/h"},
                       {{"GIT_TERMINAL_PROMPT", "1"}, {"LC_MESSAGES", "fr"}, {"EXTRA", "x"}}, "/srv/repos/one");
  EXPECT_EQ(got, (Strings{"PATH=/bin", "lc_all=kept", "HOME=/h", "EXTRA=x", "GCM_INTERACTIVE=never",
                          "GIT_CEILING_DIRECTORIES=/srv/repos", "GIT_TERMINAL_PROMPT=0", "LC_MESSAGES=C"}));
  // At the root the folder is its own ceiling.
  EXPECT_EQ(LookupVar(GitEnv({}, {}, "/"), "GIT_CEILING_DIRECTORIES"), "/");
  EXPECT_EQ(LookupVar(GitEnv({}, {}, "/top"), "GIT_CEILING_DIRECTORIES"), "/");
}

class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Dir("shared/repo").Dir("fakebin").Dir("home");
    roots_.Set({tree_.At("shared")});
    vars_ = {"PATH=/usr/bin:/bin", "HOME=" + tree_.At("home"), "GIT_CONFIG_NOSYSTEM=1"};
    opts_.pipe_wait = 300ms;
  }

  // Makes the repository with one commit.
  void InitRepo() {
    GitExecResponse r = Git({"init", "-q"});
    ASSERT_EQ(r.exit_code(), 0) << r.stderr();
    tree_.File("shared/repo/a.txt", "hello\n");
    ASSERT_EQ(Git({"add", "a.txt"}).exit_code(), 0);
    r = Git({"-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "-m", "first"});
    ASSERT_EQ(r.exit_code(), 0) << r.stderr();
  }

  // A fake git first on the PATH.
  void FakeGit(const std::string& body) {
    tree_.File("fakebin/git", "#!/bin/sh\n" + body + "\n");
    ::chmod(tree_.At("fakebin/git").c_str(), 0755);
    vars_[0] = "PATH=" + tree_.At("fakebin") + ":/usr/bin:/bin";
  }

  Result<GitExecResponse> Run(const GitExecRequest& req, const Context& ctx = Context::Background()) {
    return RunGit(ctx, roots_, [this](const Context&) { return std::optional<EnvList>(vars_); }, req, opts_);
  }
  GitExecResponse Git(const Strings& args, std::string stdin_text = {}, std::string root = {}) {
    GitExecRequest req;
    req.set_root(root.empty() ? tree_.At("shared/repo") : root);
    for (const auto& a : args) req.add_args(a);
    req.set_stdin(std::move(stdin_text));
    auto r = Run(req);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : GitExecResponse();
  }

  TempTree tree_;
  Grants roots_{""};
  Strings vars_;
  GitOptions opts_;
};

TEST_F(GitTest, RealRepository) {
  InitRepo();
  GitExecResponse r = Git({"log", "--format=%s"});
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_EQ(r.stdout(), "first\n");
  EXPECT_FALSE(r.truncated());
  EXPECT_FALSE(r.timed_out());
  // stdin reaches git.
  r = Git({"hash-object", "--stdin"}, "hello\n");
  EXPECT_EQ(r.stdout(), "ce013625030ba8dba906f756967f9e9ca394464a\n");
  // An empty stdin is end of input at once.
  r = Git({"hash-object", "--stdin"});
  EXPECT_EQ(r.stdout(), "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391\n");
  // A failing git is a reply, with its message in C.
  r = Git({"rev-parse", "--verify", "no-such-branch"});
  EXPECT_EQ(r.exit_code(), 128);
  EXPECT_NE(r.stderr().find("fatal"), std::string::npos) << r.stderr();
  // --version alone is enough arguments.
  EXPECT_EQ(Git({"--version"}).exit_code(), 0);
}

TEST_F(GitTest, CeilingStopsTheSearchAboveTheFolder) {
  InitRepo();
  tree_.Dir("shared/repo/sub/deeper");
  // From a folder below the repository git must not climb into it.
  GitExecResponse r = Git({"rev-parse", "--git-dir"}, {}, tree_.At("shared/repo/sub/deeper"));
  EXPECT_EQ(r.exit_code(), 128);
  EXPECT_NE(r.stderr().find("not a git repository"), std::string::npos) << r.stderr();
}

TEST_F(GitTest, TenMebibytesOfOutputAreCut) {
  InitRepo();
  // A blob of 10 MiB of multi-byte text: the cut falls back to a whole
  // character.
  std::string big;
  big.reserve(10 * kMiB);
  while (big.size() < 10 * kMiB) big += "汉字abc";
  tree_.File("big.txt", big);
  GitExecResponse hash = Git({"hash-object", "-w", tree_.At("big.txt")});
  ASSERT_EQ(hash.exit_code(), 0) << hash.stderr();
  GitExecRequest req;
  req.set_root(tree_.At("shared/repo"));
  req.add_args("cat-file");
  req.add_args("-p");
  req.add_args(hash.stdout().substr(0, 40));
  req.set_output_limit(kMiB);
  auto r = Run(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->exit_code(), 0);
  EXPECT_TRUE(r->truncated());
  EXPECT_LE(r->stdout().size(), static_cast<size_t>(kMiB));
  EXPECT_GT(r->stdout().size(), static_cast<size_t>(kMiB) - 4);
  // 1 MiB falls inside a character here; none is left half.
  EXPECT_NE(r->stdout().size(), static_cast<size_t>(kMiB));
  EXPECT_EQ(r->stdout(), big.substr(0, r->stdout().size()));
}

TEST_F(GitTest, StdinIsWrittenWhileOutputFlows) {
  // A git that echoes its input on both outputs: writing all of stdin before
  // reading would fill both pipes and hang.
  FakeGit("tee /dev/stderr");
  std::string input(5 * kMiB, '\0');
  std::mt19937 rng(7);
  for (auto& c : input) c = static_cast<char>('a' + rng() % 26);
  auto t0 = std::chrono::steady_clock::now();
  GitExecResponse r = Git({"anything"}, input);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_EQ(r.stdout(), input);
  EXPECT_FALSE(r.truncated());
  // 1 MiB of standard error is kept, and its cut is not reported.
  EXPECT_EQ(r.stderr(), input.substr(0, kMiB));
}

TEST_F(GitTest, TimeOutKillsTheJob) {
  FakeGit("echo started; sleep 100 & sleep 100");
  GitExecRequest req;
  req.set_root(tree_.At("shared/repo"));
  req.add_args("x");
  req.set_timeout_ms(300);
  auto t0 = std::chrono::steady_clock::now();
  auto r = Run(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_TRUE(r->timed_out());
  EXPECT_EQ(r->exit_code(), 1);
  EXPECT_EQ(r->stdout(), "started\n");
}

TEST_F(GitTest, CancelIsNoTimeOut) {
  FakeGit("sleep 100");
  GitExecRequest req;
  req.set_root(tree_.At("shared/repo"));
  req.add_args("x");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(100ms);
    c();
  });
  auto r = Run(req, ctx);
  canceller.join();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->timed_out());
  EXPECT_EQ(r->exit_code(), 1);
}

TEST_F(GitTest, OutputHeldOpenByAChildAfterGitEnded) {
  // git is done, but what it started keeps the pipes: the answer comes
  // after the pipe wait with git's own code and the output so far.
  FakeGit("echo out; (exec sleep 100) & exit 0");
  auto t0 = std::chrono::steady_clock::now();
  GitExecResponse r = Git({"x"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_EQ(r.exit_code(), 0);
  EXPECT_EQ(r.stdout(), "out\n");
  EXPECT_FALSE(r.timed_out());
}

TEST_F(GitTest, Failures) {
  tree_.File("shared/file.txt", "x");
  tree_.Dir("elsewhere");
  struct Case {
    const char* name;
    std::string root;
    Strings args;
    std::string code;  // file error code, or empty
    std::string text;  // the error's text or message
  };
  Case cases[] = {
      {"no arguments", tree_.At("shared/repo"), {}, "", "invalid_input"},
      {"root is a file", tree_.At("shared/file.txt"), {"status"}, std::string(kCodeNotDir),
       std::string(kMsgRepoRootIsFile)},
      {"root not shared", tree_.At("elsewhere"), {"status"}, std::string(kCodeNotShared), ""},
      {"root missing", tree_.At("shared/none"), {"status"}, std::string(kCodeNotFound), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitExecRequest req;
    req.set_root(c.root);
    for (const auto& a : c.args) req.add_args(a);
    auto r = Run(req);
    ASSERT_FALSE(r);
    if (c.code.empty()) {
      EXPECT_TRUE(r.error().Is(domain::InvalidInput()));
      continue;
    }
    const RemoteError* re = r.error().As<RemoteError>();
    ASSERT_NE(re, nullptr) << r.error().Text();
    EXPECT_EQ(re->code, c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(re->message, c.text);
    }
  }

  GitExecRequest req;
  req.set_root(tree_.At("shared/repo"));
  req.add_args("status");
  vars_ = {"PATH=" + tree_.At("fakebin")};
  auto r = Run(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kGitNotOnPath);

  // No environment read before the request ended: the context's error.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  r = RunGit(ctx, roots_, [](const Context&) { return std::optional<EnvList>(); }, req, opts_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Canceled()));
}

}  // namespace
}  // namespace tessary::node
