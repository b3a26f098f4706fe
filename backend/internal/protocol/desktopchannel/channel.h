// The desktop channel: the line protocol between the desktop program and its
// node child, shared by the node (which reads requests on its standard input
// and writes answers and events on its standard output) and the desktop's
// node supervisor (which writes the requests and reads the rest).
//
// Every line is one JSON object ended by a line feed. The node writes its
// lines by the node's JSON rules (compact, <, > and & escaped) with the keys
// in the fixed order id, result, error, event, data; it reads request keys
// in any case. The desktop writes its request lines compactly with every
// object's keys in ascending byte order and reads the node's keys exactly.
// Line splitting and its limits are in line_reader.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktopchannel {

// ---- methods --------------------------------------------------------------------

inline constexpr std::string_view kMethodRead = "read";
inline constexpr std::string_view kMethodStat = "stat";
inline constexpr std::string_view kMethodPair = "pair";
inline constexpr std::string_view kMethodProxy = "proxy";
inline constexpr std::string_view kMethodPurge = "purge";
inline constexpr std::string_view kMethodStatus = "status";
inline constexpr std::string_view kMethodUnpair = "unpair";
inline constexpr std::string_view kMethodAccount = "account";
inline constexpr std::string_view kMethodAddFolder = "add_folder";
inline constexpr std::string_view kMethodRemoveFolder = "remove_folder";
inline constexpr std::string_view kMethodRuntimeRetry = "runtime_retry";

// ---- request line: {"id":…,"method":…,"params":{…}} -----------------------------

inline constexpr std::string_view kIdKey = "id";
inline constexpr std::string_view kMethodKey = "method";
inline constexpr std::string_view kParamsKey = "params";
// Keys of params; each method reads only its own.
inline constexpr std::string_view kCodeParam = "code";
inline constexpr std::string_view kPathParam = "path";
inline constexpr std::string_view kAccountParam = "account";
inline constexpr std::string_view kTokenParam = "token";
inline constexpr std::string_view kUnavailableParam = "unavailable";
inline constexpr std::string_view kOffsetParam = "offset";
inline constexpr std::string_view kLengthParam = "length";
inline constexpr std::string_view kProxyParam = "proxy";

// ---- output line: answers and events --------------------------------------------

inline constexpr std::string_view kResultKey = "result";
inline constexpr std::string_view kErrorKey = "error";
inline constexpr std::string_view kEventKey = "event";
inline constexpr std::string_view kDataKey = "data";

inline constexpr std::string_view kStatusEvent = "status";
inline constexpr std::string_view kCredentialEvent = "credential";

// The credential event's data, both keys always present.
inline constexpr std::string_view kAccountKey = "account";
inline constexpr std::string_view kTokenKey = "token";

// The result of read (fileChunk): the bytes in standard Base64, the file's
// size and its modification time in nanoseconds since the Unix epoch.
inline constexpr std::string_view kChunkDataKey = "data";
inline constexpr std::string_view kChunkSizeKey = "size";
inline constexpr std::string_view kChunkModifiedKey = "modified_ns";

// ---- the error object: {"code":…,"message":…} -----------------------------------

inline constexpr std::string_view kErrorCodeKey = "code";
inline constexpr std::string_view kErrorMessageKey = "message";

inline constexpr std::string_view kCodeOutdated = "outdated";
inline constexpr std::string_view kCodeExpired = "expired";
inline constexpr std::string_view kCodePaired = "paired";
inline constexpr std::string_view kCodeKeychainUnavailable = "keychain_unavailable";
inline constexpr std::string_view kCodeSignedOut = "signed_out";
inline constexpr std::string_view kCodeFailed = "failed";
// The message of an unknown method is this, then the method's name.
inline constexpr std::string_view kUnknownMethod = "unknown method ";

struct ErrorObject {
  std::string code;
  std::string message;
};

// ---- the status record ----------------------------------------------------------

