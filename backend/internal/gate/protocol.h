// The loopback gate's protocol, shared by the node that serves it and tqx
// that calls it: routes, content types, the JSON keys of both routes, the
// node's answer texts, the variables a command gets, and where the runtime
// keeps what tqx runs. Header only; nothing here allocates.
#pragma once

#include <cstddef>
#include <string_view>

#include "backend/internal/protocol/cloudapi.h"

namespace tessary::gate {

// ---- environment of a command the node starts ---------------------------------

// The gate URL: "http://127.0.0.1:{port}/{secret}", no trailing slash.
inline constexpr std::string_view kNodeVariable = "TESSARY_NODE";
// The cloud task a command runs for; only the cloud sets it.
inline constexpr std::string_view kTaskVariable = "TESSARY_TASK";

// ---- the gate's address ----------------------------------------------------------

inline constexpr std::string_view kListenHost = "127.0.0.1";
inline constexpr size_t kSecretLength = 26;
// A secret character is this alphabet indexed by a random byte's low five bits.
inline constexpr std::string_view kSecretAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// ---- run route: POST {secret} --------------------------------------------------

inline constexpr std::string_view kRequestContentType = "application/json";
// The node reads at most this much of a run request's body.
inline constexpr size_t kMaxRunRequest = 1u << 20;
// Ceiling for a run answer as a client holds it: one cloud reply of at most
// a 64 MiB envelope, each byte at most six once escaped, and some slack.
inline constexpr size_t kMaxRunAnswer = 6 * (size_t{64} << 20) + (size_t{1} << 20);

// gateRequest keys; the client writes them in this (alphabetical) order.
inline constexpr std::string_view kArgsKey = "args";
inline constexpr std::string_view kDirectoryKey = "directory";
inline constexpr std::string_view kTaskKey = "task";
// gateResponse keys.
inline constexpr std::string_view kStdoutKey = "stdout";
inline constexpr std::string_view kStderrKey = "stderr";
inline constexpr std::string_view kExitCodeKey = "exit_code";

// Plain-text failures: status, headers and bodies (each body ends in "\n").
inline constexpr int kStatusOK = 200;
inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusBadGateway = 502;
inline constexpr std::string_view kPlainContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kNoSniffHeader = "X-Content-Type-Options";
inline constexpr std::string_view kNoSniffValue = "nosniff";
inline constexpr std::string_view kBadRequestBody = "bad request\n";
inline constexpr std::string_view kOfflineCode = cloudapi::kCodeComputerOffline;
inline constexpr std::string_view kOfflineMessage = "not connected to Tessary";

// ---- runtime route: POST {secret}/runtime ----------------------------------------

inline constexpr std::string_view kRuntimeRoute = "/runtime";
inline constexpr std::string_view kRuntimeContentType = "application/x-ndjson";
// A runtime line holds at most this many bytes with its line end.
inline constexpr size_t kMaxRuntimeLine = 64u << 10;

// runtimeLine keys, and the members of its status that tqx reads.
inline constexpr std::string_view kStatusKey = "status";
inline constexpr std::string_view kDirKey = "dir";
inline constexpr std::string_view kErrorKey = "error";
inline constexpr std::string_view kReceivedKey = "received";
inline constexpr std::string_view kTotalKey = "total";

// The two texts of a final "error" line.
inline constexpr std::string_view kRuntimeOfflineError =
    "the Tessary runtime is still downloading and this computer is offline; it continues once the network is back";
inline constexpr std::string_view kRuntimeFailedError =
    "the Tessary runtime could not be downloaded; it retries by itself, or retry from Settings > Computer";

// ---- the runtime's layout --------------------------------------------------------

// Inside a runtime version folder: the interpreter tqx runs (a relative
// path, joined to the folder) and the plotting configuration it names.
inline constexpr std::string_view kInterpreterPath = "python/bin/python3";
inline constexpr std::string_view kPlotConfigName = "matplotlibrc";
// Beside the runtime folder in the node's cache: pip's user base.
inline constexpr std::string_view kPackagesFolderName = "packages";

}  // namespace tessary::gate
