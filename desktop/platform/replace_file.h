// Writing a file so that readers see the old content or the new, never a
// part: the bytes go to a temporary sibling, which is synced and renamed
// over the file; the folder is synced after, so the rename survives a crash.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::platform {

// Replaces (or creates) the file at `path` with `bytes`, with `mode`: the
// path form of the platform layer's ReplaceFile, whose temporary sibling
// ("name.random") is removed again on any failure. Errors carry a
// SystemError.
Status ReplaceFile(const std::string& path, std::string_view bytes, mode_t mode = 0600);

// Creates `path` and its missing parents with `mode`; an existing folder
// is fine.
Status MakeDirs(const std::string& path, mode_t mode = 0700);

}  // namespace tessary::desktop::platform
