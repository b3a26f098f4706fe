// Fuzzes the runtime answer's reader: fed in chunks of any size, LineReader
// must give the same lines as a whole-input split, and the wait over those
// lines must neither crash nor print anything but whole "tqx: " messages.
// Input: one byte for the chunk size, one for the line limit, then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/cmd/tqx/runtime_lines.h"
#include "backend/pkg/fuzzseed/fuzzseed.h"

using tessary::tqx::LineReader;
using tessary::tqx::RuntimeWait;

namespace {

struct Split {
  std::vector<std::string> lines;
  bool overflow = false;
};

std::string_view DropCR(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

// The rule stated plainly, over the whole input at once.
Split Reference(std::string_view s, size_t limit) {
  Split out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    size_t len = nl == std::string_view::npos ? s.size() : nl;
    if (len >= limit) {
      out.overflow = true;
      return out;
    }
    out.lines.emplace_back(DropCR(s.substr(0, len)));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto seed = [](char chunk, char limit, std::string body) { return std::string{chunk, limit} + body; };
  tessary::fuzzseed::WriteIfAsked({
      seed(7, 0, "{\"dir\":\"/c/runtime/1\"}\n"),
      seed(3, 0,
           "{\"status\":{\"state\":\"downloading\",\"received\":1048576,\"total\":104857600}}\r\n"
           "{\"status\":{\"received\":52428800,\"total\":104857600}}\n{\"dir\":\"/c/runtime/1\"}"),
      seed(1, 12, "{\"status\":{}}\n{\"error\":\"offline\"}\n"),
      seed(64, 0, "not json\n{\"dir\":5}\n{\"dir\":\"/d\"} x\n{\"dir\":\"a}\\\"b\",\"error\":\"e\"}\n"),
      seed(2, 5, "1234\n12345\n{}"),
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t chunk = 1 + data[0];
  size_t limit = data[1] == 0 ? tessary::gate::kMaxRuntimeLine : data[1];
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  LineReader reader(limit);
  std::vector<std::string> got;
  RuntimeWait wait;
  bool done = false;
  std::string messages;
  auto on_line = [&](std::string_view line) {
    got.emplace_back(line);
    if (!done && wait.Line(line, messages)) done = true;
    return true;
  };
  for (size_t i = 0; i < body.size(); i += chunk) {
    if (!reader.Feed(body.substr(i, chunk), on_line)) break;
  }
  reader.Finish(on_line);

  Split want = Reference(body, limit);
  if (got != want.lines || reader.Overflowed() != want.overflow) std::abort();
  for (const auto& l : got)
    if (l.size() >= limit || l.find('\n') != std::string::npos) std::abort();
  // Messages are whole lines of tqx's own.
  for (size_t at = 0; at < messages.size();) {
    size_t nl = messages.find('\n', at);
    if (nl == std::string::npos || messages.compare(at, 5, "tqx: ") != 0) std::abort();
    at = nl + 1;
  }
  return 0;
}
