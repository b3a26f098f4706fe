// The node's side of the desktop channel: serving lines, the methods, the
// status and its events.
#include "backend/cmd/tessary-node/internal/node/control.h"
#include "backend/cmd/tessary-node/internal/node/node.h"
#include "backend/platform/osinfo.h"
#include "backend/pkg/errors/strcat.h"

namespace tessary::node {

namespace {

constexpr std::string_view kUnknownMethod = "unknown method ";
constexpr std::string_view kStateSignedOut = "signed_out";
constexpr std::string_view kStateKeychainUnavailable = "keychain_unavailable";
constexpr std::string_view kStateUnpaired = "unpaired";
constexpr std::string_view kStateOutdated = "outdated";
constexpr std::string_view kStateOnline = "online";
constexpr std::string_view kStateConnecting = "connecting";

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16 | static_cast<uint8_t>(in[i + 1]) << 8 | static_cast<uint8_t>(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], kAlphabet[v & 63]};
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace

tessary::Status Node::serveControl(const Context& ctx, LineReader& lines) {
  for (;;) {
    auto line = lines.next();
    if (!line) return Fail(line.error());
    if (!*line) return {};
    serveLine(ctx, **line);
  }
}

void Node::serveLine(const Context& ctx, std::string_view line) {
  auto req = decodeRequest(line);
  if (!req) return;  // not a request: no reply, no log
  auto result = answer(ctx, *req);
  if (!result) {
    ControlError e = controlFailure(result.error());
    control.send(req->id, nullptr, &e, "", nullptr);
  } else {
    control.send(req->id, *result ? &**result : nullptr, nullptr, "", nullptr);
  }
}

Result<std::optional<nlohmann::ordered_json>> Node::answer(const Context& ctx, const ControlRequest& req) {
  if (req.method == "read") {
    auto chunk = files->read(ctx, req.params.path, req.params.offset, req.params.length);
    if (!chunk) return Fail(chunk.error());
    nlohmann::ordered_json j;
    j["data"] = base64(chunk->data);
    j["size"] = chunk->size;
    j["modified_ns"] = chunk->modified_ns;
    return j;
  }
  if (req.method == "stat") {
    if (auto ok = files->stat(ctx, req.params.path); !ok) return Fail(ok.error());
    return std::nullopt;
  }
  auto s = command(ctx, req);
  if (!s) return Fail(s.error());
  return toJson(*s);
}

Result<desktop::Status> Node::command(const Context& ctx, const ControlRequest& req) {
  const auto& p = req.params;
  const std::string& m = req.method;
  tessary::Status done;
  std::string added;
  if (m == "pair") {
    done = accounts->pair(ctx, p.code);
  } else if (m == "proxy") {
    done = useProxy(p.proxy);
  } else if (m == "purge") {
    done = accounts->purge();
  } else if (m == "status") {
  } else if (m == "unpair") {
    done = accounts->unpair(ctx);
  } else if (m == "account") {
    done = accounts->useAccount(ctx, p.account, p.token, p.unavailable);
  } else if (m == "add_folder") {
    auto a = grants->add(p.path);
    if (!a) {
      done = Fail(a.error());
    } else {
      added = std::move(a->path);
      done = setFolders(ctx, std::move(a->folders));
      if (done) askPrivacy({added});
    }
  } else if (m == "remove_folder") {
    done = revokeFolders(ctx, {p.path});
  } else if (m == "runtime_retry") {
    runtime->kick();
  } else {
    done = Fail(StrCat(kUnknownMethod, m));
  }
  if (!done) return Fail(done.error());
  desktop::Status s = status();
  s.added = std::move(added);
  return s;
}

desktop::Status Node::status() {
  desktop::Status s;
  const bool signedIn = !store.current().empty();
  if (!signedIn) {
    s.state = kStateSignedOut;
  } else if (accounts->keychainUnavailable()) {
    s.state = kStateKeychainUnavailable;
  } else if (store.credential().empty()) {
    s.state = kStateUnpaired;
  } else if (accounts->outdated()) {
    s.state = kStateOutdated;
  } else if (link != nullptr && link->online()) {
    s.state = kStateOnline;
  } else {
    s.state = kStateConnecting;
  }
  s.device_id = store.get().device_id;
  s.folders = grants->status();
  s.version = cfg.version;
  s.os = os;
  s.arch = std::string(platform::Arch());
  // The runtime may publish while Run is still making the later parts.
  s.running = procs != nullptr ? procs->running() : 0;
  s.runtime = runtime->status();
  s.tasks = grants->tasksRoot();
  return s;
}

void Node::publish() {
  nlohmann::ordered_json data = toJson(status());
  control.send(0, nullptr, nullptr, kStatusEvent, &data);
}

}  // namespace tessary::node
