// A command's no-op call through the loopback gate: BM_GateRoundTrip posts
// a run body to the real gate in this process, whose cloud call answers at
// once (no cloud at all), over a fresh loopback connection each time, and
// reads the answer to the end of the stream the gate closes. Its reference,
// BM_RawHttpRoundTrip, is the same client against a bare responder thread
// that reads the request, writes a fixed 200 answer of the same size and
// closes: the floor of one connection, one request and one answer.
//
// Each request's latency runs from socket(2) to the client's close(2); the
// p50_us and p99_us counters are the ones that count. Every answer must be
// the expected 200, or the benchmark fails.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/cmd/tessary-node/gate/gate.h"
#include "backend/pkg/errors/strcat.h"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;

// A run body as tqx sends it.
constexpr std::string_view kBody = R"({"task":"t-1","args":["echo","hi"],"directory":"/home/user/project"})";
// What the gate answers for an empty reply; the reference sends the same.
constexpr std::string_view kAnswerBody = "{\"stdout\":\"\",\"stderr\":\"\",\"exit_code\":0}\n";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "gate_bench: %s\n", why.c_str());
  std::exit(1);
}

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

// Only the run route is used; the runtime route would find nothing.
class NoRuntime : public node::RuntimeManager {
 public:
  node::RuntimeStatus Progress() override { return {"off"}; }
  void Kick() override {}
  void Run(const Context& ctx) override { ctx.Wait(); }
  std::string Current() override { return {}; }
  std::string Version() override { return {}; }
  Result<std::string> Ready(const Context&, const std::function<void(const node::RuntimeStatus&)>&) override {
    return Fail("no runtime here");
  }
};

// One request on a fresh connection to 127.0.0.1:port, read to the end;
// the whole answer.
std::string Exchange(uint16_t port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) Die(StrCat("socket: ", std::strerror(errno)));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die(StrCat("connect: ", std::strerror(errno)));
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    Die("send");
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Die(StrCat("recv: ", std::strerror(errno)));
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

void Check(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 200 ") || !answer.ends_with(StrCat("\r\n\r\n", kAnswerBody)))
    Die(StrCat("unexpected answer: ", answer));
}

void Loop(benchmark::State& state, uint16_t port, const std::string& request) {
  std::vector<double> us;
  us.reserve(1 << 18);
  for (auto _ : state) {
    auto t0 = Clock::now();
    std::string answer = Exchange(port, request);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    Check(answer);
  }
  Percentiles(state, us);
}

std::string Post(std::string_view path) {
  return StrCat("POST ", path, " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: ",
                kBody.size(), "\r\n\r\n", kBody);
}

void BM_GateRoundTrip(benchmark::State& state) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  NoRuntime runtime;
  std::atomic<uint64_t> calls{0};
  node::CloudRunFunc run = [&calls](const Context&,
                                    const computer::v1::CloudRunRequest& req) -> Result<computer::v1::CloudRunResponse> {
    if (req.task() != "t-1" || req.args_size() != 2) return Fail("the request arrived changed");
    calls.fetch_add(1, std::memory_order_relaxed);
    return computer::v1::CloudRunResponse();
  };
  auto g = node::OpenGate(ctx, run, runtime);
  if (!g) Die(g.error().Text());
  std::string url = (*g)->URL();
  std::string request = Post(url.substr(url.rfind('/')));
  Loop(state, (*g)->Port(), request);
  if (calls.load() != static_cast<uint64_t>(state.iterations())) Die("not every request reached the cloud call");
  cancel();
  g->reset();
}

// Reads one request (head and Content-Length body), answers and closes.
void Respond(int lfd, std::atomic<bool>& stop) {
  const std::string answer =
      StrCat("HTTP/1.1 200 OK\r\nContent-Length: ", kAnswerBody.size(), "\r\nConnection: close\r\n\r\n", kAnswerBody);
  std::string got;
  char buf[4096];
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (stop.load()) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) continue;
    int one = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    got.clear();
    size_t want = std::string::npos;
    while (got.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      if (want == std::string::npos) {
        size_t end = got.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        size_t cl = got.find("Content-Length: ");
        want = end + 4 + (cl < end ? std::strtoul(got.c_str() + cl + 16, nullptr, 10) : 0);
      }
    }
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

void BM_RawHttpRoundTrip(benchmark::State& state) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 128) != 0) Die("listen");
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const uint16_t port = ntohs(a.sin_port);
  std::atomic<bool> stop{false};
  std::thread responder([&] { Respond(lfd, stop); });
  // The same path length as the gate's secret path.
  Loop(state, port, Post("/AAAAAAAAAAAAAAAAAAAAAAAAAA"));
  stop.store(true);
  int wake = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  (void)::connect(wake, reinterpret_cast<sockaddr*>(&a), sizeof a);
  responder.join();
  ::close(wake);
  ::close(lfd);
}

BENCHMARK(BM_RawHttpRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_GateRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
