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
bool running(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST_F(ProcsTest, MalformedStartsAreInvalidInput) {
  make();
  auto timed = [](v1::ProcStartRequest r, int t) {
    r.set_timeout_seconds(t);
    return r;
  };
  const struct {
    std::string name;
    v1::ProcStartRequest req;
  } table[] = {
      {"id of 65", request(std::string(65, 'a'), "true")},
      {"empty id", request("", "true")},
      {"underscore", request("a_b", "true")},
      {"dot", request("a.b", "true")},
      {"slash", request("../x", "true")},
      {"spaces only", request("a", "  \t\n ")},
      {"ideographic space only", request("a", "\u3000 \u00a0")},
      {"empty command", request("a", "")},
      {"NUL", request("a", std::string("echo a\0b", 8))},
      {"negative time-out", timed(request("a", "true"), -1)},
      {"kind service", request("a", "true", kKindService)},
      {"no kind", request("a", "true", "")},
  };
  for (const auto& row : table) {
    SCOPED_TRACE(row.name);
    auto got = table_->start(Context::Background(), in(row.req));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(domain::InvalidInput())) << got.error().Text();
  }
  EXPECT_EQ(table_->running(), 0);
  // The longest id and a time-out of 0 are fine.
  ASSERT_TRUE(start(std::string(64, 'Z'), "true"));
  EXPECT_EQ(readToEnd(std::string(64, 'Z')).state.exit().code(), 0);
}

TEST_F(ProcsTest, WorkingFolders) {
  make();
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
    auto got = table_->start(Context::Background(), in(request("w", "true"), row.rel));
    ASSERT_FALSE(got);
    RemoteError re = remoteOf(got.error());
    EXPECT_EQ(re.code, row.code);
    if (!row.message.empty()) {
      EXPECT_EQ(re.message, row.message);
    }
  }
  ASSERT_TRUE(table_->start(Context::Background(), in(request("w", "pwd"), "work/sub")));
  EXPECT_EQ(readToEnd("w").out, tree_.At("work/sub") + "\n");
}

TEST_F(ProcsTest, IdStaysTakenUntilTheFinalRead) {
  make();
  ASSERT_TRUE(start("same", "echo one"));
  ASSERT_TRUE(eventually([&] { return worksyncwire::LogSize(outLog("same")) == 4; }));
  std::this_thread::sleep_for(200ms);  // the shell exits right after its echo
  // Ended, but its output was not read yet.
  auto again = start("same", "echo two");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::Conflict())) << again.error().Text();
  EXPECT_EQ(table_->running(), 1);  // a finished foreground command counts until its final read
  Finished f = readToEnd("same");
  EXPECT_EQ(f.out, "one\n");
  EXPECT_EQ(f.state.kind(), kKindForeground);
  EXPECT_EQ(table_->running(), 0);
  EXPECT_FALSE(exists(outLog("same")));
  EXPECT_FALSE(exists(errLog("same")));
  ASSERT_TRUE(start("same", "echo two"));
  EXPECT_EQ(readToEnd("same").out, "two\n");
}

