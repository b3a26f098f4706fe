// Reading commands and reporting them, with real shells: the final read,
// proc.read's waits, moving a command to the background during a read,
// output tails of progress bars, proc.log, and the proc.changed lists the
// reporter sends through a recording call function, across failures and
// reconnects.
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/cmd/tessary-node/grants/errors.h"
#include "backend/cmd/tessary-node/commands/proc.h"
#include "backend/cmd/tessary-node/commands/proc_testing.h"
#include "backend/internal/domain/errors.h"
#include "backend/internal/protocol/worksyncwire/proc_log.h"
#include "backend/pkg/errors/strcat.h"
#include "tessary/computer/v1/computer.pb.h"

namespace tessary::node::testing {
namespace {

using ReportTest = ProcsFixture;
using Clock = std::chrono::steady_clock;

v1::ProcReadRequest ReadOf(std::string id, int wait_ms) {
  v1::ProcReadRequest r;
  r.set_id(std::move(id));
  r.set_wait_ms(wait_ms);
  return r;
}

TEST_F(ReportTest, FinalReadCarriesTheStateOnce) {
  Make();
  ASSERT_TRUE(Start("f", "echo hi; echo oops >&2; exit 4"));
  Finished f = ReadToEnd("f");
  EXPECT_EQ(f.out, "hi\n");
  EXPECT_EQ(f.err, "oops\n");
  EXPECT_EQ(f.state.id(), "f");
  EXPECT_EQ(f.state.kind(), kKindForeground);
  EXPECT_EQ(f.state.command(), "echo hi; echo oops >&2; exit 4");
  EXPECT_TRUE(f.state.exit().code_known());
  EXPECT_EQ(f.state.exit().code(), 4);
  EXPECT_GT(f.state.started_at_ms(), 0);
  EXPECT_EQ(f.state.ended_at_ms(), 0);
  EXPECT_FALSE(f.state.has_output_tail());
  auto again = table_->Read(Context::Background(), ReadOf("f", 0));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(domain::NotFound()));
}

TEST_F(ReportTest, ReadWaitsForOutputUpToTheCap) {
  Make();  // the cap is shrunk to 1.5 s
  ASSERT_TRUE(Start("quiet", "sleep 30"));
  auto t0 = Clock::now();
  auto got = table_->Read(Context::Background(), ReadOf("quiet", 60'000));
  auto took = Clock::now() - t0;
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->stdout().empty());
  EXPECT_FALSE(got->has_state());
  EXPECT_GE(took, 1400ms);
  EXPECT_LT(took, 2500ms);

  t0 = Clock::now();
  got = table_->Read(Context::Background(), ReadOf("quiet", 0));
  EXPECT_LT(Clock::now() - t0, 200ms);

  ASSERT_TRUE(Start("talks", "sleep 0.3; echo hi; sleep 30"));
  t0 = Clock::now();
  got = table_->Read(Context::Background(), ReadOf("talks", 60'000));
  took = Clock::now() - t0;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stdout(), "hi\n");
  EXPECT_EQ(got->stdout_offset(), 3);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 1000ms);

  // A read whose request ends while it waits fails with the request's error.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto ended = table_->Read(ctx, ReadOf("quiet", 60'000));
  cancel();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), DeadlineExceeded());
}

