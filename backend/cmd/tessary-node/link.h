// The cloud link: while the selected account is paired, one WebSocket
// connection to the cloud, kept up by a loop with back-off. Over it the
// cloud's requests reach the node's method table, and the node reports its
// hello, its folders and its commands and makes its own calls.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "backend/cmd/tessary-node/grants/errors.h"
#include "backend/cmd/tessary-node/services.h"
#include "backend/internal/protocol/worksyncwire/peer.h"
#include "backend/pkg/context/context.h"
#include "backend/pkg/errors/errors.h"
#include "backend/pkg/sync/sync.h"
#include "backend/pkg/wsconn/websocket.h"

namespace tessary::node {

class Node;

inline constexpr std::string_view kLogDialFailed = "连不上后端";
inline constexpr std::string_view kLogConnectionLost = "和后端的连接断了";
inline constexpr std::string_view kLogFoldersFailed = "报授权文件夹失败，断开重连时随 hello 再报";
inline constexpr std::string_view kLogEnvironmentFailed = "重报电脑环境失败，断开重连时随 hello 再报";


// The loop's waits and the connection's settings; tests shrink them.
struct LinkOptions {
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{30'000};
  std::chrono::milliseconds replaced_wait{30'000};
  std::chrono::milliseconds dial_timeout{30'000};
  // Trusted beside the system's roots; for tests.
  std::string ca_file;
  worksyncwire::PeerOptions peer;
};

// The link of `node`, which must outlive it. The node's method table, the
// account side and the environment must be set before start().
std::unique_ptr<Link> NewCloudLink(Node& node, LinkOptions opts = {});

class CloudLink final : public Link {
 public:
  CloudLink(Node& node, LinkOptions opts) : node_(node), opts_(std::move(opts)) {}
  ~CloudLink() override { Stop(); }

  void Start(const Context& ctx) override;
  void Stop() override;
  bool Started() override { return started_.load(); }
  void Wake() override { wake_.Notify(); }
  void ClosePeer() override;
  bool Online() override;
  void PushFolders(const Context& ctx) override;
  tessary::Status Call(const Context& ctx, std::string_view method, const google::protobuf::Message& request,
                       google::protobuf::Message* reply) override;

  void Rehello(const Context& ctx) override;

 private:
  void Loop(const Context& ctx);
  // Gives true at a wake, false when the delay passed or the context ended;
  // a zero delay waits for a wake or the end only.
  bool WaitWake(const Context& ctx, std::chrono::milliseconds delay);
  Result<std::unique_ptr<wsconn::WebSocket>> Dial(const Context& ctx, const std::string& token);
  std::string Serve(const Context& ctx, std::unique_ptr<wsconn::WebSocket> conn);
  tessary::Status Hello(const Context& ctx, worksyncwire::Peer& peer);
  std::shared_ptr<worksyncwire::Peer> CurrentPeer();

  Node& node_;
  const LinkOptions opts_;
  sync::Wake wake_;
  std::atomic<bool> started_{false};
  CancelFunc cancel_;
  std::jthread loop_;

  std::mutex mu_;  // peer_ and online_; never held across a call
  std::shared_ptr<worksyncwire::Peer> peer_;
  bool online_ = false;
  std::mutex report_mu_;  // the whole of each hello and folders call
};

}  // namespace tessary::node
