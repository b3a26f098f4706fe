// The gate's exchange: request parsing (Boost.Beast's parser fed by hand),
// routing and the two handlers.
#include "backend/cmd/tessary-node/gate/gate_http.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/internal/gate/protocol.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/httpstatus/httpstatus.h"
#include "backend/pkg/json/json.h"

namespace tessary::node {

namespace {

namespace http = boost::beast::http;
namespace cv = ::tessary::computer::v1;

// A body kept as a string of at most kMaxRunRequest bytes; the rest is
// parsed and dropped. Unlike string_body it never reserves what the
// Content-Length announces, which any client may set to terabytes.
struct LimitedBody {
  using value_type = std::string;

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      size_t total = 0;
      for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
           ++it) {
        boost::asio::const_buffer b(*it);
        size_t room = gate::kMaxRunRequest - std::min(body_.size(), gate::kMaxRunRequest);
        body_.append(static_cast<const char*>(b.data()), std::min(room, b.size()));
        total += b.size();
      }
      return total;
    }
    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using Parser = http::request_parser<LimitedBody>;

constexpr size_t kReadChunk = 16u << 10;

enum class Route { kNone, kRun, kRuntime };

Route Match(std::string_view path, std::string_view secret) {
  // The secret's bytes are compared in constant time; what follows it is
  // public.
  if (secret.empty() || path.size() < 1 + secret.size() || path[0] != '/') return Route::kNone;
  bool same = SameSecret(path.substr(1, secret.size()), secret);
  std::string_view rest = path.substr(1 + secret.size());
  if (!same) return Route::kNone;
  if (rest.empty()) return Route::kRun;
  if (rest == gate::kRuntimeRoute) return Route::kRuntime;
  return Route::kNone;
}

std::string StatusLine(int status) { return StrCat("HTTP/1.1 ", httpstatus::StatusText(status), "\r\n"); }

// A complete answer with a plain-text body.
std::string PlainAnswer(int status, std::string_view body, bool with_body,
                        std::string_view extra = {}) {
  std::string out = StatusLine(status);
  out += StrCat("Content-Type: ", gate::kPlainContentType, "\r\n", gate::kNoSniffHeader, ": ", gate::kNoSniffValue,
                "\r\n");
  out += extra;
  out += StrCat("Content-Length: ", body.size(), "\r\nConnection: close\r\n\r\n");
  if (with_body) out += body;
  return out;
}

// Bytes read from the stream and not yet taken by the parser.
class Feeder {
 public:
  Feeder(GateStream& s, Parser& p) : s_(s), p_(p) {}

  enum class Step { kProgress, kEnd, kBroken, kBad };

  // One parsing step: parses what is pending, or reads more when nothing
  // of it could be taken. kEnd: the stream ended (put_eof was given).
  Step Step(std::optional<Context::Clock::time_point> deadline) {
    if (!pending_.empty()) {
      boost::beast::error_code ec;
      size_t used = p_.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
      pending_.erase(0, used);
      if (ec == http::error::need_more) ec = {};
      if (ec) {
        error_ = ec;
        return Step::kBad;
      }
      if (used > 0) return Step::kProgress;
    }
    char buf[kReadChunk];
    auto n = s_.Read(buf, sizeof buf, deadline);
    if (!n) return Step::kBroken;
    if (*n == 0) {
      // The parser may only be told of the end once it has seen bytes; an
      // end before any is a stream that broke off.
      if (!p_.got_some()) return Step::kBroken;
      boost::beast::error_code ec;
      p_.put_eof(ec);
      error_ = ec;
      return Step::kEnd;
    }
    pending_.append(buf, *n);
    return Step::kProgress;
  }

  boost::beast::error_code error() const { return error_; }

