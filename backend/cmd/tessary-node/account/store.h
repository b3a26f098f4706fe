// The signed-in account's record: one JSON file an account under
// {data}/accounts (server, device id, shared folders, runtime switch; never
// the token), 0600 files in 0700 folders, replaced by a synced temporary
// sibling and a rename; the selection and the device token in memory.
// pairing.h carries out the desktop channel's account lines on top of it.
// The error sentinels below are the ones ControlFailure maps to desktop
// codes.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/pkg/errors/errors.h"

namespace tessary::node {

// Sentinels raised here and mapped to desktop codes by ControlFailure.
const Error& ErrOutdated();             // "desktop app outdated"           -> outdated
const Error& ErrCredentialRejected();   // "device credential rejected"     -> expired
const Error& ErrAlreadyPaired();        // "already paired"                 -> paired
const Error& ErrKeychainUnavailable();  // "the system keychain is unavailable"
const Error& ErrSignedOut();            // "no account is signed in on this computer"
const Error& ErrInvalidAccount();       // "invalid account"                -> failed
// A pairing reply that lacks the token or the device id: "pairing reply
// carries no device credential" (code failed); nothing is changed.
const Error& ErrNoDeviceCredential();

// The content of an account file. Keys are written in this order and left
// out when empty or false, so a cleared state is "{}".
struct Persisted {
  std::string server;                // --server origin it was paired against
  std::string device_id;             // from pairing; device_id of Status
  std::vector<std::string> folders;  // shared folders, cleaned, user's order
  bool runtime_off = false;          // the user switched the runtime off

  bool operator==(const Persisted&) const = default;
};

std::string EncodePersisted(const Persisted& p);
// Reads an account file's bytes: unknown keys and key case ignored, null as
// absent; anything but an object with values of the right types fails.
Result<Persisted> DecodePersisted(std::string_view bytes);

// True when `account` matches ^[A-Za-z0-9_-]{1,64}$.
bool ValidAccountName(std::string_view account);

// The selected account, its state and its device token. Each method is
// atomic under the store's mutex; update holds it across write and rename.
class Store {
 public:
  // `dir` is the node's data folder; no account is selected.
  explicit Store(std::string dir);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Selects `account` (empty: nobody) with its file's state; a state paired
  // against another server than `server` reads as empty. The token is
  // cleared. On error nothing changes.
  tessary::Status Open(const std::string& account, const std::string& server);
  std::string Current() const;
  std::string Credential() const;
  void SetCredential(std::string token);
  // Empties the token only if it is still `token`; true when it did.
  bool ClearCredentialIf(const std::string& token);
  Persisted get() const;
  // Applies `change` to a copy of the state and writes it; on success the
  // copy becomes the state, on error the state and the file stay as they
  // were. Fails with ErrSignedOut() when no account is selected.
  tessary::Status Update(const std::function<void(Persisted&)>& change);
  // update, but only while the held token is `token`; false (and nothing
  // written) when another token, or none, is held by then.
  Result<bool> UpdateIfCredential(const std::string& token, const std::function<void(Persisted&)>& change);

  // {dir}/accounts/{account}.json
  std::string AccountFile(const std::string& account) const;

 private:
  tessary::Status WriteLocked(const Persisted& next);

  const std::string dir_;
  mutable std::mutex mu_;
  std::string account_;
  Persisted data_;
  std::string token_;
};

}  // namespace tessary::node
