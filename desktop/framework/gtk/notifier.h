// Notifications on libnotify (the org.freedesktop.Notifications service of
// the session). Every notification carries the default action, which
// servers run for a click on the notification itself; it reaches the
// action listeners as kNotificationTap. libnotify is not thread-safe: Show
// carries its work to the UI thread and waits for it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/framework/core/notifier.h"
#include "desktop/framework/gtk/ui_thread.h"

namespace tessary::desktop::framework::gtk {

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier(std::shared_ptr<UiThread> ui, std::string app_name);
  Status Show(const Notification& notification) override;
  Status OnAction(std::function<void(std::string_view action)> listener) override;

  struct Listeners {
    std::mutex mu;  // guards list
    std::vector<std::function<void(std::string_view)>> list;
  };

 private:
  const std::shared_ptr<UiThread> ui_;
  const std::string app_name_;
  const std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

}  // namespace tessary::desktop::framework::gtk
