// The local stand-in for the cloud service: pairing codes and devices, the
// computer API the node calls (pairing, device removal, client errors),
// and scripted failures so tests can make the cloud misbehave on purpose.
// Everything is in memory; one Cloud serves one Server's routes.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/pkg/errors/errors.h"

namespace tessary::devcloud {

// The computer API's routes are those of backend/internal/protocol/cloudapi.h.
// Issues a pairing code over HTTP (POST): {"code": "..."}; for scripts.
inline constexpr std::string_view kIssueCodePath = "/dev/code";

// The next answer of one path, in place of the normal one: after `delay`,
// `status` with `body` (status 0: the normal answer, only later).
struct Scripted {
  int status = 0;
  std::string body;
  std::chrono::milliseconds delay{0};
};

struct Device {
  std::string id;
  std::string token;
  std::string label;
  std::string platform;
  std::string protocol;
  std::string version;
};

// One request the cloud received on the computer API.
struct Received {
  std::string method;
  std::string path;
  std::string body;
  std::string authorization;
  std::string user_agent;
  std::string content_type;
};

class Cloud {
 public:
  // Adds the cloud's routes to `server`, which must outlive this and be
  // stopped before this goes (its threads may be inside a route).
  explicit Cloud(Server& server);

  // A new single-use pairing code.
  std::string IssueCode();
  // Queues a scripted answer for the next request on `path`.
  void Script(std::string_view path, Scripted answer);

  // The paired devices, oldest first.
  std::vector<Device> devices() const;
  // The device whose token this is.
  std::optional<Device> DeviceByToken(std::string_view token) const;
  // Forgets a device, as if it was removed on the site.
  void RemoveDevice(std::string_view id);
  // Bodies posted to /api/client-errors, in order.
  std::vector<std::string> ClientErrors() const;
  // Every request on the computer API, in order.
  std::vector<Received> received() const;

 private:
  HttpResponse Pair(const HttpRequest& req);
  HttpResponse RemoveDeviceRoute(const HttpRequest& req);
  HttpResponse ClientError(const HttpRequest& req);
  // Records the request and takes the scripted answer for its path, if any.
  std::optional<Scripted> Arrive(const HttpRequest& req);
  // Runs a scripted answer's delay; gives its response unless it defers.
  std::optional<HttpResponse> Play(const std::optional<Scripted>& s);

  Server& server_;
  mutable std::mutex mu_;
  std::set<std::string> codes_;  // issued and not used yet
  std::vector<Device> devices_;
  std::vector<std::string> client_errors_;
  std::vector<Received> received_;
  std::map<std::string, std::deque<Scripted>, std::less<>> scripts_;
  uint64_t next_device_ = 1;
};

// Random text of `n` characters from [A-Z0-9] (codes) or [a-f0-9] (tokens).
std::string RandomText(size_t n, bool hex);

}  // namespace tessary::devcloud
