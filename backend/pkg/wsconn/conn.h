// Conn guards a WebSocket so that nothing touches it after it was released.
//
// Every use runs through Use(), which counts the running functions; Release()
// marks the Conn released (shutting the socket down on the first call) and
// waits until no function runs on it any more.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "backend/pkg/wsconn/websocket.h"

namespace tessary::wsconn {

class Conn {
 public:
  explicit Conn(std::unique_ptr<WebSocket> raw);
  ~Conn();

  // Runs `fn` on the connection unless it was released ("use of closed
  // network connection" then).
  Status Use(const std::function<Status(WebSocket&)>& fn);
  Result<Message> ReadMessage();
  void Release();
  // Closes the connection; with a reason, a close frame goes first (code
  // 1005 sends an empty close payload).
  Status Shutdown(int code, std::string_view reason);

 private:
  std::unique_ptr<WebSocket> raw_;
  std::mutex mu_;
  std::condition_variable idle_;
  bool released_ = false;
  int users_ = 0;
};

// Closes `ws`, first writing a close frame when `reason` is not empty.
void Shutdown(WebSocket& ws, int code, std::string_view reason);

}  // namespace tessary::wsconn
