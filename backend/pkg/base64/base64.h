// Standard Base64 (RFC 4648 alphabet, with padding).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::base64 {

std::string Encode(std::string_view bytes);

// The bytes of a canonical encoding: a length that is a multiple of four,
// only the standard alphabet, padding only at the end, and the bits the
// padding leaves over zero. nullopt for anything else.
std::optional<std::string> Decode(std::string_view text);

}  // namespace tessary::base64
