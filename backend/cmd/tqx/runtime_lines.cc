// The runtime answer's line decoding and the progress rules of the wait.
#include "backend/cmd/tqx/runtime_lines.h"

#include <limits>

#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/json/json.h"

namespace tessary::tqx {

namespace {

constexpr std::string_view kProgressHead = "tqx: downloading the Tessary runtime (";
constexpr std::string_view kProgressTail = " MB), waiting for it before running python\n";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the object that `s` begins with, white space first, found by
// matching brackets outside strings; 0 when `s` does not begin with a closed
// object. The parser then checks the syntax of exactly that prefix, so text
// after the object is told apart from the object itself.
size_t ObjectExtent(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  if (i == s.size() || s[i] != '{') return 0;
  size_t depth = 0;
  bool in_string = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return 0;
}

}  // namespace

std::optional<RuntimeLine> DecodeRuntimeLine(std::string_view line) {
  size_t end = ObjectExtent(line);
  if (end == 0) return std::nullopt;
  for (size_t i = end; i < line.size(); ++i)
    if (!IsSpace(line[i])) return std::nullopt;
  auto value = json::ParseFirst(line.substr(0, end));
  if (!value || !value->is_object()) return std::nullopt;
  json::Fields fields(*value);
  // Every member is checked before one is chosen: a wrong type anywhere
  // makes the whole line unreadable.
  auto dir = fields.String(gate::kDirKey);
  auto error = fields.String(gate::kErrorKey);
  if (!dir || !error) return std::nullopt;
  const nlohmann::json* status = fields.Raw(gate::kStatusKey);
  std::optional<int64_t> received, total;
  if (status != nullptr) {
    if (!status->is_object()) return std::nullopt;
    json::Fields progress(*status);
    auto r = progress.Int64(gate::kReceivedKey);
    auto t = progress.Int64(gate::kTotalKey);
    if (!r || !t) return std::nullopt;
    received = *r;
    total = *t;
  }
  RuntimeLine out;
  if (dir->has_value() && !(*dir)->empty()) {
    out.kind = RuntimeLine::Kind::kDir;
    out.text = std::move(**dir);
  } else if (error->has_value() && !(*error)->empty()) {
    out.kind = RuntimeLine::Kind::kError;
    out.text = std::move(**error);
  } else if (status != nullptr) {
    out.kind = RuntimeLine::Kind::kStatus;
    out.received = received.value_or(0);
    out.total = total.value_or(0);
  } else {
    return std::nullopt;
  }
  return out;
}

int64_t RuntimeQuarter(int64_t received, int64_t total) {
  if (total < 1) return 0;
  // A product of 64-bit counts can overflow; the quotient is saturated.
  __int128 q = static_cast<__int128>(received) * 4 / total;
  if (q > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (q < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(q);
}

std::optional<Result<std::string>> RuntimeWait::Line(std::string_view line, std::string& messages) {
  auto decoded = DecodeRuntimeLine(line);
  if (!decoded) return std::nullopt;
  switch (decoded->kind) {
    case RuntimeLine::Kind::kDir:
      // Only a user who saw the download is told that it is over.
      if (last_quarter_ >= 0) messages += kReadyMessage;
      return Result<std::string>(std::move(decoded->text));
    case RuntimeLine::Kind::kError:
      return Result<std::string>(Fail(std::move(decoded->text)));
    case RuntimeLine::Kind::kStatus: {
      int64_t q = RuntimeQuarter(decoded->received, decoded->total);
      if (q > last_quarter_) {
        messages += kProgressHead;
        messages += StrCat(decoded->received >> 20, "/", decoded->total >> 20);
        messages += kProgressTail;
        last_quarter_ = q;
      }
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace tessary::tqx
