// The desktop channel, node side: one JSON object a line on standard input
// (requests) and standard output (replies and events).
//
// Control writes whole lines, one write per line under its mutex, so events
// from any thread never split a reply. LineReader splits the input at line
// feeds with a bounded buffer. Status is the node's state as the desktop
// program sees it; controlFailure turns an error into the error object.
#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cmd/tessary-node/internal/node/services.h"
#include "backend/pkg/errors/errors.h"

namespace tessary::node {

// The longest input line, line feed included, that the channel accepts.
inline constexpr size_t kMaxLineBytes = 1 << 20;
// The reader's first buffer; it doubles up to kMaxLineBytes.
inline constexpr size_t kFirstLineBuffer = 64 * 1024;

// Event names.
inline constexpr std::string_view kStatusEvent = "status";
inline constexpr std::string_view kCredentialEvent = "credential";

// The desktop channel's error object.
struct ControlError {
  std::string code;
  std::string message;
};

// The record lives in its own namespace so that it never shadows
// tessary::Status, the error-or-nothing type, anywhere in tessary::node.
namespace desktop {

// The node's state; keys in declaration order, `device_id`, `tasks` and
// `added` left out when empty.
struct Status {
  std::string state;
  std::string device_id;
  std::vector<FolderStatus> folders;
  std::string version;
  std::string os;
  std::string arch;
  int64_t running = 0;
  RuntimeStatus runtime;
  std::string tasks;
  std::string added;
};

}  // namespace desktop

nlohmann::ordered_json toJson(const desktop::Status& s);
nlohmann::ordered_json toJson(const RuntimeStatus& r);
nlohmann::ordered_json toJson(const ControlError& e);

// The error object for `e`: the first matching test wins (the account
// store's sentinels of store.h in their order, then a remote error's own code, else "failed").
ControlError controlFailure(const Error& e);

// Writes desktop-channel lines to a descriptor it does not own.
class Control {
 public:
  explicit Control(int fd) : fd_(fd) {}
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // One line with the keys id, result, error, event and data in that order,
  // each left out when empty (id 0, no result, no error, "" event, no data).
  // A failed write is ignored.
  void send(int64_t id, const nlohmann::ordered_json* result, const ControlError* error, std::string_view event,
            const nlohmann::ordered_json* data);

  // The encoded line, line feed included; for send and for tests.
  static std::string encode(int64_t id, const nlohmann::ordered_json* result, const ControlError* error,
                            std::string_view event, const nlohmann::ordered_json* data);

 private:
  int fd_;
  std::mutex mu_;
};

// Splits a descriptor's bytes into lines at line feeds, dropping a carriage
// return before the feed. The last line may lack its feed.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line (valid until the next call), nullopt at the end of the
  // input, or an error: a read error, or a line that reaches kMaxLineBytes
  // without its feed.
  Result<std::optional<std::string_view>> next();

 private:
  int fd_;
  std::vector<char> buf_;
  size_t start_ = 0;  // first byte not yet returned
  size_t end_ = 0;    // end of the bytes read
  size_t scanned_ = 0;  // bytes from start_ already known to hold no feed
  bool eof_ = false;
};

// The error of a line that is too long.
const Error& errLineTooLong();

// A decoded request line; params not given read as empty or zero.
struct ControlRequest {
  int64_t id = 0;
  std::string method;
  struct Params {
    std::string code;
    std::string path;
    std::string account;
    std::string token;
    bool unavailable = false;
    int64_t offset = 0;
    int64_t length = 0;
    std::string proxy;
  } params;
};

// Decodes one line; fails for anything that is not an object with values of
// the right types (a string id, a fraction, params that are not an object).
Result<ControlRequest> decodeRequest(std::string_view line);

}  // namespace tessary::node
