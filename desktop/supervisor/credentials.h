// Device credentials and the signed-in account.
//
// The node gets a device token when it pairs this computer but keeps it
// only in memory; the desktop keeps the tokens in the system keychain, in
// one credential (service "Tessary desktop", user the server URL) whose
// secret is DeviceCredentials as compact JSON, keys in ascending byte order
// (an empty map is never stored: the credential is deleted instead). The
// node hands a token over in its "credential" event (an empty token when a
// pairing is dropped); the desktop hands it back in every `account` request.
// The account file (`account` in the node's data folder) remembers who is
// signed in, for the start line after the next start of the program.
//
// The credential cache, the keychain failure text and the signed-in account
// each have their own lock; none is taken while another is held. A read
// holds the cache lock for the whole store read, so concurrent readers take
// turns. Keychain calls block (an unlock prompt waits for the user): call
// them off the UI thread. Tokens never reach a log or an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/framework/core/json.h"
#include "desktop/supervisor/node_state.h"

namespace tessary::desktop::supervisor {

// The credential entry's service.
inline constexpr std::string_view kCredentialService = "Tessary desktop";

// Log texts (each followed by the failure's text).
inline constexpr std::string_view kReadCredentialsFailed = "read the device credentials from the keychain: ";
inline constexpr std::string_view kKeepCredentialFailed = "keep the device credential in the keychain: ";
inline constexpr std::string_view kRememberAccountFailed = "remember the signed-in account: ";
// The failure text of a keep whose read of the store failed.
inline constexpr std::string_view kKeychainNotRead = "the keychain could not be read";
// The message of the keychain error objects, followed by the failure's text.
inline constexpr std::string_view kKeychainUnavailableMessage =
    "the system keychain is unavailable, so this computer cannot keep its sign-in: ";

// The credential map; nothing when the store cannot be read (logged). The
// cache answers unless `force`; a store read replaces the cache (a secret
// that is not a map of texts reads as an empty map, a missing entry as an
// empty map), a failed read empties it.
std::optional<DeviceCredentials> read_device_credentials(Node& node, bool force);

// The params of the `account` method: {"account": ""} when nobody is signed
// in (the store is not read); else the account with its token ("" when the
// map has none), and "unavailable": true when the store cannot be read.
framework::Json account_params(Node& node, bool force);

// Keeps what a "credential" event reports: a non-empty token becomes the
// account's token, an empty one removes the account; the entry is written,
// or deleted when the map is left empty. A failure is logged; for a
// non-empty token its text also becomes the keychain failure text.
void keep_device_credential(Node& node, std::string_view account, std::string_view token);

// Remembers who is signed in: a non-empty account is written to the account
// file (its folder made first; written to a temporary sibling and renamed,
// so a crash leaves the old id or the new, never a part), an empty one
// removes the file (a missing file is no failure). A failure is logged; the
// signed-in account of the Node changes all the same.
void remember_account(Node& node, std::string_view account);

// The account file's content as start_node reads it: the text trimmed of
// white space at both ends; empty when the file is missing, unreadable or
// not UTF-8.
std::string read_account_file(const std::filesystem::path& path);

// {"code":"keychain_unavailable","message": kKeychainUnavailableMessage + text}.
framework::Json keychain_unavailable_error(std::string_view text);
// The same error object for a store that could not be set up.
framework::Json keychain_unavailable_store_error(const Error& setup_failure);

// The secret text of a map, and the map of a secret text (nothing when the
// text is not a JSON object of texts).
std::string write_device_credentials(const DeviceCredentials& map);
std::optional<DeviceCredentials> parse_device_credentials(std::string_view secret);

}  // namespace tessary::desktop::supervisor
