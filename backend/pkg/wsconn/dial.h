// Dial: opens a client WebSocket to a ws:// or wss:// URL, directly or
// through a proxy (http CONNECT, https, socks5, socks5h), with one deadline
// over resolving, connecting, the proxy, TLS and the upgrade, and aborted at
// once when the context ends. TLS is 1.2 or later, verified against the
// system's roots (plus an extra CA file, for tests), with the host name
// checked and sent as SNI; there is no way to turn verification off.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>

#include "backend/pkg/context/context.h"
#include "backend/pkg/wsconn/websocket.h"

namespace tessary::wsconn {

struct Url {
  std::string scheme;  // lower case
  std::string user, password;
  std::string host;    // without brackets for IPv6
  std::string port;    // explicit or the scheme's default
  std::string target;  // path and query, "/" at least
};

// Parses an absolute URL of the form scheme://[user[:password]@]host[:port][/path][?query].
Result<Url> ParseUrl(std::string_view text);

struct DialConfig {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> subprotocols;
  std::string proxy;    // empty for none
  std::string ca_file;  // trusted in addition to the system's roots
  Clock::duration timeout = std::chrono::seconds(30);
};

// A failed upgrade carries HandshakeResponse (status, body up to 1 MiB).
Result<std::unique_ptr<WebSocket>> Dial(const Context& ctx, const DialConfig& cfg);

// A client TLS context: TLS 1.2+, peer verification on, system roots and
// `ca_file` when given. Shared per CA file.
Result<std::shared_ptr<boost::asio::ssl::context>> ClientTlsContext(const std::string& ca_file);

// Server side of a TLS WebSocket (tests and the local cloud): TLS handshake,
// then the upgrade as AcceptPlain does.
Result<std::unique_ptr<WebSocket>> AcceptTls(boost::asio::ip::tcp::socket socket,
                                             std::shared_ptr<boost::asio::ssl::context> tls, AcceptCheck check,
                                             Clock::duration timeout = std::chrono::seconds(30));

}  // namespace tessary::wsconn
