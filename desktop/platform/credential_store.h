// The system keychain: one secret text per credential, named by a service
// and a user, kept in the Secret Service of the user's session (GNOME
// Keyring, KWallet, KeePassXC) through libsecret.
//
// There is no fallback to a file: a secret is never written to disk by this
// program. A store that cannot open a Secret Service session (no session
// bus, no service on it) is unavailable, and says so with a failure that
// wraps ErrKeychainUnavailable(). Reads ask the service to unlock what they
// find and to hand over its secret; an item that stays locked (the user
// dismissed the unlock prompt, or nobody can answer it) is a failure of its
// own (ErrKeychainLocked()), never the absence of the credential, so a
// caller never takes a locked keychain for a missing sign-in.
//
// The service is reached on the session bus as GIO knows it (the address in
// DBUS_SESSION_BUS_ADDRESS, else the session's default): libsecret offers no
// other bus (tests point it at theirs with testing::SessionBusEnvironment). Each operation opens a Secret Service session of its own and
// closes it before it returns: nothing is cached, a keyring daemon that
// restarted is simply found again, and operations on different threads share
// nothing. Operations block (an unlock prompt waits for the user); call them
// off the UI thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::platform {

// No credential with that service and user exists ("no such credential").
const Error& ErrNoCredential();
// No Secret Service session can be opened ("keychain unavailable").
const Error& ErrKeychainUnavailable();
// The credential exists but stays locked ("the keychain is locked").
const Error& ErrKeychainLocked();

// A keychain of generic credentials. Implementations are safe to use from
// several threads at once.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret text of the credential; a failure wrapping ErrNoCredential()
  // when there is none.
  virtual Result<std::string> Read(std::string_view service, std::string_view user) = 0;
  // Stores the secret text, replacing the credential's earlier one.
  virtual Status Write(std::string_view service, std::string_view user, std::string_view secret) = 0;
  // Removes the credential; a failure wrapping ErrNoCredential() when there
  // was none.
  virtual Status Delete(std::string_view service, std::string_view user) = 0;
};

// The Secret Service as a CredentialStore. Opening checks that a session can
// be opened now; a failure wraps ErrKeychainUnavailable(), with the reason
// in its text.
Result<std::unique_ptr<CredentialStore>> OpenSecretServiceStore();

}  // namespace tessary::desktop::platform
