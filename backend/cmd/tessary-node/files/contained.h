// Containment: whether the existing files that paths (with wildcards) name,
// their links resolved, lie inside given folders of the grant roots.
//
// The tested paths are not confined: the question is where they lead. They
// are only resolved and listed, never opened for their content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::node {

// The paths a path with wildcard segments ("*", "?", "[") may stand for:
// the literal path first for each such segment, then every listed name
// that matches the segment case-insensitively ("[" makes the segment match
// every name that begins with the text before it). Every listing counts
// its entries against `budget`; nothing when the budget runs out.
std::optional<std::vector<std::string>> Expand(std::string_view native, std::int64_t& budget);

// The path with every link on it resolved, or nothing when it cannot be.
std::optional<std::string> ResolvedPath(std::string_view native);

}  // namespace tessary::node
