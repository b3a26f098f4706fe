// Small-request round trips between two peers over loopback, beside the raw
// syscall loop: a blocking TCP ping-pong of the same size on loopback.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "backend/internal/protocol/worksyncwire/peer.h"
#include "backend/pkg/wsconn/loopback.h"

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;

void Percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}

void BM_PeerRoundTrip(benchmark::State& state) {
  auto pair = wsconn::ConnectLoopback();
  if (!pair) {
    state.SkipWithError(pair.error().Text().c_str());
    return;
  }
  auto echo = [](const Context&, std::string_view, std::string_view payload) -> worksyncwire::Reply {
    auto m = std::make_unique<worksync::v1::Error>();
    m->ParseFromString(std::string(payload));
    return m;
  };
  worksyncwire::Peer server(Context::Background(), std::move(pair->server), echo);
  worksyncwire::Peer client(Context::Background(), std::move(pair->client),
                            [](const Context&, std::string_view, std::string_view) -> worksyncwire::Reply {
                              return nullptr;
                            });
  std::jthread srun([&] { (void)server.Run(); });
  std::jthread crun([&] { (void)client.Run(); });
  worksync::v1::Error req, reply;
  req.set_code("ping");
  req.set_message(std::string(40, 'x'));
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!client.Call(Context::Background(), "echo", req, &reply)) state.SkipWithError("call failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Percentiles(state, us);
  client.Close();
  server.Close();
}

void BM_RawTcpPingPong(benchmark::State& state) {
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  listen(lfd, 1);
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  int cfd = socket(AF_INET, SOCK_STREAM, 0);
  connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int sfd = accept(lfd, nullptr, nullptr);
  int one = 1;
  setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(sfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  constexpr size_t kSize = 64;
  std::jthread echo([sfd] {
    char buf[kSize];
    for (;;) {
      ssize_t n = recv(sfd, buf, kSize, MSG_WAITALL);
      if (n <= 0 || send(sfd, buf, n, 0) != n) return;
    }
  });
  char buf[kSize] = {};
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = Clock::now();
    send(cfd, buf, kSize, 0);
    recv(cfd, buf, kSize, MSG_WAITALL);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Percentiles(state, us);
  shutdown(cfd, SHUT_RDWR);
  close(cfd);
  echo.join();
  close(sfd);
  close(lfd);
}

BENCHMARK(BM_RawTcpPingPong)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_PeerRoundTrip)->UseRealTime()->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
