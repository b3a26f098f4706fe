// The network thread.
#include "backend/pkg/wsconn/io.h"

#include <boost/asio/executor_work_guard.hpp>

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
        io_.run();
        break;
      } catch (...) {
        // A handler must not take the network thread down with it.
      }
    }
  }).detach();
  started.wait(false);
}

}  // namespace tessary::wsconn
