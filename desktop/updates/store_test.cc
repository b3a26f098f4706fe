// The Store road on a fake Store whose download reports progress from a
// thread of its own, with the manual clock.
#include "desktop/updates/store.h"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/updates/testing/updates_testing.h"

namespace tessary::desktop::updates {
namespace {

using namespace std::chrono_literals;

class FakeStore final : public StoreServices {
 public:
  std::vector<PackageVersion> pending;
  bool silent_allowed = true;
  int32_t download_state = kStoreCompleted;
  int32_t install_state = kStoreCompleted;
  bool restart_fails = false;
  // Runs on a thread of the fake's own while the download runs.
  std::function<void(const StoreProgressFn&)> during_download;

  int downloads = 0, installs = 0;
  std::vector<size_t> listed;  // how many updates each Store call was given
  uint32_t restart_flags = 0;
  // The progress handler of the last download, kept past its end.
  StoreProgressFn kept;

  Status RegisterApplicationRestart(uint32_t flags) override {
    restart_flags = flags;
    if (restart_fails) return Fail(StoreError{0x80070057, "The parameter is incorrect."}.ToError());
    return {};
  }
  Result<std::vector<StorePackageUpdate>> PendingUpdates() override {
    std::vector<StorePackageUpdate> out;
    for (uint64_t i = 0; i < pending.size(); ++i) out.push_back({i});
    return out;
  }
  Result<PackageVersion> VersionOf(const StorePackageUpdate& u) override { return pending.at(u.id); }
  Result<bool> CanSilentlyDownload() override { return silent_allowed; }
  Result<std::unique_ptr<StoreDownload>> StartSilentDownload(const std::vector<StorePackageUpdate>& updates) override;
  Result<int32_t> SilentDownloadAndInstall(const std::vector<StorePackageUpdate>& updates) override {
    ++installs;
    listed.push_back(updates.size());
    return install_state;
  }
};

class FakeDownload final : public StoreDownload {
 public:
  explicit FakeDownload(FakeStore& store) : store_(store) {}
  Status SetProgress(StoreProgressFn handler) override {
    handler_ = std::move(handler);
    return {};
  }
  Result<int32_t> Wait() override {
    if (store_.during_download) std::thread([&] { store_.during_download(handler_); }).join();
    store_.kept = handler_;
    return store_.download_state;
  }

