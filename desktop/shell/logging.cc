// Records through spdlog's loggers, named by target.
#include "desktop/shell/logging.h"

#include <spdlog/spdlog.h>

#include <mutex>

namespace tessary::desktop::shell {

std::shared_ptr<spdlog::logger> LoggerFor(std::string_view target) {
  std::string name(target);
  if (auto l = spdlog::get(name)) return l;
  return spdlog::default_logger()->clone(std::move(name));
}

void LogWarn(std::string_view target, std::string_view message) { LoggerFor(target)->warn("{}", message); }

std::string UrlForLog(std::string_view url) {
  // In a URL's text the first "?" or "#" begins its query or fragment.
  return std::string(url.substr(0, url.find_first_of("?#")));
}

void FlushLogs() {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  spdlog::default_logger()->flush();
}

namespace {
std::mutex reopener_mu;  // guards reopener
std::function<void()> reopener;
}  // namespace

void SetLogFileReopener(std::function<void()> reopen) {
  std::lock_guard g(reopener_mu);
  reopener = std::move(reopen);
}

void ReopenLogFile() {
  // Run under the lock, so a facility that takes its reopener away waits
  // for a reopening under way.
  std::lock_guard g(reopener_mu);
  if (reopener) reopener();
}

}  // namespace tessary::desktop::shell
