// The state registry's teardown and its one programming-error path.
#include "desktop/framework/core/state.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tessary::desktop::framework {

void StateRegistry::Clear() {
  std::map<std::type_index, std::shared_ptr<void>> values;
  {
    std::lock_guard g(mu_);
    values.swap(values_);
  }
  // Destroyed outside the lock: a value's destructor may look up another.
}

void StateRegistry::Missing(std::string_view type) {
  std::string text = "state not managed: " + std::string(type) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::abort();
}

}  // namespace tessary::desktop::framework
