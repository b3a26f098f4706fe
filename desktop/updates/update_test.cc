// The update status, its event, the schedule, the one-attempt flag and the
// self-update attempt, against the scripted HTTPS server and a manual
// clock.
#include "desktop/updates/update.h"

#include <gtest/gtest.h>

#include <semaphore>
#include <thread>

#include "backend/pkg/errors/strcat.h"
#include "desktop/updates/endpoint.h"
#include "desktop/updates/testing/fixture.h"

namespace tessary::desktop::updates {
namespace {

using namespace std::chrono_literals;
using testing::kManifestPath;
using testing::ManualClock;

UpdateStatus Downloading(std::string v, uint64_t r, uint64_t t) { return {UpdateState::kDownloading, std::move(v), r, t}; }
UpdateStatus Ready(std::string v, uint64_t n) { return {UpdateState::kReady, std::move(v), n, n}; }
UpdateStatus Failed(std::string v) { return {UpdateState::kFailed, std::move(v), 0, 0}; }

class UpdateTest : public testing::UpdateFixture {
 protected:
  std::shared_ptr<UpdateApp> App() {
    auto app = std::make_shared<UpdateApp>();
    app->settings = Settings();
    app->options = Options();
    app->clock = clock_;
    app->log = Sink();
    app->emit_all = [this](std::string_view event, const std::string& payload) -> Status {
      std::lock_guard lock(events_mu_);
      EXPECT_EQ(event, kUpdateEvent);
      events_.push_back(payload);
      return {};
    };
    return app;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(events_mu_);
    return events_;
  }
  static std::vector<std::string> Json(std::initializer_list<UpdateStatus> statuses) {
    std::vector<std::string> out;
    for (const auto& s : statuses) out.push_back(s.ToJson());
    return out;
  }
  // Publishes `package` at /T-<version>.bin with a manifest offering it.
  void Offer(std::string_view version, const std::string& package, std::string signature = "") {
    std::string path = StrCat("/T-", version, ".bin");
    server_->Answer(path, 200, package);
    server_->Answer(std::string(kManifestPath), 200,
                    Manifest(version, server_->Url(path), signature.empty() ? Signature(package) : signature));
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::mutex events_mu_;
  std::vector<std::string> events_;
};

TEST_F(UpdateTest, StatusJsonAndItsEvent) {
  Updater u;
  EXPECT_EQ(desktop_update_status(u).ToJson(), R"({"state":"idle","version":"","received":0,"total":0})");
  auto app = App();
  // The event goes out after the status is stored and its lock released:
  // the emitter can read it back.
  std::vector<std::string> seen_inside;
  app->emit_all = [&](std::string_view, const std::string& payload) -> Status {
    seen_inside.push_back(desktop_update_status(u).ToJson());
    EXPECT_EQ(payload, seen_inside.back());
    return Fail("no webview");
  };
  UpdateStatus big{UpdateState::kDownloading, "1.0.6+b\"<x>", 5'000'000'000, 18'446'744'073'709'551'615u};
  set_update_status(u, *app, big);
  EXPECT_EQ(seen_inside, std::vector<std::string>{
                             R"({"state":"downloading","version":"1.0.6+b\"\u003cx\u003e","received":5000000000,"total":18446744073709551615})"});
  EXPECT_EQ(u.CopyStatus(), big) << "a failed send keeps the status";
}

TEST_F(UpdateTest, DownloadsWithProgressAtMostEveryInterval) {
  std::string package = "0123456789abcdefghijABCDEFGHIJ+-*/=!?#$%";
  ASSERT_EQ(package.size(), 40u);
  server_->Answer(std::string(kManifestPath), 200, Manifest("1.0.6", server_->Url("/T.bin"), Signature(package)));
  // Each piece goes out once the previous one reached the download (its
  // clock read), after the time moved on by the piece's delay.
  const std::chrono::milliseconds delays[] = {300ms, 100ms, 150ms, 249ms};
  server_->Raw("/T.bin", [&](auto&, const auto& send) {
    for (int i = 0; i < 4; ++i) {
      clock_->WaitForReads(1 + i);
      clock_->Advance(delays[i]);
      std::string piece = package.substr(i * 10, 10);
      send(i == 0 ? "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + piece : piece);
    }
  });
  auto app = App();
  ASSERT_TRUE(check_and_download_update(app, *app->updater));
  EXPECT_EQ(Events(), Json({Downloading("1.0.6", 0, 0), Downloading("1.0.6", 10, 40), Downloading("1.0.6", 30, 40),
                            Ready("1.0.6", 40)}));
  auto ready = app->updater->LockReady();
  ASSERT_TRUE(*ready);
  EXPECT_EQ((*ready)->bytes, package);
  EXPECT_EQ((*ready)->record.version, "1.0.6");
}

TEST_F(UpdateTest, AQuickDownloadSendsNoProgress) {
  Offer("1.0.6", std::string(100'000, 'p'));
  auto app = App();
  ASSERT_TRUE(check_and_download_update(app, *app->updater));
  EXPECT_EQ(Events(), Json({Downloading("1.0.6", 0, 0), Ready("1.0.6", 100'000)}));
}

TEST_F(UpdateTest, TheReadyUpdateIsReplacedOnlyByAVerifiedOne) {
  auto app = App();
  Offer("1.0.6", "first package");
  run_update_task(app);
  ASSERT_EQ(app->updater->CopyStatus(), Ready("1.0.6", 13));

  // The same version again: nothing is sent or fetched.
  size_t fetched = server_->Count("/T-1.0.6.bin");
  events_.clear();
  run_update_task(app);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(server_->Count("/T-1.0.6.bin"), fetched);

  // A newer one that does not verify: the older stays installable.
  Offer("1.0.7", "second package", Signature("something else"));
  run_update_task(app);
  EXPECT_EQ(Events(), Json({Downloading("1.0.7", 0, 0), Failed("1.0.7")}));
  EXPECT_EQ((*app->updater->LockReady())->record.version, "1.0.6");
  EXPECT_EQ(Messages(LogLevel::kWarn), std::vector<std::string>{"check for a desktop update: The signature verification failed"});

  // No newer version: a failed status stays failed.
  events_.clear();
  server_->Answer(std::string(kManifestPath), 200, R"({"version":"1.0.5","platforms":{}})");
  run_update_task(app);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(app->updater->CopyStatus(), Failed("1.0.7"));

  Offer("1.0.7", "second package");
  run_update_task(app);
  EXPECT_EQ((*app->updater->LockReady())->record.version, "1.0.7");
  EXPECT_EQ(app->updater->CopyStatus(), Ready("1.0.7", 14));
}

TEST_F(UpdateTest, FailedAttemptsTurnTheStatusFailedUnlessReady) {
  auto app = App();
  server_->Answer(std::string(kManifestPath), 404, "");
  run_update_task(app);
  EXPECT_EQ(app->updater->CopyStatus(), Failed(""));
  EXPECT_EQ(Messages(LogLevel::kWarn), std::vector<std::string>{StrCat(kAttemptFailed, kNoValidRelease)});
  EXPECT_EQ(desktop_update_check(app), Failed("")) << "a failed check still answers";

  app->updater->StoreStatus(Ready("1.0.6", 3));
  events_.clear();
  run_update_task(app);
  EXPECT_EQ(app->updater->CopyStatus(), Ready("1.0.6", 3));
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Messages(LogLevel::kWarn).size(), 3u);
  EXPECT_FALSE(app->updater->in_progress.load());
}

TEST_F(UpdateTest, AnExceptionInAnAttemptClearsTheFlag) {
  auto app = App();
  server_->Answer(std::string(kManifestPath), 204, "");
  int calls = 0;
  app->proxy_for_url = [&](std::string_view) -> std::string {
    if (++calls == 1) throw std::runtime_error("no proxy table");
    return "";
  };
  run_update_task(app);
  EXPECT_FALSE(app->updater->in_progress.load());
  EXPECT_EQ(Messages(LogLevel::kWarn),
            std::vector<std::string>{"check for a desktop update: the update attempt ended unexpectedly: no proxy table"});
  EXPECT_EQ(app->updater->CopyStatus(), Failed(""));
  run_update_task(app);
  EXPECT_EQ(server_->Count(kManifestPath), 1u) << "the next attempt runs";
}

TEST_F(UpdateTest, TheScheduleCountsThePeriodFromTheEndOfAnAttempt) {
  std::vector<Clock::TimePoint> starts;
  std::mutex mu;
  server_->Route(std::string(kManifestPath), [&](const testing::TestRequest&) {
    {
      std::lock_guard lock(mu);
      starts.push_back(clock_->Peek());
    }
    clock_->Advance(40s);  // the attempt takes 40 s
    return testing::TestResponse::Empty(204);
  });
  auto app = App();
  const Clock::TimePoint t0 = clock_->Peek();
  std::jthread loop([app](std::stop_token stop) { update_check_loop(app, stop); });
  EXPECT_EQ(clock_->WaitForSleep(1), t0 + 30s);
  clock_->Advance(30s);
  EXPECT_EQ(clock_->WaitForSleep(2), t0 + 30s + 40s + 21'600s);
  clock_->Advance(21'600s);
  clock_->WaitForSleep(3);
  std::lock_guard lock(mu);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0], t0 + 30s);
  EXPECT_EQ(starts[1] - starts[0], 21'640s);
}

TEST_F(UpdateTest, OneAttemptAtATime) {
  std::binary_semaphore entered(0), release(0);
  server_->Route(std::string(kManifestPath), [&](const testing::TestRequest&) {
    entered.release();
    release.acquire();
    return testing::TestResponse::Empty(204);
  });
  auto app = App();
  app->updater->StoreStatus(Downloading("1.0.6", 7, 9));
  std::jthread page([app] { (void)desktop_update_check(app); });
  entered.acquire();
  // A second page check answers at once with the status of the moment.
  EXPECT_EQ(desktop_update_check(app), Downloading("1.0.6", 7, 9));
  // A scheduled attempt that comes due returns at once and sleeps a full
  // period again.
  std::jthread loop([app](std::stop_token stop) { update_check_loop(app, stop); });
  clock_->WaitForSleep(1);
  clock_->Advance(30s);
  EXPECT_EQ(clock_->WaitForSleep(2), clock_->Peek() + 21'600s);
  EXPECT_TRUE(app->updater->in_progress.load()) << "the flag belongs to the running attempt";
  release.release();
  page.join();
  EXPECT_FALSE(app->updater->in_progress.load());
  EXPECT_EQ(server_->Count(kManifestPath), 1u);
}

}  // namespace
}  // namespace tessary::desktop::updates
