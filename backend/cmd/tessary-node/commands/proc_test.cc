// The command table with real shells: request checks, working folders, ids
// that stay taken, concurrent starts of one id, time-outs, services left by
// foreground commands, stops, the watcher's trimming, the environment a
// command gets, and the logs folder at start.
#include "backend/cmd/tessary-node/commands/proc.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/cmd/tessary-node/grants/errors.h"
#include "backend/cmd/tessary-node/commands/proc_testing.h"
#include "backend/internal/domain/errors.h"
#include "backend/internal/protocol/worksyncwire/proc_log.h"
#include "backend/pkg/errors/strcat.h"

namespace tessary::node::testing {
namespace {

using ProcsTest = ProcsFixture;

// Whether a process id names a live (not zombie, not reaped) process.
bool Running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST_F(ProcsTest, MalformedStartsAreInvalidInput) {
  Make();
  auto timed = [](v1::ProcStartRequest r, int t) {
    r.set_timeout_seconds(t);
    return r;
  };
  const struct {
    std::string name;
    v1::ProcStartRequest req;
  } table[] = {
      {"id of 65", Request(std::string(65, 'a'), "true")},
      {"empty id", Request("", "true")},
      {"underscore", Request("a_b", "true")},
      {"dot", Request("a.b", "true")},
      {"slash", Request("../x", "true")},
      {"spaces only", Request("a", "  \t\n ")},
      {"ideographic space only", Request("a", "\u3000 \u00a0")},
      {"empty command", Request("a", "")},
      {"NUL", Request("a", std::string("echo a\0b", 8))},
      {"negative time-out", timed(Request("a", "true"), -1)},
      {"kind service", Request("a", "true", kKindService)},
      {"no kind", Request("a", "true", "")},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    auto got = table_->Start(Context::Background(), In(row.req));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(domain::InvalidInput())) << got.error().Text();
  }
  EXPECT_EQ(table_->Running(), 0);
  // The longest id and a time-out of 0 are fine.
  ASSERT_TRUE(Start(std::string(64, 'Z'), "true"));
  EXPECT_EQ(ReadToEnd(std::string(64, 'Z')).state.exit().code(), 0);
}

TEST_F(ProcsTest, WorkingFolders) {
  Make();
  const struct {
    std::string_view rel;
    std::string_view code;
    std::string_view message;  // empty: not checked
  } table[] = {
      {"elsewhere", kCodeNotShared, kMsgNotShared},
      {"work/file.txt", kCodeNotDir, kMsgWorkdirIsFile},
      {"work/missing", kCodeNotFound, ""},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.rel);
    auto got = table_->Start(Context::Background(), In(Request("w", "true"), row.rel));
    ASSERT_FALSE(got);
    RemoteError re = RemoteOf(got.error());
    EXPECT_EQ(re.code, row.code);
    if (!row.message.empty()) {
      EXPECT_EQ(re.message, row.message);
    }
  }
  ASSERT_TRUE(table_->Start(Context::Background(), In(Request("w", "pwd"), "work/sub")));
  EXPECT_EQ(ReadToEnd("w").out, tree_.At("work/sub") + "\n");
}

TEST_F(ProcsTest, IdStaysTakenUntilTheFinalRead) {
  Make();
  ASSERT_TRUE(Start("same", "echo one"));
  ASSERT_TRUE(Eventually([&] { return worksyncwire::LogSize(OutLog("same")) == 4; }));
  std::this_thread::sleep_for(200ms);  // the shell exits right after its echo
  // Ended, but its output was not read yet.
  auto again = Start("same", "echo two");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::Conflict())) << again.error().Text();
  EXPECT_EQ(table_->Running(), 1);  // a finished foreground command counts until its final read
  Finished f = ReadToEnd("same");
  EXPECT_EQ(f.out, "one\n");
  EXPECT_EQ(f.state.kind(), kKindForeground);
  EXPECT_EQ(table_->Running(), 0);
  EXPECT_FALSE(Exists(OutLog("same")));
  EXPECT_FALSE(Exists(ErrLog("same")));
  ASSERT_TRUE(Start("same", "echo two"));
  EXPECT_EQ(ReadToEnd("same").out, "two\n");
}

