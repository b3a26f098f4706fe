// Tests of the JSON-lines logger, through a real pipe.
#include "backend/pkg/log/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <thread>

#include "backend/pkg/json/json.h"

namespace tessary::log {
namespace {

// A pipe whose write end a Logger uses; Drain reads what was written.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    r_ = fds[0];
    w_ = fds[1];
  }
  ~Pipe() {
    CloseWrite();
    if (r_ >= 0) close(r_);
  }
  int WriteEnd() const { return w_; }
  void CloseWrite() {
    if (w_ >= 0) close(w_);
    w_ = -1;
  }
  void CloseRead() {
    close(r_);
    r_ = -1;
  }
  // Everything written until the write end is closed.
  std::string Drain() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = read(r_, buf, sizeof buf);
      if (n > 0) out.append(buf, n);
      else if (n == 0 || errno != EINTR) break;
    }
    return out;
  }

 private:
  int r_ = -1, w_ = -1;
};

std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = s.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(s.substr(start, nl - start));
  EXPECT_EQ(start, s.size()) << "text after the last newline";
  return lines;
}

// Sets TZ for the test's duration.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LoggerTest, RecordLayout) {
  Pipe p;
  {
    Logger l(p.WriteEnd());
    l.Warn("读取失败 <x>", {Err(Error::New("boom & bust")), {"path", "C:/a"}, {"count", 3}, {"obj", {{"k", true}}}});
    l.Error("node stopped");
    l.Fatal("--server is required", {{"zeta", 1}, {"alpha", 2}});
  }
  p.CloseWrite();
  auto lines = Lines(p.Drain());
  ASSERT_EQ(lines.size(), 3u);
  const std::string head = R"re(\{"level":"(warn|error|fatal)","component":"tessary-node","version":"1\.0\.5",)re";
  const std::string time_re = R"("time":"[-0-9T:+Z]+",)";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(head + R"("error":"boom \\u0026 bust","path":"C:/a","count":3,"obj":\{"k":true\},)" +
                           time_re + R"("message":"读取失败 \\u003cx\\u003e"\})")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], std::regex(head + time_re + R"("message":"node stopped"\})"))) << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex(head + R"("zeta":1,"alpha":2,)" + time_re + R"("message":"--server is required"\})")))
      << lines[2];
  const char* levels[] = {"warn", "error", "fatal"};
  for (int i = 0; i < 3; ++i) {
    auto v = json::ParseFirst(lines[i]);
    ASSERT_TRUE(v) << lines[i];
    EXPECT_EQ((*v)["level"], levels[i]);
  }
}

TEST(LoggerTest, TimeIsLocalRfc3339) {
  struct Case {
    const char* tz;
    std::string offset;
    long offset_seconds;
  };
  // POSIX zone strings need no zone database; their sign is west-positive.
  const Case cases[] = {
      {"UTC0", "Z", 0},
      {"XST-05:30", "+05:30", 5 * 3600 + 30 * 60},
      {"YST+03", "-03:00", -3 * 3600},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    Pipe p;
    // The logger's clock: time(2) may read a coarser clock that lags it.
    auto now = [] {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      return ts.tv_sec;
    };
    time_t before = now();
    Logger(p.WriteEnd()).Warn("m");
    time_t after = now();
    p.CloseWrite();
    auto v = json::ParseFirst(p.Drain());
    ASSERT_TRUE(v);
    std::string t = (*v)["time"];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(t, m, std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(Z|[+-]\d\d:\d\d))")))
        << c.tz << ": " << t;
    EXPECT_EQ(m[7].str(), c.offset) << c.tz;
    struct tm tm = {};
    tm.tm_year = std::stoi(m[1]) - 1900;
    tm.tm_mon = std::stoi(m[2]) - 1;
    tm.tm_mday = std::stoi(m[3]);
    tm.tm_hour = std::stoi(m[4]);
    tm.tm_min = std::stoi(m[5]);
    tm.tm_sec = std::stoi(m[6]);
    time_t at = timegm(&tm) - c.offset_seconds;
    EXPECT_GE(at, before) << t;
    EXPECT_LE(at, after) << t;
  }
}

TEST(LoggerTest, ConcurrentRecordsStayWhole) {
  constexpr int kThreads = 8, kRecords = 1000;
  Pipe p;
  std::string out;
  std::thread reader([&] { out = p.Drain(); });
  {
    Logger l(p.WriteEnd());
    // Every tenth record is larger than PIPE_BUF, where the kernel no
    // longer keeps concurrent writes apart.
    const std::string big(6000, 'x');
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kRecords; ++i) {
          FieldList f = {{"thread", t}, {"seq", i}};
          if (i % 10 == 0) f.push_back({"pad", big});
          l.Warn("record", f);
        }
      });
    }
  }
  p.CloseWrite();
  reader.join();
  auto lines = Lines(out);
  ASSERT_EQ(lines.size(), size_t{kThreads * kRecords});
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    auto v = json::ParseFirst(line);
    ASSERT_TRUE(v) << line.substr(0, 200);
    json::Fields f(*v);
    int t = *f.Int32("thread").value(), seq = *f.Int32("seq").value();
    ASSERT_EQ(seq, next[t]) << "thread " << t;  // one thread's records keep their order
    ++next[t];
    if (seq % 10 == 0) {
      EXPECT_EQ(f.String("pad").value()->size(), 6000u);
    }
  }
}

TEST(LoggerTest, ClosedReaderDropsRecords) {
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old);
  Pipe p;
  p.CloseRead();
  Logger l(p.WriteEnd());
  l.Warn("nobody reads this");  // returns: EPIPE drops the record
  l.Error("nor this");
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(LoggerTest, FromContext) {
  auto bg = Context::Background();
  EXPECT_EQ(FromContext(bg), Logger::Discard());

  Pipe p;
  auto logger = std::make_shared<const Logger>(p.WriteEnd());
  Context with = WithLogger(bg, logger);
  EXPECT_EQ(FromContext(with), logger);

  static const char other_key = 0;
  auto [cancelable, cancel] = Context::WithCancel(with);
  auto [timed, stop_timer] = Context::WithTimeout(cancelable, std::chrono::hours(1));
  Context valued = Context::WithValue(timed, &other_key, std::make_shared<int>(1));
  Context detached = Context::WithoutCancel(valued);
  for (const Context& c : {cancelable, timed, valued, detached}) {
    EXPECT_EQ(FromContext(c), logger);
  }
  cancel();
  EXPECT_EQ(FromContext(valued), logger);
  EXPECT_EQ(FromContext(detached), logger);

  // A nearer logger wins for its subtree only.
  auto inner = std::make_shared<const Logger>(p.WriteEnd());
  Context shadowed = WithLogger(detached, inner);
  EXPECT_EQ(FromContext(Context::WithoutCancel(shadowed)), inner);
  EXPECT_EQ(FromContext(detached), logger);
  stop_timer();

  // Records through the found logger reach its descriptor.
  FromContext(detached)->Warn("via context");
  p.CloseWrite();
  auto lines = Lines(p.Drain());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("message":"via context")"), std::string::npos);
}

}  // namespace
}  // namespace tessary::log
