// The loopback gate against real clients on loopback: libcurl through the
// node's HTTP client, raw sockets for the requests a library would not
// send, and the real tqx for the whole road.
#include "backend/cmd/tessary-node/gate/gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/internal/gate/protocol.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "backend/platform/root_testing.h"

namespace tessary::node {
namespace {

namespace cv = ::tessary::computer::v1;
namespace gp = ::tessary::gate;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ---- a runtime manager that reports what the test scripts -------------------

class ScriptedRuntime : public RuntimeManager {
 public:
  RuntimeStatus Progress() override { return {"pending"}; }
  void Kick() override {}
  void Run(const Context& ctx) override { ctx.Wait(); }
  std::string Current() override { return {}; }
  std::string Version() override { return {}; }

  // Reports each of `steps`, one after each release(), then gives `outcome`
  // (or waits for the context when there is none).
  void Script(std::vector<RuntimeStatus> steps, std::optional<Result<std::string>> outcome) {
    std::lock_guard lk(mu_);
    steps_ = std::move(steps);
    outcome_ = std::move(outcome);
    released_ = 0;
  }
  void release(int n = 1) {
    std::lock_guard lk(mu_);
    released_ += n;
    cv_.notify_all();
  }

  Result<std::string> Ready(const Context& ctx, const std::function<void(const RuntimeStatus&)>& report) override {
    calls.fetch_add(1);
    auto wake = ctx.AfterFunc([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    for (size_t i = 0; i < steps_.size(); ++i) {
      cv_.wait(lk, [&] { return released_ > static_cast<int>(i) || ctx.Done(); });
      if (ctx.Done()) return Ended(ctx);
      RuntimeStatus st = steps_[i];
      lk.unlock();
      report(st);
      lk.lock();
    }
    if (outcome_) return *outcome_;
    cv_.wait(lk, [&] { return ctx.Done(); });
    return Ended(ctx);
  }

  std::atomic<int> calls{0};
  std::atomic<int> cancelled{0};

 private:
  Result<std::string> Ended(const Context& ctx) {
    cancelled.fetch_add(1);
    return Fail(*ctx.Err());
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RuntimeStatus> steps_;
  std::optional<Result<std::string>> outcome_ = Result<std::string>("/cache/runtime/1.0.0");
  int released_ = 0;
};

// ---- a raw HTTP client --------------------------------------------------------

class Raw {
 public:
  explicit Raw(uint16_t port, const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    error_ = connected_ ? 0 : errno;
  }
  ~Raw() { Close(); }
  bool connected() const { return connected_; }
  int error() const { return error_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Reads until `needle` shows up, the stream ends or the limit passes;
  // everything read so far.
  std::string ReadUntil(std::string_view needle, std::chrono::milliseconds limit = 10s) {
    auto until = Clock::now() + limit;
    while (got_.find(needle) == std::string::npos && !eof_) {
      if (!ReadSome(until)) break;
    }
    return got_;
  }
  std::string ReadAll(std::chrono::milliseconds limit = 10s) {
    auto until = Clock::now() + limit;
    while (!eof_ && ReadSome(until)) {
    }
    return got_;
  }
  bool eof() const { return eof_; }

 private:
  bool ReadSome(Clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  int error_ = 0;
  bool eof_ = false;
  std::string got_;
};

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // de-chunked
  bool complete = false;                       // the body ended properly
};

Answer Parse(const std::string& raw) {
  Answer a;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return a;
  a.status = std::atoi(raw.c_str() + 9);
  size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers[name] = value;
    pos = eol + 2;
  }
  std::string rest = raw.substr(end + 4);
  if (a.headers.count("transfer-encoding") != 0) {
    size_t p = 0;
    for (;;) {
      size_t eol = rest.find("\r\n", p);
      if (eol == std::string::npos) break;
      size_t n = std::stoul(rest.substr(p, eol - p), nullptr, 16);
      if (n == 0) {
        a.complete = rest.compare(eol, 4, "\r\n\r\n") == 0;
        break;
      }
      if (eol + 2 + n + 2 > rest.size()) break;
      a.body += rest.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
  } else if (a.headers.count("content-length") != 0) {
    size_t n = std::stoul(a.headers["content-length"]);
    a.body = rest.substr(0, n);
    a.complete = rest.size() >= n;
  } else {
    a.body = rest;
  }
  return a;
}

std::string Post(std::string_view path, std::string_view body, std::string_view extra = {}) {
  return StrCat("POST ", path, " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ", body.size(), "\r\n", extra,
                "\r\n", body);
}

// ---- the fixture --------------------------------------------------------------

class GateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [c, cancel] = Context::WithCancel(Context::Background());
    ctx_ = c;
    cancel_ = cancel;
  }
  void TearDown() override { cancel_(); }

  // Opens a gate whose run route records each request and answers `answer`.
  LoopbackGate& Open(GateOptions opts = {}) {
    CloudRunFunc run = [this](const Context& ctx, const cv::CloudRunRequest& req) -> Result<cv::CloudRunResponse> {
      bool hold, echo;
      std::optional<Error> fail;
      cv::CloudRunResponse r;
      {
        // The test may change these while a client it started (tqx) runs.
        std::lock_guard lk(mu_);
        seen_.push_back(req);
        hold = hold_;
        echo = echo_;
        fail = fail_;
        r = answer_;
      }
      if (hold) {
        runs_waiting_.fetch_add(1);
        ctx.Wait();
        runs_cancelled_.fetch_add(1);
        return Fail(*ctx.Err());
      }
      if (fail) return Fail(*fail);
      if (echo) {
        std::string joined;
        for (const auto& a : req.args()) joined += (joined.empty() ? "" : " ") + a;
        r.set_stdout(joined + "\n");
      }
      return r;
    };
    auto g = OpenGate(ctx_, run, runtime_, opts);
    EXPECT_TRUE(g.has_value()) << (g ? "" : g.error().Text());
    gate_ = std::move(*g);
    std::string url = gate_->URL();
    secret_ = url.substr(url.rfind('/') + 1);
    return *gate_;
  }
  std::string RunPath() const { return "/" + secret_; }
  std::string RuntimePath() const { return "/" + secret_ + "/runtime"; }

  Answer Exchange(const std::string& request) {
    Raw r(gate_->Port());
    EXPECT_TRUE(r.connected());
    r.Send(request);
    return Parse(r.ReadAll());
  }
  // Changes what the run route does, under the lock its handler takes.
  template <class F>
  void Set(F f) {
    std::lock_guard lk(mu_);
    f();
  }
  std::vector<cv::CloudRunRequest> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  // Waits until `pred` holds, up to a few seconds.
  template <class P>
  bool Eventually(P pred, std::chrono::milliseconds limit = 10s) {
    auto until = Clock::now() + limit;
    while (!pred()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  Context ctx_;
  CancelFunc cancel_;
  ScriptedRuntime runtime_;
  std::unique_ptr<LoopbackGate> gate_;
  std::string secret_;
  std::mutex mu_;
  std::vector<cv::CloudRunRequest> seen_;
  cv::CloudRunResponse answer_;
  std::optional<Error> fail_;
  bool hold_ = false;
  bool echo_ = false;
  std::atomic<int> runs_waiting_{0};
  std::atomic<int> runs_cancelled_{0};
};

TEST_F(GateTest, AddressIsLoopbackWithAFreshSecret) {
  LoopbackGate& g = Open();
  std::smatch m;
  std::string url = g.URL();
  ASSERT_TRUE(std::regex_match(url, m, std::regex("^http://127\\.0\\.0\\.1:([0-9]+)/([A-Z2-7]{26})$"))) << url;
  EXPECT_EQ(std::stoi(m[1]), g.Port());

  auto second = OpenGate(ctx_, nullptr, runtime_);
  ASSERT_TRUE(second.has_value());
  std::string other = (*second)->URL();
  EXPECT_NE(other.substr(other.rfind('/')), url.substr(url.rfind('/')));
  EXPECT_NE((*second)->Port(), g.Port());

  // Bound to 127.0.0.1 alone: another loopback address finds nobody.
  Raw elsewhere(g.Port(), "127.0.0.2");
  EXPECT_FALSE(elsewhere.connected());
  EXPECT_EQ(elsewhere.error(), ECONNREFUSED);

  // Secrets take each character from the alphabet, and differ.
  auto a = NewGateSecret(), b = NewGateSecret();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), gp::kSecretLength);
  EXPECT_EQ(a->find_first_not_of(gp::kSecretAlphabet), std::string::npos);
  EXPECT_NE(*a, *b);
}

TEST_F(GateTest, RunPassesTheRequestToTheCloudAndAnswersItsReply) {
  Open();
  Set([&] { answer_.set_stdout("out <&>"); });
  Set([&] { answer_.set_stderr("err"); });
  Set([&] { answer_.set_exit_code(-3); });
  httpclient::Client client({});
  struct Case {
    std::string body;
    std::string task;
    std::vector<std::string> args;
    std::string directory;
  };
  const std::vector<Case> cases = {
      {R"({"task":"t","args":["a","b"],"directory":"C:\\work\\x"})", "t", {"a", "b"}, "C:/work/x"},
      {R"({"task":"t","args":null,"directory":"/home/u/./p/../q"})", "t", {}, "/home/u/q"},
      {R"({"task":"t","directory":"  rel\\dir  "})", "t", {}, "rel/dir"},
      // Clean refuses these; only its text counts.
      {R"({"task":"t","directory":"\\\\server\\share"})", "t", {}, ""},
      {R"({"task":"t","directory":""})", "t", {}, ""},
      {R"({"task":"t","directory":"a\u0000b"})", "t", {}, ""},
      // Key case and unknown keys do not matter; nor does what follows the
      // first value.
      {R"({"TASK":"T","Args":["x"],"more":{"deep":[1]}} and then {"task":"other"})", "T", {"x"}, ""},
      {R"({"args":["",null,"with space"]})", "", {"", "", "with space"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    httpclient::Request req;
    req.method = "POST";
    req.url = gate_->URL();
    req.body = c.body;
    req.headers = {{"Content-Type", "application/json"}};
    auto got = client.Do(ctx_, req);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "{\"stdout\":\"out \\u003c\\u0026\\u003e\",\"stderr\":\"err\",\"exit_code\":-3}\n");
    auto s = seen();
    ASSERT_FALSE(s.empty());
    const auto& r = s.back();
    EXPECT_EQ(r.task(), c.task);
    EXPECT_EQ(std::vector<std::string>(r.args().begin(), r.args().end()), c.args);
    EXPECT_EQ(r.directory(), c.directory);
  }
  // A query is not part of the path.
  Answer q = Exchange(Post(RunPath() + "?x=1", "{}"));
  EXPECT_EQ(q.status, 200);
}

TEST_F(GateTest, AnEmptyReplyStillCarriesAllThreeKeys) {
  Open();
  Answer a = Exchange(Post(RunPath(), R"({"task":"t"})"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{\"stdout\":\"\",\"stderr\":\"\",\"exit_code\":0}\n");
  // The handler sets no content type of its own; the connection closes.
  EXPECT_EQ(a.headers.count("content-type"), 0u);
  EXPECT_EQ(a.headers["connection"], "close");
}

TEST_F(GateTest, RouterAnswersOutsideTheTwoRoutes) {
  Open();
  std::string wrong = secret_;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {StrCat("GET ", RunPath(), " HTTP/1.1\r\nHost: x\r\n\r\n"), 405},
      {StrCat("GET ", RuntimePath(), " HTTP/1.1\r\nHost: x\r\n\r\n"), 405},
      {StrCat("PUT ", RunPath(), " HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"), 405},
      {Post(RunPath() + "/", "{}"), 404},
      {Post(RuntimePath() + "/", "{}"), 404},
      {Post("/" + wrong, "{}"), 404},
      {Post("/" + wrong + "/runtime", "{}"), 404},
      {Post("/" + secret_.substr(0, 25), "{}"), 404},
      {Post("/" + secret_ + "X", "{}"), 404},
      {Post("/", "{}"), 404},
      {Post("/runtime", "{}"), 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    Answer a = Exchange(c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.status == 404 ? kGateNotFoundBody : kGateMethodNotAllowedBody);
    EXPECT_EQ(a.headers["content-type"], gp::kPlainContentType);
  }
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(runtime_.calls.load(), 0);
  // A request that is no HTTP is answered 400 and closed.
  Answer junk = Exchange("\x01\x02 nonsense\r\n\r\n");
  EXPECT_EQ(junk.status, 400);
}

TEST_F(GateTest, BodiesThatDoNotDecodeAreBadRequests) {
  Open();
  const std::string big(gp::kMaxRunRequest, 'a');
  const std::vector<std::string> bodies = {
      "",
      "not json",
      "[1,2]",
      "\"text\"",
      R"({"task":1})",
      R"({"args":"a"})",
      R"({"args":[1]})",
      R"({"directory":["x"]})",
      R"({"task":"t")",
      // The first value runs past the limit.
      StrCat(R"({"task":")", big, R"("})"),
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    Answer a = Exchange(Post(RunPath(), body));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "bad request\n");
    EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8");
    EXPECT_EQ(a.headers["x-content-type-options"], "nosniff");
  }
  EXPECT_TRUE(seen().empty());

  // A first object within the limit runs, however much follows it; the
  // answer is read whole although the rest was never taken.
  Answer a = Exchange(Post(RunPath(), StrCat(R"({"task":"t"})", big, big)));
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.complete);
  // An announced length is no promise: the gate never sets memory aside
  // for it, and reads no more than the limit.
  Answer huge = Exchange(StrCat("POST ", RunPath(), " HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999\r\n\r\n",
                                R"({"task":"huge"})", big));
  EXPECT_EQ(huge.status, 200);
  // A chunked body is read as well.
  Answer chunked = Exchange(StrCat("POST ", RunPath(),
                                   " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                   "5\r\n{\"tas\r\n7\r\nk\":\"c\"}\r\n0\r\n\r\n"));
  EXPECT_EQ(chunked.status, 200);
  auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1].task(), "huge");
  EXPECT_EQ(s[2].task(), "c");
}

TEST_F(GateTest, ACloudFailureIsABadGatewayWithItsText) {
  Open();
  Set([&] { fail_ = RemoteError{std::string(gp::kOfflineCode), std::string(gp::kOfflineMessage)}.ToError(); });
  Answer a = Exchange(Post(RunPath(), R"({"task":"t"})"));
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, "computer_offline: not connected to Tessary\n");
  EXPECT_EQ(a.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(a.headers["x-content-type-options"], "nosniff");
}

TEST_F(GateTest, ExpectContinueGetsTheInterimAnswerFirst) {
  Open();
  Raw r(gate_->Port());
  std::string body = R"({"task":"t","args":["go"]})";
  r.Send(StrCat("POST ", RunPath(), " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: ", body.size(),
                "\r\n\r\n"));
  std::string got = r.ReadUntil("\r\n\r\n");
  ASSERT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_TRUE(seen().empty());
  r.Send(body);
  std::string all = r.ReadAll();
  Answer a = Parse(all.substr(got.size()));
  EXPECT_EQ(a.status, 200);
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].args(0), "go");
}

TEST_F(GateTest, RuntimeRouteWithAnInstalledRuntimeAnswersOneDirLine) {
  Open();
  runtime_.Script({}, Result<std::string>("/cache/runtime/1.2.3"));
  Answer a = Exchange(Post(RuntimePath(), ""));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "application/x-ndjson");
  EXPECT_TRUE(a.complete);
  EXPECT_EQ(a.body, "{\"dir\":\"/cache/runtime/1.2.3\"}\n");
}

TEST_F(GateTest, RuntimeRouteStreamsEachReportAtOnce) {
  Open();
  runtime_.Script({{"pending"}, {"downloading", 10, 100, 0}, {"waiting", 0, 0, 5}},
                  Result<std::string>(Fail(std::string(gp::kRuntimeOfflineError))));
  Raw r(gate_->Port());
  r.Send(Post(RuntimePath(), ""));
  // Each line arrives before the next one is even reported.
  runtime_.release();
  std::string got = r.ReadUntil("{\"status\":{\"state\":\"pending\"}}\n");
  EXPECT_NE(got.find("{\"status\":{\"state\":\"pending\"}}\n"), std::string::npos) << got;
  EXPECT_EQ(got.find("downloading"), std::string::npos);
  runtime_.release();
  got = r.ReadUntil("\"total\":100}}\n");
  EXPECT_NE(got.find("{\"status\":{\"state\":\"downloading\",\"received\":10,\"total\":100}}\n"), std::string::npos)
      << got;
  runtime_.release();
  Answer a = Parse(r.ReadAll());
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.complete);
  EXPECT_EQ(a.body, StrCat("{\"status\":{\"state\":\"pending\"}}\n",
                           "{\"status\":{\"state\":\"downloading\",\"received\":10,\"total\":100}}\n",
                           "{\"status\":{\"state\":\"waiting\",\"size\":5}}\n", "{\"error\":\"",
                           gp::kRuntimeOfflineError, "\"}\n"));
}

