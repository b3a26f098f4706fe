// The update package: downloaded whole into memory with every piece
// reported to the caller, then checked against its minisign signature
// before the bytes are handed back. Nothing is written to disk.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"
#include "desktop/updates/updater.h"

namespace tessary::desktop::updates {

inline constexpr std::string_view kBadStatus = "Download request failed with status: ";
inline constexpr std::string_view kUnknownStatus = "<unknown status code>";

// Called for every piece of the body, before it is kept: its length and the
// announced size (the same in every call).
using ChunkFn = std::function<void(size_t length, std::optional<uint64_t> announced)>;
// Called once after the last piece, before the signature check.
using EndFn = std::function<void()>;

// GET the record's URL (Accept "application/octet-stream"), every 2xx status
// read; the bytes once they verified.
Result<std::string> download_update_package(const UpdateRecord& record, const ChunkFn& on_chunk,
                                            const EndFn& on_end);

// The package against the record's signature, with the updater's public key
// and the record's version.
Status verify_update_package(const UpdateRecord& record, std::string_view bytes);

// A Content-Length value as a size: one or more decimal digits with an
// optional leading "+", fitting in 64 bits; anything else none.
std::optional<uint64_t> AnnouncedSize(std::string_view value);

}  // namespace tessary::desktop::updates
