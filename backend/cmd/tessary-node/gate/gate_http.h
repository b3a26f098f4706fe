// One exchange of the loopback gate: reads a request from a connection's
// byte stream, routes it on method and exact path, runs the run or runtime
// handler and writes the answer. The stream is an interface so that the
// socket server (gate.h) and the fuzzer feed the same code; every
// connection carries exactly one exchange and is closed after it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/cmd/tessary-node/services.h"
#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"

namespace tessary::node {

// The router's own answers outside the two routes.
inline constexpr std::string_view kGateNotFoundBody = "404 page not found\n";
inline constexpr std::string_view kGateMethodNotAllowedBody = "405 method not allowed\n";
inline constexpr std::string_view kGateMalformedBody = "400 Bad Request\n";
// The one method the routes take.
inline constexpr std::string_view kGateMethod = "POST";

// Limits of the gate's connections; tests shrink the waits.
struct GateOptions {
  // A connection must have sent its whole request head within this time.
  std::chrono::milliseconds head_timeout{60'000};
  // Longest request head (request line and headers).
  size_t head_limit = 64u << 10;
  // Connections that have not yet shown the secret. When one more arrives
  // the oldest of them is closed, so no local process can keep a real call
  // out by holding connections open.
  size_t max_unadmitted = 64;
  // From this many such connections on the gate is crowded, and each of
  // them must have sent its head within crowded_head_timeout.
  size_t crowded_unadmitted = 16;
  std::chrono::milliseconds crowded_head_timeout{2'000};
  // After the answer, unread input is drained for at most this long before
  // the socket closes, so the client reads the answer instead of a reset.
  std::chrono::milliseconds linger{2'000};
};

// A connection's bytes as the exchange sees them.
class GateStream {
 public:
  virtual ~GateStream() = default;
  // Reads up to `n` bytes; 0 at the end of the stream. With a deadline the
  // wait fails once it has passed.
  virtual Result<size_t> Read(char* buf, size_t n, std::optional<Context::Clock::time_point> deadline) = 0;
  // Writes all of `bytes`, as they are (each call is sent at once).
  virtual Status Write(std::string_view bytes) = 0;
  // The request named one of the gate's routes: the peer knows the secret.
  virtual void Admitted() = 0;
  // Runs `fn` with a context derived from `ctx` that also ends when the
  // peer goes away (or a write fails) while `fn` runs. Input that arrives
  // meanwhile is discarded.
  virtual void Watching(const Context& ctx, const std::function<void(const Context&)>& fn) = 0;
};

// What the routes call.
struct GateRoutes {
  std::string secret;       // the path segment of both routes
  CloudRunFunc run;         // the run route's cloud call
  RuntimeManager* runtime;  // the runtime route's wait
};

// Serves one request of `stream`. `ctx` is the gate's: once it has ended
// nothing more is written. The head must be complete by `headDeadline`.
void ServeGateExchange(const Context& ctx, GateStream& stream, const GateRoutes& routes, const GateOptions& opts,
                       Context::Clock::time_point head_deadline);

// Whether `candidate` equals `secret`, in time that depends on the lengths
// only.
bool SameSecret(std::string_view candidate, std::string_view secret);

// A runtime line's JSON (without its line feed).
std::string RuntimeStatusLine(const RuntimeStatus& status);

}  // namespace tessary::node
