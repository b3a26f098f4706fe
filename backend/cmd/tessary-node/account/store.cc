// The account store: one JSON file an account, the selection and the
// device token in memory.
#include "backend/cmd/tessary-node/account/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/json/json.h"
#include "backend/platform/io.h"

namespace tessary::node {
namespace {

constexpr std::string_view kAccountsDir = "accounts";
constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;
// An account file is a few hundred bytes; anything far larger is not ours.
constexpr size_t kMaxAccountFile = 64 << 20;

// The whole file; nullopt when it does not exist.
Result<std::optional<std::string>> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Fail(platform::PathError("open", path, errno));
  }
  const platform::Fd owned(fd);
  auto bytes = platform::ReadAll(fd, kMaxAccountFile, path);
  if (!bytes) return Fail(bytes.error());
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

const Error& ErrOutdated() {
  static const Error e = Error::New("desktop app outdated");
  return e;
}
const Error& ErrCredentialRejected() {
  static const Error e = Error::New("device credential rejected");
  return e;
}
const Error& ErrAlreadyPaired() {
  static const Error e = Error::New("already paired");
  return e;
}
const Error& ErrKeychainUnavailable() {
  static const Error e = Error::New("the system keychain is unavailable");
  return e;
}
const Error& ErrSignedOut() {
  static const Error e = Error::New("no account is signed in on this computer");
  return e;
}
const Error& ErrInvalidAccount() {
  static const Error e = Error::New("invalid account");
  return e;
}
const Error& ErrNoDeviceCredential() {
  static const Error e = Error::New("pairing reply carries no device credential");
  return e;
}

// --- account files ---------------------------------------------------------

std::string EncodePersisted(const Persisted& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!p.server.empty()) j["server"] = p.server;
  if (!p.device_id.empty()) j["device_id"] = p.device_id;
  if (!p.folders.empty()) j["folders"] = p.folders;
  if (p.runtime_off) j["runtime_off"] = true;
  return json::Dump(j);
}

Result<Persisted> DecodePersisted(std::string_view bytes) {
  auto v = json::ParseFirst(bytes);
  if (!v) return Fail(v.error());
  if (!v->is_object() && !v->is_null()) return Fail("json: account file is not an object");
  json::Fields f(*v);
  Persisted p;
  auto str = [&](std::string_view name, std::string& out) -> tessary::Status {
    auto s = f.String(name);
    if (!s) return Fail(s.error());
    if (s->has_value()) out = std::move(**s);
    return {};
  };
  if (auto s = str("server", p.server); !s) return Fail(s.error());
  if (auto s = str("device_id", p.device_id); !s) return Fail(s.error());
  auto off = f.Bool("runtime_off");
  if (!off) return Fail(off.error());
  p.runtime_off = off->value_or(false);
  if (const nlohmann::json* folders = f.Raw("folders")) {
    if (!folders->is_array()) return Fail("json: field folders: not an array of strings");
    for (const auto& e : *folders) {
      if (!e.is_string()) return Fail("json: field folders: not an array of strings");
      p.folders.push_back(e.get<std::string>());
    }
  }
  return p;
}

bool ValidAccountName(std::string_view account) {
  if (account.empty() || account.size() > 64) return false;
  for (char c : account) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// --- Store -----------------------------------------------------------------

Store::Store(std::string dir) : dir_(std::move(dir)) {}

std::string Store::AccountFile(const std::string& account) const {
  return StrCat(dir_, "/", kAccountsDir, "/", account, ".json");
}

tessary::Status Store::Open(const std::string& account, const std::string& server) {
  Persisted state;
  if (!account.empty()) {
    if (!ValidAccountName(account)) return Fail(ErrInvalidAccount());
    std::string path = AccountFile(account);
    auto bytes = ReadFile(path);
    if (!bytes) return Fail(bytes.error());
    if (bytes->has_value()) {
      auto decoded = DecodePersisted(**bytes);
      if (!decoded) return Fail(Error::Prefix(path, decoded.error()));
      state = std::move(*decoded);
    }
    // A pairing made against another cloud site is not used here.
    if (!state.server.empty() && state.server != server) state = Persisted{};
  }
  std::lock_guard g(mu_);
  account_ = account;
  data_ = std::move(state);
  token_.clear();
  return {};
}

std::string Store::Current() const {
  std::lock_guard g(mu_);
  return account_;
}

std::string Store::Credential() const {
  std::lock_guard g(mu_);
  return token_;
}

void Store::SetCredential(std::string token) {
  std::lock_guard g(mu_);
  token_ = std::move(token);
}

bool Store::ClearCredentialIf(const std::string& token) {
  std::lock_guard g(mu_);
  if (token_ != token) return false;
  token_.clear();
  return true;
}

Persisted Store::get() const {
  std::lock_guard g(mu_);
  return data_;
}

tessary::Status Store::WriteLocked(const Persisted& next) {
  const std::string dir = StrCat(dir_, "/", kAccountsDir);
  if (auto s = platform::MakeFolders(dir, kDirMode); !s) return s;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(platform::PathError("open", dir, errno));
  const platform::Fd folder(fd);
  const std::string name = account_ + ".json";
  // One writer (this mutex): a fixed sibling, reused after a crash.
  platform::ReplaceOptions o;
  o.mode = kFileMode;
  o.temp_name = name + ".tmp";
  return platform::ReplaceFile(folder, name, EncodePersisted(next), o);
}

tessary::Status Store::Update(const std::function<void(Persisted&)>& change) {
  std::lock_guard g(mu_);
  if (account_.empty()) return Fail(ErrSignedOut());
  Persisted next = data_;
  change(next);
  if (auto s = WriteLocked(next); !s) return s;
  data_ = std::move(next);
  return {};
}

Result<bool> Store::UpdateIfCredential(const std::string& token, const std::function<void(Persisted&)>& change) {
  std::lock_guard g(mu_);
  if (token_ != token) return false;
  if (account_.empty()) return Fail(ErrSignedOut());
  Persisted next = data_;
  change(next);
  if (auto s = WriteLocked(next); !s) return Fail(s.error());
  data_ = std::move(next);
  return true;
}

}  // namespace tessary::node
