// The cloud link's endpoint of the local cloud: the WebSocket upgrade on
// /api/computer/ws (subprotocol and device token checked), one peer per
// accepted connection answering the node's own calls (hello, folders,
// proc.changed, cloud.run), and calls from the cloud to the connected node,
// in-process or as JSON. Tests script refusals, close reasons and drops,
// and read what the node reported.
//
// A newer connection of a device replaces its older one, which is closed
// with the reason "replaced". The "current" connection is the newest one
// still up; calls go there.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <google/protobuf/message.h>

#include "backend/cmd/tessary-devcloud/cloud.h"
#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/internal/protocol/cloudapi.h"
#include "backend/internal/protocol/worksyncwire/peer.h"
#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"
#include "tessary/computer/v1/computer.pb.h"
#include "tessary/worksync/v1/worksync.pb.h"

namespace tessary::devcloud {

// POST {"method": "...", "params": {...}}: a call to the connected node;
// answers the reply as JSON, or {"code", "message"} with a status >= 400.
inline constexpr std::string_view kDevCallPath = "/dev/call";
// POST {"reason": "..."}: closes the current connection with that reason,
// one of kCloseReasons ("device_removed" removes the device first, as the
// site does); answers {"device_id", "reason"}.
inline constexpr std::string_view kDevClosePath = "/dev/close";
// POST: drops the current connection without a close frame; answers
// {"device_id"}.
inline constexpr std::string_view kDevDropPath = "/dev/drop";
// POST {"paused": bool, "bytes_per_second": n}: how every connection reads
// what the node sends from now on (Link::SetReading).
inline constexpr std::string_view kDevReadingPath = "/dev/reading";

// The close reasons the node acts on (any other it takes as a lost link),
// each with what the node does on it.
struct CloseReason {
  std::string_view name;
  std::string_view effect;
};
inline constexpr CloseReason kCloseReasons[] = {
    {cloudapi::kReasonReplaced, "another connection of the device took over: the node waits half a minute, then reconnects"},
    {cloudapi::kReasonDeviceRemoved,
     "the device was removed on the site: the node forgets its device token and needs a new pairing code"},
};
bool IsCloseReason(std::string_view reason);
// kCloseReasons, comma-separated, for error texts.
std::string CloseReasonNames();

struct LinkOptions {
  worksyncwire::PeerOptions peer;
  std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
  // How long a close frame may take to go out before the connection drops.
  std::chrono::steady_clock::duration close_wait = std::chrono::seconds(1);
  // Limit of one /dev/call.
  std::chrono::steady_clock::duration dev_call_timeout = std::chrono::seconds(900);
  // Receives one line per link event (connections, refusals, reports); the
  // program writes them to stderr. None: silent.
  std::function<void(std::string_view)> log;
};

// How the cloud reads the node's messages, to play a slow or stalled
// uplink: nothing while paused (the node's writes then back up), else at
// most bytes_per_second (0: as fast as they come).
struct ReadPace {
  bool paused = false;
  uint64_t bytes_per_second = 0;
};

// A refused upgrade: the HTTP status and JSON body of the answer.
struct Refusal {
  int status = 401;
  std::string body;
};

class Link {
 public:
  using Clock = std::chrono::steady_clock;
  // Answers cloud.run; an error becomes the call's error reply.
  using RunFunc = std::function<Result<computer::v1::CloudRunResponse>(const computer::v1::CloudRunRequest&)>;

  // Adds the upgrade and the /dev routes to `server`. `server` and `cloud`
  // must outlive this.
  Link(Server& server, Cloud& cloud, LinkOptions opts = {});
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Drops every connection and joins their threads; later upgrades are
  // refused.
  void Stop();

  // --- scripting ---
  // The next upgrade is answered with this refusal, before any check.
  void RefuseNext(Refusal r);
  // The refusal the node reads as "desktop app outdated".
  static Refusal Outdated();
  // Replaces the cloud.run answer (default: exit 0, the args joined with
  // blanks and a newline on stdout).
  void OnRun(RunFunc fn);
  // Closes the current connection with a close frame carrying `reason`;
  // false when none is up.
  bool Close(std::string_view reason);
  // Drops the current connection without a close frame; false when none.
  bool Drop();
  // Removes the device from the cloud and closes its connections with
  // "device_removed", as the site does.
  void RemoveDevice(std::string_view id);
  // Sets how every connection reads from here on. A connection reads at
  // most one more message before a pause takes hold; a paused or paced
  // read goes on as soon as the pace changes or the link stops.
  void SetReading(ReadPace pace);

