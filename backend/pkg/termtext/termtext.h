// Plain: what a program wrote to a terminal (carriage returns, backspaces,
// erase-line, colour and window-title sequences) turned into the plain text
// a person would have seen, line by line. Used for the output tails of
// commands.
#pragma once

#include <string>

namespace tessary::termtext {

// Replays `text` on an empty line-oriented screen and returns the result.
// Text whose only control characters are LF and TAB comes back unchanged
// (moved, not copied; invalid UTF-8 included). Otherwise every invalid byte
// becomes U+FFFD, CR returns to column 0, BS steps back one column, ESC [ K
// erases in the line, other escape sequences and control characters vanish.
// Columns count characters, not display cells.
std::string Plain(std::string text);

}  // namespace tessary::termtext
