// The released-connection guard.
#include "backend/pkg/wsconn/conn.h"

namespace tessary::wsconn {

Conn::Conn(std::unique_ptr<WebSocket> raw) : raw_(std::move(raw)) {}

Conn::~Conn() { Release(); }

Status Conn::Use(const std::function<Status(WebSocket&)>& fn) {
  {
    std::lock_guard g(mu_);
    if (released_) return Fail(ErrClosed());
    ++users_;
  }
  Status st = fn(*raw_);
  std::lock_guard g(mu_);
  if (--users_ == 0) idle_.notify_all();
  return st;
}

Result<Message> Conn::ReadMessage() {
  Result<Message> out = Fail(ErrClosed());
  Status st = Use([&](WebSocket& ws) {
    out = ws.ReadMessage();
    return Status{};
  });
  if (!st) return Fail(st.error());
  return out;
}

void Conn::Release() {
  bool first;
  {
    std::lock_guard g(mu_);
    first = !released_;
    released_ = true;
  }
  // Shutting the socket down wakes any blocked read or write, so the wait
  // below ends.
  if (first && raw_) raw_->Close();
  std::unique_lock lk(mu_);
  idle_.wait(lk, [&] { return users_ == 0; });
}

void Shutdown(WebSocket& ws, int code, std::string_view reason) {
  if (!reason.empty()) (void)ws.WriteClose(code, reason, std::chrono::seconds(1));
  ws.Close();
}

Status Conn::Shutdown(int code, std::string_view reason) {
  return Use([&](WebSocket& ws) {
    wsconn::Shutdown(ws, code, reason);
    return Status{};
  });
}

}  // namespace tessary::wsconn
