// The sandbox's loopback address.
#include "backend/internal/domain/sandboxspec/sandboxspec.h"

namespace tessary::sandboxspec {

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

const std::string& LoopbackAddress() {
  static const std::string address = JoinHostPort(kLoopbackHost, kLoopbackPort);
  return address;
}

namespace {
[[maybe_unused]] const bool kBuiltAtStart = (LoopbackAddress(), true);
}  // namespace

}  // namespace tessary::sandboxspec