 private:
  FakeStore& store_;
  StoreProgressFn handler_;
};

Result<std::unique_ptr<StoreDownload>> FakeStore::StartSilentDownload(const std::vector<StorePackageUpdate>& updates) {
  ++downloads;
  listed.push_back(updates.size());
  return std::unique_ptr<StoreDownload>(std::make_unique<FakeDownload>(*this));
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = std::make_shared<UpdateApp>();
    app_->store = store_;
    app_->clock = clock_;
    app_->package_family_name = [] { return std::optional<std::string>("Tessary_abc123"); };
    app_->emit_all = [this](std::string_view, const std::string& payload) -> Status {
      std::lock_guard lock(mu_);
      events_.push_back(payload);
      return {};
    };
    app_->log = [this](LogLevel, std::string_view target, std::string_view message) {
      std::lock_guard lock(mu_);
      logs_.push_back(std::string(target) + ": " + std::string(message));
    };
    app_->exit_app = [this] { ++exits_; };
  }
  void TearDown() override { store_->kept = nullptr; }  // it holds the app

  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  static std::string Json(UpdateState s, std::string v, uint64_t r, uint64_t t) {
    return UpdateStatus{s, std::move(v), r, t}.ToJson();
  }

  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
  std::shared_ptr<UpdateApp> app_;
  std::mutex mu_;
  std::vector<std::string> events_, logs_;
  int exits_ = 0;
};

TEST_F(StoreTest, ProgressFromTheStoresThreadAtMostEveryInterval) {
  store_->pending = {{1, 0, 6, 0}, {9, 9, 9, 9}};
  store_->during_download = [this](const StoreProgressFn& report) {
    for (uint64_t i = 1; i <= 9; ++i) {
      clock_->Advance(100ms);
      report({i * 10, 100});
    }
  };
  ASSERT_TRUE(store_download_update(app_));
  EXPECT_EQ(store_->listed, std::vector<size_t>{2}) << "every pending update is downloaded";
  EXPECT_EQ(Events(), (std::vector<std::string>{Json(UpdateState::kDownloading, "1.0.6", 0, 0),
                                                Json(UpdateState::kDownloading, "1.0.6", 30, 100),
                                                Json(UpdateState::kDownloading, "1.0.6", 60, 100),
                                                Json(UpdateState::kDownloading, "1.0.6", 90, 100),
                                                Json(UpdateState::kReady, "1.0.6", 0, 0)}));
  // A report that arrives after completion changes nothing.
  clock_->Advance(1s);
  store_->kept({100, 100});
  EXPECT_EQ(Events().size(), 5u);
  EXPECT_EQ(app_->updater->CopyStatus(), (UpdateStatus{UpdateState::kReady, "1.0.6", 0, 0}));

  // Ready with that version: nothing more is downloaded.
  ASSERT_TRUE(store_download_update(app_));
  EXPECT_EQ(store_->downloads, 1);
  // The same version after a failure downloads again.
  app_->updater->StoreStatus({UpdateState::kFailed, "1.0.6", 0, 0});
  store_->during_download = nullptr;
  ASSERT_TRUE(store_download_update(app_));
  EXPECT_EQ(store_->downloads, 2);
}

TEST_F(StoreTest, FailuresOfTheStore) {
  EXPECT_TRUE(store_download_update(app_)) << "nothing pending";
  EXPECT_TRUE(Events().empty());

  store_->pending = {{2, 3, 4, 5}};
  store_->silent_allowed = false;
  auto refused = store_download_update(app_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "the Store won't download in the background (automatic updates off or a metered network) (0x80004005)");
  EXPECT_TRUE(Events().empty());

  store_->silent_allowed = true;
  store_->download_state = 4;
  run_update_task(app_);
  EXPECT_EQ(Events(), (std::vector<std::string>{Json(UpdateState::kDownloading, "2.3.4", 0, 0),
                                                Json(UpdateState::kFailed, "2.3.4", 0, 0)}));
  EXPECT_EQ(logs_, std::vector<std::string>{
                       "app_lib::update: check for a desktop update: the Store stopped downloading the update (state 4) "
                       "(0x80004005)"});
  EXPECT_EQ(store_update_version(*store_, {0}).value(), "2.3.4");
}

TEST_F(StoreTest, InstallAsksTheProgramToExit) {
  // A parked self-update is not looked at on this road.
  auto st = desktop_update_install(app_);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(exits_, 1);
  EXPECT_EQ(store_->listed, std::vector<size_t>{0}) << "asked even with nothing pending";
  store_->install_state = 2;
  auto failed = desktop_update_install(app_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "the Store didn't install the update (state 2) (0x80004005)");
  EXPECT_EQ(exits_, 1);
}

TEST_F(StoreTest, RestartRegistration) {
  register_store_restart(*app_);
  EXPECT_EQ(store_->restart_flags, 11u);
  EXPECT_TRUE(logs_.empty());
  store_->restart_fails = true;
  register_store_restart(*app_);
  EXPECT_EQ(logs_, std::vector<std::string>{
                       "app_lib::update::store: register to reopen after a Store update: The parameter is incorrect. "
                       "(0x80070057)"});
}

TEST(StoreError, Text) {
  EXPECT_EQ((StoreError{kEFail, ""}.Text()), "0x80004005");
  EXPECT_EQ((StoreError{0x1, "m"}.Text()), "m (0x00000001)");
  auto none = LinuxStoreServices()->PendingUpdates();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "there is no Microsoft Store on this system (0x80004005)");
  EXPECT_NE(none.error().As<StoreError>(), nullptr);
}

}  // namespace
}  // namespace tessary::desktop::updates
