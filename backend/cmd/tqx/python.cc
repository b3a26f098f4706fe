// `tqx python`: wait for the node's runtime through the gate's runtime
// route, then run the runtime's interpreter with package settings that point
// into the node's cache.
#include <filesystem>

#include "backend/cmd/tqx/http.h"
#include "backend/cmd/tqx/runtime_lines.h"
#include "backend/cmd/tqx/spawn.h"
#include "backend/cmd/tqx/stream.h"
#include "backend/cmd/tqx/tqx.h"
#include "backend/internal/gate/protocol.h"

#ifndef TESSARY_PIP_INDEX_URL
#error "TESSARY_PIP_INDEX_URL must be defined by the build"
#endif

namespace tessary::tqx {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUserBaseVariable = "PYTHONUSERBASE";
constexpr std::string_view kPipUserEntry = "PIP_USER=1";
constexpr std::string_view kNoVersionCheckEntry = "PIP_DISABLE_PIP_VERSION_CHECK=1";
constexpr std::string_view kPlotConfigVariable = "MATPLOTLIBRC";
constexpr std::string_view kIndexVariable = "PIP_INDEX_URL";

// A failure body is only ever a short text; more is not kept.
constexpr size_t kMaxFailureBody = 64u << 10;

// The runtime folder, cleaned lexically (no disk access), without a
// trailing separator.
fs::path Folder(std::string_view dir) {
  fs::path p = fs::path(dir).lexically_normal();
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  return p;
}

std::string Entry(std::string_view name, const fs::path& value) {
  std::string e(name);
  e += '=';
  e += value.native();
  return e;
}

void Say(int fd, std::string_view text) {
  std::string line = "tqx: ";
  line += text;
  line += '\n';
  WriteAll(fd, line);
}

}  // namespace

std::string_view DefaultPackageIndex() { return TESSARY_PIP_INDEX_URL; }

std::string InterpreterPath(std::string_view dir) { return (Folder(dir) / gate::kInterpreterPath).native(); }

std::vector<std::string> PythonEnv(std::string_view dir, const std::vector<std::string>& env) {
  fs::path folder = Folder(dir);
  std::vector<std::string> out = env;
  out.push_back(Entry(kUserBaseVariable, folder.parent_path().parent_path() / gate::kPackagesFolderName));
  out.emplace_back(kPipUserEntry);
  out.emplace_back(kNoVersionCheckEntry);
  out.push_back(Entry(kPlotConfigVariable, folder / gate::kPlotConfigName));
  auto index = LookupVariable(env, kIndexVariable);
  if (!index || index->empty()) out.push_back(Entry(kIndexVariable, fs::path(DefaultPackageIndex())));
  return out;
}

Result<std::string> RuntimeDir(const std::string& gate_url, int err) {
  LineReader reader;
  RuntimeWait wait;
  std::optional<Result<std::string>> result;
  std::string failure;
  std::string messages;
  auto on_line = [&](std::string_view line) {
    result = wait.Line(line, messages);
    if (!messages.empty()) {
      WriteAll(err, messages);
      messages.clear();
    }
    return !result.has_value();
  };
  std::string url = gate_url;
  url += gate::kRuntimeRoute;
  auto sent = Post(url, gate::kRequestContentType, "", [&](long status, std::string_view chunk) {
    if (status != gate::kStatusOK) {
      failure.append(chunk.substr(0, kMaxFailureBody - std::min(failure.size(), kMaxFailureBody)));
      return true;
    }
    return reader.Feed(chunk, on_line);
  });
  if (!sent) return Fail(sent.error());
  if (sent->status != gate::kStatusOK) return Fail(std::move(failure));
  // An unterminated last line still counts, also after a break; a line
  // over the limit ended the answer.
  if (!result && !reader.Overflowed()) reader.Finish(on_line);
  if (result) return std::move(*result);
  return Fail(std::string(kStreamEnded));
}

int Python(const std::vector<std::string>& args, const Surroundings& s) {
  auto node = LookupVariable(s.env, gate::kNodeVariable);
  if (!node || node->empty()) {
    WriteAll(s.err, kOutsideMessage);
    return kExitOutside;
  }
  auto dir = RuntimeDir(std::string(*node), s.err);
  if (!dir) {
    Say(s.err, dir.error().Text());
    return kExitNoPython;
  }
  auto code = RunAndWait(InterpreterPath(*dir), args, LastEntryWins(PythonEnv(*dir, s.env)));
  if (!code) {
    Say(s.err, code.error().Text());
    return kExitNoPython;
  }
  return *code;
}

}  // namespace tessary::tqx
