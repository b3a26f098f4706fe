// libnotify notifications with the default action.
#include "desktop/framework/gtk/notifier.h"

#include <libnotify/notify.h>

#include "desktop/platform/glib_util.h"

namespace tessary::desktop::framework::gtk {

namespace {

// The key servers give a click on the notification's body.
constexpr const char* kDefaultAction = "default";
constexpr std::string_view kEnding = "the program is ending";

void OnDefault(NotifyNotification*, char*, gpointer data) {
  auto& listeners = **static_cast<std::shared_ptr<LibnotifyNotifier::Listeners>*>(data);
  std::vector<std::function<void(std::string_view)>> list;
  {
    std::lock_guard g(listeners.mu);
    list = listeners.list;
  }
  for (auto& l : list) l(kNotificationTap);
}

}  // namespace

LibnotifyNotifier::LibnotifyNotifier(std::shared_ptr<UiThread> ui, std::string app_name)
    : ui_(std::move(ui)), app_name_(std::move(app_name)) {}

Status LibnotifyNotifier::Show(const Notification& n) {
  auto shown = ui_->Call([&]() -> Status {
    if (!notify_is_initted() && !notify_init(app_name_.c_str())) return Fail(std::string("libnotify cannot start"));
    NotifyNotification* note = notify_notification_new(n.title.c_str(), n.body.empty() ? nullptr : n.body.c_str(), nullptr);
    notify_notification_add_action(note, kDefaultAction, app_name_.c_str(), &OnDefault,
                                   new std::shared_ptr<Listeners>(listeners_),
                                   [](gpointer p) { delete static_cast<std::shared_ptr<Listeners>*>(p); });
    // The notification lives until the server closes it, so its action can
    // still come.
    g_signal_connect(note, "closed", G_CALLBACK(+[](NotifyNotification* closed, gpointer) { g_object_unref(closed); }),
                     nullptr);
    GError* raw = nullptr;
    gboolean ok = notify_notification_show(note, &raw);
    platform::glib::ErrorPtr error(raw);
    if (!ok) {
      g_object_unref(note);
      return Fail(platform::glib::ErrorText(error.get(), "the notification cannot be shown"));
    }
    return {};
  });
  if (!shown) return Fail(std::string(kEnding));
  return *shown;
}

Status LibnotifyNotifier::OnAction(std::function<void(std::string_view)> listener) {
  std::lock_guard g(listeners_->mu);
  listeners_->list.push_back(std::move(listener));
  return {};
}

}  // namespace tessary::desktop::framework::gtk
