// The listener table, kept ordered by window, event and id.
#include "desktop/framework/core/events.h"

namespace tessary::desktop::framework {

uint64_t EventHub::Listen(std::string_view window, std::string_view event) {
  std::lock_guard g(mu_);
  uint64_t id = next_id_++;
  listeners_.emplace(std::string(window), std::string(event), id);
  return id;
}

bool EventHub::Unlisten(std::string_view window, std::string_view event, uint64_t id) {
  std::lock_guard g(mu_);
  return listeners_.erase(std::make_tuple(std::string(window), std::string(event), id)) > 0;
}

std::vector<uint64_t> EventHub::Listeners(std::string_view window, std::string_view event) const {
  std::vector<uint64_t> ids;
  std::lock_guard g(mu_);
  auto it = listeners_.lower_bound(std::make_tuple(std::string(window), std::string(event), uint64_t{0}));
  for (; it != listeners_.end() && std::get<0>(*it) == window && std::get<1>(*it) == event; ++it)
    ids.push_back(std::get<2>(*it));
  return ids;
}

void EventHub::ForgetWindow(std::string_view window) {
  std::lock_guard g(mu_);
  auto it = listeners_.lower_bound(std::make_tuple(std::string(window), std::string(), uint64_t{0}));
  while (it != listeners_.end() && std::get<0>(*it) == window) it = listeners_.erase(it);
}

}  // namespace tessary::desktop::framework
