// A connected pair of WebSockets over 127.0.0.1, for tests and benchmarks.
#pragma once

#include <memory>
#include <string>

#include "backend/pkg/wsconn/websocket.h"

namespace tessary::wsconn {

struct LoopbackPair {
  std::unique_ptr<WebSocket> client, server;
};

// Listens on an ephemeral loopback port, dials it and accepts, agreeing
// on `subprotocol`.
Result<LoopbackPair> ConnectLoopback(const std::string& subprotocol = "tessary-computer.v5");

}  // namespace tessary::wsconn
