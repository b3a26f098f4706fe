// The text the desktop shows for a failure of the system: the system's own
// description of the error, then " (os error N)".
#pragma once

#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"
#include "backend/pkg/errors/strcat.h"

namespace tessary::desktop::platform {

// "<the system's text for errno> (os error <errno>)".
inline std::string OsErrorText(int code) { return StrCat(SystemError::Describe(code), " (os error ", code, ")"); }

// An error with that text, carrying a SystemError that names the operation
// and the path.
inline Error OsError(std::string_view op, std::string_view path, int code) {
  return Error::WithPayload(OsErrorText(code), SystemError{std::string(op), std::string(path), code});
}

}  // namespace tessary::desktop::platform