TEST_F(ReportTest, BackgroundDuringARead) {
  Make();
  ASSERT_TRUE(Start("job", "sleep 0.8; echo done"));
  // This read is still waiting when the command moves to the background and
  // reaches the command's end; the task must stay to be reported all the same.
  std::jthread reader([&] {
    auto got = table_->Read(Context::Background(), ReadOf("job", 60'000));
    EXPECT_TRUE(got) << got.error().Text();
  });
  std::this_thread::sleep_for(100ms);
  v1::ProcReadRequest bg = ReadOf("job", 60'000);
  bg.set_background(true);
  bg.set_stdout_offset(7);
  auto t0 = Clock::now();
  auto got = table_->Read(Context::Background(), bg);
  ASSERT_TRUE(got);
  EXPECT_LT(Clock::now() - t0, 100ms);
  EXPECT_TRUE(got->backgrounded());
  EXPECT_EQ(got->stdout_offset(), 7);
  EXPECT_TRUE(got->stdout().empty());
  EXPECT_FALSE(got->has_state());

  auto full = table_->Collect(true);
  EXPECT_EQ(full.list.foreground_size(), 0);
  ASSERT_EQ(full.list.procs_size(), 1);
  EXPECT_EQ(full.list.procs(0).kind(), kKindTask);
  EXPECT_FALSE(full.list.procs(0).has_exit());
  reader.join();

  ASSERT_TRUE(Eventually([&] { return table_->Running() == 0; }));
  auto changed = table_->Collect(false);
  ASSERT_EQ(changed.list.procs_size(), 1);
  EXPECT_EQ(changed.list.procs(0).kind(), kKindTask);
  EXPECT_GT(changed.list.procs(0).ended_at_ms(), 0);
  EXPECT_EQ(changed.list.procs(0).output_tail().stdout(), "done\n");
  EXPECT_EQ(changed.list.procs(0).exit().code(), 0);

  // Once the shell has ended, background is an ordinary read.
  ASSERT_TRUE(Start("over", "echo fin"));
  ASSERT_TRUE(Eventually([&] { return worksyncwire::LogSize(OutLog("over")) == 4; }));
  std::this_thread::sleep_for(200ms);
  v1::ProcReadRequest late = ReadOf("over", 1000);
  late.set_background(true);
  got = table_->Read(Context::Background(), late);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->backgrounded());
  EXPECT_EQ(got->stdout(), "fin\n");
  ASSERT_TRUE(got->has_state());
  EXPECT_EQ(got->state().kind(), kKindForeground);
}

TEST_F(ReportTest, BackgroundedCommandKeepsItsTimeOut) {
  Make();
  auto req = In(Request("limited", "sleep 100"));
  req.set_timeout_seconds(1);
  ASSERT_TRUE(table_->Start(Context::Background(), req));
  v1::ProcReadRequest bg = ReadOf("limited", 0);
  bg.set_background(true);
  ASSERT_TRUE(table_->Read(Context::Background(), bg)->backgrounded());
  ASSERT_TRUE(Eventually([&] { return table_->Running() == 0; }, 4s));
  auto changed = table_->Collect(false);
  ASSERT_EQ(changed.list.procs_size(), 1);
  EXPECT_TRUE(changed.list.procs(0).exit().timed_out());
  EXPECT_EQ(changed.list.procs(0).exit().code(), 1);
}

TEST_F(ReportTest, ProgressBarLeavesItsLastStateInTheTail) {
  Make();
  ASSERT_TRUE(Start("bar",
                    "for p in 10 50 100; do printf '\\rprogress %3d%%' $p; done; printf '\\n'; "
                    "printf 'warn 1\\rwarn 2\\n' >&2; printf 'done'",
                    kKindTask));
  ASSERT_TRUE(Eventually([&] { return table_->Running() == 0; }));
  auto changed = table_->Collect(false);
  ASSERT_EQ(changed.list.procs_size(), 1);
  const v1::ProcLog& tail = changed.list.procs(0).output_tail();
  EXPECT_EQ(tail.stdout(), "progress 100%\ndone");
  EXPECT_EQ(tail.stderr(), "warn 2\n");
  EXPECT_FALSE(tail.truncated());
  EXPECT_EQ(tail.stdout_offset(), 0);
}

TEST_F(ReportTest, OutputTailKeepsTheLastBytes) {
  ProcsOptions o = Shrunk();
  o.tail_bytes = 10;
  Make(o);
  ASSERT_TRUE(Start("long", "printf 'aaaaaaaaaabbbbbbbbbb'", kKindTask));
  ASSERT_TRUE(Eventually([&] { return table_->Running() == 0; }));
  auto changed = table_->Collect(false);
  ASSERT_EQ(changed.list.procs_size(), 1);
  EXPECT_EQ(changed.list.procs(0).output_tail().stdout(), "bbbbbbbbbb");
  EXPECT_TRUE(changed.list.procs(0).output_tail().truncated());
}

TEST_F(ReportTest, ProcLog) {
  Make();
  ASSERT_TRUE(Start("log", "head -c 1000 /dev/zero | tr '\\0' a; printf 'e\\xe2\\x82' >&2; sleep 30", kKindTask));
  ASSERT_TRUE(Eventually([&] { return worksyncwire::LogSize(OutLog("log")) == 1000 &&
                                      worksyncwire::LogSize(ErrLog("log")) == 3; }));
  auto log_of = [](std::string id, int tail, int64_t out = 0, int64_t err = 0) {
    v1::ProcLogRequest r;
    r.set_id(std::move(id));
    r.set_tail_bytes(tail);
    r.set_stdout_offset(out);
    r.set_stderr_offset(err);
    return r;
  };
  const struct {
    std::string name;
    v1::ProcLogRequest req;
  } bad[] = {
      {"tail 0", log_of("log", 0)},
      {"tail negative", log_of("log", -5)},
      {"negative offset", log_of("log", 100, -1)},
      {"bad id", log_of("lo_g", 100)},
      {"empty id", log_of("", 100)},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.name);
    auto got = table_->Log(row.req);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(domain::InvalidInput()));
  }
  auto gone = table_->Log(log_of("nobody", 100));
  ASSERT_FALSE(gone);
  EXPECT_EQ(RemoteOf(gone.error()).code, kCodeNotFound);
  EXPECT_EQ(RemoteOf(gone.error()).message, kMsgCommandGone);

  auto got = table_->Log(log_of("log", 100));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stdout(), std::string(100, 'a'));
  EXPECT_TRUE(got->truncated());
  EXPECT_EQ(got->stdout_offset(), 1000);
  // The unfinished character stays for the next call.
  EXPECT_EQ(got->stderr(), "e");
  EXPECT_EQ(got->stderr_offset(), 1);
  got = table_->Log(log_of("log", 2000, 1000, 1));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stdout(), "");
  EXPECT_FALSE(got->truncated());
  EXPECT_EQ(got->stdout_offset(), 1000);
  EXPECT_EQ(got->stderr_offset(), 1);
  table_->Stop("log");
}

