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
#include "desktop/shell/logging.h"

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

// The rotating file, opened anew on request: emptying the log folder
// unlinks the open file, which would otherwise go on being written where
// nobody can read it. A file that cannot be opened anew keeps the old one.
class ReopenableFile final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  ReopenableFile(std::string file, size_t max_bytes, size_t files, spdlog::file_event_handlers events)
      : file_(std::move(file)), max_bytes_(max_bytes), files_(files), events_(std::move(events)), inner_(Open()) {}

  void Reopen() {
    std::lock_guard g(mutex_);
    try {
      auto fresh = Open();
      if (formatter_) fresh->set_formatter(formatter_->clone());
      inner_ = std::move(fresh);
    } catch (const spdlog::spdlog_ex&) {
    }
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override { inner_->log(msg); }
  void flush_() override { inner_->flush(); }
  void set_formatter_(std::unique_ptr<spdlog::formatter> f) override {
    inner_->set_formatter(f->clone());
    formatter_ = std::move(f);
  }
  void set_pattern_(const std::string& pattern) override {
    set_formatter_(std::make_unique<spdlog::pattern_formatter>(pattern));
  }

 private:
  std::unique_ptr<spdlog::sinks::rotating_file_sink_st> Open() {
    return std::make_unique<spdlog::sinks::rotating_file_sink_st>(file_, max_bytes_, files_, false, events_);
  }
  const std::string file_;
  const size_t max_bytes_, files_;
  const spdlog::file_event_handlers events_;
  std::unique_ptr<spdlog::sinks::rotating_file_sink_st> inner_;  // guarded by mutex_
};

}  // namespace

Status Install(const LogOptions& options) {
  if (auto made = platform::MakeDirs(options.folder.string(), 0700); !made) return made;
  const std::string file = (options.folder / options.file_name).string();
  std::vector<spdlog::sink_ptr> sinks;
  std::shared_ptr<ReopenableFile> file_sink;
  try {
    if (options.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    spdlog::file_event_handlers events;
    // The log is the user's own business: neither the group nor others read it.
    events.after_open = [](const spdlog::filename_t&, std::FILE* f) { (void)::fchmod(::fileno(f), 0600); };
    file_sink = std::make_shared<ReopenableFile>(file, options.max_file_bytes, options.rotated_files, events);
    sinks.push_back(file_sink);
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
  shell::SetLogFileReopener([weak = std::weak_ptr<ReopenableFile>(file_sink)] {
    if (auto sink = weak.lock()) sink->Reopen();
  });
  return {};
}

void Write(Level level, std::string_view target, std::string_view message) {
  std::string name(target);
  auto logger = spdlog::get(name);
  if (!logger) logger = spdlog::default_logger()->clone(std::move(name));
  logger->log(spdlog::source_loc{}, ToSpd(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace tessary::desktop::framework::log
