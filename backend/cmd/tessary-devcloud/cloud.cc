// The local cloud's computer API over the routes of a Server.
#include "backend/cmd/tessary-devcloud/cloud.h"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "backend/internal/protocol/cloudapi.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/json/json.h"

namespace tessary::devcloud {

std::string RandomText(size_t n, bool hex) {
  static constexpr std::string_view kCode = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string_view alphabet = hex ? kHex : kCode;
  std::vector<unsigned char> bytes(n);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  std::string out;
  out.reserve(n);
  // Both alphabets have a power-of-two size, so the modulo is unbiased.
  for (unsigned char b : bytes) out += alphabet[b % alphabet.size()];
  return out;
}

Cloud::Cloud(Server& server) : server_(server) {
  server_.Route("POST", std::string(cloudapi::kPairPath), [this](const HttpRequest& r) { return Pair(r); });
  server_.Route("DELETE", std::string(cloudapi::kDevicePath), [this](const HttpRequest& r) { return RemoveDeviceRoute(r); });
  server_.Route("POST", std::string(cloudapi::kClientErrorsPath), [this](const HttpRequest& r) { return ClientError(r); });
  server_.Route("POST", std::string(kIssueCodePath), [this](const HttpRequest&) {
    nlohmann::json j;
    j["code"] = IssueCode();
    return HttpResponse::Json(200, json::Dump(j));
  });
}

std::string Cloud::IssueCode() {
  std::string code = RandomText(8, false);
  std::lock_guard g(mu_);
  codes_.insert(code);
  return code;
}

void Cloud::Script(std::string_view path, Scripted answer) {
  std::lock_guard g(mu_);
  scripts_[std::string(path)].push_back(std::move(answer));
}

std::vector<Device> Cloud::devices() const {
  std::lock_guard g(mu_);
  return devices_;
}

std::optional<Device> Cloud::DeviceByToken(std::string_view token) const {
  std::lock_guard g(mu_);
  for (const auto& d : devices_)
    if (!token.empty() && d.token == token) return d;
  return std::nullopt;
}

void Cloud::RemoveDevice(std::string_view id) {
  std::lock_guard g(mu_);
  std::erase_if(devices_, [&](const Device& d) { return d.id == id; });
}

std::vector<std::string> Cloud::ClientErrors() const {
  std::lock_guard g(mu_);
  return client_errors_;
}

std::vector<Received> Cloud::received() const {
  std::lock_guard g(mu_);
  return received_;
}

std::optional<Scripted> Cloud::Arrive(const HttpRequest& req) {
  std::lock_guard g(mu_);
  received_.push_back(Received{req.method, req.path, req.body, req.Header("Authorization"), req.Header("User-Agent"),
                               req.Header("Content-Type")});
  auto it = scripts_.find(req.path);
  if (it == scripts_.end() || it->second.empty()) return std::nullopt;
  Scripted s = std::move(it->second.front());
  it->second.pop_front();
  return s;
}

std::optional<HttpResponse> Cloud::Play(const std::optional<Scripted>& s) {
  if (!s) return std::nullopt;
  if (s->delay.count() > 0 && !server_.Sleep(s->delay)) return HttpResponse::Empty(503);
  if (s->status == 0) return std::nullopt;
  HttpResponse r = HttpResponse::Json(s->status, s->body);
  if (s->body.empty()) r.content_type.clear();
  return r;
}

namespace {

HttpResponse ErrorCode(int status, std::string_view code) {
  nlohmann::json j;
  j[cloudapi::kErrorCodeKey] = code;
  return HttpResponse::Json(status, json::Dump(j));
}

std::string BearerToken(const HttpRequest& req) {
  return std::string(cloudapi::BearerToken(req.Header(cloudapi::kAuthorizationHeader)));
}

}  // namespace

HttpResponse Cloud::Pair(const HttpRequest& req) {
  if (auto r = Play(Arrive(req))) return *r;
  auto body = json::ParseFirst(req.body);
  if (!body || !body->is_object()) return ErrorCode(400, "invalid_body");
  json::Fields f(*body);
  auto code = f.String(cloudapi::kPairCodeKey);
  if (!code || !code->has_value() || (*code)->empty()) return ErrorCode(400, "invalid_body");
  Device d;
  auto text = [&](std::string_view name) {
    auto v = f.String(name);
    return v && v->has_value() ? **v : std::string();
  };
  d.label = text(cloudapi::kPairLabelKey);
  d.platform = text(cloudapi::kPairPlatformKey);
  d.protocol = text(cloudapi::kPairProtocolKey);
  d.version = text(cloudapi::kPairVersionKey);
  d.token = RandomText(64, true);
  {
    std::lock_guard g(mu_);
    if (codes_.erase(**code) == 0) return ErrorCode(400, "invalid_pairing_code");
    d.id = StrCat("dev_", next_device_++);
    devices_.push_back(d);
  }
  nlohmann::json reply;
  reply[cloudapi::kDeviceIdKey] = d.id;
  reply[cloudapi::kTokenKey] = d.token;
  return HttpResponse::Json(200, json::Dump(reply));
}

HttpResponse Cloud::RemoveDeviceRoute(const HttpRequest& req) {
  if (auto r = Play(Arrive(req))) return *r;
  std::string token = BearerToken(req);
  std::lock_guard g(mu_);
  auto n = std::erase_if(devices_, [&](const Device& d) { return !token.empty() && d.token == token; });
  if (n == 0) return ErrorCode(401, "unauthorized");
  return HttpResponse::Empty(204);
}

HttpResponse Cloud::ClientError(const HttpRequest& req) {
  if (auto r = Play(Arrive(req))) return *r;
  std::lock_guard g(mu_);
  client_errors_.push_back(req.body);
  return HttpResponse::Empty(204);
}

}  // namespace tessary::devcloud
