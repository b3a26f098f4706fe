// The skill-name rule: the names under which skill packages are installed.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessary::domain {

inline constexpr size_t kMaxSkillNameBytes = 64;
// The rule as a regular expression, for callers that show or reuse it.
inline constexpr std::string_view kSkillNamePattern = "^[a-z0-9]+(?:-[a-z0-9]+)*$";

// True for 1 to 64 bytes of lower-case ASCII letters and digits in groups
// joined by single hyphens (no leading, trailing or doubled hyphen).
bool ValidSkillName(std::string_view name);

}  // namespace tessary::domain