// Without the id held between its check and its insertion, several of these
// would pass the check, truncate each other's logs and orphan all but one.
TEST_F(ProcsTest, ConcurrentStartsOfOneIdLetOnlyOneThrough) {
  Make();
  for (int round = 0; round < 5; ++round) {
    const std::string id = "race" + std::to_string(round);
    std::atomic<int> ok{0}, conflicts{0};
    std::atomic<bool> go{false};
    std::vector<std::jthread> starters;
    for (int i = 0; i < 8; ++i) {
      starters.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        auto got = Start(id, "echo starter" + std::to_string(i) + "; sleep 0.2");
        if (got) {
          ++ok;
        } else if (got.error().Is(domain::Conflict())) {
          ++conflicts;
        }
      });
    }
    go = true;
    starters.clear();
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(conflicts, 7);
    Finished f = ReadToEnd(id);
    EXPECT_TRUE(f.out.starts_with("starter") && f.out.find('\n') == f.out.size() - 1) << f.out;
    EXPECT_EQ(f.state.exit().code(), 0);
  }
  EXPECT_EQ(table_->Running(), 0);
}

TEST_F(ProcsTest, TimeOutKillsTheWholeJob) {
  Make();
  auto req = In(Request("slow", "sleep 100 & echo $!; sleep 100"));
  req.set_timeout_seconds(1);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(table_->Start(Context::Background(), req));
  Finished f = ReadToEnd("slow");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(f.state.exit().code_known());
  EXPECT_EQ(f.state.exit().code(), 1);
  EXPECT_TRUE(f.state.exit().timed_out());
  EXPECT_FALSE(f.state.exit().stopped());
  EXPECT_EQ(f.state.left_running_size(), 0);  // timed out: never a service
  const int child = std::stoi(f.out);
  EXPECT_TRUE(Eventually([&] { return !Running(child); }, 2s));
}

TEST_F(ProcsTest, StopKillsAGrandchildThatLeftTheSession) {
  if (platform::CurrentJobMode() != platform::JobMode::kCgroup) {
    GTEST_SKIP() << "only a cgroup holds a process that calls setsid";
  }
  Make();
  ASSERT_TRUE(Start("escape", "setsid sleep 100 & echo $!; sleep 100", kKindTask));
  ASSERT_TRUE(Eventually([&] { return worksyncwire::LogSize(OutLog("escape")) > 0; }));
  v1::ProcReadRequest r;
  r.set_id("escape");
  auto first = table_->Read(Context::Background(), r);
  ASSERT_TRUE(first);
  const int child = std::stoi(first->stdout());
  EXPECT_TRUE(Running(child));
  table_->Stop("escape");
  EXPECT_TRUE(Eventually([&] { return !Running(child); }, 2s));
}

TEST_F(ProcsTest, ForegroundThatLeavesAProcessBecomesAServiceAndEnds) {
  Make();
  StartWatch();
  CapturedLog logged;
  ASSERT_TRUE(table_->Start(logged.context(), In(Request("srv", "(sleep 3 &); echo started; exit 0"))));
  Finished f = ReadToEnd("srv");
  EXPECT_EQ(f.out, "started\n");
  EXPECT_EQ(f.state.kind(), kKindForeground);
  EXPECT_EQ(f.state.exit().code(), 0);
  ASSERT_EQ(f.state.left_running_size(), 1);
  EXPECT_EQ(f.state.left_running(0).command(), "(sleep 3 &); echo started; exit 0");
  EXPECT_EQ(table_->Running(), 1);
  EXPECT_NE(logged.Text().find(R"({"level":"info",)"), std::string::npos) << logged.Text();
  EXPECT_NE(logged.Text().find(R"("event":"proc.left_running","proc_id":"srv")"), std::string::npos);
  EXPECT_NE(logged.Text().find(StrCat(R"("message":")", kLogLeftRunning, R"("})")), std::string::npos)
      << logged.Text();

  // From its final read on it is reported, without an exit until it ends.
  auto full = table_->Collect(true);
  ASSERT_EQ(full.list.procs_size(), 1);
  EXPECT_EQ(full.list.procs(0).kind(), kKindService);
  EXPECT_FALSE(full.list.procs(0).has_exit());
  EXPECT_EQ(full.list.procs(0).ended_at_ms(), 0);

  ASSERT_TRUE(Eventually([&] { return table_->Running() == 0; }, 6s));
  auto changed = table_->Collect(false);
  ASSERT_EQ(changed.list.procs_size(), 1);
  const v1::ProcState& s = changed.list.procs(0);
  EXPECT_EQ(s.kind(), kKindService);
  EXPECT_TRUE(s.has_exit());
  EXPECT_FALSE(s.exit().code_known());
  EXPECT_GT(s.ended_at_ms(), s.started_at_ms());
  EXPECT_EQ(s.output_tail().stdout(), "");  // "started" was written before the shell ended
  table_->Delivered(changed);
  EXPECT_FALSE(Exists(OutLog("srv")));
  EXPECT_EQ(table_->Collect(true).list.procs_size(), 0);
}

