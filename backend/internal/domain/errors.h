// The backend's domain errors: fixed values named by their texts, found by
// identity anywhere in an error's wrap chain.
#pragma once

#include "backend/pkg/errors/errors.h"

namespace tessary::domain {

const Error& NotFound();                // "not_found"
const Error& PermissionDenied();        // "permission_denied"
const Error& Conflict();                // "conflict"
const Error& InvalidInput();            // "invalid_input"
const Error& InsufficientCredits();     // "insufficient_credits"
const Error& FileTooLarge();            // "file_too_large"
const Error& QuotaExceeded();           // "quota_exceeded"
const Error& ProjectIgnoreProtected();  // "project_ignore_protected"

}  // namespace tessary::domain