  // --- observing ---
  // Connections accepted since the start (refused upgrades not counted).
  size_t Accepted() const;
  // Whether a connection is up now.
  bool Connected() const;
  // The device of the current connection ("" when none).
  std::string DeviceId() const;
  // Waits until `n` connections were accepted in all and one is up.
  bool WaitConnected(size_t n, Clock::duration timeout) const;
  // Waits until no connection is up.
  bool WaitDisconnected(Clock::duration timeout) const;
  // Replies of the node that matched no waiting call on the current
  // connection (a second reply, or one after the call gave up).
  uint64_t StrayReplies() const;
  // Waits until a connection's read loop waits in a pause.
  bool WaitReadingPaused(Clock::duration timeout) const;
  // Waits until at least `n` hellos / folders / proc.changed reports came.
  bool WaitHello(size_t n, Clock::duration timeout) const;
  bool WaitFolders(size_t n, Clock::duration timeout) const;
  bool WaitProcChanged(size_t n, Clock::duration timeout) const;
  std::vector<computer::v1::Hello> Hellos() const;
  std::optional<computer::v1::Hello> LastHello() const;
  std::vector<computer::v1::Folders> Folders() const;
  std::vector<worksync::v1::ProcList> ProcChanged() const;
  std::vector<computer::v1::CloudRunRequest> Runs() const;

  // --- calling the node ---
  // A call on the current connection; without one, a RemoteError with code
  // "computer_offline". An error reply gives an error "code: message".
  Status Call(const Context& ctx, std::string_view method, const google::protobuf::Message& request,
              google::protobuf::Message* reply);
  template <class Reply>
  Result<Reply> Call(const Context& ctx, std::string_view method, const google::protobuf::Message& request) {
    Reply r;
    if (auto st = Call(ctx, method, request, &r); !st) return Fail(st.error());
    return r;
  }
  // The reply as it arrived, its payload left in place: for callers that
  // read a large field without a copy (DecodeLeavingField).
  Result<worksyncwire::DecodedFrame> CallInPlace(const Context& ctx, std::string_view method,
                                                 const google::protobuf::Message& request);
  // The same with JSON (proto field names) for a method of the shared list
  // (cloudmethods.h); an unknown name fails with the names it knows.
  Result<std::string> CallJson(const Context& ctx, std::string_view method, std::string_view json);

 private:
  struct Session;

  void Accept(UpgradeRequest&& up);
  void ServeConnection(UpgradeRequest up);
  worksyncwire::Reply Handle(const Session& s, std::string_view method, std::string_view payload);
  std::shared_ptr<Session> Current() const;
  void CloseSession(const std::shared_ptr<Session>& s, std::string_view reason);
  template <class Pred>
  bool WaitUntil(Clock::duration timeout, Pred pred) const;
  HttpResponse DevCall(const HttpRequest& req);
  HttpResponse DevReading(const HttpRequest& req);
  // The read loops' wait before each read (PeerOptions::before_read).
  void Pace(const Context& ctx, size_t last_message_bytes);
  void Note(std::string_view line) const;

  Server& server_;
  Cloud& cloud_;
  const LinkOptions opts_;
  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::deque<Refusal> refusals_;
  RunFunc run_;
  std::vector<std::shared_ptr<Session>> live_;  // oldest first
  size_t accepted_ = 0;
  std::vector<computer::v1::Hello> hellos_;
  std::vector<computer::v1::Folders> folders_;
  std::vector<worksync::v1::ProcList> proc_changed_;
  std::vector<computer::v1::CloudRunRequest> runs_;

  mutable std::mutex pace_mu_;  // guards pace_, pace_gen_ and paused_readers_ only
  mutable std::condition_variable pace_changed_;
  ReadPace pace_;
  uint64_t pace_gen_ = 0;
  int paused_readers_ = 0;

  struct Worker {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> workers_;  // under mu_
};

// Posts `body` to `path` of the devcloud at `origin`: the 200 answer's
// body, or the error of its {"code", "message"} (a RemoteError).
Result<std::string> PostDev(const std::string& origin, std::string_view path, std::string body);
// Runs `method` on the devcloud at `origin` through /dev/call: the reply's
// JSON, or an error "code: message". For the command line.
Result<std::string> PostCall(const std::string& origin, std::string_view method, std::string_view params_json);

}  // namespace tessary::devcloud
