// The log facility on spdlog: loggers by target over one distributing sink
// whose targets Install sets, the line format, and captures for tests.
#include "desktop/framework/gtk/log.h"

#include <sys/stat.h>

#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "backend/pkg/errors/strcat.h"
#include "desktop/framework/core/url.h"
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

Level FromSpd(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::kTrace;
    case spdlog::level::debug: return Level::kDebug;
    case spdlog::level::info: return Level::kInfo;
    case spdlog::level::warn: return Level::kWarn;
    default: return Level::kError;
  }
}

std::string_view LevelWord(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    auto word = LevelWord(msg.level);
    dest.append(word.data(), word.data() + word.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

std::unique_ptr<spdlog::formatter> LineFormatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelFlag>('*').set_pattern(kPattern);
  return f;
}

// The loggers, and the sink every one of them writes to.
class Registry {
 public:
  static Registry& Get() {
    static Registry* r = new Registry();  // lives to the end: threads may log during exit
    return *r;
  }

  std::shared_ptr<spdlog::logger> Logger(std::string_view target) {
    std::lock_guard g(mu_);
    auto it = loggers_.find(target);
    if (it != loggers_.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), dist_);
    logger->set_level(ToSpd(level_));
    logger->flush_on(spdlog::level::trace);
    loggers_.emplace(std::string(target), logger);
    return logger;
  }

  void SetTargets(std::vector<spdlog::sink_ptr> sinks, Level level) {
    std::lock_guard g(mu_);
    installed_ = std::move(sinks);
    level_ = level;
    for (auto& [_, logger] : loggers_) logger->set_level(ToSpd(level));
    dist_->set_sinks(All());
  }

  void AddCapture(spdlog::sink_ptr sink) {
    std::lock_guard g(mu_);
    captures_.push_back(std::move(sink));
    dist_->set_sinks(All());
  }

  void RemoveCapture(const spdlog::sink_ptr& sink) {
    std::lock_guard g(mu_);
    std::erase(captures_, sink);
    dist_->set_sinks(All());
  }

  Level level() {
    std::lock_guard g(mu_);
    return level_;
  }

 private:
  Registry() : dist_(std::make_shared<spdlog::sinks::dist_sink_mt>()) {}
  std::vector<spdlog::sink_ptr> All() const {
    auto all = installed_;
    all.insert(all.end(), captures_.begin(), captures_.end());
    return all;
  }

  std::mutex mu_;  // guards the members below (the sink has its own lock)
  const std::shared_ptr<spdlog::sinks::dist_sink_mt> dist_;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
  std::vector<spdlog::sink_ptr> installed_;
  std::vector<spdlog::sink_ptr> captures_;
  Level level_ = Level::kInfo;
};

}  // namespace

Status Install(const LogOptions& options) {
  if (auto made = platform::MakeDirs(options.folder.string(), 0700); !made) return made;
  const std::string file = (options.folder / StrCat(options.product_name, ".", kFileExtension)).string();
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
  for (auto& s : sinks) s->set_formatter(LineFormatter());
  Registry::Get().SetTargets(std::move(sinks), options.level);
  return {};
}

Level Filter() { return Registry::Get().level(); }

void Write(Level level, std::string_view target, std::string_view message) {
  auto logger = Registry::Get().Logger(target);
  try {
    logger->log(spdlog::source_loc{}, ToSpd(level), spdlog::string_view_t(message.data(), message.size()));
  } catch (...) {
    // A log line that cannot be written is dropped; logging never fails its caller.
  }
}

std::string UrlForLog(std::string_view url) {
  if (auto parsed = ParseUrl(url)) {
    parsed->query.reset();
    parsed->fragment.reset();
    return Serialize(*parsed);
  }
  return std::string(url.substr(0, url.find_first_of("?#")));
}

// ---- captures

struct Capture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  std::vector<Record> records;  // guarded by the base's mutex

  std::vector<Record> Snapshot() {
    std::lock_guard g(mutex_);
    return records;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    records.push_back(Record{.level = FromSpd(msg.level),
                             .target = std::string(msg.logger_name.data(), msg.logger_name.size()),
                             .message = std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

Capture::Capture() : sink_(std::make_shared<Sink>()) { Registry::Get().AddCapture(sink_); }

Capture::~Capture() { Registry::Get().RemoveCapture(sink_); }

std::vector<Capture::Record> Capture::Records() const { return sink_->Snapshot(); }

std::vector<std::string> Capture::Messages(Level level, std::string_view target) const {
  std::vector<std::string> out;
  for (auto& r : Records())
    if (r.level == level && r.target == target) out.push_back(r.message);
  return out;
}

}  // namespace tessary::desktop::framework::log
