// Test support for the update module: a manual clock, the scripted HTTPS
// server (https_server.h), minisign keys and signatures made by the real
// minisign program, and zips and installer reports (install_testing.h).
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

#include "backend/pkg/errors/errors.h"
#include "desktop/platform/install_testing.h"
#include "desktop/updates/clock.h"
#include "desktop/updates/testing/https_server.h"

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

// argv[0] found on the PATH and run to its end with this process's
// environment; fails unless it exits with 0 (its standard error then in
// the text).
Status RunTool(std::vector<std::string> argv);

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
using platform::testing::ReadReport;
using platform::testing::ZipEntry;

}  // namespace tessary::desktop::updates::testing
