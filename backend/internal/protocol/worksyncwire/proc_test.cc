#include "backend/internal/protocol/worksyncwire/proc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/internal/protocol/worksyncwire/proc_log.h"

namespace tessary::worksyncwire {
namespace {

namespace v1 = worksync::v1;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// One command's two real log files, its settled signal and the caller's
// operations, counting how often ReadProc called them.
class ReadProcTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "readproc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Append(kStdoutLog, "");
    Append(kStderrLog, "");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string LogPath(std::string_view stream) const { return (dir_ / (std::string(stream) + ".log")).string(); }

  void Append(std::string_view stream, std::string_view bytes) {
    std::ofstream(LogPath(stream), std::ios::binary | std::ios::app).write(bytes.data(), bytes.size());
  }

  // Records the final ends as they are now, then fires the signal.
  void Settle() {
    out_end_ = LogSize(LogPath(kStdoutLog));
    err_end_ = LogSize(LogPath(kStderrLog));
    settled_.Fire();
  }

  ProcReadOps Ops() {
    ProcReadOps o;
    o.settled = &settled_;
    o.ends = [this] { return std::pair<int64_t, int64_t>(out_end_, err_end_); };
    o.log_path = [this](std::string_view stream) { return LogPath(stream); };
    o.discard = [this] {
      ++discarded_;
      std::filesystem::resize_file(LogPath(kStdoutLog), 0);
      std::filesystem::resize_file(LogPath(kStderrLog), 0);
    };
    o.finish = [this] {
      ++finished_;
      v1::ProcState s;
      s.set_id("cmd-1");
      s.set_kind("foreground");
      *s.mutable_exit() = ProcExitOf(0);
      return s;
    };
    o.background = [this] { return accept_background_.load(); };
    return o;
  }

  static v1::ProcReadRequest Request(int64_t out, int64_t err, int32_t wait_ms) {
    v1::ProcReadRequest r;
    r.set_id("cmd-1");
    r.set_stdout_offset(out);
    r.set_stderr_offset(err);
    r.set_wait_ms(wait_ms);
    return r;
  }

