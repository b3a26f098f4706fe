// Unpacking a runtime archive: a gzip-compressed tar, written entry by
// entry inside a confined folder.
#pragma once

#include <cstdint>
#include <string_view>

#include "backend/pkg/errors/errors.h"
#include "backend/platform/root.h"

namespace tessary::node {

// Unpacks a gzip-compressed tar archive into `folder`: regular files,
// folders, symbolic links (targets as stored) and hard links inside it;
// other entries are skipped. No entry can write outside the folder: names
// that climb out or are absolute, files through links, hard links to
// outside, and names that exist already fail.
Status ExtractFd(const platform::Fd& archive, const platform::Root& folder);
Status ExtractMemory(std::string_view archive, const platform::Root& folder);

// Bytes of the regular files below `rel` of `root`; links never followed,
// unreadable entries skipped.
int64_t DirSize(const platform::Root& root, std::string_view rel);

}  // namespace tessary::node
