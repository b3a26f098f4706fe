// The network thread.
#include "backend/pkg/wsconn/io.h"

#include <boost/asio/executor_work_guard.hpp>

#include "backend/pkg/sync/spin.h"

namespace tessary::wsconn {

IoThread& IoThread::Default() {
  static IoThread* t = new IoThread();  // never destroyed: threads may outlive main
  return *t;
}

IoThread::IoThread() {
  std::atomic<bool> started{false};
  std::thread([this, &started] {
    id_.store(std::this_thread::get_id());
    started.store(true);
    started.notify_one();
    auto guard = boost::asio::make_work_guard(io_);
    for (;;) {
      try {
        // After each event, keep polling for a moment: the reply to what was
        // just written, or the write of a reply to what was just read, often
        // comes within microseconds, and picking it up without a kernel
        // wake-up saves a good part of a round trip.
        // The window starts again after each piece of work: a finished
        // timer or read must not end the wait for the write that follows.
        while (io_.run_one() > 0) {
          while (sync::SpinForReserved([&] { return io_.poll() > 0; })) {
          }
        }
        break;
      } catch (...) {
        // A handler must not take the network thread down with it.
      }
    }
  }).detach();
  started.wait(false);
}

}  // namespace tessary::wsconn
