// The cloud link loop: waking, dialing with back-off, serving one
// connection with the request/response peer, the hello and folders
// reports, and the node's own calls on the current connection.
#include "backend/cmd/tessary-node/link.h"

#include <algorithm>

#include "backend/cmd/tessary-node/commands/env.h"
#include "backend/cmd/tessary-node/node.h"
#include "backend/cmd/tessary-node/account/pairing.h"
#include "backend/internal/domain/computerspec/computerspec.h"
#include "backend/internal/protocol/cloudapi.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/log/log.h"
#include "backend/pkg/wsconn/dial.h"

namespace tessary::node {

namespace cv = computer::v1;
using std::chrono::milliseconds;

std::unique_ptr<Link> NewCloudLink(Node& node, LinkOptions opts) {
  return std::make_unique<CloudLink>(node, std::move(opts));
}

void CloudLink::Start(const Context& ctx) {
  Stop();
  auto [c, cancel] = Context::WithCancel(ctx);
  cancel_ = cancel;
  started_.store(true);
  loop_ = std::jthread([this, c = c] { Loop(c); });
}

void CloudLink::Stop() {
  if (!loop_.joinable()) return;
  cancel_();
  loop_.join();
}

bool CloudLink::WaitWake(const Context& ctx, milliseconds delay) {
  if (delay <= milliseconds::zero()) return wake_.Wait(ctx);
  auto [timed, cancel] = Context::WithTimeout(ctx, delay);
  bool woke = wake_.Wait(timed);
  cancel();
  return woke;
}

void CloudLink::Loop(const Context& ctx) {
  auto logger = node_.logger;
  milliseconds delay = opts_.first_delay;
  while (!ctx.Done()) {
    std::string token = node_.store.Credential();
    if (token.empty() || node_.accounts->outdated()) {
      node_.Publish();
      WaitWake(ctx, milliseconds::zero());
      continue;
    }
    if (node_.CurrentEnvironment(ctx) == nullptr) return;
    auto conn = Dial(ctx, token);
    if (!conn) {
      if (ctx.Done()) return;
      if (conn.error().Is(ErrCredentialRejected())) {
        (void)node_.accounts->ForgetRejected(token);
        continue;
      }
      if (conn.error().Is(ErrOutdated())) {
        node_.accounts->SetOutdated(true);
        continue;
      }
      logger->Warn(kLogDialFailed, {log::Err(conn.error()), {"retry_in", delay.count()}});
      WaitWake(ctx, delay);
      delay = std::min(delay * 2, opts_.max_delay);
      continue;
    }
    std::string reason = Serve(ctx, std::move(*conn));
    delay = opts_.first_delay;
    if (reason == cloudapi::kReasonReplaced) {
      WaitWake(ctx, opts_.replaced_wait);
    } else if (reason == cloudapi::kReasonDeviceRemoved) {
      (void)node_.accounts->ForgetRejected(token);
    }
  }
}

Result<std::unique_ptr<wsconn::WebSocket>> CloudLink::Dial(const Context& ctx, const std::string& token) {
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
  cfg.proxy = ProxyFor();
  cfg.ca_file = opts_.ca_file;
  cfg.timeout = opts_.dial_timeout;
  auto ws = wsconn::Dial(ctx, cfg);
  if (!ws) {
    if (const auto* refused = ws.error().As<wsconn::HandshakeResponse>()) {
      if (auto mapped = ResponseError(refused->status, refused->body)) return Fail(*mapped);
    }
    return Fail(ws.error());
  }
  return ws;
}

std::shared_ptr<worksyncwire::Peer> CloudLink::CurrentPeer() {
  std::lock_guard g(mu_);
  return peer_;
}

std::string CloudLink::Serve(const Context& ctx, std::unique_ptr<wsconn::WebSocket> conn) {
  auto peer = std::make_shared<worksyncwire::Peer>(ctx, std::move(conn), node_.handle, opts_.peer);
  AfterFuncHandle close_on_end = ctx.AfterFunc([peer, ctx] { peer->Close(ctx.Cause()); });
  {
    std::lock_guard g(mu_);
    peer_ = peer;
    online_ = false;
  }
  std::jthread reporter([this, peer] {
    const Context& pctx = peer->context();
    if (auto said = Hello(pctx, *peer); !said) {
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
    node_.Publish();
    node_.procs->Serve(pctx, [peer](const Context& c, std::string_view method, const google::protobuf::Message& req,
                                    google::protobuf::Message* reply) { return peer->Call(c, method, req, reply); });
  });
  tessary::Status ended = peer->Run();
  reporter.join();
  // Wakes that came while this connection served asked for what it served,
  // or for what the loop reads again at its top. One left over (a pairing's,
  // an account line's) would cut the pause after "replaced" short, and the
  // node would take the link back at once from the connection that replaced
  // it. Taken before the connection counts as ended, so a wake seen after
  // the status says so always counts.
  (void)wake_.TryTake();
  {
    std::lock_guard g(mu_);
    if (peer_ == peer) peer_.reset();
    online_ = false;
  }
  node_.Publish();
  node_.files->AbortUploads();
  node_.procs->StopForeground();
  if (!ended) {
    if (const auto* closed = ended.error().As<wsconn::CloseError>()) return closed->reason;
    if (!ctx.Done()) node_.logger->Warn(kLogConnectionLost, {log::Err(ended.error())});
  }
  return {};
}

tessary::Status CloudLink::Hello(const Context& ctx, worksyncwire::Peer& peer) {
  std::lock_guard report(report_mu_);
  auto env = node_.CurrentEnvironment(ctx);
  if (env == nullptr) return Fail(ctx.Err().value_or(Canceled()));
  cv::Hello h;
  h.set_version(node_.cfg.version);
  for (auto& f : node_.grants->Paths()) h.add_folders(std::move(f));
  cv::Environment* e = h.mutable_environment();
  *e = env->info;
  e->set_skills(computerspec::Clean(node_.tools->SkillsPath()).first);
  e->set_tqx(node_.tools->HasTqx());
  e->set_tasks(node_.grants->TasksRoot());
  return peer.Call(ctx, "hello", h, nullptr);
}

void CloudLink::Rehello(const Context& ctx) {
  auto peer = CurrentPeer();
  if (peer == nullptr) return;
  if (auto said = Hello(ctx, *peer); !said) {
    node_.logger->Warn(kLogEnvironmentFailed, {log::Err(said.error())});
    peer->Close(said.error());
  }
}

void CloudLink::PushFolders(const Context& ctx) {
  auto peer = CurrentPeer();
  if (peer == nullptr) return;
  tessary::Status sent;
  {
    std::lock_guard report(report_mu_);
    cv::Folders f;
    for (auto& path : node_.grants->Paths()) f.add_folders(std::move(path));
    sent = peer->Call(ctx, "folders", f, nullptr);
  }
  if (!sent) {
    node_.logger->Warn(kLogFoldersFailed, {log::Err(sent.error())});
    peer->Close(sent.error());
  }
}

void CloudLink::ClosePeer() {
  if (auto peer = CurrentPeer()) peer->Close();
}

bool CloudLink::Online() {
  std::lock_guard g(mu_);
  return online_;
}

tessary::Status CloudLink::Call(const Context& ctx, std::string_view method, const google::protobuf::Message& request,
                                google::protobuf::Message* reply) {
  auto peer = CurrentPeer();
  if (peer == nullptr)
    return Fail(worksyncwire::NewRemoteError(std::string(cloudapi::kCodeComputerOffline), std::string(kMsgOffline)));
  return peer->Call(ctx, method, request, reply);
}

}  // namespace tessary::node
