// The domain error values.
#include "backend/internal/domain/errors.h"

namespace tessary::domain {

#define TESSARY_DOMAIN_ERROR(fn, text)     \
  const Error& fn() {                      \
    static const Error e = Error::New(text); \
    return e;                              \
  }

TESSARY_DOMAIN_ERROR(NotFound, "not_found")
TESSARY_DOMAIN_ERROR(PermissionDenied, "permission_denied")
TESSARY_DOMAIN_ERROR(Conflict, "conflict")
TESSARY_DOMAIN_ERROR(InvalidInput, "invalid_input")
TESSARY_DOMAIN_ERROR(InsufficientCredits, "insufficient_credits")
TESSARY_DOMAIN_ERROR(FileTooLarge, "file_too_large")
TESSARY_DOMAIN_ERROR(QuotaExceeded, "quota_exceeded")
TESSARY_DOMAIN_ERROR(ProjectIgnoreProtected, "project_ignore_protected")

#undef TESSARY_DOMAIN_ERROR

}  // namespace tessary::domain
