// File attributes that mark cloud-sync placeholders (offline, recall on open,
// recall on data access). Searches never open such a file, so they never set
// off a download. Linux file systems have no such attributes.
#pragma once

#include <cstdint>
#include <string_view>

#include "backend/platform/root.h"

namespace tessary::platform {

inline constexpr std::uint32_t kAttributeOffline = 0x1000;
inline constexpr std::uint32_t kAttributeRecallOnOpen = 0x40000;
inline constexpr std::uint32_t kAttributeRecallOnDataAccess = 0x400000;
inline constexpr std::uint32_t kPlaceholderMask =
    kAttributeOffline | kAttributeRecallOnOpen | kAttributeRecallOnDataAccess;

// The placeholder attributes of `name` in the folder `dir`: none here.
inline std::uint32_t PlaceholderAttributes(const Fd& /*dir*/, std::string_view /*name*/) { return 0; }

}  // namespace tessary::platform
