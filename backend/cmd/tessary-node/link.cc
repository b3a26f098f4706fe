// The cloud link loop: waking, dialing with back-off, serving one
// connection with the request/response peer, the hello and folders
// reports, and the node's own calls on the current connection.
#include "backend/cmd/tessary-node/link.h"

#include <algorithm>

#include "backend/cmd/tessary-node/commands/env.h"
#include "backend/cmd/tessary-node/node.h"
#include "backend/cmd/tessary-node/account/store.h"
#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/internal/protocol/cloudapi.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/log/log.h"
#include "backend/pkg/wsconn/dial.h"

namespace tessary::node {

namespace cv = computer::v1;
using std::chrono::milliseconds;

std::unique_ptr<Link> newCloudLink(Node& node, LinkOptions opts) {
  return std::make_unique<cloudLink>(node, std::move(opts));
}

void cloudLink::start(const Context& ctx) {
  stop();
  auto [c, cancel] = Context::WithCancel(ctx);
  cancel_ = cancel;
  started_.store(true);
  loop_ = std::jthread([this, c = c] { link(c); });
}

void cloudLink::stop() {
  if (!loop_.joinable()) return;
  cancel_();
  loop_.join();
}

bool cloudLink::waitWake(const Context& ctx, milliseconds delay) {
  if (delay <= milliseconds::zero()) return wake_.Wait(ctx);
  auto [timed, cancel] = Context::WithTimeout(ctx, delay);
  bool woke = wake_.Wait(timed);
  cancel();
  return woke;
}

void cloudLink::link(const Context& ctx) {
  auto logger = node_.logger;
  milliseconds delay = opts_.firstDelay;
  while (!ctx.Done()) {
    std::string token = node_.store.credential();
    if (token.empty() || node_.accounts->outdated()) {
      node_.publish();
      waitWake(ctx, milliseconds::zero());
      continue;
    }
    if (node_.environment(ctx) == nullptr) return;
    auto conn = dial(ctx, token);
    if (!conn) {
      if (ctx.Done()) return;
      if (conn.error().Is(errCredentialRejected())) {
        (void)node_.accounts->forgetRejected(token);
        continue;
      }
      if (conn.error().Is(errOutdated())) {
        node_.accounts->setOutdated(true);
        continue;
      }
      logger->Warn(kLogDialFailed, {log::Err(conn.error()), {"retry_in", delay.count()}});
      waitWake(ctx, delay);
      delay = std::min(delay * 2, opts_.maxDelay);
      continue;
    }
    std::string reason = serve(ctx, std::move(*conn));
    delay = opts_.firstDelay;
    if (reason == cloudapi::kReasonReplaced) {
      waitWake(ctx, opts_.replacedWait);
    } else if (reason == cloudapi::kReasonDeviceRemoved) {
      (void)node_.accounts->forgetRejected(token);
    }
  }
}

Result<std::unique_ptr<wsconn::WebSocket>> cloudLink::dial(const Context& ctx, const std::string& token) {
  std::string target = node_.cfg.server + std::string(cloudapi::kLinkPath);
  auto parsed = wsconn::ParseUrl(target);
  if (!parsed) return Fail(parsed.error());
  // Only the web schemes have a WebSocket form; any other leaves the
  // scheme empty, and the dial refuses it.
  std::string rest = target.substr(target.find("://"));
  std::string scheme;
  if (parsed->scheme == "https") scheme = "wss";
  if (parsed->scheme == "http") scheme = "ws";
  wsconn::DialConfig cfg;
  cfg.url = scheme + rest;
  cfg.headers.emplace_back(cloudapi::kAuthorizationHeader, StrCat(cloudapi::kBearerPrefix, token));
  cfg.subprotocols.emplace_back(cloudapi::kLinkSubprotocol);
  cfg.proxy = proxyFor();
  cfg.ca_file = opts_.caFile;
  cfg.timeout = opts_.dialTimeout;
  auto ws = wsconn::Dial(ctx, cfg);
  if (!ws) {
    if (const auto* refused = ws.error().As<wsconn::HandshakeResponse>()) {
      if (auto mapped = responseError(refused->status, refused->body)) return Fail(*mapped);
    }
    return Fail(ws.error());
  }
  return ws;
}

std::shared_ptr<worksyncwire::Peer> cloudLink::currentPeer() {
  std::lock_guard g(mu_);
  return peer_;
}

std::string cloudLink::serve(const Context& ctx, std::unique_ptr<wsconn::WebSocket> conn) {
  auto peer = std::make_shared<worksyncwire::Peer>(ctx, std::move(conn), node_.handle, opts_.peer);
  AfterFuncHandle closeOnEnd = ctx.AfterFunc([peer, ctx] { peer->Close(ctx.Cause()); });
  {
    std::lock_guard g(mu_);
    peer_ = peer;
    online_ = false;
  }
  std::jthread reporter([this, peer] {
    const Context& pctx = peer->context();
    if (auto said = hello(pctx, *peer); !said) {
      peer->Close(said.error());
      return;
    }
    bool current = false;
    {
      std::lock_guard g(mu_);
      if (peer_ == peer) {
        online_ = true;
        current = true;
      }
    }
    if (!current) return;
    node_.publish();
    node_.procs->serve(pctx, [peer](const Context& c, std::string_view method, const google::protobuf::Message& req,
                                    google::protobuf::Message* reply) { return peer->Call(c, method, req, reply); });
  });
  tessary::Status ended = peer->Run();
  reporter.join();
  {
    std::lock_guard g(mu_);
    if (peer_ == peer) peer_.reset();
    online_ = false;
  }
  node_.publish();
  node_.files->abortUploads();
  node_.procs->stopForeground();
  if (!ended) {
    if (const auto* closed = ended.error().As<wsconn::CloseError>()) return closed->reason;
    if (!ctx.Done()) node_.logger->Warn(kLogConnectionLost, {log::Err(ended.error())});
  }
  return {};
}

tessary::Status cloudLink::hello(const Context& ctx, worksyncwire::Peer& peer) {
  std::lock_guard report(reportMu_);
  auto env = node_.environment(ctx);
  if (env == nullptr) return Fail(ctx.Err().value_or(Canceled()));
  cv::Hello h;
  h.set_version(node_.cfg.version);
  for (auto& f : node_.grants->paths()) h.add_folders(std::move(f));
  cv::Environment* e = h.mutable_environment();
  *e = env->info;
  e->set_skills(computerspec::Clean(node_.tools->skillsPath()).first);
  e->set_tqx(node_.tools->tqx());
  e->set_tasks(node_.grants->tasksRoot());
  return peer.Call(ctx, "hello", h, nullptr);
}

void cloudLink::rehello(const Context& ctx) {
  auto peer = currentPeer();
  if (peer == nullptr) return;
  if (auto said = hello(ctx, *peer); !said) {
    node_.logger->Warn(kLogEnvironmentFailed, {log::Err(said.error())});
    peer->Close(said.error());
  }
}

void cloudLink::pushFolders(const Context& ctx) {
  auto peer = currentPeer();
  if (peer == nullptr) return;
  tessary::Status sent;
  {
    std::lock_guard report(reportMu_);
    cv::Folders f;
    for (auto& path : node_.grants->paths()) f.add_folders(std::move(path));
    sent = peer->Call(ctx, "folders", f, nullptr);
  }
  if (!sent) {
    node_.logger->Warn(kLogFoldersFailed, {log::Err(sent.error())});
    peer->Close(sent.error());
  }
}

void cloudLink::closePeer() {
  if (auto peer = currentPeer()) peer->Close();
}

bool cloudLink::online() {
  std::lock_guard g(mu_);
  return online_;
}

tessary::Status cloudLink::call(const Context& ctx, std::string_view method, const google::protobuf::Message& request,
                                google::protobuf::Message* reply) {
  auto peer = currentPeer();
  if (peer == nullptr)
    return Fail(worksyncwire::NewRemoteError(std::string(cloudapi::kCodeComputerOffline), std::string(kMsgOffline)));
  return peer->Call(ctx, method, request, reply);
}

}  // namespace tessary::node
