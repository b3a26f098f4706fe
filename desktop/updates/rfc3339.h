// RFC 3339 date-times ("2024-05-01T12:30:00Z", "...+02:00", with optional
// fractions of a second): the check the update manifest's `pub_date` must
// pass. A date alone, or a time alone, is not one.
#pragma once

#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::updates {

// Succeeds for a full RFC 3339 date-time (the "T" and "Z" in either case,
// leap second 60 allowed); the error names what was wrong.
Status CheckRfc3339DateTime(std::string_view text);

}  // namespace tessary::desktop::updates