// Records every proc.changed; fails the calls it is told to fail.
struct Recorder {
  std::mutex mu;
  std::vector<v1::ProcList> lists;
  int fail_next = 0;

  CallFunc Call() {
    return [this](const Context&, std::string_view method, const google::protobuf::Message& req,
                  google::protobuf::Message* reply) -> Status {
      EXPECT_EQ(method, kMethodChanged);
      EXPECT_NE(dynamic_cast<computer::v1::Empty*>(reply), nullptr);
      std::lock_guard g(mu);
      lists.push_back(dynamic_cast<const v1::ProcList&>(req));
      if (fail_next > 0) {
        --fail_next;
        return Fail("connection lost");
      }
      return {};
    };
  }
  size_t Count() {
    std::lock_guard g(mu);
    return lists.size();
  }
  v1::ProcList At(size_t i) {
    std::lock_guard g(mu);
    return lists.at(i);
  }
};

std::vector<std::string> IdsOf(const v1::ProcList& l) {
  std::vector<std::string> ids;
  for (const auto& p : l.procs()) ids.push_back(p.id());
  return ids;
}

class Reporter {
 public:
  Reporter(CommandTable& table, Recorder& rec, const Context& parent = Context::Background()) {
    auto [ctx, cancel] = Context::WithCancel(parent);
    cancel_ = cancel;
    thread_ = std::jthread([&table, &rec, ctx] { table.Serve(ctx, rec.Call()); });
  }
  ~Reporter() {
    cancel_();
    thread_.join();
  }

 private:
  CancelFunc cancel_;
  std::jthread thread_;
};

