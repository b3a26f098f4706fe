// Opening URLs and files with the system's handlers, and showing a file in
// the file manager. No shell is involved: the handler the system registered
// for the URL's scheme or the file's type is started. Calls may block (a
// D-Bus round trip, a program start): make them on the blocking pool. Safe
// from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::framework {

class Opener {
 public:
  virtual ~Opener() = default;
  virtual Status OpenUrl(std::string_view url) = 0;
  virtual Status OpenPath(const std::filesystem::path& path) = 0;
  // Opens the folder holding `path` with `path` selected where the file
  // manager can, else the folder alone.
  virtual Status RevealPath(const std::filesystem::path& path) = 0;
};

}  // namespace tessary::desktop::framework
