// The client dialer: URL, proxies, TLS and the upgrade under one deadline.
#include "backend/pkg/wsconn/dial.h"

#include <boost/asio/ssl.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <fstream>
#include <iterator>
#include <map>

#include "backend/pkg/base64/base64.h"
#include "backend/pkg/wsconn/stream_impl.h"

namespace tessary::wsconn {

using namespace detail;
namespace ssl = asio::ssl;

namespace {

constexpr size_t kMaxRefusalBody = 1 << 20;

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) && hex(s[i + 2])) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string DefaultPort(const std::string& scheme) {
  if (scheme == "ws" || scheme == "http") return "80";
  if (scheme == "wss" || scheme == "https") return "443";
  if (scheme == "socks5" || scheme == "socks5h") return "1080";
  return "";
}

bool IsIpLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

std::string HostPort(const Url& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return h + ":" + u.port;
}

// Runs one asynchronous step on the network thread, ended early by the
// dial's deadline (closing the socket) or by the context.
template <class Start>
error_code RunStep(tcp::socket& lowest, Clock::time_point deadline, const Context& ctx, bool& aborted, Start start) {
  if (ctx.Done()) {
    aborted = true;
    return asio::error::operation_aborted;
  }
  auto cancel = ctx.AfterFunc([&] {
    IoThread::Default().Call([&] {
      aborted = true;
      error_code ignored;
      lowest.close(ignored);
    });
  });
  return RunWithTimeout(lowest, deadline - Clock::now(), std::move(start));
}

struct DialRun {
  const Context& ctx;
  Clock::time_point deadline;
  std::string where;  // host:port, for messages
  bool aborted = false;

  Error Failure(std::string_view what, error_code ec) const {
    if (aborted) return *ctx.Err();
    if (ec == asio::error::timed_out) return Error::WithPayload(StrCat("dial ", where, ": i/o timeout"), TimeoutError{});
    return Error::New(StrCat("dial ", where, ": ", what, ec ? StrCat(": ", ec.message()) : std::string()));
  }

  template <class S, class Start>
  error_code Step(S& stream, Start start) {
    return RunStep(beast::get_lowest_layer(stream), deadline, ctx, aborted, std::move(start));
  }
};

Status ConnectTcp(DialRun& run, tcp::socket& sock, const std::string& host, const std::string& port) {
  tcp::resolver resolver(IoThread::Default().Io());
  tcp::resolver::results_type endpoints;
  error_code ec = run.Step(sock, [&](auto done) {
    resolver.async_resolve(host, port, [&, done](error_code e, tcp::resolver::results_type r) {
      endpoints = std::move(r);
      done(e);
    });
  });
  if (ec) return Fail(run.Failure("resolve", ec));
  ec = run.Step(sock, [&](auto done) {
    asio::async_connect(sock, endpoints, [done](error_code e, const tcp::endpoint&) { done(e); });
  });
  if (ec) return Fail(run.Failure("connect", ec));
  sock.set_option(tcp::no_delay(true), ec);
  return {};
}

template <class S>
Status HttpConnect(DialRun& run, S& stream, const Url& proxy, const Url& origin) {
  std::string target = HostPort(origin);
  std::string req = StrCat("CONNECT ", target, " HTTP/1.1\r\nHost: ", target, "\r\n");
  if (!proxy.user.empty()) {
    req += "Proxy-Authorization: Basic " + base64::Encode(proxy.user + ":" + proxy.password) + "\r\n";
  }
  req += "\r\n";
  error_code ec = run.Step(stream, [&](auto done) {
    asio::async_write(stream, asio::buffer(req), [done](error_code e, size_t) { done(e); });
  });
  if (ec) return Fail(run.Failure("proxy CONNECT", ec));
  beast::flat_buffer buf;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body; the tunnel follows
  ec = run.Step(stream, [&](auto done) {
    http::async_read(stream, buf, parser, [done](error_code e, size_t) { done(e); });
  });
  if (ec) return Fail(run.Failure("proxy CONNECT", ec));
  int status = static_cast<int>(parser.get().result_int());
  if (status / 100 != 2) return Fail(run.Failure(StrCat("proxy refused CONNECT with ", status), {}));
  if (buf.size() != 0) return Fail(run.Failure("proxy sent data before the tunnel opened", {}));
  return {};
}

