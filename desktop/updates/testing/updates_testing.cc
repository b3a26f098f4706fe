#include "desktop/updates/testing/updates_testing.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "backend/pkg/base64/base64.h"
#include "backend/pkg/errors/strcat.h"
#include "backend/testsupport/program.h"

namespace tessary::desktop::updates::testing {
namespace {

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

}  // namespace

Status RunTool(std::vector<std::string> argv) {
  auto program = testsupport::FindProgram(argv[0]);
  if (!program) return Fail(program.error());
  argv[0] = *program;
  auto ran = testsupport::RunProgram({.argv = argv, .env = testsupport::OwnEnvironment()});
  if (!ran) return Fail(ran.error());
  if (ran->code != 0) return Fail(StrCat(argv[0], " exited with ", ran->code, ": ", ran->err));
  return {};
}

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
    if (auto st = RunTool({"minisign", "-G", "-W", "-f", "-p", k.pub_file, "-s", k.sec_file}); !st) return Fail(st.error());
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
  if (auto st = RunTool(argv); !st) return Fail(st.error());
  return ReadFile(file + ".sig");
}

std::string Base64(std::string_view bytes) { return base64::Encode(bytes); }

}  // namespace tessary::desktop::updates::testing
