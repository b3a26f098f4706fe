// The desktop program's log: one logger a target (the module that writes,
// "app_lib::connect"), all sharing the same targets: standard output and a
// rotating file in the log folder, named after the product ("Tessary.log";
// at 4 MiB it is rotated, and one rotated file, "Tessary.1.log", is kept).
//
// A line reads "[2024-05-01][13:45:07][app_lib::connect][WARN] message":
// the date and time in UTC, the target, the level in capitals. Records below
// the level filter (Info) are dropped.
//
// Until Install runs, records reach only the captures that tests hold, so
// code that logs can run on the headless backend without a log folder.
// Everything here is thread-safe.
//
// Log lines that name a URL name it through UrlForLog: a query or fragment
// can carry a sign-in code, and the log file is handed out with diagnostics.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::framework::log {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError };

inline constexpr std::string_view kFileExtension = "log";
inline constexpr size_t kMaxFileBytes = 0x400000;
inline constexpr size_t kRotatedFiles = 1;
// The framework's own records.
inline constexpr std::string_view kFrameworkTarget = "tessary::framework";

struct LogOptions {
  std::filesystem::path folder = {};  // created (0700) when missing
  std::string product_name = {};      // names the file: "{product_name}.log"
  size_t max_file_bytes = kMaxFileBytes;
  size_t rotated_files = kRotatedFiles;
  Level level = Level::kInfo;
  bool to_stdout = true;
};

// Sets the targets of every logger, those made before included. A second
// call replaces the first's targets. Fails when the folder or the file
// cannot be made.
Status Install(const LogOptions& options);

// The level filter in force (Info until Install sets another).
Level Filter();

void Write(Level level, std::string_view target, std::string_view message);
inline void Debug(std::string_view target, std::string_view message) { Write(Level::kDebug, target, message); }
inline void Info(std::string_view target, std::string_view message) { Write(Level::kInfo, target, message); }
inline void Warn(std::string_view target, std::string_view message) { Write(Level::kWarn, target, message); }
inline void Error(std::string_view target, std::string_view message) { Write(Level::kError, target, message); }

// `url` without its query and fragment, as log lines name it. Text that is
// not a URL is cut at its first "?" or "#".
std::string UrlForLog(std::string_view url);

// The records written while it lives (at the filter's level and above), for
// tests. Several may live at once.
class Capture {
 public:
  struct Record {
    Level level;
    std::string target;
    std::string message;
  };
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> Records() const;
  // The messages of `target` at `level`, in order.
  std::vector<std::string> Messages(Level level, std::string_view target) const;

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace tessary::desktop::framework::log