TEST_F(ProcsTest, StoppedOrTimedOutBeforeTheShellEndsIsNoService) {
  Make();
  ASSERT_TRUE(Start("fg", "sleep 100 & echo $!; sleep 100"));
  v1::ProcReadRequest r;
  r.set_id("fg");
  r.set_wait_ms(2000);
  auto first = table_->Read(Context::Background(), r);
  ASSERT_TRUE(first);
  const int child = std::stoi(first->stdout());
  v1::ProcState st = table_->Stop("fg");
  EXPECT_EQ(st.kind(), kKindForeground);
  EXPECT_TRUE(st.exit().stopped());
  EXPECT_EQ(st.exit().code(), 1);
  EXPECT_EQ(st.left_running_size(), 0);
  EXPECT_TRUE(Eventually([&] { return !Running(child); }, 2s));
  EXPECT_EQ(table_->Running(), 0);
}

TEST_F(ProcsTest, StopOfATaskDeletesItsLogsAndItIsNeverReported) {
  Make();
  ASSERT_TRUE(Start("t", "echo working; sleep 100", kKindTask));
  ASSERT_TRUE(Eventually([&] { return worksyncwire::LogSize(OutLog("t")) > 0; }));
  EXPECT_EQ(table_->Running(), 1);
  v1::ProcState st = table_->Stop("t");
  EXPECT_EQ(st.id(), "t");
  EXPECT_EQ(st.kind(), kKindTask);
  EXPECT_TRUE(st.exit().stopped());
  EXPECT_TRUE(st.exit().code_known());
  EXPECT_EQ(st.exit().code(), 1);
  EXPECT_FALSE(Exists(OutLog("t")));
  EXPECT_FALSE(Exists(ErrLog("t")));
  EXPECT_EQ(table_->Running(), 0);
  EXPECT_EQ(table_->Collect(true).list.procs_size(), 0);
  EXPECT_EQ(table_->Collect(false).list.procs_size(), 0);

  // A task that ended and is stopped before its end was delivered: never sent.
  ASSERT_TRUE(Start("t2", "true", kKindTask));
  ASSERT_TRUE(Eventually([&] { return table_->Running() == 0; }));
  st = table_->Stop("t2");
  EXPECT_FALSE(st.exit().stopped());  // it had ended on its own
  EXPECT_GT(st.ended_at_ms(), 0);
  EXPECT_EQ(table_->Collect(false).list.procs_size(), 0);

  // An unknown id: only the id and the stopped flag.
  st = table_->Stop("nobody");
  EXPECT_EQ(st.id(), "nobody");
  EXPECT_TRUE(st.exit().stopped());
  EXPECT_FALSE(st.exit().code_known());
  EXPECT_TRUE(st.kind().empty());
}

TEST_F(ProcsTest, StopOfAServiceAnswersOnlyStopped) {
  Make();
  ASSERT_TRUE(Start("svc", "(sleep 100 &); exit 3"));
  Finished f = ReadToEnd("svc");
  ASSERT_EQ(f.state.left_running_size(), 1);
  EXPECT_EQ(f.state.exit().code(), 3);
  v1::ProcState st = table_->Stop("svc");
  EXPECT_EQ(st.kind(), kKindService);
  EXPECT_TRUE(st.exit().stopped());
  EXPECT_FALSE(st.exit().code_known());
  EXPECT_EQ(st.exit().code(), 0);
  EXPECT_FALSE(Exists(OutLog("svc")));
  EXPECT_EQ(table_->Running(), 0);
}

TEST_F(ProcsTest, StopForegroundLeavesTasks) {
  Make();
  ASSERT_TRUE(Start("fg1", "sleep 100"));
  ASSERT_TRUE(Start("fg2", "sleep 100"));
  ASSERT_TRUE(Start("bg", "sleep 100", kKindTask));
  const auto t0 = std::chrono::steady_clock::now();
  table_->StopForeground();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // in parallel, each settles at once
  auto full = table_->Collect(true);
  EXPECT_EQ(full.list.foreground_size(), 0);
  ASSERT_EQ(full.list.procs_size(), 1);
  EXPECT_EQ(full.list.procs(0).id(), "bg");
  EXPECT_EQ(table_->Running(), 1);
  table_->StopAll();
  EXPECT_EQ(table_->Running(), 0);
}

