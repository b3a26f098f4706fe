// Reading the gate's runtime answer: the stream cut into lines of bounded
// length (LineReader), each line read as a runtimeLine (DecodeRuntimeLine),
// and the wait that turns lines into progress messages and a result
// (RuntimeWait). Pure code over bytes, so it is fuzzed on its own.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "backend/internal/gate/protocol.h"
#include "backend/pkg/errors/errors.h"

namespace tessary::tqx {

// Splits a byte stream into lines ended by "\n", dropping a "\r" just before
// it. A line holds at most `limit` bytes with its line end; a longer one ends
// the stream (Overflowed). Complete lines that arrive whole are handed over
// without a copy; only a line cut by a chunk boundary is buffered, so memory
// stays below `limit`.
class LineReader {
 public:
  explicit LineReader(size_t limit = gate::kMaxRuntimeLine) : limit_(limit) {}

  // Feeds the next bytes, calling on_line(std::string_view) for each line
  // they complete. Returns false once on_line returned false or a line was
  // too long; later calls do nothing.
  template <class F>
  bool Feed(std::string_view data, F&& on_line) {
    if (stopped_) return false;
    while (!data.empty()) {
      const void* nl = std::memchr(data.data(), '\n', data.size());
      if (nl == nullptr) {
        // A line that already fills the limit without its end cannot fit.
        if (partial_.size() + data.size() >= limit_) return Overflow();
        partial_.append(data);
        return true;
      }
      size_t n = static_cast<const char*>(nl) - data.data();
      if (partial_.size() + n >= limit_) return Overflow();
      std::string_view line;
      if (partial_.empty()) {
        line = data.substr(0, n);
      } else {
        partial_.append(data.data(), n);
        line = partial_;
      }
      data.remove_prefix(n + 1);
      bool go = on_line(DropCR(line));
      partial_.clear();
      if (!go) {
        stopped_ = true;
        return false;
      }
    }
    return true;
  }

  // The stream ended (or broke): hands over an unterminated last line.
  template <class F>
  bool Finish(F&& on_line) {
    if (stopped_) return false;
    stopped_ = true;
    if (partial_.empty()) return true;
    bool go = on_line(DropCR(partial_));
    partial_.clear();
    return go;
  }

  bool Overflowed() const { return overflowed_; }

 private:
  static std::string_view DropCR(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }
  bool Overflow() {
    overflowed_ = stopped_ = true;
    partial_.clear();
    return false;
  }

  size_t limit_;
  std::string partial_;
  bool stopped_ = false;
  bool overflowed_ = false;
};

// One runtimeLine, by its first reading that applies: a non-empty `dir`,
// else a non-empty `error`, else a `status` that is present and not null.
struct RuntimeLine {
  enum class Kind { kDir, kError, kStatus };
  Kind kind = Kind::kStatus;
  std::string text;  // the folder or the node's error text
  int64_t received = 0;
  int64_t total = 0;
};

// Nothing when the line is not one JSON object alone (white space aside),
// has a member of the wrong type, or fits none of the readings.
std::optional<RuntimeLine> DecodeRuntimeLine(std::string_view line);

// The download progress as the user sees it: the quarter that `received` is
// of `total` (0 without a total), saturated to 64 bits.
int64_t RuntimeQuarter(int64_t received, int64_t total);

// Waits for the runtime one line at a time. The messages a line causes are
// appended to `messages` (each "tqx: ..." and a newline); the result is the
// runtime folder or the node's error once a line ends the wait.
class RuntimeWait {
 public:
  std::optional<Result<std::string>> Line(std::string_view line, std::string& messages);

 private:
  int64_t last_quarter_ = -1;  // the quarter of the last progress message
};

// Texts of the wait.
inline constexpr std::string_view kReadyMessage = "tqx: the Tessary runtime is ready\n";
inline constexpr std::string_view kStreamEnded = "the desktop app's file service stopped";

}  // namespace tessary::tqx
