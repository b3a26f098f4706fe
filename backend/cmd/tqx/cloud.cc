// Forwarding a command line to the cloud through the gate's run route, and
// turning the cloud's answer into tqx's own output and exit code.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "backend/cmd/tqx/http.h"
#include "backend/cmd/tqx/stream.h"
#include "backend/cmd/tqx/tqx.h"
#include "backend/internal/gate/protocol.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/json/json.h"

namespace tessary::tqx {

namespace {

// The current folder; empty when it cannot be read (e.g. it was deleted).
std::string CurrentDirectory() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE || buf.size() >= (size_t{1} << 20)) return std::string();
    buf.resize(buf.size() * 2);
  }
}

struct GateResponse {
  std::string stdout_text;
  std::string stderr_text;
  int64_t exit_code = 0;
};

Result<GateResponse> DecodeResponse(std::string_view body) {
  auto value = json::ParseFirst(body);
  if (!value) return Fail(value.error());
  if (!value->is_object()) return Fail(StrCat("json: want an object, got ", value->type_name()));
  json::Fields fields(*value);
  auto out = fields.String(gate::kStdoutKey);
  if (!out) return Fail(out.error());
  auto err = fields.String(gate::kStderrKey);
  if (!err) return Fail(err.error());
  auto code = fields.Int64(gate::kExitCodeKey);
  if (!code) return Fail(code.error());
  return GateResponse{out->value_or(""), err->value_or(""), code->value_or(0)};
}

void Say(int fd, std::string_view prefix, std::string_view text) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line += prefix;
  line += text;
  line += '\n';
  WriteAll(fd, line);
}

}  // namespace

int Cloud(const std::vector<std::string>& args, const Surroundings& s) {
  auto node = LookupVariable(s.env, gate::kNodeVariable);
  auto task = LookupVariable(s.env, gate::kTaskVariable);
  if (!node || node->empty() || !task || task->empty()) {
    WriteAll(s.err, kOutsideMessage);
    return kExitOutside;
  }

  // nlohmann::json keeps members in key order, which is the order the
  // request is written in.
  nlohmann::json request = nlohmann::json::object();
  nlohmann::json& list = request[gate::kArgsKey] = nlohmann::json::array();
  for (const auto& a : args) list.push_back(a);
  request[gate::kDirectoryKey] = CurrentDirectory();
  request[gate::kTaskKey] = std::string(*task);
  std::string body = json::Dump(request);

  std::string answer;
  bool too_large = false;
  bool prefixed = false;
  auto sent = Post(std::string(*node), gate::kRequestContentType, body, [&](long status, std::string_view chunk) {
    if (status != gate::kStatusOK) {
      // A failure's body goes out as it arrives: the node's texts end with
      // their own newline.
      if (!prefixed) WriteAll(s.err, "tqx: ");
      prefixed = true;
      WriteAll(s.err, chunk);
      return true;
    }
    if (chunk.size() > gate::kMaxRunAnswer - answer.size()) {
      too_large = true;
      return false;
    }
    answer.append(chunk);
    return true;
  });
  if (!sent) {
    Say(s.err, "tqx: ", sent.error().Text());
    return kExitForward;
  }
  if (sent->status != gate::kStatusOK) {
    if (!prefixed) WriteAll(s.err, "tqx: ");
    return kExitForward;
  }
  if (too_large) {
    Say(s.err, "tqx: ", StrCat("the gate's answer is larger than ", gate::kMaxRunAnswer, " bytes"));
    return kExitForward;
  }
  auto response = DecodeResponse(answer);
  if (!response) {
    Say(s.err, "tqx: ", response.error().Text());
    return kExitForward;
  }
  WriteAll(s.out, response->stdout_text);
  WriteAll(s.err, response->stderr_text);
  // The exit code's low 32 bits, as wide as an exit code can be.
  return static_cast<int>(static_cast<uint32_t>(response->exit_code));
}

}  // namespace tessary::tqx