  std::filesystem::path dir_;
  sync::OnceSignal settled_;
  int64_t out_end_ = -1, err_end_ = -1;
  std::atomic<int> finished_{0}, discarded_{0};
  std::atomic<bool> accept_background_{false};
};

TEST_F(ReadProcTest, ZeroOrNegativeWaitIsOnePass) {
  for (int32_t wait : {0, -5, INT32_MIN}) {
    const auto start = steady::now();
    auto r = ReadProc(Context::Background(), Request(0, 0, wait), Ops());
    ASSERT_TRUE(r.has_value());
    EXPECT_LT(steady::now() - start, 1s);
    EXPECT_TRUE(r->stdout().empty());
    EXPECT_FALSE(r->has_state());
  }
  Append(kStdoutLog, "new");
  auto r = ReadProc(Context::Background(), Request(0, 0, 0), Ops());
  EXPECT_EQ(r->stdout(), "new");
  EXPECT_EQ(r->stdout_offset(), 3);
}

TEST_F(ReadProcTest, LongWaitIsCapped) {
  const auto start = steady::now();
  auto r = ReadProc(Context::Background(), Request(0, 0, 60000), Ops(), {.max_wait = 300ms, .poll = 20ms});
  const auto took = steady::now() - start;
  ASSERT_TRUE(r.has_value());
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE(r->has_state());
  EXPECT_EQ(finished_, 0);
}

// The look-again timer is ten seconds here: only the signal can end the
// wait this early.
TEST_F(ReadProcTest, SettlingEndsTheWaitAtOnce) {
  Append(kStdoutLog, "before\n");
  std::jthread command([&] {
    std::this_thread::sleep_for(100ms);
    Append(kStdoutLog, "done\n");
    Append(kStderrLog, "warn\n");
    Settle();
  });
  const auto start = steady::now();
  auto r = ReadProc(Context::Background(), Request(7, 0, 5000), Ops(), {.max_wait = 5000ms, .poll = 10s});
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(steady::now() - start, 2s);
  EXPECT_EQ(r->stdout(), "done\n");
  EXPECT_EQ(r->stderr(), "warn\n");
  EXPECT_EQ(r->stdout_offset(), 12);
  EXPECT_EQ(r->stderr_offset(), 5);
  ASSERT_TRUE(r->has_state());
  EXPECT_EQ(r->state().id(), "cmd-1");
  EXPECT_TRUE(r->state().exit().code_known());
  EXPECT_EQ(finished_, 1);
}

TEST_F(ReadProcTest, NewOutputEndsTheWait) {
  std::jthread command([&] {
    std::this_thread::sleep_for(100ms);
    Append(kStderrLog, "progress");
  });
  const auto start = steady::now();
  auto r = ReadProc(Context::Background(), Request(0, 0, 5000), Ops(), {.max_wait = 5000ms, .poll = 20ms});
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(steady::now() - start, 2s);
  EXPECT_EQ(r->stderr(), "progress");
  EXPECT_FALSE(r->has_state());
}

TEST_F(ReadProcTest, BacklogOverOneChunkTakesTwoCalls) {
  Append(kStdoutLog, std::string(300'000, 'o'));
  Append(kStderrLog, "e");
  Settle();
  auto first = ReadProc(Context::Background(), Request(0, 0, 0), Ops());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->stdout().size(), static_cast<size_t>(kProcReadChunk));
  EXPECT_EQ(first->stdout_offset(), kProcReadChunk);
  EXPECT_EQ(first->stderr(), "e");
  EXPECT_FALSE(first->has_state());
  EXPECT_EQ(finished_, 0);
  auto second = ReadProc(Context::Background(), Request(first->stdout_offset(), first->stderr_offset(), 0), Ops());
  EXPECT_EQ(second->stdout().size(), 300'000u - kProcReadChunk);
  EXPECT_TRUE(second->stderr().empty());
  EXPECT_TRUE(second->has_state());
  EXPECT_EQ(finished_, 1);
}

TEST_F(ReadProcTest, OffsetsPastTheEndsOrDeletedLogsGiveTheStateAtOnce) {
  Append(kStdoutLog, "abc");
  Settle();
  auto r = ReadProc(Context::Background(), Request(1000, 1000, 5000), Ops());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stdout().empty());
  EXPECT_EQ(r->stdout_offset(), 1000);
  EXPECT_TRUE(r->has_state());

  std::filesystem::remove(LogPath(kStdoutLog));
  std::filesystem::remove(LogPath(kStderrLog));
  const auto start = steady::now();
  r = ReadProc(Context::Background(), Request(0, 0, 5000), Ops());
  EXPECT_LT(steady::now() - start, 1s);
  EXPECT_TRUE(r->has_state());
  EXPECT_EQ(finished_, 2);
}

TEST_F(ReadProcTest, NegativeOffsetsReadNothing) {
  Append(kStdoutLog, "abc");
  Settle();
  auto r = ReadProc(Context::Background(), Request(-1, INT64_MIN, 0), Ops());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stdout().empty());
  EXPECT_TRUE(r->stderr().empty());
  EXPECT_EQ(r->stdout_offset(), -1);
  EXPECT_EQ(r->stderr_offset(), INT64_MIN);
  EXPECT_FALSE(r->has_state());  // nothing was read to its end
}

TEST_F(ReadProcTest, DiscardEmptiesTheLogsAndEchoesOffsets) {
  Append(kStdoutLog, "lots of output");
  Append(kStderrLog, "and errors");
  v1::ProcReadRequest req = Request(4, 3, 0);
  req.set_discard(true);
  auto r = ReadProc(Context::Background(), req, Ops());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->stdout().empty());
  EXPECT_EQ(r->stdout_offset(), 4);
  EXPECT_EQ(r->stderr_offset(), 3);
  EXPECT_FALSE(r->has_state());
  EXPECT_EQ(LogSize(LogPath(kStdoutLog)), 0);
  EXPECT_EQ(LogSize(LogPath(kStderrLog)), 0);
  EXPECT_EQ(discarded_, 1);

  // Every pass empties the logs again.
  req.set_wait_ms(200);
  r = ReadProc(Context::Background(), req, Ops(), {.max_wait = 5000ms, .poll = 20ms});
  EXPECT_GT(discarded_, 3);

