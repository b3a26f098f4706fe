// UTF-8 checks shared by the wire, the JSON layer and the text utilities.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::utf8scan {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
bool Valid(std::string_view s);

// Length of the well-formed sequence starting at s[i], or 0 when the byte
// there does not start one.
size_t SequenceLength(std::string_view s, size_t i);

// `s` with every invalid byte replaced by U+FFFD (one per byte).
std::string Sanitize(std::string_view s);

}  // namespace tessary::utf8scan
