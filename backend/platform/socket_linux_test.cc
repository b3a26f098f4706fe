// Loopback sockets against real connections: a read that times out, and the
// hang-up watch with a peer that sends, goes away, or stays.
#include "backend/platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>

#include "backend/platform/io.h"

namespace tessary::platform {
namespace {

using namespace std::chrono_literals;

// A connected pair over a real loopback listener: {accepted, client}.
std::pair<Fd, Fd> Connected() {
  auto l = ListenLoopback(4);
  EXPECT_TRUE(l) << l.error().Text();
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(l->port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto server = Accept(l->fd);
  EXPECT_TRUE(server) << server.error().Text();
  return {std::move(*server), std::move(client)};
}

TEST(Socket, ReceiveWithADeadline) {
  auto [server, client] = Connected();
  char buf[16];
  auto late = ReceiveSome(server.get(), buf, std::chrono::steady_clock::now() + 20ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().As<SystemError>()->code, ETIMEDOUT);
  ASSERT_TRUE(SendAll(client.get(), "hi"));
  auto got = ReceiveSome(server.get(), buf, std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string_view(buf, *got), "hi");
  client.reset();
  EXPECT_EQ(ReceiveSome(server.get(), buf).value_or(99), 0u);
}

TEST(HangupWatch, CallsOnceWhenThePeerGoesAndNeverAfterRemove) {
  auto watch = HangupWatch::Start();
  ASSERT_TRUE(watch) << watch.error().Text();
  auto [server, client] = Connected();
  std::atomic<int> calls{0};
  std::promise<void> gone;
  ASSERT_TRUE((*watch)->Add(server.get(), [&] {
    if (++calls == 1) gone.set_value();
  }));
  // Input while watched is dropped, and is no hang-up.
  ASSERT_TRUE(SendAll(client.get(), "ignored"));
  auto [other_server, other_client] = Connected();
  std::atomic<bool> other_called{false};
  ASSERT_TRUE((*watch)->Add(other_server.get(), [&] { other_called = true; }));
  client.reset();
  ASSERT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
  (*watch)->Remove(server.get());
  EXPECT_EQ(calls.load(), 1);
  // A socket removed before its peer goes is never called.
  (*watch)->Remove(other_server.get());
  other_client.reset();
  watch->reset();  // joins the watch's thread: nothing can be pending after it
  EXPECT_FALSE(other_called.load());
}

}  // namespace
}  // namespace tessary::platform