TEST_F(GateTest, AClientThatGoesAwayCancelsTheCall) {
  Open();
  Set([&] { hold_ = true; });
  {
    Raw r(gate_->Port());
    r.Send(Post(RunPath(), R"({"task":"t"})"));
    ASSERT_TRUE(Eventually([&] { return runs_waiting_.load() == 1; }));
    r.Close();
  }
  EXPECT_TRUE(Eventually([&] { return runs_cancelled_.load() == 1; }));

  // The same for a runtime wait, also when the client only ends its side.
  runtime_.Script({}, std::nullopt);
  Raw r(gate_->Port());
  r.Send(Post(RuntimePath(), ""));
  ASSERT_TRUE(Eventually([&] { return runtime_.calls.load() == 1; }));
  r.ShutdownWrite();
  EXPECT_TRUE(Eventually([&] { return runtime_.cancelled.load() == 1; }));
  // Nothing but the connection's close comes back.
  EXPECT_EQ(r.ReadAll(), "");
  EXPECT_TRUE(Eventually([&] { return gate_->OpenConnections() == 0; }));
}

TEST_F(GateTest, TheNodesEndClosesWaitingConnectionsWithoutAFinalLine) {
  Open();
  runtime_.Script({{"downloading", 1, 2, 0}}, std::nullopt);
  runtime_.release();
  Set([&] { hold_ = true; });
  Raw waiting(gate_->Port());
  waiting.Send(Post(RuntimePath(), ""));
  Raw running(gate_->Port());
  running.Send(Post(RunPath(), "{}"));
  std::string head = waiting.ReadUntil("}}\n");
  ASSERT_NE(head.find("downloading"), std::string::npos);
  ASSERT_TRUE(Eventually([&] { return runs_waiting_.load() == 1; }));

  cancel_();
  std::string rest = waiting.ReadAll();
  EXPECT_TRUE(waiting.eof());
  Answer a = Parse(rest);
  EXPECT_FALSE(a.complete);
  EXPECT_EQ(a.body, "{\"status\":{\"state\":\"downloading\",\"received\":1,\"total\":2}}\n");
  EXPECT_EQ(running.ReadAll(), "");
  EXPECT_TRUE(running.eof());
  EXPECT_TRUE(Eventually([&] { return runs_cancelled_.load() == 1; }));
  EXPECT_EQ(gate_->URL(), "");
  // The listener is gone too.
  EXPECT_TRUE(Eventually([&] { return !Raw(gate_->Port()).connected(); }));
}

