// Loopback WebSocket pairs.
#include "backend/pkg/wsconn/loopback.h"

#include <future>

namespace tessary::wsconn {

Result<LoopbackPair> ConnectLoopback(const std::string& subprotocol) {
  std::promise<Result<std::unique_ptr<WebSocket>>> accepted;
  auto listener = Listener::Open("127.0.0.1", 0, [&](boost::asio::ip::tcp::socket s) {
    accepted.set_value(AcceptPlain(std::move(s), [&](const auto&) {
      AcceptDecision d;
      d.subprotocol = subprotocol;
      return d;
    }));
  });
  if (!listener) return Fail(listener.error());
  DialOptions opts;
  opts.host = "127.0.0.1";
  opts.port = std::to_string((*listener)->Port());
  opts.subprotocols = {subprotocol};
  auto client = DialPlain(opts);
  if (!client) return Fail(client.error());
  auto server = accepted.get_future().get();
  if (!server) return Fail(server.error());
  return LoopbackPair{std::move(*client), std::move(*server)};
}

}  // namespace tessary::wsconn
