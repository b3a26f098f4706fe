// The portable half of the App: the road of a call and events through the
// page's listeners.
#include "desktop/framework/core/app_base.h"

#include "backend/pkg/errors/strcat.h"
#include "desktop/framework/core/framework_commands.h"

namespace tessary::desktop::framework {

std::string NotAllowedText(std::string_view command) { return StrCat("Command ", command, " not allowed by ACL"); }
std::string NotFoundText(std::string_view command) { return StrCat("Command ", command, " not found"); }

AppBase::AppBase(AppContext context, AppSetup setup, AppOptions options)
    : context_(std::move(context)),
      options_(std::move(options)),
      setup_(std::move(setup)),
      acl_(context_.manifests),
      framework_commands_(FrameworkCommands(events_)),
      tasks_(options_.tasks),
      blocking_(options_.blocking) {}

Result<std::filesystem::path> AppBase::Folder(UserFolder folder) const {
  return ResolveUserFolder(folder, context_.identity.identifier, options_.folders);
}

void AppBase::Deliver(Window& window, std::string_view event, const std::string& payload_json) {
  auto ids = events_.Listeners(window.Label(), event);
  if (ids.empty()) return;
  window.Deliver(EventDelivery{.event = std::string(event), .payload_json = payload_json, .listeners = std::move(ids)});
}

void AppBase::EmitTo(std::string_view label, std::string_view event, std::string payload_json) {
  if (auto w = GetWindow(label)) Deliver(*w, event, payload_json);
}

void AppBase::EmitAll(std::string_view event, std::string payload_json) {
  for (const auto& w : AllWindows()) Deliver(*w, event, payload_json);
}

void AppBase::HandleInvoke(Invoke call) {
  const std::string& name = call.request.command;
  auto ref = ParseCommandName(name);
  if (!ref || !acl_.Admits(*ref, call.request.window, call.request.url)) {
    call.resolver.Reject(Rejection::Text(NotAllowedText(name)));
    return;
  }
  const Dispatch& table = ref->manifest == kAppManifestKey ? setup_.commands : framework_commands_;
  // `name` lives in `call`, which Handle moves from when it takes the call.
  std::string called = name;
  if (!table.Handle(*this, call)) call.resolver.Reject(Rejection::Text(NotFoundText(called)));
}

Status AppBase::RunSetup() {
  if (!setup_.setup) return {};
  return setup_.setup(*this);
}

void AppBase::DeliverRunEvent(RunEvent& event) {
  if (event.kind == RunEventKind::kDestroyed) events_.ForgetWindow(event.window);
  if (setup_.on_run_event) setup_.on_run_event(*this, event);
}

void AppBase::Teardown() {
  scheduler().Stop();
  tasks_.Shutdown();
  blocking_.Shutdown();
  states_.Clear();
}

}  // namespace tessary::desktop::framework
