// The account lines, pairing and unpairing through the cloud API, and the
// process-wide proxy.
#include "backend/cmd/tessary-node/account/pairing.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "backend/internal/protocol/cloudapi.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/httpstatus/httpstatus.h"
#include "backend/pkg/httpclient/httpclient.h"
#include "backend/pkg/json/json.h"
#include "backend/platform/host.h"
#include "backend/platform/io.h"
#include "backend/platform/osinfo.h"

namespace tessary::node {
namespace {

constexpr std::string_view kLocalSuffix = ".local";
constexpr std::string_view kSkillsWarning = "清空技能目录失败，下次配对后同步时按新账号的技能换掉";
constexpr mode_t kDirMode = 0700;

void Clear(Persisted& p) { p = Persisted{}; }

}  // namespace

// --- HTTP ------------------------------------------------------------------

std::optional<Error> ResponseError(int status, std::string_view body) {
  if (status < 300) return std::nullopt;
  std::string code;
  if (auto v = json::ParseFirst(body); v && v->is_object()) {
    if (auto c = json::Fields(*v).String(cloudapi::kErrorCodeKey); c && c->has_value()) code = std::move(**c);
  }
  if (code == cloudapi::kCodeUnsupported) return ErrOutdated();
  if (status == 401) return ErrCredentialRejected();
  return Error::WithPayload(StrCat(httpstatus::ReasonPhrase(status), ": ", code), RemoteStatus{status, code});
}

Result<ApiReply> Send(httpclient::Client& api, const Context& ctx, const httpclient::Request& request) {
  httpclient::Request r = request;
  r.max_body = kMaxReplyBytes;
  auto res = api.Do(ctx, r);
  if (!res) return Fail(res.error());
  if (auto e = ResponseError(res->status, res->body)) return Fail(*e);
  return ApiReply{res->status, std::move(res->body)};
}

httpclient::Options ApiClientOptions() {
  httpclient::Options o;
  o.proxy = ProxyFor;
  o.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kApiTimeout);
  return o;
}

httpclient::Options DownloadClientOptions() {
  httpclient::Options o;
  o.proxy = ProxyFor;
  return o;
}

// --- proxy -----------------------------------------------------------------

namespace {

// The proxy in use. A plain lock, not std::atomic<std::shared_ptr>: the
// latter's lock-free load in libstdc++ 12 is not visible to ThreadSanitizer
// as ordered with a store, and a proxy read per request costs nothing
// beside the request.
struct ProxyCell {
  std::mutex mu;
  std::shared_ptr<const std::string> value;  // guarded by mu

  void Store(std::shared_ptr<const std::string> v) {
    std::lock_guard lock(mu);
    value = std::move(v);
  }
  std::shared_ptr<const std::string> Load() {
    std::lock_guard lock(mu);
    return value;
  }
};

ProxyCell& ProxySlot() {
  static ProxyCell slot;
  return slot;
}

// Schemes the HTTP client and the WebSocket dialer can reach a proxy by.
bool KnownProxyScheme(std::string_view s) {
  return s == "http" || s == "https" || s == "socks4" || s == "socks4a" || s == "socks5" || s == "socks5h";
}

}  // namespace

tessary::Status UseProxy(std::string_view text) {
  if (text.empty()) {
    ProxySlot().Store(nullptr);
    return {};
  }
  // The text may carry credentials: errors never repeat it.
  std::string owned(text);
  CURLU* u = curl_url();
  if (u == nullptr) return Fail("invalid proxy URL");
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* scheme = nullptr;
  char* host = nullptr;
  std::string reason;
  if (rc != CURLUE_OK) {
    reason = curl_url_strerror(rc);
  } else if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !KnownProxyScheme(scheme)) {
    reason = "unsupported proxy scheme";
  } else if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK || host[0] == '\0') {
    reason = "no host";
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (!reason.empty()) return Fail(StrCat("invalid proxy URL: ", reason));
  ProxySlot().Store(std::make_shared<const std::string>(std::move(owned)));
  return {};
}

std::string ProxyFor() {
  auto p = ProxySlot().Load();
  return p ? *p : std::string();
}

// --- Accounts --------------------------------------------------------------

Accounts::Accounts(AccountsConfig cfg, Store& store, httpclient::Client& api, AccountHost& host,
                   std::shared_ptr<const log::Logger> logger)
    : cfg_(std::move(cfg)), store_(store), api_(api), host_(host),
      logger_(logger ? std::move(logger) : log::Logger::Discard()) {}

std::string Accounts::PairingLabel(std::string host) {
  if (host.size() > kLocalSuffix.size() - 1 && host.ends_with(kLocalSuffix)) host.resize(host.size() - kLocalSuffix.size());
  return host;
}

std::string Accounts::State(bool online) const {
  if (store_.Current().empty()) return "signed_out";
  if (KeychainUnavailable()) return "keychain_unavailable";
  if (store_.Credential().empty()) return "unpaired";
  if (outdated()) return "outdated";
  return online ? "online" : "connecting";
}