 private:
  GateStream& s_;
  Parser& p_;
  std::string pending_;
  boost::beast::error_code error_;
};

Result<cv::CloudRunRequest> DecodeRunRequest(std::string_view body) {
  auto value = json::ParseFirst(body);
  if (!value) return Fail(value.error());
  if (!value->is_object() && !value->is_null()) return Fail(StrCat("json: want an object, got ", value->type_name()));
  json::Fields fields(*value);
  auto task = fields.String(gate::kTaskKey);
  if (!task) return Fail(task.error());
  auto directory = fields.String(gate::kDirectoryKey);
  if (!directory) return Fail(directory.error());
  cv::CloudRunRequest req;
  if (const nlohmann::json* args = fields.Raw(gate::kArgsKey)) {
    if (!args->is_array()) return Fail("json: field args: want an array");
    for (const auto& a : *args) {
      if (a.is_null()) {
        req.add_args();
      } else if (a.is_string()) {
        req.add_args(a.get<std::string>());
      } else {
        return Fail("json: field args: want strings");
      }
    }
  }
  req.set_task(task->value_or(""));
  // Only the cleaned text counts; a path Clean refuses becomes "".
  req.set_directory(computerspec::Clean(directory->value_or("")).first);
  return req;
}

std::string RunAnswer(const cv::CloudRunResponse& r) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body[gate::kStdoutKey] = r.stdout();
  body[gate::kStderrKey] = r.stderr();
  body[gate::kExitCodeKey] = r.exit_code();
  std::string text = json::Dump(body);
  text += '\n';
  // No content type of the handler's own.
  std::string out = StatusLine(gate::kStatusOK);
  out += StrCat("Content-Length: ", text.size(), "\r\nConnection: close\r\n\r\n");
  out += text;
  return out;
}

void ServeRun(const Context& ctx, GateStream& s, Parser& p, Feeder& feed, const GateRoutes& routes) {
  const auto& head = p.get();
  if (head.version() >= 11 && !p.is_done()) {
    auto expect = head[http::field::expect];
    if (boost::beast::iequals(expect, "100-continue")) {
      if (!s.Write("HTTP/1.1 100 Continue\r\n\r\n")) return;
    }
  }
  // The body up to the limit; the JSON value must end within it.
  while (!p.is_done() && p.get().body().size() < gate::kMaxRunRequest) {
    switch (feed.Step(std::nullopt)) {
      case Feeder::Step::kProgress: continue;
      case Feeder::Step::kBroken: return;
      case Feeder::Step::kEnd:
        // The client ended its side before the body was whole: nobody reads
        // an answer.
        if (!p.is_done()) return;
        continue;
      case Feeder::Step::kBad:
        if (ctx.Done()) return;
        (void)s.Write(PlainAnswer(gate::kStatusBadRequest, gate::kBadRequestBody, true));
        return;
    }
  }
  std::string_view body = p.get().body();
  if (body.size() > gate::kMaxRunRequest) body = body.substr(0, gate::kMaxRunRequest);
  auto req = DecodeRunRequest(body);
  if (!req) {
    if (ctx.Done()) return;
    (void)s.Write(PlainAnswer(gate::kStatusBadRequest, gate::kBadRequestBody, true));
    return;
  }
  std::optional<Result<cv::CloudRunResponse>> got;
  s.Watching(ctx, [&](const Context& rctx) {
    try {
      if (routes.run) {
        got = routes.run(rctx, *req);
      } else {
        got = Fail(StrCat(gate::kOfflineCode, ": ", gate::kOfflineMessage));
      }
    } catch (const std::exception& e) {
      got = Fail(e.what());
    }
  });
  // Once the gate has closed nothing more goes out.
  if (ctx.Done() || !got) return;
  if (!*got) {
    (void)s.Write(PlainAnswer(gate::kStatusBadGateway, StrCat(got->error().Text(), "\n"), true));
    return;
  }
  (void)s.Write(RunAnswer(**got));
}

