// Semantic versions (Semantic Versioning 2.0.0) as the updater reads them:
// strict parsing, the canonical text, and an order that, unlike the
// standard's precedence, also ranks build metadata, so that a rebuild of the
// same version counts as newer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::updates {

struct SemVer {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, in order
  std::vector<std::string> build;  // build identifiers, in order

  // Exactly major.minor.patch[-pre][+build]: numbers without leading zeros
  // (pre-release numbers too), identifiers of [0-9A-Za-z-], none empty.
  // Nothing else: no "v", no spaces.
  static Result<SemVer> Parse(std::string_view text);

  // The canonical text; Parse(x)->Text() == x for every x Parse accepts.
  std::string Text() const;

  // All five parts equal, identifiers compared as text.
  bool operator==(const SemVer&) const = default;
};

// `text` without its leading lower-case "v" letters (all of them).
std::string_view StripLeadingV(std::string_view text);

// <0, 0 or >0: major, minor, patch as numbers; then the pre-release by the
// standard's precedence (none ranks above any); then, when all of that is
// equal, the build metadata (none ranks below any, identifiers compared as
// pre-release ones are). Numeric identifiers that differ only in leading
// zeros compare equal.
int Compare(const SemVer& a, const SemVer& b);

}  // namespace tessary::desktop::updates
