// Kinds of command processes, and the sandbox's loopback address.
//
// No program calls these yet: the node, tqx and the devcloud use none of
// it. It is kept built and tested as the backend's shared vocabulary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessary::sandboxspec {

// The kind of a command process: a command the caller waits for, a
// background task, or a long-running service.
class ProcessKind {
 public:
  static constexpr std::string_view kForeground = "foreground";
  static constexpr std::string_view kTask = "task";
  static constexpr std::string_view kService = "service";

  ProcessKind() = default;
  explicit ProcessKind(std::string value) : value_(std::move(value)) {}

  const std::string& Value() const { return value_; }
  friend bool operator==(const ProcessKind&, const ProcessKind&) = default;
  friend bool operator==(const ProcessKind& k, std::string_view v) { return k.value_ == v; }

 private:
  std::string value_;
};

inline constexpr std::string_view kLoopbackHost = "127.0.0.1";
inline constexpr uint16_t kLoopbackPort = 3128;

// "host:port", the host in square brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, uint16_t port);

// kLoopbackHost and kLoopbackPort joined, built once at start.
const std::string& LoopbackAddress();

}  // namespace tessary::sandboxspec