tessary::Status Accounts::UseAccount(const Context& ctx, const std::string& account, const std::string& token,
                                     bool unavailable) {
  if (account != store_.Current()) {
    bool started = host_.LinkStarted();
    if (started) host_.StopLink();
    host_.StopCommands();
    if (auto s = store_.Open(account, cfg_.server); !s) return s;
    Persisted st = store_.get();
    host_.ShareFolders(st.folders);
    std::string tasks;
    if (!cfg_.tasks_dir.empty() && !account.empty()) {
      std::string dir = StrCat(cfg_.tasks_dir, "/", account);
      // Grant roots are cleaned paths: no ".", "..", doubled or final "/".
      if (platform::MakeFolders(dir, kDirMode)) {
        tasks = std::filesystem::path(dir).lexically_normal().string();
        while (tasks.size() > 1 && tasks.back() == '/') tasks.pop_back();
      }
    }
    host_.SetTasksRoot(std::move(tasks));
    host_.AskPrivacy(st.folders);
    host_.KickRuntime();
    if (started) host_.StartLink(ctx);
  }
  keychain_unavailable_.store(unavailable);
  store_.SetCredential(token);
  if (token.empty() && !unavailable && !store_.get().device_id.empty()) return Forget();
  host_.WakeLink();
  host_.Publish();
  return {};
}

tessary::Status Accounts::Pair(const Context& ctx, const std::string& code) {
  if (store_.Current().empty()) return Fail(ErrSignedOut());
  if (KeychainUnavailable()) return Fail(ErrKeychainUnavailable());
  if (!store_.Credential().empty()) return Fail(ErrAlreadyPaired());

  nlohmann::ordered_json body;
  body[cloudapi::kPairCodeKey] = code;
  body[cloudapi::kPairLabelKey] = PairingLabel(platform::HostName());
  body[cloudapi::kPairPlatformKey] = platform::PlatformName();
  body[cloudapi::kPairProtocolKey] = cloudapi::kProtocolVersion;
  body[cloudapi::kPairVersionKey] = cfg_.version;
  httpclient::Request req;
  req.method = "POST";
  req.url = StrCat(cfg_.server, cloudapi::kPairPath);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::Dump(body);
  auto reply = Send(api_, ctx, req);
  if (!reply) return Fail(reply.error());

  // A reply without both values would pass for a pairing that stores no
  // credential (and the desktop program would drop the one it keeps).
  std::string device_id, token;
  if (reply->status != 204) {
    auto v = json::ParseFirst(reply->body);
    if (!v) return Fail(v.error());
    if (!v->is_object() && !v->is_null()) return Fail("json: pairing reply is not an object");
    json::Fields f(*v);
    auto id = f.String(cloudapi::kDeviceIdKey);
    if (!id) return Fail(id.error());
    auto tok = f.String(cloudapi::kTokenKey);
    if (!tok) return Fail(tok.error());
    device_id = id->value_or("");
    token = tok->value_or("");
  }
  if (device_id.empty() || token.empty()) return Fail(ErrNoDeviceCredential());

  std::string server = cfg_.server;
  auto s = store_.Update([&](Persisted& p) {
    p.server = server;
    p.device_id = device_id;
    p.runtime_off = false;
  });
  if (!s) return s;
  host_.KickRuntime();
  store_.SetCredential(token);
  host_.SendCredential(store_.Current(), token);
  outdated_.store(false);
  host_.WakeLink();
  return {};
}

tessary::Status Accounts::Unpair(const Context& ctx) {
  std::string token = store_.Credential();
  if (!token.empty()) {
    httpclient::Request req;
    req.method = "DELETE";
    req.url = StrCat(cfg_.server, cloudapi::kDevicePath);
    req.headers = {{std::string(cloudapi::kAuthorizationHeader), StrCat(cloudapi::kBearerPrefix, token)}};
    auto reply = Send(api_, ctx, req);
    // A rejected token means the cloud has forgotten the device already.
    if (!reply && !reply.error().Is(ErrCredentialRejected())) return Fail(reply.error());
  }
  return Forget();
}

tessary::Status Accounts::Forget() {
  std::string account = store_.Current();
  if (auto s = store_.Update(Clear); !s) return s;
  return ForgetSteps(account, std::nullopt);
}

tessary::Status Accounts::ForgetRejected(const std::string& token) {
  if (token.empty()) return {};
  std::string account = store_.Current();
  auto applied = store_.UpdateIfCredential(token, Clear);
  if (!applied) return Fail(applied.error());
  if (!*applied) return {};
  return ForgetSteps(account, token);
}

tessary::Status Accounts::ForgetSteps(const std::string& account, const std::optional<std::string>& token) {
  host_.StopCommands();
  if (auto s = host_.ClearSkills(); !s) logger_->Warn(kSkillsWarning, {log::Err(s.error())});
  if (token) {
    store_.ClearCredentialIf(*token);
  } else {
    store_.SetCredential({});
  }
  host_.SendCredential(account, {});
  host_.ShareFolders({});
  host_.ClosePeer();
  host_.WakeLink();
  host_.Publish();
  return {};
}

tessary::Status Accounts::Purge() {
  if (!store_.Credential().empty()) return Fail(ErrAlreadyPaired());
  if (auto s = store_.Update([](Persisted& p) { p.runtime_off = true; }); !s) return s;
  host_.KickRuntime();
  return {};
}

}  // namespace tessary::node