// The node's states, the first that holds wins: no account selected, the
// keychain could not be read, no device token, the cloud refuses this
// version, hello succeeded on the current connection, else connecting.
inline constexpr std::string_view kStateSignedOut = "signed_out";
inline constexpr std::string_view kStateKeychainUnavailable = "keychain_unavailable";
inline constexpr std::string_view kStateUnpaired = "unpaired";
inline constexpr std::string_view kStateOutdated = "outdated";
inline constexpr std::string_view kStateOnline = "online";
inline constexpr std::string_view kStateConnecting = "connecting";
// The desktop's stand-in while no node child runs (StoppedStatus).
inline constexpr std::string_view kStateStopped = "stopped";

// One shared folder: its cleaned computer path; `missing` when it cannot be
// opened for a reason other than access, `denied` when access was refused.
struct FolderStatus {
  std::string path;
  bool missing = false;
  bool denied = false;
};

// The runtime's state ("off", "ready", "pending", "downloading", "failed",
// "waiting") and its byte counts, each left out of the JSON when 0.
struct RuntimeStatus {
  std::string state;
  int64_t received = 0;
  int64_t total = 0;
  int64_t size = 0;
};

// The node's state as the desktop and its page see it. Keys in declaration
// order; device_id, tasks and added left out when empty; folders always an
// array. `added` is set only in the answer to add_folder.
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

nlohmann::ordered_json ToJson(const Status& s);
nlohmann::ordered_json ToJson(const RuntimeStatus& r);
nlohmann::ordered_json ToJson(const ErrorObject& e);

// ---- the node's side ------------------------------------------------------------

// A request as the node reads it; whatever is missing reads as empty or 0.
struct Request {
  int64_t id = 0;  // 0: the answer carries no id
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

// Decodes one request line by the node's rules (first JSON value, keys in
// any case, unknown keys ignored, null read as absent). Fails for anything
// that is not an object with values of the right types: a string id, a
// fraction, params that are not an object. The line null is the empty
// request.
Result<Request> DecodeRequest(std::string_view line);

// One output line of the node; each member is left out when empty.
struct Message {
  int64_t id = 0;
  const nlohmann::ordered_json* result = nullptr;
  const ErrorObject* error = nullptr;
  std::string_view event = {};
  const nlohmann::ordered_json* data = nullptr;
};

// The line, line feed included.
std::string EncodeMessage(const Message& m);

// The data of the credential event.
nlohmann::ordered_json CredentialData(std::string_view account, std::string_view token);

// ---- the desktop's side ---------------------------------------------------------

// A request line, line feed included: compact, every object's keys in
// ascending byte order, so "id", "method", "params". Id 0 leaves "id" out
// (the start lines). Invalid UTF-8 in a text is written as U+FFFD.
std::string RequestLine(uint64_t id, std::string_view method, const nlohmann::json& params);

// One line of the node's output as the desktop reads it.
struct OutputLine {
  // "event" when it is a text; empty otherwise (then the line is an answer).
  std::string event;
  // "data", null when missing.
  nlohmann::json data;
  // "id" when it is a JSON integer of 0 or more; otherwise the answer goes
  // nowhere.
  std::optional<uint64_t> id;
  // "error" when the line has it, whatever its type (null included): the
  // request failed with this value.
  std::optional<nlohmann::json> error;
  // "result", null when missing (a successful stat has none).
  nlohmann::json result;
};

// Decodes a line of the node's output: exactly one JSON object, white space
// allowed after it; anything else fails and the line is dropped.
Result<OutputLine> DecodeOutputLine(std::string_view line);

// The credential event's account and token; a missing member or one that
// is not a text reads as the empty text.
struct Credential {
  std::string account;
  std::string token;
};
Credential ReadCredential(const nlohmann::json& data);

// The error object {"code":"failed","message":…} the desktop makes itself.
nlohmann::json FailedError(std::string_view message);

// The status the desktop shows while no node child runs: exactly folders
// (an empty list), state "stopped" and version (the empty text).
nlohmann::json StoppedStatus();

}  // namespace tessary::desktopchannel
