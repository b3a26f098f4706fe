// The ports' error values, built at start.
#include "backend/internal/domain/ports.h"

#include <string>

#include "backend/internal/domain/errors.h"

namespace tessary::domain {

const Error& SandboxTimeout() {
  static const Error e = Error::New("sandbox_timeout");
  return e;
}

const Error& CommandTimedOut() {
  static const Error e = Error::Wrap(SandboxTimeout(), "command exceeded its time limit");
  return e;
}

const Error& WebResponseTooLarge() {
  static const Error e = Error::Wrap(FileTooLarge(),
                                     "web provider response exceeds " + std::to_string(kMaxWebResponseMiB) + " MiB");
  return e;
}

namespace {
[[maybe_unused]] const bool kBuiltAtStart = (CommandTimedOut(), WebResponseTooLarge(), true);
}  // namespace

}  // namespace tessary::domain
