// The cloud's HTTP API and WebSocket link as the node calls them and the
// devcloud serves them: paths, the protocol version, the authorization
// scheme, the JSON keys of pairing, the link's close reasons and the error
// codes both sides read. Header only; nothing here allocates.
#pragma once

#include <string_view>

namespace tessary::cloudapi {

// The protocol this node speaks: the link's WebSocket subprotocol, and the
// `protocol` the pairing request names.
inline constexpr std::string_view kProtocolVersion = "tessary-computer.v5";

// ---- HTTP API ---------------------------------------------------------------------

// POST {"code","label","platform","protocol","version"} → {"device_id","token"}.
inline constexpr std::string_view kPairPath = "/api/computer/pair";
// DELETE, with the device token: forgets this device.
inline constexpr std::string_view kDevicePath = "/api/computer/device";
// POST: a crash report.
inline constexpr std::string_view kClientErrorsPath = "/api/client-errors";

inline constexpr std::string_view kAuthorizationHeader = "Authorization";
// The device token travels as "Bearer {token}".
inline constexpr std::string_view kBearerPrefix = "Bearer ";

// The token of an Authorization value; empty when it is not a bearer token.
constexpr std::string_view BearerToken(std::string_view authorization) {
  if (authorization.size() <= kBearerPrefix.size() || !authorization.starts_with(kBearerPrefix)) return {};
  return authorization.substr(kBearerPrefix.size());
}

// Pairing request keys.
inline constexpr std::string_view kPairCodeKey = "code";
inline constexpr std::string_view kPairLabelKey = "label";
inline constexpr std::string_view kPairPlatformKey = "platform";
inline constexpr std::string_view kPairProtocolKey = "protocol";
inline constexpr std::string_view kPairVersionKey = "version";
// Pairing reply keys.
inline constexpr std::string_view kDeviceIdKey = "device_id";
inline constexpr std::string_view kTokenKey = "token";

// An error answer's body: {"code": …, "message": …}.
inline constexpr std::string_view kErrorCodeKey = "code";
inline constexpr std::string_view kErrorMessageKey = "message";
// The code of an answer refusing this version of the node, whatever its
// HTTP status, on the API and on the link's upgrade.
inline constexpr std::string_view kCodeUnsupported = "error.unsupported";

// ---- WebSocket link -----------------------------------------------------------------

inline constexpr std::string_view kLinkPath = "/api/computer/ws";
inline constexpr std::string_view kLinkSubprotocol = kProtocolVersion;

// Close reasons the cloud gives: a newer connection of the same device took
// over; the device was removed on the site.
inline constexpr std::string_view kReasonReplaced = "replaced";
inline constexpr std::string_view kReasonDeviceRemoved = "device_removed";

// The error code of a call that needs the link while none is up.
inline constexpr std::string_view kCodeComputerOffline = "computer_offline";

}  // namespace tessary::cloudapi
