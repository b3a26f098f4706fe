// The update check: each configured endpoint in turn, one GET each, until
// one answers a manifest (or 204, no update). A transport failure or an
// unreadable manifest is remembered and the next endpoint tried, and the
// last one remembered is the check's error; a bad status alone never is.
#pragma once

#include <optional>
#include <string_view>

#include "backend/pkg/errors/errors.h"
#include "desktop/updates/updater.h"

namespace tessary::desktop::updates {

inline constexpr std::string_view kCheckFailedRecord = "failed to check for updates: ";
inline constexpr std::string_view kBadStatusRecord = "update endpoint did not respond with a successful status code";
inline constexpr std::string_view kBadManifestRecord = "failed to deserialize update response: ";
inline constexpr std::string_view kNoValidRelease = "Could not fetch a valid release JSON from the remote";

// Nothing when no newer version is on offer; else the record of the offer.
Result<std::optional<UpdateRecord>> CheckForUpdate(const std::shared_ptr<const SelfUpdater>& updater);

}  // namespace tessary::desktop::updates
