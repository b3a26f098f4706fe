// The content host: files at exact paths, served whole or from a Range
// offset on a connection taken over from the server, so that a scripted
// failure can stop in the middle of a body or leave it hanging.
#include "backend/cmd/tessary-devcloud/content.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "backend/pkg/base64/base64.h"
#include "backend/pkg/digest/sha256.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/pkg/httpstatus/httpstatus.h"

namespace tessary::devcloud {
namespace {

// The offset of a "bytes=N-" range; nullopt for any other form.
std::optional<uint64_t> RangeStart(std::string_view v) {
  if (!v.starts_with("bytes=") || !v.ends_with("-")) return std::nullopt;
  std::string_view digits = v.substr(6, v.size() - 7);
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  uint64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

// ---- serving --------------------------------------------------------------------

Content::Content(Server& server, testsupport::ContentKey key) : server_(server), key_(std::move(key)) {}

void Content::Add(const std::string& path, std::string bytes) {
  {
    std::lock_guard g(mu_);
    files_[path] = std::make_shared<const std::string>(std::move(bytes));
  }
  server_.Upgrade(path, [this](UpgradeRequest&& up) { Serve(std::move(up)); });
}

std::string Content::ManifestFor(const RuntimeRelease& r) const {
  std::string path = r.path.empty() ? StrCat("/desktop/runtime/", r.version, ".tar.gz") : r.path;
  nlohmann::json archive = {{"url", URL(path)},
                            {"sha256", r.sha256.empty() ? digest::Sha256Hex(r.archive) : r.sha256},
                            {"size", r.size < 0 ? static_cast<int64_t>(r.archive.size()) : r.size}};
  nlohmann::json m = {{"version", r.version}, {"archives", {{r.platform, archive}}}};
  return m.dump();
}

void Content::Publish(const RuntimeRelease& r) {
  std::string path = r.path.empty() ? StrCat("/desktop/runtime/", r.version, ".tar.gz") : r.path;
  Add(path, r.archive);
  Add(std::string(kManifestPath), key_.Envelope(ManifestFor(r)));
}

void Content::SetManifest(std::string body) { Add(std::string(kManifestPath), std::move(body)); }

void Content::File(std::string path, std::string bytes) { Add(path, std::move(bytes)); }

void Content::Script(std::string path, Fault fault) {
  {
    std::lock_guard g(mu_);
    faults_[path].push_back(fault);
  }
  // A fault on a path with no content yet still answers (404 unless the
  // fault says otherwise).
  server_.Upgrade(path, [this](UpgradeRequest&& up) { Serve(std::move(up)); });
}

void Content::SetStallLimit(std::chrono::milliseconds d) {
  std::lock_guard g(mu_);
  stall_limit_ = d;
}

std::vector<SeenRequest> Content::seen() const {
  std::lock_guard g(mu_);
  return seen_;
}

size_t Content::Count(std::string_view path) const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& s : seen_)
    if (s.path == path) ++n;
  return n;
}

void Content::Serve(UpgradeRequest&& up) {
  const HttpRequest& req = up.request;
  auto& sock = up.socket;
  std::shared_ptr<const std::string> bytes;
  std::optional<Fault> fault;
  std::chrono::milliseconds stall;
  {
    std::lock_guard g(mu_);
    seen_.push_back(SeenRequest{req.path, req.Header("Range")});
    if (auto it = files_.find(req.path); it != files_.end()) bytes = it->second;
    if (auto it = faults_.find(req.path); it != faults_.end() && !it->second.empty()) {
      Fault& f = it->second.front();
      fault = f;
      if (f.times > 0 && --f.times == 0) it->second.erase(it->second.begin());
    }
    stall = stall_limit_;
  }

  boost::system::error_code ec;
  auto send = [&](std::string_view data) { boost::asio::write(sock, boost::asio::buffer(data.data(), data.size()), ec); };
  auto head = [&](int status, uint64_t length, std::string_view extra) {
    send(StrCat("HTTP/1.1 ", httpstatus::StatusText(status), "\r\nContent-Type: application/octet-stream\r\n",
                "Content-Length: ", length, "\r\n", extra, "Connection: close\r\n\r\n"));
  };
  auto finish = [&] { sock.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec); };

  if (fault && fault->kind == Fault::Kind::kStatus) {
    std::string body = StrCat("scripted ", fault->status, "\n");
    head(fault->status, body.size(), "");
    send(body);
    return finish();
  }
  if (!bytes) {
    std::string body = "not found\n";
    head(404, body.size(), "");
    send(body);
    return finish();
  }

  int status = 200;
  std::string_view body = *bytes;
  std::string extra;
  if (auto start = RangeStart(req.Header("Range")); start && !(fault && fault->kind == Fault::Kind::kIgnoreRange)) {
    if (*start >= bytes->size()) {
      head(416, 0, StrCat("Content-Range: bytes */", bytes->size(), "\r\n"));
      return finish();
    }
    status = 206;
    body = body.substr(*start);
    extra = StrCat("Content-Range: bytes ", *start, "-", bytes->size() - 1, "/", bytes->size(), "\r\n");
  }
  head(status, body.size(), extra);
  if (fault && (fault->kind == Fault::Kind::kStall || fault->kind == Fault::Kind::kEarlyClose)) {
    send(body.substr(0, std::min(fault->after, body.size())));
    if (fault->kind == Fault::Kind::kStall) (void)server_.Sleep(stall);
    return finish();
  }
  send(body);
  finish();
}

Result<std::unique_ptr<Content>> ServeContent(Server& server, const ContentOptions& options) {
  Result<testsupport::ContentKey> key = Fail("no key");
  if (!options.key_file.empty() && std::filesystem::exists(options.key_file)) {
    key = testsupport::ContentKey::Load(options.key_file);
  } else {
    key = testsupport::ContentKey::Generate();
    if (key && !options.key_file.empty()) {
      if (auto saved = key->Save(options.key_file); !saved) return Fail(saved.error());
    }
  }
  if (!key) return Fail(key.error());
  auto content = std::make_unique<Content>(server, std::move(*key));
  if (!options.runtime_dir.empty()) {
    auto packed = testsupport::PackFolder(options.runtime_dir);
    if (!packed) return Fail(packed.error());
    RuntimeRelease r;
    r.version = options.runtime_version;
    r.archive = std::move(*packed);
    content->Publish(r);
  }
  if (!options.files_dir.empty()) {
    auto files = testsupport::FilesBelow(options.files_dir);
    if (!files) return Fail(StrCat("content ", files.error().Text()));
    for (auto& [path, bytes] : *files) content->File("/" + path, std::move(bytes));
  }
  return content;
}

}  // namespace tessary::devcloud
