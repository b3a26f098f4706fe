// The program's outbound HTTP client (libcurl): the cloud API, crash
// reports and downloads go through it.
//
// The proxy comes only from the function the client is given; proxy
// variables of the environment are never read (the proxy and the no-proxy
// list are always set explicitly). Only http and https are spoken, also on
// redirects. TLS peers are always verified against the system's roots; a
// test may name a CA file to trust instead, there is no switch to turn
// verification off. A request waits on a Context: cancelling it aborts the
// transfer at once. One Client is shared by every thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"

namespace tessary::httpclient {

struct Options {
  // The proxy URL for each new connection; "" or no function: direct.
  std::function<std::string()> proxy;
  // A PEM file of roots to trust in place of the system's; for tests.
  std::string ca_file;
  // Limit for a whole exchange; zero: none (the Context may still end it).
  std::chrono::milliseconds timeout{0};
  // Limit for connecting (DNS, TCP, TLS, proxy); zero: libcurl's default.
  std::chrono::milliseconds connect_timeout{0};
  // Speak HTTP/1.1 only (TLS offers only "http/1.1"); false: libcurl's
  // choice, HTTP/2 where the server offers it.
  bool http1_only = false;
  // Follow redirects only to https URLs; a redirect elsewhere fails the
  // exchange.
  bool https_redirects_only = false;
  // Ends an exchange that moved fewer than `low_speed_bytes` bytes a second
  // for `low_speed_time` (a stalled peer); zero time: never. libcurl counts
  // whole seconds.
  long low_speed_bytes = 0;
  std::chrono::seconds low_speed_time{0};
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The reply body is read up to this many bytes; the rest is left unread.
  // Not used by Stream.
  size_t max_body = 1 << 20;
  // Stream: the largest piece handed to on_data; zero: libcurl's default.
  size_t piece = 0;
};

struct Response {
  int status = 0;
  std::string body;
  bool truncated = false;  // the body was longer than max_body
};

// The error of an exchange that ran past Options::timeout.
const Error& TimedOut();
// Wrapped by transport failures of the network itself: a failed name
// look-up, a connection that could not be made, broke, or ended in the
// middle of a reply (the latter also wraps UnexpectedEOF()).
const Error& NetworkError();

// The callbacks of a streamed exchange, on the calling thread. `on_head`
// comes once, with the final response's status and headers (after any
// redirects), before the first piece of the body or, for an empty body,
// when the exchange ends. `on_data` gets the body in pieces as they arrive
// (each at most Request::piece bytes). Either may return false to end the
// exchange early: Stream then returns the status as if the body had ended,
// and the caller keeps its own reason for stopping. Unset handlers accept
// everything.
struct StreamHandlers {
  std::function<bool(int status, const std::vector<std::pair<std::string, std::string>>& headers)> on_head;
  std::function<bool(std::string_view)> on_data;
};

class Client {
 public:
  explicit Client(Options options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One exchange. Transport failures read like
  //   POST "http://host/path": Couldn't connect to server
  // and wrap TimedOut() or the Context's error where that is the cause.
  // Any status is a response; mapping statuses is the caller's business.
  Result<Response> Do(const Context& ctx, const Request& request) const;

  // One exchange whose body is handed over piece by piece and never held
  // whole. Gives the final status; failures read as for Do. The Context
  // ending aborts the transfer at once, also while a handler is not being
  // called (a stalled peer).
  Result<int> Stream(const Context& ctx, const Request& request, const StreamHandlers& handlers) const;

  const Options& options() const { return options_; }

 private:
  Options options_;
};

}  // namespace tessary::httpclient
