// The fixture the update tests share: a temp folder, the scripted HTTPS
// server, a minisign key, the records the module logs, and the events it
// sends.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "backend/platform/root_testing.h"
#include "desktop/updates/testing/updates_testing.h"
#include "desktop/updates/updater.h"

namespace tessary::desktop::updates::testing {

inline constexpr std::string_view kManifestPath = "/desktop/latest.json";

struct LogRecord {
  LogLevel level;
  std::string target, message;
};

class UpdateFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = HttpsServer::Start(tree_.Path());
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    tree_.Dir("key");
    auto k = MakeMinisignKey(tree_.At("key"));
    ASSERT_TRUE(k) << k.error().Text();
    key_ = *k;
    tree_.Dir("tmp");
  }
  void TearDown() override { server_->Stop(); }

  UpdaterSettings Settings() {
    UpdaterSettings s;
    s.endpoints = {server_->Url(kManifestPath)};
    s.pubkey = key_.PubkeyText();
    s.current_version = "1.0.5";
    return s;
  }
  UpdaterOptions Options() {
    UpdaterOptions o;
    o.ca_file = server_->CaFile();
    o.temp_dir = tree_.At("tmp");
    o.platform = PlatformTruth{"linux", "x86_64", "unknown"};
    return o;
  }
  LogSink Sink() {
    return [this](LogLevel level, std::string_view target, std::string_view message) {
      std::lock_guard lock(mu_);
      logs_.push_back(LogRecord{level, std::string(target), std::string(message)});
    };
  }
  std::shared_ptr<const SelfUpdater> MakeUpdater(UpdaterSettings s, UpdaterOptions o) {
    UpdaterHooks h;
    h.log = Sink();
    auto u = SelfUpdater::Build(std::move(s), std::move(o), std::move(h));
    EXPECT_TRUE(u) << u.error().Text();
    return u ? *u : nullptr;
  }
  std::shared_ptr<const SelfUpdater> MakeUpdater() { return MakeUpdater(Settings(), Options()); }

  std::vector<std::string> Messages(LogLevel level) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : logs_)
      if (r.level == level) out.push_back(r.message);
    return out;
  }

  // The base64 signature text of `data` as the manifest carries it.
  std::string Signature(std::string_view data, std::string_view comment = "") {
    auto sig = MinisignSign(key_, data, comment);
    EXPECT_TRUE(sig) << sig.error().Text();
    return sig ? Base64(*sig) : std::string();
  }
  // A flat manifest offering `version` at `url`.
  static std::string Manifest(std::string_view version, std::string_view url, std::string_view signature) {
    return "{\"version\":\"" + std::string(version) + "\",\"url\":\"" + std::string(url) + "\",\"signature\":\"" +
           std::string(signature) + "\"}";
  }

  tessary::platform::testing::TempTree tree_;
  std::unique_ptr<HttpsServer> server_;
  MinisignKey key_;
  std::mutex mu_;
  std::vector<LogRecord> logs_;
};

}  // namespace tessary::desktop::updates::testing
