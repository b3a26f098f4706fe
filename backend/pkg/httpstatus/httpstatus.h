// The standard reason phrase of each HTTP status code, one table for every
// client and server of the tree.
#pragma once

#include <string>
#include <string_view>

namespace tessary::httpstatus {

// "Not Found" for 404; "" for a code without a standard phrase.
std::string_view ReasonPhrase(int status);

// The code, a blank and its phrase ("404 Not Found"); the code alone when it
// has no phrase.
std::string StatusText(int status);

}  // namespace tessary::httpstatus