std::string_view SocksReply(int code) {
  switch (code) {
    case 1: return "general failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown failure";
  }
}

Status Socks5(DialRun& run, tcp::socket& sock, const Url& proxy, const Url& origin) {
  auto io = [&](bool write, void* data, size_t n) {
    return run.Step(sock, [&](auto done) {
      if (write)
        asio::async_write(sock, asio::buffer(data, n), [done](error_code e, size_t) { done(e); });
      else
        asio::async_read(sock, asio::buffer(data, n), [done](error_code e, size_t) { done(e); });
    });
  };
  const bool auth = !proxy.user.empty();
  std::string hello = auth ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  if (auto ec = io(true, hello.data(), hello.size())) return Fail(run.Failure("socks5", ec));
  unsigned char choice[2];
  if (auto ec = io(false, choice, 2)) return Fail(run.Failure("socks5", ec));
  if (choice[0] != 5) return Fail(run.Failure("socks5: not a SOCKS5 proxy", {}));
  if (choice[1] == 2 && auth) {
    if (proxy.user.size() > 255 || proxy.password.size() > 255) return Fail(run.Failure("socks5: credentials too long", {}));
    std::string up = StrCat(std::string(1, '\x01'), std::string(1, static_cast<char>(proxy.user.size())), proxy.user,
                            std::string(1, static_cast<char>(proxy.password.size())), proxy.password);
    if (auto ec = io(true, up.data(), up.size())) return Fail(run.Failure("socks5", ec));
    unsigned char ok[2];
    if (auto ec = io(false, ok, 2)) return Fail(run.Failure("socks5", ec));
    if (ok[1] != 0) return Fail(run.Failure("socks5: authentication failed", {}));
  } else if (choice[1] != 0) {
    return Fail(run.Failure("socks5: no acceptable authentication method", {}));
  }
  std::string req("\x05\x01\x00", 3);
  error_code ec;
  auto addr = asio::ip::make_address(origin.host, ec);
  if (!ec && addr.is_v4()) {
    auto b = addr.to_v4().to_bytes();
    req += '\x01';
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (!ec) {
    auto b = addr.to_v6().to_bytes();
    req += '\x04';
    req.append(reinterpret_cast<const char*>(b.data()), b.size());
  } else if (proxy.scheme == "socks5h") {
    // The proxy resolves the name.
    if (origin.host.size() > 255) return Fail(run.Failure("socks5: host name too long", {}));
    req += '\x03';
    req += static_cast<char>(origin.host.size());
    req += origin.host;
  } else {
    // socks5: the name is resolved here and the proxy gets an address.
    tcp::resolver resolver(IoThread::Default().Io());
    tcp::resolver::results_type r;
    auto rec = run.Step(sock, [&](auto done) {
      resolver.async_resolve(origin.host, origin.port, [&, done](error_code e, tcp::resolver::results_type res) {
        r = std::move(res);
        done(e);
      });
    });
    if (rec || r.empty()) return Fail(run.Failure("resolve", rec));
    auto a = r.begin()->endpoint().address();
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      req += '\x01';
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    } else {
      auto b = a.to_v6().to_bytes();
      req += '\x04';
      req.append(reinterpret_cast<const char*>(b.data()), b.size());
    }
  }
  int port = std::stoi(origin.port);
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xff);
  if (auto e = io(true, req.data(), req.size())) return Fail(run.Failure("socks5", e));
  unsigned char head[4];
  if (auto e = io(false, head, 4)) return Fail(run.Failure("socks5", e));
  if (head[1] != 0) return Fail(run.Failure(StrCat("socks5: ", SocksReply(head[1])), {}));
  size_t rest = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
  if (head[3] == 3) {
    unsigned char len;
    if (auto e = io(false, &len, 1)) return Fail(run.Failure("socks5", e));
    rest = len;
  } else if (rest == 0) {
    return Fail(run.Failure("socks5: bad reply", {}));
  }
  std::string skip(rest + 2, '\0');
  if (auto e = io(false, skip.data(), skip.size())) return Fail(run.Failure("socks5", e));
  return {};
}

