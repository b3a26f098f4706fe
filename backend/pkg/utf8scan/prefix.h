// How much of a byte sequence can be kept without ending inside a UTF-8
// character: used wherever output is cut at an arbitrary byte count.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessary::utf8scan {

// Length of the longest prefix of `b` that does not end in an incomplete but
// still completable UTF-8 sequence. Only the last three bytes are examined.
// Bytes that can never become a valid character (a bad lead byte, a second
// byte out of range) are kept: dropping invalid bytes is a later stage's job.
size_t CompletePrefix(std::string_view b);

}  // namespace tessary::utf8scan
