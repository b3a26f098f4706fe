// Identifiers: NewUUID gives a fresh UUID version 7 (time-ordered, random
// otherwise) in its canonical 36-character lower-case text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tessary::id {

// A new UUID version 7 as text, e.g. "01890a5d-ac96-774b-bcce-b302099a8057":
// 48 bits of Unix time in milliseconds, the version and variant bits, and 74
// bits from the system's cryptographic random source. Never fails.
std::string NewUUID();

// The 16 bytes of a version-7 UUID for the given time and random bytes (only
// the first 10 are used); NewUUID is this with the clock and getrandom.
std::array<uint8_t, 16> UUIDv7(uint64_t unix_ms, const std::array<uint8_t, 10>& random);

// The canonical text of 16 UUID bytes.
std::string UUIDText(const std::array<uint8_t, 16>& u);

}  // namespace tessary::id
