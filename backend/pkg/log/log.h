// The node's logger: one JSON object a line, written with one write(2).
//
// A record's keys come in a fixed order: "level", "component", "version",
// the record's own fields in the order given, "time" (local RFC 3339, whole
// seconds) and "message". Every level is written. The logger travels in the
// Context: WithLogger stores it, FromContext finds it (or a logger that
// writes nothing).
//
// A write to a closed pipe fails with EPIPE only when SIGPIPE is ignored,
// which the programs do at start; the record is then dropped.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"

namespace tessary::log {

inline constexpr std::string_view kComponent = "tessary-node";

using Field = std::pair<std::string, nlohmann::json>;
using FieldList = std::vector<Field>;

// The field "error" with the error's text.
Field Err(const Error& e);

class Logger {
 public:
  // Writes to `fd` (not owned; it must outlive the logger).
  explicit Logger(int fd = 2) : fd_(fd) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // A logger that writes nothing, shared by every caller.
  static std::shared_ptr<const Logger> Discard();

  // A failure the program survives.
  // A notable event that is no failure.
  void Info(std::string_view message, const FieldList& fields = {}) const;
  void Warn(std::string_view message, const FieldList& fields = {}) const;
  void Error(std::string_view message, const FieldList& fields = {}) const;
  // Only logs: the caller decides to exit.
  void Fatal(std::string_view message, const FieldList& fields = {}) const;

 private:
  struct DiscardTag {};
  explicit Logger(DiscardTag) : fd_(-1) {}
  void Write(std::string_view level, std::string_view message, const FieldList& fields) const;

  int fd_;
  // Keeps lines whole even where the kernel splits a large write (pipes
  // above PIPE_BUF) or the write is cut short.
  mutable std::mutex mu_;
};

Context WithLogger(const Context& parent, std::shared_ptr<const Logger> logger);
// The logger stored in `ctx` or an ancestor; Discard() when there is none.
std::shared_ptr<const Logger> FromContext(const Context& ctx);

}  // namespace tessary::log
