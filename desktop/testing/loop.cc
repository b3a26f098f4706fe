// The test loop.
#include "desktop/testing/loop.h"

#include <glib.h>

namespace tessary::desktop::testing {

bool TurnUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout, std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  guint tick = g_timeout_add(static_cast<guint>(poll.count()), +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; },
                             nullptr);
  bool met = done();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = done();
  }
  g_source_remove(tick);
  return met;
}

}  // namespace tessary::desktop::testing
