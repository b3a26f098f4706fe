// The page's event listeners: which window listens to which event under
// which id. `listen` and `unlisten`, the framework's own commands, fill it;
// emitting an event reads it. Ids are unique for the life of the program.
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace tessary::desktop::framework {

class EventHub {
 public:
  uint64_t Listen(std::string_view window, std::string_view event);
  // False when no such listener was registered.
  bool Unlisten(std::string_view window, std::string_view event, uint64_t id);
  std::vector<uint64_t> Listeners(std::string_view window, std::string_view event) const;
  // Drops every listener of a window (its page went away).
  void ForgetWindow(std::string_view window);

 private:
  mutable std::mutex mu_;  // guards both members
  uint64_t next_id_ = 1;
  std::set<std::tuple<std::string, std::string, uint64_t>> listeners_;
};

}  // namespace tessary::desktop::framework