template <class S>
Result<ssl::stream<S>> TlsWrap(DialRun& run, S next, const std::string& host, const std::string& ca_file) {
  auto ctx = ClientTlsContext(ca_file);
  if (!ctx) return Fail(ctx.error());
  ssl::stream<S> tls(std::move(next), **ctx);
  if (!IsIpLiteral(host)) SSL_set_tlsext_host_name(tls.native_handle(), host.c_str());
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification(host));
  error_code ec = run.Step(tls, [&](auto done) {
    tls.async_handshake(ssl::stream_base::client, [done](error_code e) { done(e); });
  });
  if (ec) return Fail(run.Failure(StrCat("TLS with ", host), ec));
  return tls;
}

template <class S>
Result<std::unique_ptr<WebSocket>> Upgrade(DialRun& run, S stream, const Url& origin, const DialConfig& cfg) {
  auto ws = std::make_unique<websocket::stream<S>>(std::move(stream));
  std::string protocols;
  for (const auto& p : cfg.subprotocols) protocols += (protocols.empty() ? "" : ", ") + p;
  ws->set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    for (const auto& [k, v] : cfg.headers) req.set(k, v);
    if (!protocols.empty()) req.set(http::field::sec_websocket_protocol, protocols);
  }));
  std::string host = origin.port == DefaultPort(origin.scheme) ? HostPort(origin).substr(0, HostPort(origin).rfind(':'))
                                                              : HostPort(origin);
  websocket::response_type res;
  error_code ec = run.Step(*ws, [&](auto done) {
    ws->async_handshake(res, host, origin.target, [done](error_code e) { done(e); });
  });
  if (ec) {
    if (run.aborted) return Fail(*run.ctx.Err());
    HandshakeResponse hr;
    hr.status = static_cast<int>(res.result_int());
    hr.body = res.body().substr(0, kMaxRefusalBody);
    for (const auto& f : res) hr.headers[std::string(f.name_string())] = std::string(f.value());
    Error base = run.Failure("websocket handshake", ec);
    if (hr.status != 0 && hr.status != 101)
      return Fail(Error::WithPayload(StrCat("websocket: bad handshake (", hr.status, ")"), std::move(hr), {base}));
    return Fail(base);
  }
  std::string sub(res[http::field::sec_websocket_protocol]);
  auto impl = std::make_shared<StreamImpl<S>>(std::move(*ws), sub);
  return std::make_unique<WebSocket>(std::move(impl));
}

template <class S>
Result<std::unique_ptr<WebSocket>> UpgradeMaybeTls(DialRun& run, S stream, const Url& origin, const DialConfig& cfg) {
  if (origin.scheme == "wss") {
    auto tls = TlsWrap(run, std::move(stream), origin.host, cfg.ca_file);
    if (!tls) return Fail(tls.error());
    return Upgrade(run, std::move(*tls), origin, cfg);
  }
  return Upgrade(run, std::move(stream), origin, cfg);
}

}  // namespace

Result<Url> ParseUrl(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return Fail(StrCat("parse \"", text, "\": missing scheme"));
  Url u;
  u.scheme = Lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority = authority.substr(at + 1);
    auto colon = info.find(':');
    u.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) u.password = PercentDecode(info.substr(colon + 1));
  }
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(StrCat("parse \"", text, "\": missing ']' in host"));
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Fail(StrCat("parse \"", text, "\": invalid port"));
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    u.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (u.host.empty()) return Fail(StrCat("parse \"", text, "\": missing host"));
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return Fail(StrCat("parse \"", text, "\": invalid port"));
  if (port.size() > 5 || (!port.empty() && std::stoi(std::string(port)) > 65535))
    return Fail(StrCat("parse \"", text, "\": invalid port"));
  u.port = port.empty() ? DefaultPort(u.scheme) : std::string(port);
  if (auto hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  u.target = tail.empty() ? "/" : std::string(tail);
  if (u.target[0] == '?') u.target = "/" + u.target;
  return u;
}

