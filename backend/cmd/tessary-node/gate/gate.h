// The loopback gate: a small HTTP server on 127.0.0.1, at a port the
// system picks and under a random 26-character secret path, through which
// the commands the node runs reach the cloud (POST /{secret}) and wait for
// the runtime (POST /{secret}/runtime). Its URL is what commands find in
// TESSARY_NODE; neither the URL nor the secret is ever logged.
//
// One thread accepts, one thread serves each connection (one request, then
// the connection closes). A connection that has not shown the secret must
// send its request head within GateOptions::head_timeout (a shorter time
// once the gate is crowded), and only GateOptions::max_unadmitted such
// connections are kept at once (a newer one closes the oldest), so a local
// process can neither tie up the node's descriptors nor keep a real call
// out. When the node's context ends the listener and every
// connection close at once and the handlers' contexts end.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "backend/cmd/tessary-node/gate/gate_http.h"
#include "backend/cmd/tessary-node/services.h"
#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"

namespace tessary::node {

class LoopbackGate : public Gate {
 public:
  ~LoopbackGate() override;  // closes like the context's end and joins every thread
  LoopbackGate(const LoopbackGate&) = delete;
  LoopbackGate& operator=(const LoopbackGate&) = delete;

  // "http://127.0.0.1:{port}/{secret}"; empty once the gate has closed.
  std::string URL() override;
  uint16_t Port() const;

  // Connections open right now, and those closed before their head for
  // the cap or the crowded time-out; for tests.
  size_t OpenConnections() const;
  uint64_t RefusedConnections() const;

 private:
  friend Result<std::unique_ptr<LoopbackGate>> OpenGate(const Context&, CloudRunFunc, RuntimeManager&, GateOptions);
  struct Impl;
  explicit LoopbackGate(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Listens on 127.0.0.1:0, makes the secret and serves until `ctx` ends.
// Fails only when the listener cannot be opened.
Result<std::unique_ptr<LoopbackGate>> OpenGate(const Context& ctx, CloudRunFunc run, RuntimeManager& runtime,
                                       GateOptions opts = {});

// A fresh secret: kSecretLength characters of the base32 alphabet, each from
// the low five bits of one byte of getrandom(2).
Result<std::string> NewGateSecret();

}  // namespace tessary::node