void ServeRuntime(const Context& ctx, GateStream& s, const Parser& p, const GateRoutes& routes) {
  // A 1.0 client gets a body that ends with the connection.
  const bool chunked = p.get().version() >= 11;
  bool head_sent = false;
  auto send = [&](std::string_view json, bool last) {
    if (ctx.Done()) return;
    std::string out;
    if (!head_sent) {
      out = StatusLine(gate::kStatusOK);
      out += StrCat("Content-Type: ", gate::kRuntimeContentType, "\r\n");
      out += chunked ? "Transfer-Encoding: chunked\r\n" : "";
      out += "Connection: close\r\n\r\n";
      head_sent = true;
    }
    if (chunked) {
      char size[24];
      int len = std::snprintf(size, sizeof size, "%zx\r\n", json.size() + 1);
      out.append(size, static_cast<size_t>(len));
    }
    out += json;
    out += chunked ? "\n\r\n" : "\n";
    if (last && chunked) out += "0\r\n\r\n";
    (void)s.Write(out);
  };
  s.Watching(ctx, [&](const Context& rctx) {
    std::optional<Result<std::string>> dir;
    try {
      if (routes.runtime == nullptr) return;
      dir = routes.runtime->Ready(rctx, [&](const RuntimeStatus& st) { send(RuntimeStatusLine(st), false); });
    } catch (const std::exception& e) {
      dir = Fail(e.what());
    }
    // The client went away or the gate closed: the final line goes nowhere.
    if (rctx.Done() || !dir) return;
    nlohmann::ordered_json line = nlohmann::ordered_json::object();
    if (*dir) {
      if (!(*dir)->empty()) line[gate::kDirKey] = **dir;
    } else if (!dir->error().Text().empty()) {
      line[gate::kErrorKey] = dir->error().Text();
    }
    send(json::Dump(line), true);
  });
}

}  // namespace

bool SameSecret(std::string_view candidate, std::string_view secret) {
  if (candidate.size() != secret.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < secret.size(); ++i) {
    diff = static_cast<unsigned char>(diff | (static_cast<unsigned char>(candidate[i]) ^
                                              static_cast<unsigned char>(secret[i])));
  }
  return diff == 0;
}

std::string RuntimeStatusLine(const RuntimeStatus& st) {
  nlohmann::ordered_json status = nlohmann::ordered_json::object();
  status["state"] = st.state;
  if (st.received != 0) status[gate::kReceivedKey] = st.received;
  if (st.total != 0) status[gate::kTotalKey] = st.total;
  if (st.size != 0) status["size"] = st.size;
  nlohmann::ordered_json line = nlohmann::ordered_json::object();
  line[gate::kStatusKey] = std::move(status);
  return json::Dump(line);
}

void ServeGateExchange(const Context& ctx, GateStream& s, const GateRoutes& routes, const GateOptions& opts,
                       Context::Clock::time_point head_deadline) {
  Parser p;
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(opts.head_limit, std::numeric_limits<std::uint32_t>::max())));
  // The run route applies its own limit; the parser must not refuse a
  // longer body before its first value was read.
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  p.eager(true);
  Feeder feed(s, p);

  while (!p.is_header_done()) {
    switch (feed.Step(head_deadline)) {
      case Feeder::Step::kProgress: continue;
      case Feeder::Step::kBroken: return;  // time-out or a broken connection: closed without a word
      case Feeder::Step::kEnd:
        if (!p.is_header_done()) return;
        continue;
      case Feeder::Step::kBad: {
        if (ctx.Done()) return;
        bool too_long = feed.error() == http::error::header_limit;
        (void)s.Write(PlainAnswer(too_long ? 431 : 400, too_long ? "431 Request Header Fields Too Large\n"
                                                               : kGateMalformedBody,
                                  true));
        return;
      }
    }
  }
  if (ctx.Done()) return;

  const auto& head = p.get();
  std::string_view target = head.target();
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view method = head.method_string();
  const bool with_body = method != "HEAD";
  Route route = Match(path, routes.secret);
  if (route == Route::kNone) {
    (void)s.Write(PlainAnswer(404, kGateNotFoundBody, with_body));
    return;
  }
  s.Admitted();
  if (method != kGateMethod) {
    (void)s.Write(PlainAnswer(405, kGateMethodNotAllowedBody, with_body, "Allow: POST\r\n"));
    return;
  }
  if (route == Route::kRun) {
    ServeRun(ctx, s, p, feed, routes);
  } else {
    ServeRuntime(ctx, s, p, routes);
  }
}

}  // namespace tessary::node