  Settle();
  req.set_wait_ms(0);
  r = ReadProc(Context::Background(), req, Ops());
  EXPECT_TRUE(r->has_state());
  EXPECT_EQ(finished_, 1);
}

TEST_F(ReadProcTest, Background) {
  Append(kStdoutLog, "output");
  v1::ProcReadRequest req = Request(2, 0, 5000);
  req.set_background(true);
  accept_background_ = true;
  auto r = ReadProc(Context::Background(), req, Ops());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->backgrounded());
  EXPECT_EQ(r->stdout_offset(), 2);
  EXPECT_TRUE(r->stdout().empty());
  EXPECT_FALSE(r->has_state());

  // Refused (the shell already ended): an ordinary read.
  accept_background_ = false;
  Settle();
  r = ReadProc(Context::Background(), req, Ops());
  EXPECT_FALSE(r->backgrounded());
  EXPECT_EQ(r->stdout(), "tput");
  EXPECT_TRUE(r->has_state());
}

TEST_F(ReadProcTest, TheContextEndsOnlyAWait) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  const auto start = steady::now();
  auto r = ReadProc(ctx, Request(0, 0, 5000), Ops(), {.max_wait = 5000ms, .poll = 10s});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(Canceled()));
  EXPECT_LT(steady::now() - start, 2s);

  auto [late, stop] = Context::WithTimeout(Context::Background(), 50ms);
  r = ReadProc(late, Request(0, 0, 5000), Ops());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(DeadlineExceeded()));
  stop();

  // A pass that reads something answers even on an ended context.
  Append(kStdoutLog, "x");
  r = ReadProc(ctx, Request(0, 0, 5000), Ops());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdout(), "x");
}

// Readers follow a command that writes while they read; output written
// after settling (by processes it left behind) lies past the final end and
// never reaches them.
TEST_F(ReadProcTest, ConcurrentReadersStopAtTheFinalEnd) {
  std::string written;
  for (int i = 0; i < 2000; ++i) written += "line " + std::to_string(i) + " " + std::string(i % 300, '.') + "\n";
  std::jthread command([&] {
    for (size_t at = 0; at < written.size(); at += 7919) {
      Append(kStdoutLog, std::string_view(written).substr(at, 7919));
      if (at % 3 == 0) Append(kStderrLog, "e");
      std::this_thread::sleep_for(1ms);  // readers catch up and wait in between
    }
    Settle();
    Append(kStdoutLog, "LEFT BEHIND");
  });
  std::vector<std::string> got(4);
  std::vector<std::jthread> readers;
  for (auto& out : got) {
    readers.emplace_back([&, this] {
      int64_t o = 0, e = 0;
      for (;;) {
        auto r = ReadProc(Context::Background(), Request(o, e, 1000), Ops(), {.max_wait = 1000ms, .poll = 5ms});
        ASSERT_TRUE(r.has_value());
        out += r->stdout();
        o = r->stdout_offset();
        e = r->stderr_offset();
        if (r->has_state()) return;
      }
    });
  }
  readers.clear();
  for (const auto& out : got) EXPECT_EQ(out, written);
  EXPECT_EQ(finished_, 4);
}

TEST(ProcExitOf, Table) {
  const v1::ProcExit none = ProcExitOf(std::nullopt);
  EXPECT_FALSE(none.code_known());
  EXPECT_EQ(none.code(), 0);
  struct Case {
    uint32_t code;
    int32_t want;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{255, 255}, Case{0x7FFFFFFF, INT32_MAX},
                       Case{0x80000000u, INT32_MIN}, Case{0xC000013Au, -1073741510}, Case{0xFFFFFFFFu, -1}}) {
    const v1::ProcExit e = ProcExitOf(c.code);
    EXPECT_TRUE(e.code_known());
    EXPECT_EQ(e.code(), c.want) << c.code;
    EXPECT_FALSE(e.timed_out());
    EXPECT_FALSE(e.stopped());
    EXPECT_TRUE(e.signal().empty());
  }
}

}  // namespace
}  // namespace tessary::worksyncwire
