// The log facility: spdlog's default logger with the two targets, the line
// format and the level filter.
#include "desktop/framework/gtk/log.h"

#include <sys/stat.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "backend/pkg/errors/strcat.h"
#include "desktop/platform/replace_file.h"

namespace tessary::desktop::framework::log {

namespace {

// "[%Y-%m-%d][%H:%M:%S][target][LEVEL] message"; `*` is the level in
// capitals, which spdlog has no flag for.
constexpr const char* kPattern = "[%Y-%m-%d][%H:%M:%S][%n][%*] %v";

spdlog::level::level_enum ToSpd(Level level) {
  switch (level) {
    case Level::kTrace: return spdlog::level::trace;
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    case Level::kWarn: return spdlog::level::warn;
    case Level::kError: return spdlog::level::err;
  }
  return spdlog::level::info;
}

class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view word;
    switch (msg.level) {
      case spdlog::level::trace: word = "TRACE"; break;
      case spdlog::level::debug: word = "DEBUG"; break;
      case spdlog::level::info: word = "INFO"; break;
      case spdlog::level::warn: word = "WARN"; break;
      default: word = "ERROR"; break;
    }
    dest.append(word.data(), word.data() + word.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

}  // namespace

Status Install(const LogOptions& options) {
  if (auto made = platform::MakeDirs(options.folder.string(), 0700); !made) return made;
  const std::string file = (options.folder / options.file_name).string();
  std::vector<spdlog::sink_ptr> sinks;
  try {
    if (options.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    spdlog::file_event_handlers events;
    // The log is the user's own business: neither the group nor others read it.
    events.after_open = [](const spdlog::filename_t&, std::FILE* f) { (void)::fchmod(::fileno(f), 0600); };
    sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file, options.max_file_bytes,
                                                                           options.rotated_files, false, events));
  } catch (const spdlog::spdlog_ex& e) {
    return Fail(StrCat("open the log file ", file, ": ", e.what()));
  }
  for (auto& s : sinks) {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    f->add_flag<LevelFlag>('*').set_pattern(kPattern);
    s->set_formatter(std::move(f));
  }
  auto logger = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
  logger->set_level(ToSpd(options.level));
  // Every record reaches the file at once: the program may end abruptly.
  logger->flush_on(spdlog::level::trace);
  spdlog::set_default_logger(std::move(logger));
  return {};
}

void Write(Level level, std::string_view target, std::string_view message) {
  std::string name(target);
  auto logger = spdlog::get(name);
  if (!logger) logger = spdlog::default_logger()->clone(std::move(name));
  logger->log(spdlog::source_loc{}, ToSpd(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace tessary::desktop::framework::log