TEST_F(ReportTest, ChangedListsAcrossFailuresAndReconnects) {
  Make();
  Recorder rec;
  CapturedLog logged;
  ASSERT_TRUE(Start("t-ended", "echo bye", kKindTask));
  ASSERT_TRUE(Eventually([&] { return table_->Running() == 0; }));  // ended while not connected
  ASSERT_TRUE(Start("t-run", "sleep 100", kKindTask));
  ASSERT_TRUE(Start("f", "sleep 100"));

  {
    Reporter r(*table_, rec, logged.context());
    ASSERT_TRUE(Eventually([&] { return rec.Count() == 1; }));
    v1::ProcList first = rec.At(0);
    EXPECT_TRUE(first.full());
    EXPECT_EQ(IdsOf(first), (std::vector<std::string>{"t-ended", "t-run"}));
    ASSERT_EQ(first.foreground_size(), 1);
    EXPECT_EQ(first.foreground(0), "f");
    EXPECT_EQ(first.procs(0).output_tail().stdout(), "bye\n");
    EXPECT_TRUE(first.procs(0).exit().code_known());
    EXPECT_FALSE(first.procs(1).has_exit());
    // Its end was delivered: gone with its logs.
    ASSERT_TRUE(Eventually([&] { return !Exists(OutLog("t-ended")); }));
    EXPECT_FALSE(table_->Log([] {
      v1::ProcLogRequest q;
      q.set_id("t-ended");
      q.set_tail_bytes(10);
      return q;
    }()));

    // Nothing changes, nothing is sent.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rec.Count(), 1u);

    ASSERT_TRUE(Start("t-new", "echo x", kKindTask));
    ASSERT_TRUE(Eventually([&] { return rec.Count() == 2; }));
    v1::ProcList second = rec.At(1);
    EXPECT_FALSE(second.full());
    EXPECT_EQ(IdsOf(second), (std::vector<std::string>{"t-new"}));
    EXPECT_EQ(second.foreground_size(), 0);
    EXPECT_GT(second.procs(0).ended_at_ms(), 0);

    // A stopped task is never sent.
    table_->Stop("t-run");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(rec.Count(), 2u);

    // A failed call: after the pause the whole list again.
    {
      std::lock_guard g(rec.mu);
      rec.fail_next = 1;
    }
    ASSERT_TRUE(Start("t-fail", "true", kKindTask));
    ASSERT_TRUE(Eventually([&] { return rec.Count() == 4; }));
    EXPECT_FALSE(rec.At(2).full());
    EXPECT_EQ(IdsOf(rec.At(2)), (std::vector<std::string>{"t-fail"}));
    v1::ProcList retry = rec.At(3);
    EXPECT_TRUE(retry.full());
    EXPECT_EQ(IdsOf(retry), (std::vector<std::string>{"t-fail"}));
    EXPECT_EQ(retry.foreground_size(), 1);
    ASSERT_TRUE(Eventually([&] { return !Exists(OutLog("t-fail")); }));
    EXPECT_NE(logged.Text().find(R"("error":"connection lost","procs":1,)"), std::string::npos) << logged.Text();
    EXPECT_NE(logged.Text().find(StrCat(R"("message":")", kLogChangedFailed, R"("})")), std::string::npos);
  }

  // The next connection starts with a full list.
  ASSERT_TRUE(Start("t-late", "sleep 100", kKindTask));
  {
    Reporter r(*table_, rec);
    ASSERT_TRUE(Eventually([&] { return rec.Count() == 5; }));
    EXPECT_TRUE(rec.At(4).full());
    EXPECT_EQ(IdsOf(rec.At(4)), (std::vector<std::string>{"t-late"}));
  }
}

// A list names commands, not ids: a command that took the id of one the
// list carried is not removed when that list is delivered.
TEST_F(ReportTest, DeliveredRemovesOnlyTheCommandsItCarried) {
  Make();
  ASSERT_TRUE(Start("x", "echo old", kKindTask));
  ASSERT_TRUE(Eventually([&] { return table_->Running() == 0; }));
  CommandTable::Batch old = table_->Collect(true);
  ASSERT_EQ(IdsOf(old.list), (std::vector<std::string>{"x"}));
  table_->Stop("x");
  ASSERT_TRUE(Start("x", "echo new", kKindTask));
  ASSERT_TRUE(Eventually([&] { return table_->Running() == 0; }));
  CommandTable::Batch fresh = table_->Collect(false);
  ASSERT_EQ(IdsOf(fresh.list), (std::vector<std::string>{"x"}));
  EXPECT_EQ(fresh.list.procs(0).output_tail().stdout(), "new\n");

  table_->Delivered(old);
  EXPECT_TRUE(Exists(OutLog("x")));
  EXPECT_EQ(table_->Collect(true).list.procs_size(), 1);
  table_->Delivered(fresh);
  EXPECT_FALSE(Exists(OutLog("x")));
  EXPECT_EQ(table_->Collect(true).list.procs_size(), 0);
}

TEST_F(ReportTest, DiscardEmptiesTheLogs) {
  Make();
  ASSERT_TRUE(Start("d", "echo lots; sleep 0.3"));
  ASSERT_TRUE(Eventually([&] { return worksyncwire::LogSize(OutLog("d")) == 5; }));
  v1::ProcReadRequest r = ReadOf("d", 2000);
  r.set_discard(true);
  r.set_stdout_offset(5);
  for (;;) {
    auto got = table_->Read(Context::Background(), r);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->stdout().empty());
    EXPECT_EQ(got->stdout_offset(), 5);
    EXPECT_EQ(worksyncwire::LogSize(OutLog("d")), 0);
    if (got->has_state()) break;
  }
  EXPECT_EQ(table_->Running(), 0);
}

}  // namespace
}  // namespace tessary::node::testing