TEST_F(ProcsTest, CommandEnvironment) {
  Make(Shrunk(), {{"TESSARY_NODE", "http://127.0.0.1:1/x"}, {"SHARED", "tools"}});
  auto req = In(Request("env", "echo \"$TESSARY_NODE|$SHARED|$FROM_CLOUD|${TESSARY_COMMAND-unset}|$LC_ALL\""));
  (*req.mutable_env())["SHARED"] = "cloud";
  (*req.mutable_env())["FROM_CLOUD"] = "yes";
  ASSERT_TRUE(table_->Start(Context::Background(), req));
  EXPECT_EQ(ReadToEnd("env").out, "http://127.0.0.1:1/x|cloud|yes|unset|C\n");
}

TEST_F(ProcsTest, RunsInTheShellOfTheEnvironmentRead) {
  auto read = ReadEnvironment(Context::Background(), "", "", nullptr);
  Make(Shrunk(), std::make_unique<FixedEnvironment>(read));
  ASSERT_TRUE(Start("sh", "echo ok"));
  EXPECT_EQ(ReadToEnd("sh").out, "ok\n");

  // No read before the request ended: the request's error, nothing started.
  Make(Shrunk(), std::make_unique<FixedEnvironment>([](const Context& ctx) -> std::shared_ptr<const Environment> {
    ctx.Wait();
    return nullptr;
  }));
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto got = table_->Start(ctx, In(Request("none", "true")));
  cancel();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), DeadlineExceeded());
  EXPECT_EQ(table_->Running(), 0);
  EXPECT_FALSE(Exists(OutLog("none")));
}

TEST_F(ProcsTest, WithoutABootstrapTheCommandFollowsThePreamble) {
  auto read = std::make_shared<Environment>();
  read->shell = {"/usr/bin/printf", "%s"};  // prints the argument the shell would get
  read->vars = {"PATH=/usr/bin:/bin"};
  Make(Shrunk(), std::make_unique<FixedEnvironment>(read));
  ASSERT_TRUE(Start("ps", "Get-ChildItem"));
  EXPECT_EQ(ReadToEnd("ps").out, std::string(kPowershellPreamble) + "Get-ChildItem");
  EXPECT_EQ(kPowershellPreamble.size(), 213u);
}

TEST_F(ProcsTest, LogsAre0600AndStandardErrorHasItsOwn) {
  Make();
  ASSERT_TRUE(Start("e", "echo out; echo err >&2; sleep 0.5"));
  struct stat st;
  ASSERT_EQ(::stat(OutLog("e").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(ErrLog("e").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Finished f = ReadToEnd("e");
  EXPECT_EQ(f.out, "out\n");
  EXPECT_EQ(f.err, "err\n");
}

TEST_F(ProcsTest, NewTableEmptiesTheLogsFolder) {
  tree_.File("data/procs/old.out", "stale").File("data/procs/deep/x.err", "stale");
  Make();
  EXPECT_FALSE(Exists(tree_.At("data/procs/old.out")));
  EXPECT_FALSE(Exists(tree_.At("data/procs/deep")));
  EXPECT_TRUE(Exists(tree_.At("data/procs")));
}

// A service is read with proc.read up to the ends its shell left; trimming
// its logs before that final read would cut the file below those ends and
// leave the reads waiting forever. After it, the watcher trims as for tasks.
TEST_F(ProcsTest, ServiceLogsAreTrimmedOnlyAfterTheFinalRead) {
  Make();
  StartWatch();
  const int64_t big = worksyncwire::kTrimLogAbove + 1;
  ASSERT_TRUE(Start("big", "head -c " + std::to_string(big) + " /dev/zero | tr '\\0' a; (sleep 100 &); exit 0"));
  ASSERT_TRUE(Eventually([&] { return worksyncwire::LogSize(OutLog("big")) == big; }));
  std::this_thread::sleep_for(800ms);  // settled into a service, several watcher rounds
  EXPECT_EQ(worksyncwire::LogSize(OutLog("big")), big);
  Finished f = ReadToEnd("big", 20s);
  EXPECT_EQ(static_cast<int64_t>(f.out.size()), big);
  ASSERT_EQ(f.state.left_running_size(), 1);
  const int64_t trimmed = static_cast<int64_t>(worksyncwire::kTrimLogMarker.size()) + worksyncwire::kTrimLogKeep;
  EXPECT_TRUE(Eventually([&] { return worksyncwire::LogSize(OutLog("big")) == trimmed; }, 3s))
      << worksyncwire::LogSize(OutLog("big"));
  table_->Stop("big");
}

}  // namespace
}  // namespace tessary::node::testing
