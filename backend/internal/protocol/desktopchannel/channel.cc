// The desktop channel's records and lines, both sides.
#include "backend/internal/protocol/desktopchannel/channel.h"

#include "backend/pkg/json/json.h"

namespace tessary::desktopchannel {

namespace {

// Status keys.
constexpr std::string_view kStateKey = "state";
constexpr std::string_view kDeviceIdKey = "device_id";
constexpr std::string_view kFoldersKey = "folders";
constexpr std::string_view kVersionKey = "version";
constexpr std::string_view kOsKey = "os";
constexpr std::string_view kArchKey = "arch";
constexpr std::string_view kRunningKey = "running";
constexpr std::string_view kRuntimeKey = "runtime";
constexpr std::string_view kTasksKey = "tasks";
constexpr std::string_view kAddedKey = "added";
// FolderStatus keys.
constexpr std::string_view kFolderPathKey = "path";
constexpr std::string_view kMissingKey = "missing";
constexpr std::string_view kDeniedKey = "denied";
// RuntimeStatus keys.
constexpr std::string_view kReceivedKey = "received";
constexpr std::string_view kTotalKey = "total";
constexpr std::string_view kSizeKey = "size";

template <class T>
tessary::Status ReadInto(Result<std::optional<T>> r, T& out) {
  if (!r) return Fail(r.error());
  if (*r) out = std::move(**r);
  return {};
}

}  // namespace

nlohmann::ordered_json ToJson(const RuntimeStatus& r) {
  nlohmann::ordered_json j;
  j[kStateKey] = r.state;
  if (r.received != 0) j[kReceivedKey] = r.received;
  if (r.total != 0) j[kTotalKey] = r.total;
  if (r.size != 0) j[kSizeKey] = r.size;
  return j;
}

nlohmann::ordered_json ToJson(const Status& s) {
  nlohmann::ordered_json j;
  j[kStateKey] = s.state;
  if (!s.device_id.empty()) j[kDeviceIdKey] = s.device_id;
  auto folders = nlohmann::ordered_json::array();
  for (const auto& f : s.folders) {
    nlohmann::ordered_json e;
    e[kFolderPathKey] = f.path;
    if (f.missing) e[kMissingKey] = true;
    if (f.denied) e[kDeniedKey] = true;
    folders.push_back(std::move(e));
  }
  j[kFoldersKey] = std::move(folders);
  j[kVersionKey] = s.version;
  j[kOsKey] = s.os;
  j[kArchKey] = s.arch;
  j[kRunningKey] = s.running;
  j[kRuntimeKey] = ToJson(s.runtime);
  if (!s.tasks.empty()) j[kTasksKey] = s.tasks;
  if (!s.added.empty()) j[kAddedKey] = s.added;
  return j;
}

nlohmann::ordered_json ToJson(const ErrorObject& e) {
  nlohmann::ordered_json j;
  j[kErrorCodeKey] = e.code;
  j[kErrorMessageKey] = e.message;
  return j;
}

Result<Request> DecodeRequest(std::string_view line) {
  auto parsed = json::ParseFirst(line);
  if (!parsed) return Fail(parsed.error());
  const nlohmann::json& v = *parsed;
  // null decodes to the empty request; any other non-object fails.
  if (!v.is_object() && !v.is_null()) return Fail("desktop channel: request is not an object");
  json::Fields f(v);
  Request req;
  if (auto s = ReadInto(f.Int64(kIdKey), req.id); !s) return Fail(s.error());
  if (auto s = ReadInto(f.String(kMethodKey), req.method); !s) return Fail(s.error());
  if (const nlohmann::json* p = f.Raw(kParamsKey)) {
    if (!p->is_object()) return Fail("desktop channel: params is not an object");
    json::Fields pf(*p);
    auto& q = req.params;
    // Every param is typed, whether the method reads it or not.
    for (auto s : {ReadInto(pf.String(kCodeParam), q.code), ReadInto(pf.String(kPathParam), q.path),
                   ReadInto(pf.String(kAccountParam), q.account), ReadInto(pf.String(kTokenParam), q.token),
                   ReadInto(pf.Bool(kUnavailableParam), q.unavailable), ReadInto(pf.Int64(kOffsetParam), q.offset),
                   ReadInto(pf.Int64(kLengthParam), q.length), ReadInto(pf.String(kProxyParam), q.proxy)})
      if (!s) return Fail(s.error());
  }
  return req;
}

std::string EncodeMessage(const Message& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (m.id != 0) j[kIdKey] = m.id;
  if (m.result != nullptr) j[kResultKey] = *m.result;
  if (m.error != nullptr) j[kErrorKey] = ToJson(*m.error);
  if (!m.event.empty()) j[kEventKey] = m.event;
  if (m.data != nullptr) j[kDataKey] = *m.data;
  std::string line = json::Dump(j);
  line.push_back('\n');
  return line;
}

nlohmann::ordered_json CredentialData(std::string_view account, std::string_view token) {
  nlohmann::ordered_json j;
  j[kAccountKey] = account;
  j[kTokenKey] = token;
  return j;
}

std::string RequestLine(uint64_t id, std::string_view method, const nlohmann::json& params) {
  // nlohmann::json keeps object keys in std::map order, which compares
  // bytes as unsigned: ascending byte order at every level.
  nlohmann::json j = nlohmann::json::object();
  if (id != 0) j[kIdKey] = id;
  j[kMethodKey] = method;
  j[kParamsKey] = params;
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

Result<OutputLine> DecodeOutputLine(std::string_view line) {
  nlohmann::json v = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return Fail("desktop channel: the line is not one JSON value");
  if (!v.is_object()) return Fail("desktop channel: the line is not an object");
  OutputLine out;
  if (auto it = v.find(kEventKey); it != v.end() && it->is_string()) out.event = it->get<std::string>();
  if (auto it = v.find(kDataKey); it != v.end()) out.data = std::move(*it);
  if (auto it = v.find(kIdKey); it != v.end()) {
    if (it->is_number_unsigned()) {
      out.id = it->get<uint64_t>();
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      out.id = static_cast<uint64_t>(it->get<int64_t>());
    }
  }
  if (auto it = v.find(kErrorKey); it != v.end()) out.error = std::move(*it);
  if (auto it = v.find(kResultKey); it != v.end()) out.result = std::move(*it);
  return out;
}

Credential ReadCredential(const nlohmann::json& data) {
  Credential c;
  if (!data.is_object()) return c;
  if (auto it = data.find(kAccountKey); it != data.end() && it->is_string()) c.account = it->get<std::string>();
  if (auto it = data.find(kTokenKey); it != data.end() && it->is_string()) c.token = it->get<std::string>();
  return c;
}

nlohmann::json FailedError(std::string_view message) {
  return {{kErrorCodeKey, kCodeFailed}, {kErrorMessageKey, message}};
}

nlohmann::json StoppedStatus() {
  return {{kFoldersKey, nlohmann::json::array()}, {kStateKey, kStateStopped}, {kVersionKey, ""}};
}

}  // namespace tessary::desktopchannel
