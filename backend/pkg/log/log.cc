// The node's JSON-lines logger and its place in the Context.
#include "backend/pkg/log/log.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "backend/pkg/json/json.h"

#ifndef TESSARY_VERSION
#error "TESSARY_VERSION must be defined by the build"
#endif

namespace tessary::log {

namespace {

// Identifies the logger among a Context's values.
constexpr char kLoggerKey = 0;

// How long a record waits for a full non-blocking descriptor before it is dropped.
constexpr int kFullWaitMs = 1000;

void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10 % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Local time as RFC 3339 with whole seconds: "2026-12-21T15:30:34+01:00",
// or "...Z" where the offset is zero.
void AppendTime(std::string& out) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) year = year < 0 ? 0 : 9999;
  out.push_back(static_cast<char>('0' + year / 1000));
  out.push_back(static_cast<char>('0' + year / 100 % 10));
  Append2(out, year % 100);
  out.push_back('-');
  Append2(out, tm.tm_mon + 1);
  out.push_back('-');
  Append2(out, tm.tm_mday);
  out.push_back('T');
  Append2(out, tm.tm_hour);
  out.push_back(':');
  Append2(out, tm.tm_min);
  out.push_back(':');
  Append2(out, tm.tm_sec);
  long off = tm.tm_gmtoff / 60;
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  Append2(out, static_cast<int>(off / 60));
  out.push_back(':');
  Append2(out, static_cast<int>(off % 60));
}

std::string Format(std::string_view level, std::string_view message, const FieldList& fields) {
  std::string line;
  line.reserve(160 + message.size());
  line += "{\"level\":";
  json::AppendString(line, level);
  line += ",\"component\":";
  json::AppendString(line, kComponent);
  line += ",\"version\":";
  json::AppendString(line, TESSARY_VERSION);
  for (const auto& [key, value] : fields) {
    line.push_back(',');
    json::AppendString(line, key);
    line.push_back(':');
    json::Append(line, value);
  }
  line += ",\"time\":\"";
  AppendTime(line);
  line += "\",\"message\":";
  json::AppendString(line, message);
  line += "}\n";
  return line;
}

}  // namespace

Field Err(const tessary::Error& e) { return {"error", e.Text()}; }

std::shared_ptr<const Logger> Logger::Discard() {
  static const std::shared_ptr<const Logger> discard(new Logger(DiscardTag{}));
  return discard;
}

void Logger::Info(std::string_view message, const FieldList& fields) const { Write("info", message, fields); }
void Logger::Warn(std::string_view message, const FieldList& fields) const { Write("warn", message, fields); }
void Logger::Error(std::string_view message, const FieldList& fields) const { Write("error", message, fields); }
void Logger::Fatal(std::string_view message, const FieldList& fields) const { Write("fatal", message, fields); }

void Logger::Write(std::string_view level, std::string_view message, const FieldList& fields) const {
  if (fd_ < 0) return;
  std::string line;
  try {
    line = Format(level, message, fields);
  } catch (const std::exception&) {
    return;  // out of memory: a log record is not worth failing the caller
  }
  std::lock_guard g(mu_);
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {fd_, POLLOUT, 0};
      if (::poll(&p, 1, kFullWaitMs) > 0) continue;
    }
    // EPIPE, a full disk, a closed descriptor: nowhere left to report it.
    return;
  }
}

Context WithLogger(const Context& parent, std::shared_ptr<const Logger> logger) {
  return Context::WithValue(parent, &kLoggerKey, std::move(logger));
}

std::shared_ptr<const Logger> FromContext(const Context& ctx) {
  if (auto l = ctx.Value<Logger>(&kLoggerKey)) return l;
  return Logger::Discard();
}

}  // namespace tessary::log
