// Minisign signatures of update packages, checked with libsodium: the
// public-key and signature files (each handed over as one strict base64
// text), Ed25519 over the data itself ("Ed") or over its BLAKE2b-512 digest
// ("ED"), the global signature over the trusted comment, and the binding of
// a "version:" item of that comment to the version the endpoint announced.
#pragma once

#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::updates {

inline constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kUnsupportedAlgorithm = "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kDifferentKey = "The signature was created with a different key than the one provided";
inline constexpr std::string_view kVerificationFailed = "The signature verification failed";

// Standard base64 ("A-Z a-z 0-9 + /") padded with "=" to whole groups, and
// nothing else: no white space, no stray bits in the last group. Errors
// name the offending symbol and its offset, the length or the padding.
Result<std::string> DecodeBase64Strict(std::string_view text);

// Checks `data` against the signature text with the public-key text, as
// above; when the trusted comment has a "version:" item, it must name
// `announced_version`. The first failing step's error, in its own text.
Status VerifyMinisign(std::string_view pubkey_text, std::string_view signature_text, std::string_view data,
                      std::string_view announced_version);

}  // namespace tessary::desktop::updates