Result<std::shared_ptr<ssl::context>> ClientTlsContext(const std::string& ca_file) {
  static std::mutex mu;
  static auto* cache = new std::map<std::string, std::shared_ptr<ssl::context>>();
  // Keyed on the file's content too, so a CA file written anew is read anew.
  std::string key = ca_file;
  if (!ca_file.empty()) {
    std::ifstream in(ca_file, std::ios::binary);
    key.push_back('\0');
    key.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::lock_guard g(mu);
  if (auto it = cache->find(key); it != cache->end()) return it->second;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  error_code ec;
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  ctx->set_default_verify_paths(ec);
  if (ec) return Fail(StrCat("TLS: system roots: ", ec.message()));
  if (!ca_file.empty()) {
    ctx->load_verify_file(ca_file, ec);
    if (ec) return Fail(StrCat("TLS: ", ca_file, ": ", ec.message()));
  }
  (*cache)[key] = ctx;
  return ctx;
}

Result<std::unique_ptr<WebSocket>> Dial(const Context& ctx, const DialConfig& cfg) {
  auto origin = ParseUrl(cfg.url);
  if (!origin) return Fail(origin.error());
  if (origin->scheme != "ws" && origin->scheme != "wss")
    return Fail(StrCat("websocket: bad scheme \"", origin->scheme, "\""));
  std::optional<Url> proxy;
  if (!cfg.proxy.empty()) {
    auto p = ParseUrl(cfg.proxy);
    if (!p) return Fail(Error::Prefix("proxy", p.error()));
    if (p->scheme != "http" && p->scheme != "https" && p->scheme != "socks5" && p->scheme != "socks5h")
      return Fail(StrCat("proxy: unsupported scheme \"", p->scheme, "\" (use http, https, socks5 or socks5h)"));
    proxy = std::move(*p);
  }

  DialRun run{ctx, Clock::now() + cfg.timeout, HostPort(*origin)};
  tcp::socket sock(IoThread::Default().Io());
  const Url& first = proxy ? *proxy : *origin;
  if (auto st = ConnectTcp(run, sock, first.host, first.port); !st) return Fail(st.error());
  if (!proxy) return UpgradeMaybeTls(run, std::move(sock), *origin, cfg);

  if (proxy->scheme == "socks5" || proxy->scheme == "socks5h") {
    if (auto st = Socks5(run, sock, *proxy, *origin); !st) return Fail(st.error());
    return UpgradeMaybeTls(run, std::move(sock), *origin, cfg);
  }
  if (proxy->scheme == "http") {
    if (auto st = HttpConnect(run, sock, *proxy, *origin); !st) return Fail(st.error());
    return UpgradeMaybeTls(run, std::move(sock), *origin, cfg);
  }
  // https proxy: TLS to the proxy, the tunnel inside it, and for wss a
  // second TLS session with the origin inside the tunnel.
  auto ptls = TlsWrap(run, std::move(sock), proxy->host, cfg.ca_file);
  if (!ptls) return Fail(ptls.error());
  if (auto st = HttpConnect(run, *ptls, *proxy, *origin); !st) return Fail(st.error());
  return UpgradeMaybeTls(run, std::move(*ptls), *origin, cfg);
}

Result<std::unique_ptr<WebSocket>> AcceptTls(tcp::socket socket, std::shared_ptr<ssl::context> tls,
                                             AcceptCheck check, Clock::duration timeout) {
  socket.set_option(tcp::no_delay(true));
  auto deadline = Clock::now() + timeout;
  auto ws = std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(std::move(socket), *tls);
  error_code ec = RunWithTimeout(ws->next_layer(), deadline - Clock::now(), [&](auto done) {
    ws->next_layer().async_handshake(ssl::stream_base::server, [done](error_code e) { done(e); });
  });
  if (ec) return Fail(StrCat("websocket accept: TLS: ", ec.message()));
  return AcceptStream(std::move(ws), std::move(check), deadline);
}

}  // namespace tessary::wsconn
