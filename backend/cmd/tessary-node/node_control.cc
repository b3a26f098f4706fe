// The node's side of the desktop channel: serving lines, the methods, the
// status and its events.
#include "backend/cmd/tessary-node/control.h"
#include "backend/internal/protocol/desktopchannel/line_reader.h"
#include "backend/cmd/tessary-node/node.h"
#include "backend/pkg/base64/base64.h"
#include "backend/platform/osinfo.h"
#include "backend/pkg/errors/strcat.h"

namespace tessary::node {

namespace dc = desktopchannel;

tessary::Status Node::ServeControl(const Context& ctx, dc::LineReader& lines) {
  for (;;) {
    auto line = lines.Next();
    if (!line) return Fail(line.error());
    if (!*line) return {};
    ServeLine(ctx, **line);
  }
}

void Node::ServeLine(const Context& ctx, std::string_view line) {
  auto req = dc::DecodeRequest(line);
  if (!req) return;  // not a request: no reply, no log
  auto result = Answer(ctx, *req);
  if (!result) {
    dc::ErrorObject e = ControlFailure(result.error());
    control.Send({.id = req->id, .error = &e});
  } else {
    control.Send({.id = req->id, .result = *result ? &**result : nullptr});
  }
}

Result<std::optional<nlohmann::ordered_json>> Node::Answer(const Context& ctx, const dc::Request& req) {
  if (req.method == dc::kMethodRead) {
    auto chunk = files->Read(ctx, req.params.path, req.params.offset, req.params.length);
    if (!chunk) return Fail(chunk.error());
    nlohmann::ordered_json j;
    j[dc::kChunkDataKey] = base64::Encode(chunk->data);
    j[dc::kChunkSizeKey] = chunk->size;
    j[dc::kChunkModifiedKey] = chunk->modified_ns;
    return j;
  }
  if (req.method == dc::kMethodStat) {
    if (auto ok = files->Stat(ctx, req.params.path); !ok) return Fail(ok.error());
    return std::nullopt;
  }
  auto s = Command(ctx, req);
  if (!s) return Fail(s.error());
  return dc::ToJson(*s);
}

Result<dc::Status> Node::Command(const Context& ctx, const dc::Request& req) {
  const auto& p = req.params;
  const std::string& m = req.method;
  tessary::Status done;
  std::string added;
  if (m == dc::kMethodPair) {
    done = accounts->Pair(ctx, p.code);
  } else if (m == dc::kMethodProxy) {
    done = UseProxy(p.proxy);
  } else if (m == dc::kMethodPurge) {
    done = accounts->Purge();
  } else if (m == dc::kMethodStatus) {
  } else if (m == dc::kMethodUnpair) {
    done = accounts->Unpair(ctx);
  } else if (m == dc::kMethodAccount) {
    done = accounts->UseAccount(ctx, p.account, p.token, p.unavailable);
  } else if (m == dc::kMethodAddFolder) {
    auto a = grants->Add(p.path);
    if (!a) {
      done = Fail(a.error());
    } else {
      added = std::move(a->path);
      done = SetFolders(ctx, std::move(a->folders));
      if (done) AskPrivacy({added});
    }
  } else if (m == dc::kMethodRemoveFolder) {
    done = RevokeFolders(ctx, {p.path});
  } else if (m == dc::kMethodRuntimeRetry) {
    runtime->Kick();
  } else {
    done = Fail(StrCat(dc::kUnknownMethod, m));
  }
  if (!done) return Fail(done.error());
  dc::Status s = DesktopStatus();
  s.added = std::move(added);
  return s;
}

dc::Status Node::DesktopStatus() {
  dc::Status s;
  const bool signed_in = !store.Current().empty();
  if (!signed_in) {
    s.state = dc::kStateSignedOut;
  } else if (accounts->KeychainUnavailable()) {
    s.state = dc::kStateKeychainUnavailable;
  } else if (store.Credential().empty()) {
    s.state = dc::kStateUnpaired;
  } else if (accounts->outdated()) {
    s.state = dc::kStateOutdated;
  } else if (link != nullptr && link->Online()) {
    s.state = dc::kStateOnline;
  } else {
    s.state = dc::kStateConnecting;
  }
  s.device_id = store.get().device_id;
  s.folders = grants->FolderStatuses();
  s.version = cfg.version;
  s.os = os;
  s.arch = std::string(platform::Arch());
  // The runtime may publish before Run has made the command table.
  s.running = procs != nullptr ? procs->Running() : 0;
  s.runtime = runtime->Progress();
  s.tasks = grants->TasksRoot();
  return s;
}

void Node::Publish() {
  nlohmann::ordered_json data = dc::ToJson(DesktopStatus());
  control.Send({.event = dc::kStatusEvent, .data = &data});
}

}  // namespace tessary::node
