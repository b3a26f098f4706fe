// Test support for update installs: zip archives built entry by entry in
// memory (libarchive's writer: files, folders and links, with any name and
// mode), and the report an installer script writes into a FIFO.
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

// What the FIFO at `path` receives until its writer closes it; a writer
// that has not come within a generous limit (a script that never ran)
// ends the wait with what arrived, so a test fails instead of hanging.
std::string ReadReport(const std::string& path);

}  // namespace tessary::desktop::platform::testing
