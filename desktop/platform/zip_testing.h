// Test support: zip archives built entry by entry in memory (libarchive's
// writer), files, folders and links, with any name and mode.
#pragma once

#include <string>
#include <vector>

namespace tessary::desktop::platform::testing {

struct ZipEntry {
  enum class Kind { kFile, kDir, kSymlink };
  std::string name;
  std::string content;  // a file's bytes, a link's target
  unsigned mode = 0644;
  Kind kind = Kind::kFile;
};

std::string MakeZip(const std::vector<ZipEntry>& entries);

}  // namespace tessary::desktop::platform::testing
