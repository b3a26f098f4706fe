// Errors that the backend's ports (sandbox and web provider) report.
#pragma once

#include "backend/pkg/errors/errors.h"

namespace tessary::ports {

// The base error "sandbox_timeout", of the same kind as the domain errors.
const Error& SandboxTimeout();

// "sandbox_timeout: command exceeded its time limit", matching SandboxTimeout.
const Error& CommandTimedOut();

// "file_too_large: web provider response exceeds 8 MiB", matching
// domain::FileTooLarge.
inline constexpr int kMaxWebResponseMiB = 8;
const Error& WebResponseTooLarge();

}  // namespace tessary::ports
