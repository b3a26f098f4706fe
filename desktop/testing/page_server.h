// A small HTTP server on loopback for real-window tests: pages served from a
// table, on the thread-default GLib main context (the test's UI thread), so
// a test that turns its loop serves its web views. Two servers are two
// origins.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/pkg/errors/errors.h"

typedef struct _SoupServer SoupServer;

namespace tessary::desktop::testing {

class PageServer {
 public:
  static Result<std::unique_ptr<PageServer>> Start();
  ~PageServer();
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;

  // "http://127.0.0.1:PORT".
  const std::string& Origin() const { return origin_; }
  // Origin() followed by `path`.
  std::string Url(std::string_view path) const;
  // Serves `body` at `path` (without the query); other paths are 404.
  void Page(std::string path, std::string body, std::string content_type = "text/html; charset=utf-8",
            std::vector<std::pair<std::string, std::string>> headers = {});
  // Answers `path` with a redirect (302) to `location`.
  void Redirect(std::string path, std::string location);
  // The paths requested so far, in order.
  const std::vector<std::string>& Requests() const { return requests_; }

 private:
  PageServer() = default;
  struct Entry {
    int status = 200;
    std::string body, type;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  static void Handle(SoupServer*, void* msg, const char* path, void* query, void* self);
  SoupServer* server_ = nullptr;
  std::string origin_;
  std::map<std::string, Entry, std::less<>> pages_;
  std::vector<std::string> requests_;
};

}  // namespace tessary::desktop::testing
