// Computer paths: the forward-slash paths by which the cloud and the desktop
// program name files on this computer. Clean validates and normalises one;
// Relative says whether a path lies at or below a root and gives the rest.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace tessary::computerspec {

// Operating-system names that select how path segments compare; any other
// name compares bytes.
inline constexpr std::string_view kWindows = "windows";
inline constexpr std::string_view kDarwin = "darwin";

// Trims Unicode white space, turns "\" into "/", refuses (empty text, false)
// a text that is then empty, holds a NUL or begins with "//", and cleans it
// lexically (runs of "/", "." and ".." segments). The bool is true when the
// cleaned path begins with "/" or is a drive path ("C:" or "C:/...").
std::pair<std::string, bool> Clean(std::string_view text);

// Lexical cleaning of a slash path, as Go's path.Clean: runs of "/", "."
// segments, and ".." segments that have something to remove; ".." never
// climbs above a leading "/". Only "/" separates ("\\" is part of a name).
// "." for a path that cleans to nothing.
std::string CleanSlash(std::string_view p);

// The part of `path` below `root`, segments joined by "/" (empty for the
// root itself), and true; empty and false when `path` is not at or below
// `root`. Both must already be cleaned. Segments compare with sameName under
// `os`: pass the host platform's name, so a case-sensitive file system is
// never matched case-insensitively.
std::pair<std::string, bool> Relative(std::string_view os, std::string_view root, std::string_view path);

// Whether two segments name the same entry: under "windows" equal under
// Unicode simple case folding, character by character; under "darwin" the
// same after both are brought to NFC; otherwise byte for byte.
bool sameName(std::string_view os, std::string_view a, std::string_view b);

}  // namespace tessary::computerspec
