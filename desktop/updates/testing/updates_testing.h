// Test support for the update module: a manual clock, a scripted HTTPS
// server on loopback whose certificate is made here and trusted only
// through a CA file, minisign keys and signatures made by the real
// minisign program, and zip archives (platform/zip_testing.h).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cmd/tessary-devcloud/server.h"
#include "backend/pkg/errors/errors.h"
#include "backend/pkg/wsconn/testproxy.h"
#include "desktop/platform/zip_testing.h"
#include "desktop/updates/clock.h"

namespace tessary::desktop::updates::testing {

// Time moves only when a test says so. Sleepers wake when the time reaches
// their deadline or their stop token is requested. Every Now() is counted,
// and may move the time on by a fixed step, so a test can follow (and
// drive) code that reads the clock.
class ManualClock final : public Clock {
 public:
  TimePoint Now() override;
  bool Sleep(Duration d, std::stop_token stop) override;

  void Advance(Duration d);
  // Each later Now() first moves the time on by `step`.
  void StepEachRead(Duration step);
  TimePoint Peek() const;
  uint64_t Reads() const;
  // Blocks until Now() was called `n` times in all.
  void WaitForReads(uint64_t n);
  // Blocks until `n` sleeps have begun in all; the deadline of the n-th.
  TimePoint WaitForSleep(uint64_t n);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  TimePoint now_{};
  Duration step_{};
  uint64_t reads_ = 0;
  std::vector<TimePoint> sleeps_;
};

// One request the server saw.
struct SeenRequest {
  std::string method, path, query;
  std::vector<std::pair<std::string, std::string>> headers;
  // Every value of the header, in order (ASCII case ignored).
  std::vector<std::string> all(std::string_view name) const;
};

// A devcloud HTTP server behind a TLS front on 127.0.0.1. Routes answer
// whole responses; raw routes get the socket and write every byte
// themselves (stalls, odd headers, bodies a server should not send).
class HttpsServer {
 public:
  // Makes the certificates and writes the CA to `dir`/ca.pem.
  static Result<std::unique_ptr<HttpsServer>> Start(const std::string& dir);
  ~HttpsServer();

  std::string Url(std::string_view path) const;       // https://127.0.0.1:port/path
  std::string PlainUrl(std::string_view path) const;  // http://127.0.0.1:port/path
  const std::string& CaFile() const { return ca_file_; }

  void Route(std::string path, devcloud::Handler handler);
  // Answers `status` with `body` (and `headers`) at `path`.
  void Answer(std::string path, int status, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {});
  using RawHandler = std::function<void(devcloud::UpgradeRequest&, const std::function<void(std::string_view)>& send)>;
  void Raw(std::string path, RawHandler handler);

  // Blocks a raw handler up to `limit`, or until Stop (then false).
  bool Hold(std::chrono::milliseconds limit);

  std::vector<SeenRequest> Seen() const;
  size_t Count(std::string_view path) const;
  // Stops the plain server: ends every connection, including stalled raw
  // ones.
  void Stop();

 private:
  HttpsServer() = default;
  void Record(const devcloud::HttpRequest& r);

  std::unique_ptr<devcloud::Server> server_;
  std::unique_ptr<wsconn::testing::TlsFront> front_;
  std::string ca_file_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

// A minisign key pair made with `minisign -G -W` in `dir`.
struct MinisignKey {
  std::string pub_file, sec_file;
  // The updater's form of the public key: base64 of the whole .pub file.
  std::string PubkeyText() const;
};
Result<MinisignKey> MakeMinisignKey(const std::string& dir);
// `minisign -S` over `data` (written to a file in the key's folder) with
// the trusted comment (minisign's own when empty), `-l` for a legacy "Ed"
// signature; the .sig file's bytes.
Result<std::string> MinisignSign(const MinisignKey& key, std::string_view data, std::string_view trusted_comment,
                                 bool legacy = false);

std::string Base64(std::string_view bytes);

using platform::testing::MakeZip;
using platform::testing::ZipEntry;

}  // namespace tessary::desktop::updates::testing