TEST_F(GateTest, AConnectionWithoutARequestIsClosedAfterTheHeadTimeout) {
  GateOptions opts;
  opts.head_timeout = 300ms;
  Open(opts);
  Raw silent(gate_->Port());
  Raw partial(gate_->Port());
  partial.Send("POST /");
  auto start = Clock::now();
  EXPECT_EQ(silent.ReadAll(5s), "");
  EXPECT_TRUE(silent.eof());
  EXPECT_EQ(partial.ReadAll(5s), "");
  EXPECT_TRUE(partial.eof());
  auto took = Clock::now() - start;
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 5s);
  // A head sent in pieces within the time is served.
  Raw slow(gate_->Port());
  slow.Send("POST /");
  std::this_thread::sleep_for(50ms);
  slow.Send(secret_ + " HTTP/1.1\r\n");
  std::this_thread::sleep_for(50ms);
  slow.Send("Content-Length: 2\r\n\r\n{}");
  EXPECT_EQ(Parse(slow.ReadAll()).status, 200);
}

TEST_F(GateTest, ConnectionsWithoutTheSecretAreCappedAndTheOldestMakesRoom) {
  GateOptions opts;
  opts.max_unadmitted = 4;
  opts.crowded_unadmitted = 100;  // no crowded time-out here
  Open(opts);
  std::vector<std::unique_ptr<Raw>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<Raw>(gate_->Port()));
    // In order, so that which one is the oldest is known.
    ASSERT_TRUE(Eventually([&] { return gate_->OpenConnections() == static_cast<size_t>(i + 1); }));
  }
  // A newer connection closes the oldest one and stays.
  Raw newer(gate_->Port());
  EXPECT_EQ(idle[0]->ReadAll(5s), "");
  EXPECT_TRUE(idle[0]->eof());
  EXPECT_EQ(gate_->RefusedConnections(), 1u);
  ASSERT_TRUE(Eventually([&] { return gate_->OpenConnections() == 4; }));

  // With the cap held by idle connections a real call still gets through:
  // it closes the next oldest, and once it showed the secret it no longer
  // counts.
  Answer a = Exchange(Post(RunPath(), "{}"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(idle[1]->ReadAll(5s), "");
  EXPECT_TRUE(idle[1]->eof());
  EXPECT_EQ(gate_->RefusedConnections(), 2u);
  ASSERT_TRUE(Eventually([&] { return gate_->OpenConnections() == 3; }));

  // Admitted connections do not count: a waiting runtime request leaves
  // room for another.
  runtime_.Script({}, std::nullopt);
  Raw admitted(gate_->Port());
  admitted.Send(Post(RuntimePath(), ""));
  ASSERT_TRUE(Eventually([&] { return runtime_.calls.load() == 1; }));
  Raw fourth(gate_->Port());
  ASSERT_TRUE(Eventually([&] { return gate_->OpenConnections() == 5; }));
  EXPECT_EQ(gate_->RefusedConnections(), 2u);
  EXPECT_FALSE(idle[2]->eof());
}

TEST_F(GateTest, ACrowdedGateGivesIdleConnectionsAShortHeadTime) {
  GateOptions opts;
  opts.max_unadmitted = 8;
  opts.crowded_unadmitted = 3;
  opts.crowded_head_timeout = 200ms;
  Open(opts);
  std::vector<std::unique_ptr<Raw>> idle;
  auto start = Clock::now();
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<Raw>(gate_->Port()));
    ASSERT_TRUE(Eventually([&] { return gate_->OpenConnections() == static_cast<size_t>(i + 1); }));
  }
  // The oldest goes at its short time, long before its head time-out; the
  // gate is no longer crowded then, and the others keep the long one.
  EXPECT_EQ(idle[0]->ReadAll(10s), "");
  EXPECT_TRUE(idle[0]->eof());
  EXPECT_GE(Clock::now() - start, 150ms);
  EXPECT_GE(gate_->RefusedConnections(), 1u);
  EXPECT_EQ(Exchange(Post(RunPath(), "{}")).status, 200);
}

