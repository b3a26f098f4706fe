// The framework's window, webview, event and notification commands, acting
// on the App's interfaces.
#include "desktop/framework/core/framework_commands.h"

#include "backend/pkg/errors/strcat.h"
#include "desktop/framework/core/app.h"

namespace tessary::desktop::framework {

namespace {

Outcome Done(const Status& s) {
  if (!s) return std::unexpected(Rejection::Text(s.error().Text()));
  return Answer::Null();
}

// The window a window command acts on: `label`, else the caller's.
Result<std::shared_ptr<Window>> Target(CommandCall& call) {
  const auto& label = call.args.OptionalString("label");
  auto w = call.app->GetWindow(label ? *label : call.window);
  if (!w) return Fail(StrCat("no window labelled ", label ? *label : call.window));
  return w;
}

CommandEntry WindowCommand(std::string name, std::function<Status(Window&)> act) {
  return CommandEntry{
      .name = StrCat("plugin:window|", name),
      .runs = Runs::kAtOnce,
      .args = {ArgSpec::OptionalString("label")},
      .body = [act = std::move(act)](CommandCall& call) -> Outcome {
        auto w = Target(call);
        if (!w) return std::unexpected(Rejection::Text(w.error().Text()));
        return Done(act(**w));
      }};
}

Status ToggleMaximize(Window& w) {
  auto maximized = w.IsMaximized();
  if (!maximized) return std::unexpected(maximized.error());
  return *maximized ? w.Unmaximize() : w.Maximize();
}

}  // namespace

std::vector<CommandEntry> FrameworkCommands(EventHub& events) {
  std::vector<CommandEntry> t;
  t.push_back({.name = "plugin:event|listen",
               .runs = Runs::kAtOnce,
               .args = {ArgSpec::String("event")},
               .body = [&events](CommandCall& call) -> Outcome {
                 const auto& event = call.args.String("event");
                 if (event.empty()) return std::unexpected(Rejection::Text("the event name is empty"));
                 return Answer::Value(events.Listen(call.window, event));
               }});
  t.push_back({.name = "plugin:event|unlisten",
               .runs = Runs::kAtOnce,
               .args = {ArgSpec::String("event"), ArgSpec::U32("id")},
               .body = [&events](CommandCall& call) -> Outcome {
                 events.Unlisten(call.window, call.args.String("event"), call.args.U32("id"));
                 return Answer::Null();
               }});
  t.push_back(WindowCommand("minimize", [](Window& w) { return w.Minimize(); }));
  t.push_back(WindowCommand("toggle_maximize", ToggleMaximize));
  t.push_back(WindowCommand("internal_toggle_maximize", ToggleMaximize));
  t.push_back(WindowCommand("close", [](Window& w) { return w.Close(); }));
  t.push_back(WindowCommand("destroy", [](Window& w) { return w.Destroy(); }));
  t.push_back(WindowCommand("start_dragging", [](Window& w) { return w.StartDragging(); }));
  t.push_back({.name = "plugin:webview|set_webview_zoom",
               .runs = Runs::kAtOnce,
               .args = {ArgSpec::OptionalString("label"), ArgSpec::F64("value")},
               .body = [](CommandCall& call) -> Outcome {
                 auto w = Target(call);
                 if (!w) return std::unexpected(Rejection::Text(w.error().Text()));
                 return Done((*w)->SetZoom(call.args.F64("value")));
               }});
  t.push_back({.name = "plugin:notification|is_permission_granted",
               .runs = Runs::kAtOnce,
               .body = [](CommandCall&) -> Outcome { return Answer::Value(true); }});
  for (const char* name : {"request_permission", "permission_state"}) {
    t.push_back({.name = StrCat("plugin:notification|", name),
                 .runs = Runs::kAtOnce,
                 .body = [](CommandCall&) -> Outcome { return Answer::Value(std::string(kNotificationGranted)); }});
  }
  t.push_back({.name = "plugin:notification|notify",
               .runs = Runs::kAtOnce,
               .args = {ArgSpec::String("title"), ArgSpec::OptionalString("body")},
               .body = [](CommandCall& call) -> Outcome {
                 Notification n{.title = call.args.String("title"),
                                .body = call.args.OptionalString("body").value_or("")};
                 return Done(call.app->notifier().Show(n));
               }});
  return t;
}

}  // namespace tessary::desktop::framework
