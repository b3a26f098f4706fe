// Device credentials in the keychain, the account params, the account file.
#include "desktop/supervisor/credentials.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "backend/internal/protocol/desktopchannel/channel.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/json/json.h"
#include "backend/pkg/utf8scan/utf8.h"
#include "desktop/platform/replace_file.h"

namespace tessary::desktop::supervisor {

namespace dc = desktopchannel;

std::string write_device_credentials(const DeviceCredentials& map) {
  framework::Json secret = framework::Json::object();
  for (const auto& [account, token] : map) secret[account] = token;
  return json::Dump(secret);
}

std::optional<DeviceCredentials> parse_device_credentials(std::string_view secret) {
  framework::Json v = framework::Json::parse(secret, nullptr, /*allow_exceptions=*/false);
  if (!v.is_object()) return std::nullopt;
  DeviceCredentials map;
  for (const auto& [account, token] : v.items()) {
    if (!token.is_string()) return std::nullopt;
    map.emplace(account, token.get<std::string>());
  }
  return map;
}

std::optional<DeviceCredentials> read_device_credentials(Node& node, bool force) {
  return node.credential_cache.With([&](std::optional<DeviceCredentials>& cache) -> std::optional<DeviceCredentials> {
    if (!force && cache) return *cache;
    auto store = node.keychain.Store();
    Result<std::string> secret = store ? (*store)->Read(kCredentialService, node.paths.server_url)
                                       : Result<std::string>(Fail(store.error()));
    DeviceCredentials map;
    if (secret) {
      map = parse_device_credentials(*secret).value_or(DeviceCredentials());
    } else if (!secret.error().Is(platform::ErrNoCredential())) {
      log_error(StrCat(kReadCredentialsFailed, secret.error().Text()));
      cache.reset();
      return std::nullopt;
    }
    cache = map;
    return map;
  });
}

framework::Json account_params(Node& node, bool force) {
  const std::string account = node.signed_in_account.Get();
  framework::Json params = {{dc::kAccountParam, account}};
  if (account.empty()) return params;
  auto map = read_device_credentials(node, force);
  if (!map) {
    params[dc::kTokenParam] = "";
    params[dc::kUnavailableParam] = true;
    return params;
  }
  auto it = map->find(account);
  params[dc::kTokenParam] = it == map->end() ? std::string() : it->second;
  return params;
}

void keep_device_credential(Node& node, std::string_view account, std::string_view token) {
  std::string failure;
  if (auto map = read_device_credentials(node, false); !map) {
    failure = kKeychainNotRead;
  } else {
    if (token.empty()) {
      if (auto it = map->find(account); it != map->end()) map->erase(it);
    } else {
      (*map)[std::string(account)] = token;
    }
    auto store = node.keychain.Store();
    Status done = [&]() -> Status {
      if (!store) return Fail(store.error());
      if (!map->empty()) return (*store)->Write(kCredentialService, node.paths.server_url, write_device_credentials(*map));
      Status deleted = (*store)->Delete(kCredentialService, node.paths.server_url);
      if (!deleted && deleted.error().Is(platform::ErrNoCredential())) return {};
      return deleted;
    }();
    if (done) {
      node.credential_cache.Set(std::move(*map));
      return;
    }
    failure = done.error().Text();
  }
  log_error(StrCat(kKeepCredentialFailed, failure));
  if (!token.empty()) node.keychain_failure.Set(std::move(failure));
}

void remember_account(Node& node, std::string_view account) {
  Status done = [&]() -> Status {
    if (account.empty()) {
      std::error_code ec;
      std::filesystem::remove(node.paths.account_file, ec);
      if (ec) return Fail(SystemError{"remove", node.paths.account_file.string(), ec.value()}.ToError());
      return {};
    }
    if (auto made = platform::MakeDirs(node.paths.data_dir.string()); !made) return made;
    return platform::ReplaceFile(node.paths.account_file.string(), account, 0600);
  }();
  if (!done) log_error(StrCat(kRememberAccountFailed, done.error().Text()));
  node.signed_in_account.Set(std::string(account));
}

std::string read_account_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !utf8scan::Valid(text)) return {};
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

framework::Json keychain_unavailable_error(std::string_view text) {
  return {{dc::kErrorCodeKey, dc::kCodeKeychainUnavailable},
          {dc::kErrorMessageKey, StrCat(kKeychainUnavailableMessage, text)}};
}

framework::Json keychain_unavailable_store_error(const Error& setup_failure) {
  return keychain_unavailable_error(setup_failure.Text());
}

}  // namespace tessary::desktop::supervisor