// ---- the whole road with the real tqx ------------------------------------------

struct Ran {
  int code = -1;
  std::string out, err;
};

Ran RunTqx(const std::string& dir, const std::vector<std::string>& env, const std::vector<std::string>& args) {
  const char* build = std::getenv("TESSARY_BUILD_DIR");
  std::string tqx = StrCat(build != nullptr ? build : "", "/backend/cmd/tqx/tqx");
  std::string cmd = "cd '" + dir + "' && env -i";
  for (const auto& e : env) cmd += " '" + e + "'";
  cmd += " '" + tqx + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " >'" + dir + "/.out' 2>'" + dir + "/.err'";
  Ran r;
  int st = std::system(cmd.c_str());
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  auto slurp = [](const std::string& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    std::string s;
    if (f == nullptr) return s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
    return s;
  };
  r.out = slurp(dir + "/.out");
  r.err = slurp(dir + "/.err");
  return r;
}

TEST_F(GateTest, TqxReachesTheCloudAndTheRuntimeThroughTheGate) {
  const char* build = std::getenv("TESSARY_BUILD_DIR");
  // ctest names the build folder, whose tqx the build made first.
  if (build == nullptr) GTEST_SKIP() << "TESSARY_BUILD_DIR is not set";
  ASSERT_TRUE(std::filesystem::exists(StrCat(build, "/backend/cmd/tqx/tqx")));
  Open();
  platform::testing::TempTree tree;
  Set([&] { echo_ = true; });
  Set([&] { answer_.set_stderr("from the cloud\n"); });
  Set([&] { answer_.set_exit_code(7); });
  std::vector<std::string> env = {StrCat("TESSARY_NODE=", gate_->URL()), "TESSARY_TASK=task-1"};
  Ran r = RunTqx(tree.Path(), env, {"echo", "hello world"});
  EXPECT_EQ(r.code, 7) << r.err;
  EXPECT_EQ(r.out, "echo hello world\n");
  EXPECT_EQ(r.err, "from the cloud\n");
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].task(), "task-1");
  EXPECT_EQ(seen()[0].directory(), computerspec::Clean(tree.Path()).first);

  Set([&] { fail_ = RemoteError{std::string(gp::kOfflineCode), std::string(gp::kOfflineMessage)}.ToError(); });
  r = RunTqx(tree.Path(), env, {"x"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tqx: computer_offline: not connected to Tessary\n");

  // tqx python waits on the runtime route and runs the interpreter it names.
  tree.File("runtime/1.0.0/" + std::string(gp::kInterpreterPath), "#!/bin/sh\necho \"py $*\"\nexit 4\n");
  ::chmod(tree.At("runtime/1.0.0/" + std::string(gp::kInterpreterPath)).c_str(), 0755);
  runtime_.Script({{"downloading", 0, 4 << 20, 0}}, Result<std::string>(tree.At("runtime/1.0.0")));
  runtime_.release();
  r = RunTqx(tree.Path(), {StrCat("TESSARY_NODE=", gate_->URL()), "PATH=/usr/bin:/bin"}, {"python", "-c", "x"});
  EXPECT_EQ(r.code, 4) << r.err;
  EXPECT_EQ(r.out, "py -c x\n");
  EXPECT_NE(r.err.find("tqx: the Tessary runtime is ready"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tessary::node
