#include "desktop/updates/testing/updates_testing.h"

#include <archive.h>
#include <archive_entry.h>
#include <boost/asio/write.hpp>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "backend/pkg/errors/strcat.h"
#include "backend/testsupport/testca.h"
#include "backend/platform/process.h"

extern char** environ;

namespace tessary::desktop::updates::testing {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(StrCat("cannot read ", path));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

Status WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) return Fail(StrCat("cannot write ", path));
  return {};
}

Result<std::string> FindProgram(std::string_view name) {
  const char* path = ::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string candidate = StrCat(dirs.substr(0, colon), "/", name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail(StrCat(name, " is not on the PATH (scripts/setup installs it)"));
}

Status Run(std::vector<std::string> argv) {
  auto program = FindProgram(argv[0]);
  if (!program) return Fail(program.error());
  argv[0] = *program;
  platform::SpawnOptions o;
  o.argv = argv;
  for (char** e = environ; *e != nullptr; ++e) o.env.emplace_back(*e);
  auto p = platform::Spawn(o);
  if (!p) return Fail(p.error());
  auto st = p->Wait(Context::Background());
  if (!st) return Fail(st.error());
  if (st->code != 0) return Fail(StrCat(argv[0], " exited with ", st->code));
  return {};
}

}  // namespace

Clock::TimePoint ManualClock::Now() {
  std::lock_guard lock(mu_);
  now_ += step_;
  ++reads_;
  cv_.notify_all();
  return now_;
}

bool ManualClock::Sleep(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  TimePoint deadline = now_ + d;
  sleeps_.push_back(deadline);
  cv_.notify_all();
  return cv_.wait(lock, stop, [&] { return now_ >= deadline; });
}

void ManualClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

void ManualClock::StepEachRead(Duration step) {
  std::lock_guard lock(mu_);
  step_ = step;
}

Clock::TimePoint ManualClock::Peek() const {
  std::lock_guard lock(mu_);
  return now_;
}

uint64_t ManualClock::Reads() const {
  std::lock_guard lock(mu_);
  return reads_;
}

void ManualClock::WaitForReads(uint64_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return reads_ >= n; });
}

Clock::TimePoint ManualClock::WaitForSleep(uint64_t n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sleeps_.size() >= n; });
  return sleeps_[n - 1];
}

std::vector<std::string> SeenRequest::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (EqualFold(k, name)) out.push_back(v);
  return out;
}

Result<std::unique_ptr<HttpsServer>> HttpsServer::Start(const std::string& dir) {
  auto certs = testsupport::MakeTestCertificates({"localhost"}, {"127.0.0.1"});
  if (!certs) return Fail(certs.error());
  std::unique_ptr<HttpsServer> s(new HttpsServer());
  s->ca_file_ = dir + "/ca.pem";
  if (auto st = WriteFile(s->ca_file_, certs->ca_pem); !st) return Fail(st.error());
  auto server = devcloud::Server::Start("127.0.0.1", 0);
  if (!server) return Fail(server.error());
  s->server_ = std::move(*server);
  s->front_ = std::make_unique<testsupport::TlsFront>(certs->cert_pem, certs->key_pem, s->server_->port());
  return s;
}

HttpsServer::~HttpsServer() { Stop(); }

void HttpsServer::Stop() {
  if (server_) server_->Stop();
}

std::string HttpsServer::Url(std::string_view path) const { return StrCat("https://127.0.0.1:", front_->Port(), path); }

std::string HttpsServer::PlainUrl(std::string_view path) const { return StrCat(server_->Origin(), path); }

void HttpsServer::Record(const devcloud::HttpRequest& r) {
  std::lock_guard lock(mu_);
  seen_.push_back(SeenRequest{r.method, r.path, r.query, r.headers});
}

void HttpsServer::Route(std::string path, devcloud::Handler handler) {
  server_->Route("GET", std::move(path), [this, handler = std::move(handler)](const devcloud::HttpRequest& r) {
    Record(r);
    return handler(r);
  });
}

void HttpsServer::Answer(std::string path, int status, std::string body,
                         std::vector<std::pair<std::string, std::string>> headers) {
  Route(std::move(path), [status, body = std::move(body), headers = std::move(headers)](const devcloud::HttpRequest&) {
    devcloud::HttpResponse r = devcloud::HttpResponse::Json(status, body);
    r.headers = headers;
    return r;
  });
}

void HttpsServer::Raw(std::string path, RawHandler handler) {
  server_->Upgrade(std::move(path), [this, handler = std::move(handler)](devcloud::UpgradeRequest&& up) {
    Record(up.request);
    boost::system::error_code ec;
    auto send = [&](std::string_view data) {
      boost::asio::write(up.socket, boost::asio::buffer(data.data(), data.size()), ec);
    };
    handler(up, send);
    up.socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
  });
}

bool HttpsServer::Hold(std::chrono::milliseconds limit) { return server_->Sleep(limit); }

std::vector<SeenRequest> HttpsServer::Seen() const {
  std::lock_guard lock(mu_);
  return seen_;
}

size_t HttpsServer::Count(std::string_view path) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& s : seen_)
    if (s.path == path) ++n;
  return n;
}

std::string MinisignKey::PubkeyText() const {
  auto pub = ReadFile(pub_file);
  return pub ? Base64(*pub) : std::string();
}

Result<MinisignKey> MakeMinisignKey(const std::string& dir) {
  MinisignKey k{dir + "/minisign.pub", dir + "/minisign.key"};
  // minisign writes the key id without leading zeros, so one pair in 256
  // encodes to fewer than the 152 characters a configured key has: such a
  // pair is made again.
  for (int attempt = 0; attempt < 32; ++attempt) {
    if (auto st = Run({"minisign", "-G", "-W", "-f", "-p", k.pub_file, "-s", k.sec_file}); !st) return Fail(st.error());
    if (k.PubkeyText().size() == 152) return k;
  }
  return Fail("minisign made no key whose public file encodes to 152 characters");
}

Result<std::string> MinisignSign(const MinisignKey& key, std::string_view data, std::string_view trusted_comment,
                                 bool legacy) {
  static std::atomic<int> counter{0};
  std::string dir = key.sec_file.substr(0, key.sec_file.rfind('/'));
  std::string file = StrCat(dir, "/signed-", ::getpid(), "-", counter++);
  if (auto st = WriteFile(file, data); !st) return Fail(st.error());
  std::vector<std::string> argv = {"minisign", "-S", "-s", key.sec_file, "-m", file, "-x", file + ".sig"};
  if (!trusted_comment.empty()) {
    argv.emplace_back("-t");
    argv.emplace_back(trusted_comment);
  }
  if (legacy) argv.emplace_back("-l");
  if (auto st = Run(argv); !st) return Fail(st.error());
  return ReadFile(file + ".sig");
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    if (rest == 2) v |= uint8_t(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* user, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(user)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_perm(entry, e.mode);
    switch (e.kind) {
      case ZipEntry::Kind::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        break;
      case ZipEntry::Kind::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ZipEntry::Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.content.c_str());
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == ZipEntry::Kind::kFile) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace tessary::desktop::updates::testing
