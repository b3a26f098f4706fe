// The shell's records: written to the program's log facility, whose loggers
// are named after the record's target ("app_lib::connect"). A target without
// a logger of its own writes through the default logger's sinks under its
// name, so records keep their target before and after the facility is
// installed.
#pragma once

#include <spdlog/logger.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tessary::desktop::shell {

inline constexpr std::string_view kConnectTarget = "app_lib::connect";
inline constexpr std::string_view kDesktopTarget = "app_lib::desktop";

void LogWarn(std::string_view target, std::string_view message);

// The logger of a target: the facility's own, else one writing through the
// default logger's sinks under the target's name.
std::shared_ptr<spdlog::logger> LoggerFor(std::string_view target);

// A URL as records name it: without its query and fragment, which can carry
// sign-in codes.
std::string UrlForLog(std::string_view url);

// Writes out what the loggers hold (before the process ends at once).
void FlushLogs();

// Emptying the log folder (purge_logs) unlinks the facility's open file, and
// a file that is unlinked while open keeps being written where nobody can
// read it; so after a purge the facility is asked to open its file anew.
// The facility that opens the file sets the reopener (an empty function
// takes it away); ReopenLogFile runs it, and does nothing while none is set.
// Both are safe from any thread.
void SetLogFileReopener(std::function<void()> reopen);
void ReopenLogFile();

}  // namespace tessary::desktop::shell
