// The `computer_` commands' bodies.
#include "desktop/supervisor/commands.h"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "backend/internal/protocol/desktopchannel/channel.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/utf8scan/utf8.h"
#include "desktop/platform/thumbnailer.h"
#include "desktop/supervisor/credentials.h"
#include "desktop/supervisor/diagnostics.h"
#include "desktop/supervisor/local_files.h"
#include "desktop/supervisor/node_request.h"
#include "desktop/supervisor/openable.h"
#include "desktop/supervisor/thumbnail.h"

namespace tessary::desktop::supervisor {

namespace dc = desktopchannel;
namespace fs = std::filesystem;
using framework::Answer;
using framework::CommandCall;
using framework::Json;
using framework::Outcome;
using framework::Rejection;

namespace {

std::unexpected<Rejection> Reject(Json value) { return std::unexpected(Rejection::Object(std::move(value))); }

Outcome Relay(NodeReply reply) {
  if (!reply) return Reject(std::move(reply.error()));
  return Answer::Value(*reply);
}

Json ErrorObject(std::string_view code, std::string_view message) {
  return Json{{std::string(dc::kErrorCodeKey), std::string(code)}, {std::string(dc::kErrorMessageKey), std::string(message)}};
}

Json PathParams(const std::string& path) { return Json{{std::string(dc::kPathParam), path}}; }

// The node's consent to touching the local file: its "stat" answered
// without an error.
NodeReply StatThroughNode(framework::App& app, const std::string& path) {
  return node_request(app, dc::kMethodStat, PathParams(path));
}

Status Metadata(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(SystemError{"stat", path.string(), errno}.ToError());
  return {};
}

std::shared_ptr<platform::Thumbnailer> ThumbnailerOf(framework::App& app) {
  if (auto managed = app.TryState<platform::Thumbnailer>()) return managed;
  static const std::shared_ptr<platform::Thumbnailer> fallback = platform::MakeFreedesktopThumbnailer();
  return fallback;
}

}  // namespace

std::string opener_failure_text(const Error& failure) {
  if (const auto* sys = failure.As<SystemError>()) return StrCat(SystemError::Describe(sys->code), " (os error ", sys->code, ")");
  return failure.Text();
}

Json opener_error(const Error& failure) {
  const auto* sys = failure.As<SystemError>();
  if (sys != nullptr && sys->code == ENOENT) return ErrorObject(kNotFoundCode, opener_failure_text(failure));
  return failed_error(opener_failure_text(failure));
}

std::expected<void, Json> reveal_file(framework::Opener& opener, const fs::path& path) {
  if (auto found = Metadata(path); !found) return std::unexpected(opener_error(found.error()));
  if (auto revealed = opener.RevealPath(path); !revealed) return std::unexpected(opener_error(revealed.error()));
  return {};
}

// ---- account, pairing and folders -------------------------------------------------------

Outcome computer_status(CommandCall& call) {
  auto node = call.app->TryState<Node>();
  if (!node || !is_running(*node)) return Answer::Value(stopped_status());
  return Relay(node_request(*node, dc::kMethodStatus, Json::object()));
}

Outcome computer_account(CommandCall& call) {
  auto node = call.app->TryState<Node>();
  if (!node) return Answer::Value(stopped_status());
  remember_account(*node, call.args.String("account"));
  if (!is_running(*node)) return Answer::Value(stopped_status());
  return Relay(node_request(*node, dc::kMethodAccount, account_params(*node, false)));
}

Outcome computer_reload_credential(CommandCall& call) {
  auto node = call.app->TryState<Node>();
  if (!node) return Relay(node_request(*call.app, dc::kMethodAccount, Json::object()));
  return Relay(node_request(*node, dc::kMethodAccount, account_params(*node, true)));
}

Outcome computer_pair(CommandCall& call) {
  Json params{{std::string(dc::kCodeParam), call.args.String("code")}};
  auto node = call.app->TryState<Node>();
  if (!node) return Relay(node_request(*call.app, dc::kMethodPair, std::move(params)));
  if (auto store = node->keychain.Store(); !store) return Reject(keychain_unavailable_store_error(store.error()));
  node->keychain_failure.Set(std::nullopt);
  auto paired = node_request(*node, dc::kMethodPair, std::move(params));
  if (!paired) return Reject(std::move(paired.error()));
  // The reader kept (or failed to keep) the new token before it handed
  // this answer over.
  std::optional<std::string> failure = node->keychain_failure.Take();
  if (!failure) return Answer::Value(*paired);
  (void)node_request(*node, dc::kMethodUnpair, Json::object());
  return Reject(keychain_unavailable_error(*failure));
}

Outcome computer_unpair(CommandCall& call) {
  return Relay(node_request(*call.app, dc::kMethodUnpair, Json::object()));
}

Outcome computer_purge(CommandCall& call) {
  auto purged = node_request(*call.app, dc::kMethodPurge, Json::object());
  if (!purged) return Reject(std::move(purged.error()));
  purge_logs(*call.app);
  return Answer::Value(*purged);
}

Outcome computer_retry_runtime(CommandCall& call) {
  return Relay(node_request(*call.app, dc::kMethodRuntimeRetry, Json::object()));
}

Outcome computer_add_folder(CommandCall& call) {
  auto picked = call.app->dialogs().PickFolder(framework::DialogOptions{.parent = call.window});
  if (!picked || (picked->IsLocal() && picked->path.empty())) return Answer::Null();
  std::optional<fs::path> folder = picked->IsLocal() ? std::optional<fs::path>(picked->path)
                                                     : local_path_of_file_url(picked->uri);
  if (!folder) return Reject(failed_error(kFolderNotLocal));
  return Relay(node_request(*call.app, dc::kMethodAddFolder, PathParams(utf8scan::Sanitize(folder->native()))));
}

Outcome computer_remove_folder(CommandCall& call) {
  return Relay(node_request(*call.app, dc::kMethodRemoveFolder, PathParams(call.args.String("path"))));
}

// ---- one shared file ------------------------------------------------------------------

Outcome computer_read_file(CommandCall& call) {
  Json params = PathParams(call.args.String("path"));
  params[std::string(dc::kOffsetParam)] = call.args.I64("offset");
  params[std::string(dc::kLengthParam)] = call.args.I64("length");
  return Relay(node_request(*call.app, dc::kMethodRead, std::move(params)));
}

Outcome computer_reveal(CommandCall& call) {
  const std::string& path = call.args.String("path");
  if (auto shared = StatThroughNode(*call.app, path); !shared) return Reject(std::move(shared.error()));
  auto revealed = framework::RunBlocking(call.app->blocking(), [app = call.app, file = fs::path(path)] {
    return reveal_file(app->opener(), file);
  });
  if (!revealed) return Reject(failed_error(revealed.error().Text()));
  if (!*revealed) return Reject(std::move(revealed->error()));
  return Answer::Null();
}

Outcome computer_open(CommandCall& call) {
  const std::string& path = call.args.String("path");
  if (!is_openable_extension(path)) return Reject(ErrorObject(kNotOpenableCode, kNotOpenableMessage));
  if (auto shared = StatThroughNode(*call.app, path); !shared) return Reject(std::move(shared.error()));
  auto opened = framework::RunBlocking(call.app->blocking(), [app = call.app, file = fs::path(path)]() -> Status {
    if (auto found = Metadata(file); !found) return found;
    return app->opener().OpenPath(file);
  });
  if (!opened) return Reject(failed_error(opened.error().Text()));
  if (!*opened) return Reject(opener_error(opened->error()));
  return Answer::Null();
}

Outcome computer_thumbnail(CommandCall& call) {
  const std::string& path = call.args.String("path");
  const uint32_t size = call.args.U32("size");
  if (auto shared = StatThroughNode(*call.app, path); !shared) return Reject(std::move(shared.error()));
  auto png = framework::RunBlocking(call.app->blocking(), [thumbnailer = ThumbnailerOf(*call.app), path, size] {
    return shell_thumbnail_png(*thumbnailer, path, size);
  });
  if (!png) return Reject(ErrorObject(kNoThumbnailCode, png.error().Text()));
  if (!*png) return Reject(ErrorObject(kNoThumbnailCode, png->error()));
  return Answer::Raw(std::move(**png));
}

}  // namespace tessary::desktop::supervisor
