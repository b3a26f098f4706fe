// The desktop channel's account lines on top of the account store: pairing
// with a code through the cloud's HTTP API, unpairing and forgetting,
// switching the runtime off, and the process-wide proxy. The rest of the
// node reaches it through AccountHost, which Node implements.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cmd/tessary-node/account/store.h"
#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"
#include "backend/pkg/log/log.h"

namespace tessary::httpclient {
class Client;
struct Options;
struct Request;
}  // namespace tessary::httpclient

namespace tessary::node {

// The largest reply body the cloud API is read for.
inline constexpr size_t kMaxReplyBytes = 1 << 20;
// The time-out of a whole exchange with the cloud API.
inline constexpr auto kApiTimeout = std::chrono::seconds(30);

// What the account lines need from the rest of the node; Node implements
// it. Calls come from the stdin task, and forget's from the link loop too.
class AccountHost {
 public:
  virtual ~AccountHost() = default;
  // True once Run has started the link loop, also while an account switch
  // has it stopped (the switch starts it again).
  virtual bool LinkStarted() = 0;
  // Stops the cloud link loop and waits until it has ended.
  virtual void StopLink() = 0;
  virtual void StartLink(const Context& ctx) = 0;
  // Non-blocking wake of the link loop; wakes coalesce.
  virtual void WakeLink() = 0;
  // Closes the current cloud connection, if any.
  virtual void ClosePeer() = 0;
  // Stops every command and waits until all have settled.
  virtual void StopCommands() = 0;
  // Gives the shared folders (empty: none) and the tasks root (empty: none).
  virtual void ShareFolders(std::vector<std::string> folders) = 0;
  virtual void SetTasksRoot(std::string root) = 0;
  // Starts asking for access to `folders` in a task of its own.
  virtual void AskPrivacy(std::vector<std::string> folders) = 0;
  // Non-blocking wake of the runtime manager.
  virtual void KickRuntime() = 0;
  // Deletes {cache}/skills.
  virtual tessary::Status ClearSkills() = 0;
  // The desktop-channel event "credential" (an empty token drops it).
  virtual void SendCredential(const std::string& account, const std::string& token) = 0;
  // The desktop-channel event "status".
  virtual void Publish() = 0;
};

struct AccountsConfig {
  std::string server;    // --server origin
  std::string tasks_dir; // --tasks; empty: no tasks folders
  std::string version;   // the node version, sent when pairing
};

// The account lines of the desktop channel and the pairing's lifecycle.
class Accounts {
 public:
  // `store`, `api` and `host` must outlive this. `logger` null: discard.
  Accounts(AccountsConfig cfg, Store& store, httpclient::Client& api, AccountHost& host,
           std::shared_ptr<const log::Logger> logger = nullptr);

  // The `account` line: switches the account when it differs (link and
  // commands stop first), takes the token and the keychain flag, drops a
  // pairing whose token the desktop program lost, publishes.
  tessary::Status UseAccount(const Context& ctx, const std::string& account, const std::string& token,
                             bool unavailable);
  // The `pair` line: trades the code for a device id and token.
  tessary::Status Pair(const Context& ctx, const std::string& code);
  // The `unpair` line: removes the device at the cloud, then forgets.
  tessary::Status Unpair(const Context& ctx);
  // Drops the pairing: clears the account's state, stops commands, deletes
  // the skills, sends an empty credential, clears the shared folders,
  // closes the connection, wakes the link loop and publishes.
  tessary::Status Forget();
  // forget for a token the cloud rejected or whose device it removed: does
  // nothing unless `token` is still the one held, so a late rejection never
  // drops a newer pairing.
  tessary::Status ForgetRejected(const std::string& token);
  // The `purge` line: switches the runtime off while unpaired.
  tessary::Status Purge();

  // Flags the status reads. The link loop sets outdated.
  bool KeychainUnavailable() const { return keychain_unavailable_.load(); }
  bool outdated() const { return outdated_.load(); }
  void SetOutdated(bool v) { outdated_.store(v); }

  Store& store() { return store_; }

  // `state` of the status: signed_out, keychain_unavailable, unpaired,
  // outdated, then online or connecting as `online` says.
  std::string State(bool online) const;

  // The pairing label for a host name: ".local" cut off (case-sensitive)
  // when the name is longer than that ending.
  static std::string PairingLabel(std::string host);

 private:
  // forget's steps after the file was cleared; `token`: clear only that one.
  tessary::Status ForgetSteps(const std::string& account, const std::optional<std::string>& token);

  const AccountsConfig cfg_;
  Store& store_;
  httpclient::Client& api_;
  AccountHost& host_;
  std::shared_ptr<const log::Logger> logger_;
  std::atomic<bool> keychain_unavailable_{false};
  std::atomic<bool> outdated_{false};
};

// Maps a cloud API status and body to an error: none below 300;
// ErrOutdated() for the code "error.unsupported" whatever the status;
// ErrCredentialRejected() for 401; else a RemoteStatus error whose text is
// the reason phrase, ": " and the code.
std::optional<Error> ResponseError(int status, std::string_view body);

// The payload of ResponseError's last case.
struct RemoteStatus {
  int status = 0;
  std::string code;
};


// One exchange with the cloud API through `api` (its 30 s time-out, the
// node's proxy): the body is read up to kMaxReplyBytes and checked with
// ResponseError. Gives the reply's status and body.
struct ApiReply {
  int status = 0;
  std::string body;
};
Result<ApiReply> Send(httpclient::Client& api, const Context& ctx, const httpclient::Request& request);

// The node's two HTTP clients, both routed by ProxyFor: the cloud API's
// (30 s for a whole exchange) and the downloads' (no overall limit).
httpclient::Options ApiClientOptions();
httpclient::Options DownloadClientOptions();

// The process-wide proxy: the `proxy` line sets it (empty text removes
// it); a text that is no usable proxy URL fails and the old one stays.
// Connections opened afterwards use it; open ones keep their route.
tessary::Status UseProxy(std::string_view text);
// The proxy URL for every request, whatever its destination; "" for none.
std::string ProxyFor();

}  // namespace tessary::node