// Without the id held between its check and its insertion, several of these
// would pass the check, truncate each other's logs and orphan all but one.
TEST_F(ProcsTest, ConcurrentStartsOfOneIdLetOnlyOneThrough) {
  make();
  for (int round = 0; round < 5; ++round) {
    const std::string id = "race" + std::to_string(round);
    std::atomic<int> ok{0}, conflicts{0};
    std::atomic<bool> go{false};
    std::vector<std::jthread> starters;
    for (int i = 0; i < 8; ++i) {
      starters.emplace_back([&, i] {
        while (!go) std::this_thread::yield();
        auto got = start(id, "echo starter" + std::to_string(i) + "; sleep 0.2");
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
    Finished f = readToEnd(id);
    EXPECT_TRUE(f.out.starts_with("starter") && f.out.find('\n') == f.out.size() - 1) << f.out;
    EXPECT_EQ(f.state.exit().code(), 0);
  }
  EXPECT_EQ(table_->running(), 0);
}

TEST_F(ProcsTest, TimeOutKillsTheWholeJob) {
  make();
  auto req = in(request("slow", "sleep 100 & echo $!; sleep 100"));
  req.set_timeout_seconds(1);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(table_->start(Context::Background(), req));
  Finished f = readToEnd("slow");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
  EXPECT_TRUE(f.state.exit().code_known());
  EXPECT_EQ(f.state.exit().code(), 1);
  EXPECT_TRUE(f.state.exit().timed_out());
  EXPECT_FALSE(f.state.exit().stopped());
  EXPECT_EQ(f.state.left_running_size(), 0);  // timed out: never a service
  const int child = std::stoi(f.out);
  EXPECT_TRUE(eventually([&] { return !running(child); }, 2s));
}

TEST_F(ProcsTest, StopKillsAGrandchildThatLeftTheSession) {
  if (platform::CurrentJobMode() != platform::JobMode::kCgroup) {
    GTEST_SKIP() << "only a cgroup holds a process that calls setsid";
  }
  make();
  ASSERT_TRUE(start("escape", "setsid sleep 100 & echo $!; sleep 100", kKindTask));
  ASSERT_TRUE(eventually([&] { return worksyncwire::LogSize(outLog("escape")) > 0; }));
  v1::ProcReadRequest r;
  r.set_id("escape");
  auto first = table_->read(Context::Background(), r);
  ASSERT_TRUE(first);
  const int child = std::stoi(first->stdout());
  EXPECT_TRUE(running(child));
  table_->stop("escape");
  EXPECT_TRUE(eventually([&] { return !running(child); }, 2s));
}

TEST_F(ProcsTest, ForegroundThatLeavesAProcessBecomesAServiceAndEnds) {
  make();
  startWatch();
  CapturedLog logged;
  ASSERT_TRUE(table_->start(logged.context(), in(request("srv", "(sleep 3 &); echo started; exit 0"))));
  Finished f = readToEnd("srv");
  EXPECT_EQ(f.out, "started\n");
  EXPECT_EQ(f.state.kind(), kKindForeground);
  EXPECT_EQ(f.state.exit().code(), 0);
  ASSERT_EQ(f.state.left_running_size(), 1);
  EXPECT_EQ(f.state.left_running(0).command(), "(sleep 3 &); echo started; exit 0");
  EXPECT_EQ(table_->running(), 1);
  EXPECT_NE(logged.text().find(R"({"level":"info",)"), std::string::npos) << logged.text();
  EXPECT_NE(logged.text().find(R"("event":"proc.left_running","proc_id":"srv")"), std::string::npos);
  EXPECT_NE(logged.text().find(StrCat(R"("message":")", kLogLeftRunning, R"("})")), std::string::npos)
      << logged.text();

  // From its final read on it is reported, without an exit until it ends.
  auto full = table_->collect(true);
  ASSERT_EQ(full.list.procs_size(), 1);
  EXPECT_EQ(full.list.procs(0).kind(), kKindService);
  EXPECT_FALSE(full.list.procs(0).has_exit());
  EXPECT_EQ(full.list.procs(0).ended_at_ms(), 0);

  ASSERT_TRUE(eventually([&] { return table_->running() == 0; }, 6s));
  auto changed = table_->collect(false);
  ASSERT_EQ(changed.list.procs_size(), 1);
  const v1::ProcState& s = changed.list.procs(0);
  EXPECT_EQ(s.kind(), kKindService);
  EXPECT_TRUE(s.has_exit());
  EXPECT_FALSE(s.exit().code_known());
  EXPECT_GT(s.ended_at_ms(), s.started_at_ms());
  EXPECT_EQ(s.output_tail().stdout(), "");  // "started" was written before the shell ended
  table_->delivered(changed);
  EXPECT_FALSE(exists(outLog("srv")));
  EXPECT_EQ(table_->collect(true).list.procs_size(), 0);
}

TEST_F(ProcsTest, StoppedOrTimedOutBeforeTheShellEndsIsNoService) {
  make();
  ASSERT_TRUE(start("fg", "sleep 100 & echo $!; sleep 100"));
  v1::ProcReadRequest r;
  r.set_id("fg");
  r.set_wait_ms(2000);
  auto first = table_->read(Context::Background(), r);
  ASSERT_TRUE(first);
  const int child = std::stoi(first->stdout());
  v1::ProcState st = table_->stop("fg");
  EXPECT_EQ(st.kind(), kKindForeground);
  EXPECT_TRUE(st.exit().stopped());
  EXPECT_EQ(st.exit().code(), 1);
  EXPECT_EQ(st.left_running_size(), 0);
  EXPECT_TRUE(eventually([&] { return !running(child); }, 2s));
  EXPECT_EQ(table_->running(), 0);
}

TEST_F(ProcsTest, StopOfATaskDeletesItsLogsAndItIsNeverReported) {
  make();
  ASSERT_TRUE(start("t", "echo working; sleep 100", kKindTask));
  ASSERT_TRUE(eventually([&] { return worksyncwire::LogSize(outLog("t")) > 0; }));
  EXPECT_EQ(table_->running(), 1);
  v1::ProcState st = table_->stop("t");
  EXPECT_EQ(st.id(), "t");
  EXPECT_EQ(st.kind(), kKindTask);
  EXPECT_TRUE(st.exit().stopped());
  EXPECT_TRUE(st.exit().code_known());
  EXPECT_EQ(st.exit().code(), 1);
  EXPECT_FALSE(exists(outLog("t")));
  EXPECT_FALSE(exists(errLog("t")));
  EXPECT_EQ(table_->running(), 0);
  EXPECT_EQ(table_->collect(true).list.procs_size(), 0);
  EXPECT_EQ(table_->collect(false).list.procs_size(), 0);

  // A task that ended and is stopped before its end was delivered: never sent.
  ASSERT_TRUE(start("t2", "true", kKindTask));
  ASSERT_TRUE(eventually([&] { return table_->running() == 0; }));
  st = table_->stop("t2");
  EXPECT_FALSE(st.exit().stopped());  // it had ended on its own
  EXPECT_GT(st.ended_at_ms(), 0);
  EXPECT_EQ(table_->collect(false).list.procs_size(), 0);

  // An unknown id: only the id and the stopped flag.
  st = table_->stop("nobody");
  EXPECT_EQ(st.id(), "nobody");
  EXPECT_TRUE(st.exit().stopped());
  EXPECT_FALSE(st.exit().code_known());
  EXPECT_TRUE(st.kind().empty());
}

TEST_F(ProcsTest, StopOfAServiceAnswersOnlyStopped) {
  make();
  ASSERT_TRUE(start("svc", "(sleep 100 &); exit 3"));
  Finished f = readToEnd("svc");
  ASSERT_EQ(f.state.left_running_size(), 1);
  EXPECT_EQ(f.state.exit().code(), 3);
  v1::ProcState st = table_->stop("svc");
  EXPECT_EQ(st.kind(), kKindService);
  EXPECT_TRUE(st.exit().stopped());
  EXPECT_FALSE(st.exit().code_known());
  EXPECT_EQ(st.exit().code(), 0);
  EXPECT_FALSE(exists(outLog("svc")));
  EXPECT_EQ(table_->running(), 0);
}

TEST_F(ProcsTest, StopForegroundLeavesTasks) {
  make();
  ASSERT_TRUE(start("fg1", "sleep 100"));
  ASSERT_TRUE(start("fg2", "sleep 100"));
  ASSERT_TRUE(start("bg", "sleep 100", kKindTask));
  const auto t0 = std::chrono::steady_clock::now();
  table_->stopForeground();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // in parallel, each settles at once
  auto full = table_->collect(true);
  EXPECT_EQ(full.list.foreground_size(), 0);
  ASSERT_EQ(full.list.procs_size(), 1);
  EXPECT_EQ(full.list.procs(0).id(), "bg");
  EXPECT_EQ(table_->running(), 1);
  table_->stopAll();
  EXPECT_EQ(table_->running(), 0);
}

TEST_F(ProcsTest, CommandEnvironment) {
  make(shrunk(), {{"TESSARY_NODE", "http://127.0.0.1:1/x"}, {"SHARED", "tools"}});
  auto req = in(request("env", "echo \"$TESSARY_NODE|$SHARED|$FROM_CLOUD|${TESSARY_COMMAND-unset}|$LC_ALL\""));
  (*req.mutable_env())["SHARED"] = "cloud";
  (*req.mutable_env())["FROM_CLOUD"] = "yes";
  ASSERT_TRUE(table_->start(Context::Background(), req));
  EXPECT_EQ(readToEnd("env").out, "http://127.0.0.1:1/x|cloud|yes|unset|C\n");
}

TEST_F(ProcsTest, RunsInTheShellOfTheEnvironmentRead) {
  auto read = readEnvironment(Context::Background(), "", "", nullptr);
  make(shrunk(), {}, [read](const Context&) { return read; });
  ASSERT_TRUE(start("sh", "echo ok"));
  EXPECT_EQ(readToEnd("sh").out, "ok\n");

  // No read before the request ended: the request's error, nothing started.
  make(shrunk(), {}, [](const Context& ctx) -> std::shared_ptr<const environment> {
    ctx.Wait();
    return nullptr;
  });
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  auto got = table_->start(ctx, in(request("none", "true")));
  cancel();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), DeadlineExceeded());
  EXPECT_EQ(table_->running(), 0);
  EXPECT_FALSE(exists(outLog("none")));
}

TEST_F(ProcsTest, WithoutABootstrapTheCommandFollowsThePreamble) {
  auto read = std::make_shared<environment>();
  read->shell = {"/usr/bin/printf", "%s"};  // prints the argument the shell would get
  read->vars = {"PATH=/usr/bin:/bin"};
  make(shrunk(), {}, [read](const Context&) { return read; });
  ASSERT_TRUE(start("ps", "Get-ChildItem"));
  EXPECT_EQ(readToEnd("ps").out, std::string(kPowershellPreamble) + "Get-ChildItem");
  EXPECT_EQ(kPowershellPreamble.size(), 213u);
}

TEST_F(ProcsTest, LogsAre0600AndStandardErrorHasItsOwn) {
  make();
  ASSERT_TRUE(start("e", "echo out; echo err >&2; sleep 0.5"));
  struct stat st;
  ASSERT_EQ(::stat(outLog("e").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(errLog("e").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  Finished f = readToEnd("e");
  EXPECT_EQ(f.out, "out\n");
  EXPECT_EQ(f.err, "err\n");
}

TEST_F(ProcsTest, NewTableEmptiesTheLogsFolder) {
  tree_.File("data/procs/old.out", "stale").File("data/procs/deep/x.err", "stale");
  make();
  EXPECT_FALSE(exists(tree_.At("data/procs/old.out")));
  EXPECT_FALSE(exists(tree_.At("data/procs/deep")));
  EXPECT_TRUE(exists(tree_.At("data/procs")));
}

// A service is read with proc.read up to the ends its shell left; trimming
// its logs before that final read would cut the file below those ends and
// leave the reads waiting forever. After it, the watcher trims as for tasks.
TEST_F(ProcsTest, ServiceLogsAreTrimmedOnlyAfterTheFinalRead) {
  make();
  startWatch();
  const int64_t big = worksyncwire::kTrimLogAbove + 1;
  ASSERT_TRUE(start("big", "head -c " + std::to_string(big) + " /dev/zero | tr '\\0' a; (sleep 100 &); exit 0"));
  ASSERT_TRUE(eventually([&] { return worksyncwire::LogSize(outLog("big")) == big; }));
  std::this_thread::sleep_for(800ms);  // settled into a service, several watcher rounds
  EXPECT_EQ(worksyncwire::LogSize(outLog("big")), big);
  Finished f = readToEnd("big", 20s);
  EXPECT_EQ(static_cast<int64_t>(f.out.size()), big);
  ASSERT_EQ(f.state.left_running_size(), 1);
  const int64_t trimmed = static_cast<int64_t>(worksyncwire::kTrimLogMarker.size()) + worksyncwire::kTrimLogKeep;
  EXPECT_TRUE(eventually([&] { return worksyncwire::LogSize(outLog("big")) == trimmed; }, 3s))
      << worksyncwire::LogSize(outLog("big"));
  table_->stop("big");
}

}  // namespace
}  // namespace tessary::node::testing
