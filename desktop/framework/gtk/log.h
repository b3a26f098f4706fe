// The desktop program's log facility on spdlog: a logger per target (the
// module that writes, "app_lib::connect"), each a clone of the default
// logger under the target's name, all sharing its targets: standard output
// and a rotating file in the log folder ("Tessary.log"; at 4 MiB it is
// rotated and one rotated file, "Tessary.1.log", is kept, 0600 in a 0700
// folder).
//
// A line reads "[2024-05-01][13:45:07][app_lib::connect][WARN] message":
// the date and time in UTC, the target, the level in capitals. Records below
// the level filter (Info) are dropped. Until Install runs, records go to
// spdlog's own default logger. The file is opened anew when the shell asks
// for it (shell::ReopenLogFile, after the log folder was emptied). Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::framework::log {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError };

inline constexpr size_t kMaxFileBytes = 0x400000;
inline constexpr size_t kRotatedFiles = 1;
// The framework's own records.
inline constexpr std::string_view kFrameworkTarget = "tessary::framework";

struct LogOptions {
  std::filesystem::path folder = {};  // made (0700) when missing
  std::string file_name = {};         // "Tessary.log"
  size_t max_file_bytes = kMaxFileBytes;
  size_t rotated_files = kRotatedFiles;
  Level level = Level::kInfo;
  bool to_stdout = true;
};

// Makes the targets and puts them under every logger made from then on.
// Fails when the folder or the file cannot be made.
Status Install(const LogOptions& options);

void Write(Level level, std::string_view target, std::string_view message);
inline void Info(std::string_view target, std::string_view message) { Write(Level::kInfo, target, message); }
inline void Warn(std::string_view target, std::string_view message) { Write(Level::kWarn, target, message); }
inline void Error(std::string_view target, std::string_view message) { Write(Level::kError, target, message); }

}  // namespace tessary::desktop::framework::log
