// Errors that the backend's ports (sandbox and web provider) report.
//
// No program calls these yet: the node, tqx and the devcloud use none of
// it. It is kept built and tested as the backend's shared vocabulary.
#pragma once

#include "backend/pkg/errors/errors.h"

namespace tessary::domain {

// The base error "sandbox_timeout", of the same kind as the domain errors.
const Error& SandboxTimeout();

// "sandbox_timeout: command exceeded its time limit", matching SandboxTimeout.
const Error& CommandTimedOut();

// "file_too_large: web provider response exceeds 8 MiB", matching
// FileTooLarge.
inline constexpr int kMaxWebResponseMiB = 8;
const Error& WebResponseTooLarge();

}  // namespace tessary::domain
