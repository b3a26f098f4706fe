// The UI thread's work queue on the GLib main context.
#include "desktop/framework/gtk/ui_thread.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tessary::desktop::framework::gtk {

std::shared_ptr<UiThread> UiThread::Create() { return std::shared_ptr<UiThread>(new UiThread()); }

void UiThread::Assert(std::string_view what) const {
  if (IsCurrent()) return;
  std::string line = std::string(what) + " must be called on the UI thread\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::abort();
}

void UiThread::Post(Work work) {
  {
    std::lock_guard g(mu_);
    if (!stopped_) {
      queue_.push_back(std::move(work));
      if (scheduled_) return;
      scheduled_ = true;
      // The source holds the queue alive until it has run.
      g_idle_add_full(G_PRIORITY_DEFAULT, &UiThread::Drain, new std::shared_ptr<UiThread>(shared_from_this()),
                      [](void* p) { delete static_cast<std::shared_ptr<UiThread>*>(p); });
      return;
    }
  }
  // Refused: `work` is destroyed here, outside the lock.
}

int UiThread::Drain(void* p) {
  UiThread& self = **static_cast<std::shared_ptr<UiThread>*>(p);
  std::deque<Work> batch;
  {
    std::lock_guard g(self.mu_);
    batch.swap(self.queue_);
    self.scheduled_ = false;
  }
  for (auto& work : batch) {
    if (self.Stopped()) break;  // the rest is destroyed with the batch
    work();
  }
  return G_SOURCE_REMOVE;
}

void UiThread::Stop() {
  Assert("UiThread::Stop");
  std::deque<Work> dropped;
  {
    std::lock_guard g(mu_);
    stopped_ = true;
    dropped.swap(queue_);
  }
}

bool UiThread::Stopped() const {
  std::lock_guard g(mu_);
  return stopped_;
}

}  // namespace tessary::desktop::framework::gtk
