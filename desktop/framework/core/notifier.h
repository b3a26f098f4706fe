// Desktop notifications. Every notification carries the default action, so
// a click on the notification itself reaches the action listeners as
// kNotificationTap. Show may be called from any thread; listeners run on the
// UI thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "backend/pkg/errors/errors.h"

namespace tessary::desktop::framework {

inline constexpr std::string_view kNotificationTap = "tap";

struct Notification {
  std::string title = {};
  std::string body = {};
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual Status Show(const Notification& notification) = 0;
  // Registers a listener for notification actions (kNotificationTap for a
  // click on the notification).
  virtual Status OnAction(std::function<void(std::string_view action)> listener) = 0;
};

}  // namespace tessary::desktop::framework
